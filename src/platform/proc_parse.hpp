#pragma once
// Pure parsers for the kernel's process and host tables (Linux /proc text formats).
#include <array>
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
  std::uint32_t flags = 0;             // PF_* bits
  int nice = 0;
  std::uint32_t threads = 0;
};
// PF_KTHREAD in the flags of /proc/<pid>/stat: a kernel thread, which runs no program.
inline constexpr std::uint32_t kPfKthread = 0x00200000;

// One line of /proc/<pid>/stat. The name ends at the *last* ')' since names may hold ')' and spaces.
std::optional<PidStat> parse_pid_stat(std::string_view line);

// /proc/<pid>/schedstat: the nanoseconds the task has run (its first field). None where the line is
// not that, or reads 0: a kernel that keeps no scheduler statistics prints "0 0 0" for every task,
// and a task that has not run yet cannot be told from it.
std::optional<std::uint64_t> parse_pid_schedstat(std::string_view line);

struct MemInfo {
  std::uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;  // bytes
};
// /proc/meminfo; without MemAvailable (old kernels) available is MemFree + Buffers + Cached.
MemInfo parse_meminfo(std::string_view text);

struct CpuTicks {
  std::uint64_t busy = 0, total = 0;
  std::uint64_t iowait = 0, steal = 0;  // Linux only; zero elsewhere
};
struct ProcStat {
  std::vector<CpuTicks> cpus;  // one per "cpuN" line
  std::optional<std::uint64_t> btime;
};
ProcStat parse_proc_stat(std::string_view text);

// Average busy percentage over all CPUs between two readings; a CPU whose counters did not
// advance (or went backwards) counts as idle.
float cpu_usage_percent(const std::vector<CpuTicks>& prev, const std::vector<CpuTicks>& cur);

// Busy percentage of each CPU between two readings; empty unless both list the same CPUs.
std::vector<float> cpu_core_percents(const std::vector<CpuTicks>& prev, const std::vector<CpuTicks>& cur);
// Share of all CPUs' time spent waiting for I/O and stolen by the hypervisor between two readings.
struct CpuWaitShares {
  std::optional<float> iowait, steal;  // percent
};
CpuWaitShares cpu_wait_shares(const std::vector<CpuTicks>& prev, const std::vector<CpuTicks>& cur);

// /proc/<pid>/io: bytes the process made the storage layer fetch and send (read_bytes,
// write_bytes; the page cache's own traffic, not the reads and writes it asked for).
struct PidIo {
  std::uint64_t read_bytes = 0, write_bytes = 0;
};
std::optional<PidIo> parse_pid_io(std::string_view text);

// /proc/net/dev: bytes received and sent per interface since it came up.
struct InterfaceCounters {
  std::string name;
  std::uint64_t received = 0, sent = 0;
  bool loopback = false;
};
std::vector<InterfaceCounters> parse_proc_net_dev(std::string_view text);

// /proc/loadavg: the 1, 5 and 15 minute load averages.
std::optional<std::array<double, 3>> parse_loadavg(std::string_view text);

// Bytes per second between two readings of a counter; none when no time passed or the counter
// went back (it was reset, or belongs to something new).
std::optional<double> counter_rate(std::uint64_t before, std::uint64_t after, double seconds);

// State letter of /proc/<pid>/stat to the state vocabulary.
std::string linux_state_name(char state);

// The kernel cuts comm to 15 bytes; then argv[0]'s basename is the real name when it starts with comm.
std::string resolve_process_name(std::string_view comm, std::string_view cmdline);
// Whether comm may have been cut, so that the command line is worth reading.
inline bool comm_may_be_cut(std::string_view comm) { return comm.size() == 15; }

}  // namespace kv::platform
