#pragma once
// The system-information facility: one handle that remembers the previous counters, so CPU
// figures always cover the interval between two refreshes of the same handle.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform {

struct ProcessSample {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> ppid;  // none when the system gives no parent
  std::string name;                   // valid UTF-8
  std::string status;                 // state name ("Run", "Sleep", "Zombie", ...)
  float cpu_percent = 0;              // percent of one core since the previous refresh
  std::uint64_t rss_bytes = 0;
  std::uint64_t vms_bytes = 0;
  std::uint64_t start_time_s = 0;     // epoch seconds when the process started
  // Disk bytes the process made the storage read and write, since it started; none where the
  // system does not tell (another user's process). Rates need two readings of the same process.
  std::optional<std::uint64_t> disk_read_bytes, disk_write_bytes;
  std::optional<double> disk_read_rate, disk_write_rate;  // bytes/s since the previous refresh
  // Bytes/s received and sent over the process's network connections (Linux: TCP on open
  // sockets); none until a reading covers an interval.
  std::optional<double> net_receive_rate, net_send_rate;
  // Percent of the busiest GPU engine the process kept busy since the previous refresh (summed over
  // devices); none where the system does not say (macOS, a first reading, another user's process).
  std::optional<float> gpu_percent;
  // Who and what it is, read when the process is first seen and again after exec (a new short
  // name), never every refresh. Each empty or none where the system does not tell.
  std::string command;                  // the command line, redacted (platform/command_line.hpp)
  std::optional<std::uint32_t> uid;     // effective user
  std::optional<std::uint32_t> threads;
  std::optional<int> nice;
  bool kernel_thread = false;
  std::string cwd;                      // working folder (macOS: own processes only)
};

struct InterfaceSample {
  std::string name;
  double receive_rate = 0, send_rate = 0;  // bytes/s
};

struct VolumeSample {
  std::string path;  // where it is mounted, as asked
  std::uint64_t total_bytes = 0, free_bytes = 0;
};

struct ThermalSample {
  std::string state = "unknown";  // "nominal", "throttled" (by heat), "capped" (by a setting, Linux) or "unknown"
  std::optional<float> cpu_speed_limit;  // percent
  std::optional<int> warning_level;
  std::optional<float> max_temperature_c;
};

// One GPU as the system describes it; each figure absent where the system does not say it.
struct GpuSample {
  std::string device;  // a short stable label: "card0" (DRM), "nvidia0" (NVML), "gpu0" (macOS)
  std::string name;    // what the device calls itself ("Apple M2 Pro", "AMD Radeon RX 6600")
  std::optional<float> utilization_percent;
  std::optional<std::uint64_t> memory_used, memory_total;  // bytes
  std::optional<float> frequency_mhz, temperature_c;
};

struct HostSample {
  float cpu_percent = 0;  // average over all logical CPUs since the previous refresh
  std::uint32_t cpu_count = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_available = 0;
  std::uint64_t memory_used = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
  // Each of these covers the interval between two CPU refreshes; empty or none before the second.
  std::vector<float> cpu_per_core;  // percent of each logical CPU
  std::optional<float> iowait_percent, steal_percent;  // share of all CPU time
  std::optional<std::array<double, 3>> load_average;
  std::optional<double> disk_read_rate, disk_write_rate;  // bytes/s over whole disks
  std::vector<InterfaceSample> network;                   // loopback left out
  // Bytes/s through loopback, each byte once (what one side sends the other receives): local
  // servers and databases, which the per-process figures count but the interfaces above do not.
  std::optional<double> loopback_rate;
  std::vector<VolumeSample> volumes;                      // the system's volume and home's, once each
  ThermalSample thermal;
  std::vector<GpuSample> gpus;  // empty on a machine without a GPU the system reports
};

// One process's command line as ProcessSample::command holds it, read now; empty where unknown
// (another user's on macOS, a kernel thread, a process that ended). For a report that shows it
// for a few processes of a reading taken without identity reads.
std::string read_command_line(std::uint32_t pid);

class SystemInfo {
 public:
  // root: where the kernel's tables live; empty means the running system.
  explicit SystemInfo(std::string root = {});
  ~SystemInfo();
  SystemInfo(SystemInfo&&) noexcept;
  SystemInfo& operator=(SystemInfo&&) noexcept;
  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;

  // Whether processes' command lines, users and working folders are read (the default, once per
  // process). Off, a process is known by its name alone: the reference the cost of those is
  // measured against.
  void read_identity(bool on);

  void refresh_memory();
  void refresh_cpu();
  // Processes that ended since the last refresh are dropped.
  void refresh_processes();
  // Load, disk and network throughput, free space and heat; the throughputs cover the interval
  // since the previous call.
  void refresh_machine();
  void refresh_all() {
    refresh_memory();
    refresh_cpu();
    refresh_machine();
    refresh_processes();
  }

  const HostSample& host() const;
  const std::vector<ProcessSample>& processes() const;
  // Kernel boot time in epoch seconds; none when it cannot be read.
  std::optional<std::uint64_t> boot_time_s() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::platform
