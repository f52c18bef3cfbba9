#pragma once
// Pure parsers for the kernel's process and host tables (Linux /proc text formats).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

struct PidStat {
  std::uint32_t pid = 0;
  std::string_view comm;
  char state = '?';
  std::uint32_t ppid = 0;
  std::uint64_t utime = 0, stime = 0;  // clock ticks
  std::uint64_t starttime = 0;         // clock ticks after boot
  std::uint64_t vsize = 0;             // bytes
  std::uint64_t rss_pages = 0;
};

// One line of /proc/<pid>/stat. The name ends at the *last* ')' since names may hold ')' and spaces.
std::optional<PidStat> parse_pid_stat(std::string_view line);

struct MemInfo {
  std::uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;  // bytes
};
// /proc/meminfo; without MemAvailable (old kernels) available is MemFree + Buffers + Cached.
MemInfo parse_meminfo(std::string_view text);

struct CpuTicks {
  std::uint64_t busy = 0, total = 0;
};
struct ProcStat {
  std::vector<CpuTicks> cpus;  // one per "cpuN" line
  std::optional<std::uint64_t> btime;
};
ProcStat parse_proc_stat(std::string_view text);

// Average busy percentage over all CPUs between two readings; a CPU whose counters did not
// advance (or went backwards) counts as idle.
float cpu_usage_percent(const std::vector<CpuTicks>& prev, const std::vector<CpuTicks>& cur);

// State letter of /proc/<pid>/stat to the state vocabulary.
std::string linux_state_name(char state);

// The kernel cuts comm to 15 bytes; then argv[0]'s basename is the real name when it starts with comm.
std::string resolve_process_name(std::string_view comm, std::string_view cmdline);
// Whether comm may have been cut, so that the command line is worth reading.
inline bool comm_may_be_cut(std::string_view comm) { return comm.size() == 15; }

}  // namespace kv::platform
