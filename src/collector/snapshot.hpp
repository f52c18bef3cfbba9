#pragma once
// One picture of the machine and its processes.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sysinfo.hpp"
#include "util/json.hpp"

namespace kv::collector {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string name;
  float cpu_percent = 0;
  std::uint64_t memory_rss = 0;
  std::uint64_t memory_vms = 0;
  std::string status;
  std::optional<std::uint32_t> ppid;
  std::uint32_t children_count = 0;
  // Disk and network, each absent where the system does not say (another user's process on
  // Linux, the first sample of a process): unknown is never shown as zero.
  std::optional<double> disk_read_rate{};           // bytes/s over the latest sampler interval
  std::optional<double> disk_write_rate{};          // bytes/s
  std::optional<std::uint64_t> disk_read_total{};   // bytes since the process started
  std::optional<std::uint64_t> disk_write_total{};  // bytes
  std::optional<double> net_receive_rate{};         // bytes/s (Linux: TCP on open sockets)
  std::optional<double> net_send_rate{};            // bytes/s
  // Percent of the busiest GPU engine it used (Linux); absent where unknown, macOS always.
  std::optional<float> gpu_percent{};
  // The container the process runs in (its name, or the short id where the engine does not
  // say); empty outside containers or where containers were not looked at.
  std::string container{};
  // Which process it is. The command line is redacted where it is read and never leaves the
  // machine's own views (not to claude, webhooks or /metrics).
  std::string command{};                  // empty when unknown
  std::optional<std::string> user{};      // login name, or the uid where it has none
  std::optional<std::uint32_t> threads{};
  std::optional<int> nice{};
  std::uint64_t start_time = 0;           // epoch seconds
  std::optional<std::string> project{};   // "~/src/shop"
  bool kernel_thread = false;
};

// One GPU; each figure absent where the system does not say it.
struct GpuDevice {
  std::string device;  // "card0", "nvidia0", "gpu0"
  std::string name;
  std::optional<float> utilization_percent;
  std::optional<std::uint64_t> memory_used, memory_total;  // bytes
  std::optional<float> frequency_mhz, temperature_c;
};

// One container of the local engine. Figures come from its cgroup where the host runs it
// (Linux) and from the engine's statistics otherwise (a Mac's VM); absent where neither told.
struct ContainerInfo {
  std::string id;     // the engine's full id
  std::string name;   // without the leading slash; the short id where the engine does not say
  std::string image;  // empty where unknown
  std::string state;  // "running", "paused", ...; "unknown" where the engine does not say
  float cpu_percent = 0;  // of one core, like a process's
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> memory_limit_bytes;  // none without a limit
  std::optional<double> disk_read_rate, disk_write_rate;   // bytes/s
  std::optional<double> net_receive_rate, net_send_rate;   // bytes/s
  std::optional<double> started_at;  // epoch seconds
  std::vector<std::string> ports;    // "0.0.0.0:5432->5432/tcp"
  std::vector<std::uint32_t> pids;   // its processes on this host (none inside a VM)
  bool listed = false;  // in the engine's list (else found by its cgroup only, by id)
};

// One network interface's throughput (loopback left out).
struct InterfaceRate {
  std::string name;
  double receive_rate = 0;  // bytes/s
  double send_rate = 0;     // bytes/s
};

// Space on a volume a developer fills: the root or data volume and the one holding home.
struct VolumeSpace {
  std::string path;  // mount point
  std::uint64_t total = 0;
  std::uint64_t free = 0;  // bytes available to the user
};

// Heat. macOS: `pmset -g therm`; Linux: thermal zones, hwmon sensors and cpufreq.
struct ThermalState {
  std::string state = "unknown";             // "nominal", "throttled" (by heat), "capped" (by a setting, Linux) or "unknown"
  std::optional<float> cpu_speed_limit;      // percent of full speed the CPU may run at
  std::optional<int> warning_level;          // macOS thermal warning level
  std::optional<float> max_temperature_c;    // hottest sensor, Linux
};

struct SystemSnapshot {
  double timestamp = 0;
  float cpu_percent = 0;
  std::uint32_t cpu_count = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_available = 0;
  std::uint64_t memory_used = 0;
  float memory_percent = 0;
  std::string memory_pressure = "normal";
  std::uint64_t swap_total = 0;
  std::uint64_t swap_used = 0;
  std::optional<float> battery_percent;
  std::optional<bool> battery_charging;
  std::uint64_t uptime = 0;
  std::vector<ProcessInfo> processes;
  // What a developer waits on besides CPU and memory; each absent or empty where unknown.
  std::vector<float> cpu_per_core;                    // percent of each logical CPU
  std::optional<std::array<double, 3>> load_average;  // 1, 5 and 15 minutes
  std::optional<float> iowait_percent;                // Linux
  std::optional<float> steal_percent;                 // Linux
  std::optional<double> disk_read_rate;               // bytes/s, whole disks
  std::optional<double> disk_write_rate;              // bytes/s
  std::vector<InterfaceRate> network;
  std::optional<double> loopback_rate;                // bytes/s through loopback, each byte once
  std::vector<VolumeSpace> volumes;
  ThermalState thermal;
  std::vector<GpuDevice> gpus;  // empty without a GPU the system reports
  // Busiest first; empty where containers were not looked at.
  std::vector<ContainerInfo> containers;
  std::string containers_note;  // why none may be visible ("no containers visible (...)"), else empty
  std::string container_engine;  // the engine's socket that answered; empty when none did
};

// Whether this system tells GPU use per process (Linux does; macOS keeps it to privileged tools).
bool per_process_gpu_known();
// What the surfaces say instead of a per-process GPU column where it is not known.
inline constexpr std::string_view kNoPerProcessGpu = "per-process GPU: not available on macOS";
// The busiest device's utilisation; none without a device that says it.
std::optional<float> busiest_gpu_percent(const SystemSnapshot& s);

using SystemHandle = platform::SystemInfo;

// New handle, full refresh, 500 ms sleep, full refresh, build.
SystemSnapshot take_snapshot();
// Refreshes a handle the caller keeps between calls, then builds.
SystemSnapshot refresh_snapshot(SystemHandle& handle);
// Reads an already refreshed handle.
SystemSnapshot build_snapshot(const SystemHandle& handle);

// Through the 10-second cache: "normal", "warn" or "critical"; "unknown" where the OS keeps no
// pressure reading (Linux without pressure stall information). The score treats "unknown" as no
// pressure finding: the component rests on memory use alone.
std::string read_memory_pressure();
// Through the 30-second cache: (charge percent, charging).
std::pair<std::optional<float>, std::optional<bool>> read_battery_charge();
// Through the same cache: whether the machine runs on its battery (none where it does not say).
std::optional<bool> read_on_battery_power();

// Pure parts of the two tools' readings.
std::string parse_memory_pressure(std::optional<std::string_view> output);
std::pair<std::optional<float>, std::optional<bool>> parse_battery_charge(std::optional<std::string_view> output);
// `pmset -g batt`'s first line: "Now drawing from 'Battery Power'" or "'AC Power'".
std::optional<bool> parse_on_battery_power(std::optional<std::string_view> output);

// A value that is re-read at most once per period; the read happens under the mutex so
// concurrent callers never run the same tool twice at once.
template <class T>
class TimedCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TimedCache(Clock::duration period) : period_(period) {}

  template <class Read>
  T get(Clock::time_point now, Read&& read) {
    std::lock_guard lock(mu_);
    if (at_ && now - *at_ < period_) return value_;
    value_ = read();
    at_ = now;
    return value_;
  }

 private:
  std::mutex mu_;
  Clock::duration period_;
  std::optional<Clock::time_point> at_;
  T value_{};
};

// The snapshot's JSON in declared field order (Record) or as a generic value (Generic).
template <class J>
J to_json_value(const ProcessInfo& p);
template <class J>
J to_json_value(const SystemSnapshot& s);
template <class J>
J to_json_value(const ContainerInfo& c, double now);

// The order of busy lists (`analyze`, `top`): CPU descending; among equal CPU, user processes
// before kernel threads, then more resident memory first.
inline bool busier_first(float cpu_a, std::uint64_t rss_a, bool kthread_a, float cpu_b, std::uint64_t rss_b, bool kthread_b) {
  if (cpu_a != cpu_b) return cpu_a > cpu_b;
  if (kthread_a != kthread_b) return kthread_b;
  return rss_a > rss_b;
}
bool busier_first(const ProcessInfo& a, const ProcessInfo& b);

std::uint32_t count_zombies(const std::vector<ProcessInfo>& processes);

}  // namespace kv::collector
