#pragma once
// Conversions of the macOS kernel's raw figures into the facility's units. Plain numbers in,
// plain numbers out, so they are compiled and tested on every system.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/proc_parse.hpp"
#include "platform/sysinfo.hpp"

namespace kv::platform::darwin {

// mach_timebase_info: absolute-time units to nanoseconds (1/1 on Intel, 125/3 on Apple silicon).
struct Timebase {
  std::uint32_t numer = 1, denom = 1;
};
std::uint64_t mach_to_ns(std::uint64_t ticks, Timebase tb);

// host_statistics64(HOST_VM_INFO64) page counts.
struct VmPages {
  std::uint64_t free = 0, active = 0, inactive = 0, wired = 0, speculative = 0, purgeable = 0, compressor = 0;
};
struct MemoryBytes {
  std::uint64_t used = 0, available = 0;
};
// used = (active + wired + compressor + speculative) pages; available = (free + inactive +
// purgeable - compressor) pages, never below 0.
MemoryBytes memory_from_pages(const VmPages& pages, std::uint64_t page_size);

// kinfo_proc p_stat values.
constexpr int SIDL = 1, SRUN = 2, SSLEEP = 3, SSTOP = 4, SZOMB = 5;
// Mach thread run states.
constexpr int TH_STATE_RUNNING = 1, TH_STATE_STOPPED = 2, TH_STATE_WAITING = 3, TH_STATE_UNINTERRUPTIBLE = 4,
              TH_STATE_HALTED = 5;
// The run state that a task's count of running threads implies.
int thread_state_from_running(std::uint32_t running_threads);
// The state vocabulary; for SRUN the thread state decides (none: "Run").
std::string state_name(int p_stat, std::optional<int> thread_state);

// host_processor_info(PROCESSOR_CPU_LOAD_INFO) ticks of one CPU.
CpuTicks cpu_ticks(std::uint64_t user, std::uint64_t system, std::uint64_t idle, std::uint64_t nice);

// CPU time used between two readings as percent of one core; 0 when a counter went backwards
// or no time passed.
float process_cpu_percent(std::uint64_t prev_cpu_ns, std::uint64_t cur_cpu_ns, std::uint64_t wall_ns);

// What the process table (kinfo_proc) and the task info (proc_pidinfo) say about one process.
struct KinfoFields {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  int p_stat = 0;
  std::string comm;  // p_comm, at most 16 bytes
  std::uint64_t start_time_s = 0;
};
struct TaskFields {
  std::uint64_t total_user = 0, total_system = 0;  // Mach absolute-time units
  std::uint64_t resident_bytes = 0, virtual_bytes = 0;
  std::uint32_t running_threads = 0;
};

// One process record. Without task info (another user's process, or one that ended between
// listing and reading) the process keeps what the table says, with zero CPU and memory.
// cpu_ns receives the process's CPU time for the next delta (0 without task info).
ProcessSample make_process_sample(const KinfoFields& k, const std::optional<TaskFields>& task,
                                  const std::optional<std::string>& long_name, Timebase tb,
                                  std::optional<std::uint64_t> prev_cpu_ns, std::uint64_t wall_ns, std::uint64_t& cpu_ns);

}  // namespace kv::platform::darwin
