#pragma once
// Conversions of the macOS kernel's raw figures into the facility's units. Plain numbers in,
// plain numbers out, so they are compiled and tested on every system.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/proc_parse.hpp"
#include "platform/sysinfo.hpp"

namespace kv::platform::darwin {

// Native Mach ticks to nanoseconds as numer/denom (1/1 on Intel, 125/3 on Apple silicon).
struct Timebase {
  std::uint64_t numer = 1, denom = 1;
};
std::uint64_t mach_to_ns(std::uint64_t ticks, Timebase tb);
// The timebase of task CPU times: from the hardware tick rate (hw.tbfrequency, ticks per second)
// when known, else mach_timebase_info's. An Intel build under Rosetta is told 1/1 by
// mach_timebase_info, while task times stay in the Apple silicon's 24 MHz ticks.
Timebase task_timebase(std::optional<std::uint64_t> tb_frequency, Timebase mach_timebase);

// host_statistics64(HOST_VM_INFO64) page counts.
struct VmPages {
  std::uint64_t free = 0, active = 0, inactive = 0, wired = 0, speculative = 0, purgeable = 0, compressor = 0;
};
struct MemoryBytes {
  std::uint64_t used = 0, available = 0;
};
// The kernel's free_count includes the speculative pages; free pages are the rest (what vm_stat
// prints as "Pages free"). used = (active + wired + compressor + speculative) pages;
// available = (free + inactive + purgeable - compressor, not below 0) pages.
MemoryBytes memory_from_pages(const VmPages& pages, std::uint64_t page_size);

// kinfo_proc p_stat values (SIDL..SZOMB in <sys/proc.h>, which defines them as macros; the
// Apple-only file checks that these match).
constexpr int kStateIdle = 1, kStateRun = 2, kStateSleep = 3, kStateStop = 4, kStateZombie = 5;
// Mach thread run states (TH_STATE_* in <mach/thread_info.h>).
constexpr int kThreadRunning = 1, kThreadStopped = 2, kThreadWaiting = 3, kThreadUninterruptible = 4,
              kThreadHalted = 5;
// The run state that a task's count of running threads implies.
int thread_state_from_running(std::uint32_t running_threads);
// The state vocabulary; for a running process the thread state decides (none: "Run").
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
  std::uint32_t uid = 0;  // e_ucred.cr_uid
  int nice = 0;           // p_nice
};
struct TaskFields {
  std::uint64_t total_user = 0, total_system = 0;  // Mach absolute-time units
  std::uint64_t resident_bytes = 0, virtual_bytes = 0;
  std::uint32_t running_threads = 0;
  std::uint32_t threads = 0;  // pti_threadnum
};

// The name to show for a process whose short name (p_comm, cut at 16 bytes) may be truncated:
// the executable's file name when it begins with the short name, else the short name. Used when
// proc_name is refused (other users' processes) or fills its 32 bytes; proc_pidpath is allowed
// for every process.
std::string long_name_from_path(const std::string& comm, std::string_view executable_path);

// proc_name's answer fits a 32-byte buffer with its terminator: one that fills it may be cut.
inline constexpr std::size_t kProcNameBuffer = 32;
bool proc_name_may_be_cut(std::string_view name);
// The longer name from what the system answered (none where it refused): proc_name's when shorter
// than its limit; else the executable's file name when it begins with the name known so far (the
// cut proc_name, or p_comm); else that name.
std::optional<std::string> long_name_from(const std::string& comm, const std::optional<std::string>& proc_name,
                                          const std::optional<std::string>& executable_path);

// What the sampler keeps about a process between refreshes.
struct KeptProcess {
  std::uint64_t start_time_s = 0;
  std::string comm;
  std::uint64_t cpu_ns = 0;
  std::optional<std::string> long_name;
  std::optional<std::uint64_t> disk_read_bytes, disk_write_bytes;  // proc_pid_rusage's, when it answered
  std::string command, cwd;  // read with the long name, and again when it is
};
// The same process: a reused pid has another start time.
bool same_process(const KeptProcess& kept, const KinfoFields& now);
// Whether the kept longer name still holds. A process that calls exec keeps its pid and start
// time but gets a new p_comm, and its name is looked up again.
bool kept_name_holds(const KeptProcess& kept, const KinfoFields& now);

// One process record. Without task info (another user's process, or one that ended between
// listing and reading) the process keeps what the table says, with zero CPU and memory.
// cpu_ns receives the process's CPU time for the next delta (0 without task info).
ProcessSample make_process_sample(const KinfoFields& k, const std::optional<TaskFields>& task,
                                  const std::optional<std::string>& long_name, Timebase tb,
                                  std::optional<std::uint64_t> prev_cpu_ns, std::uint64_t wall_ns, std::uint64_t& cpu_ns);

}  // namespace kv::platform::darwin
