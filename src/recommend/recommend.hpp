#pragma once
// Advice for speeding the machine up, from one look at its processes and memory.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collector/snapshot.hpp"
#include "patterns/patterns.hpp"
#include "util/json.hpp"

namespace kv::recommend {

inline constexpr double kGiB = 1073741824.0;

struct ProcessUsage {
  std::string name;
  std::uint64_t memory_bytes = 0;
  double runtime_hours = 0;
  std::uint32_t pid = 0;
  float cpu_percent = 0;
  // Bytes/s; absent where unknown.
  std::optional<double> disk_read_rate, disk_write_rate, net_receive_rate, net_send_rate;
  // False for what no advice may offer to quit: pid 0 (macOS shows the kernel as one), pid 1,
  // this program itself and kernel threads. Such a process is never a target and never the
  // subject of advice to quit it; it may still be named where it explains a figure.
  bool actionable = true;
  std::optional<float> gpu_percent;  // where the system tells it (Linux)
  std::optional<std::string> project;  // "~/src/shop": the project it works for
  // How long its project has been idle, where a watching server knows (runtime_hours says only
  // how long the process has run).
  std::optional<double> idle_hours;
};

// Sets idle_hours of the processes in `idle_seconds` (by pid).
void add_project_idle(std::vector<ProcessUsage>& usage, const std::map<std::uint32_t, double>& idle_seconds);
// "3 days", "1 hour", "40 minutes": the largest whole unit.
std::string idle_duration_text(double seconds);

// The machine beyond its memory: what the advice on full volumes, heat, a saturated CPU and
// heavy disk or network use reads. Each rule stays silent where its reading is unknown.
struct MachineUsage {
  std::uint32_t cpu_count = 0;
  std::optional<std::array<double, 3>> load_average;  // 1, 5 and 15 minutes
  std::optional<float> iowait_percent;
  std::optional<double> disk_read_rate, disk_write_rate;  // bytes/s, whole disks
  std::vector<collector::InterfaceRate> network;
  std::vector<collector::VolumeSpace> volumes;
  collector::ThermalState thermal;
  std::optional<double> loopback_rate;  // bytes/s
  std::vector<collector::GpuDevice> gpus;
  // The engine's containers, the time they are judged at, and the engine's own tool ("docker",
  // "podman") for the command the advice gives.
  std::vector<collector::ContainerInfo> containers;
  double now = 0;
  std::string container_tool = "docker";
};

// actionable as the process guard judges the pid (range, pid 0 and 1, this program, kernel threads).
ProcessUsage process_usage(const collector::ProcessInfo& p, double runtime_hours);
MachineUsage machine_usage(const collector::SystemSnapshot& s);

struct Recommendation {
  std::string id;
  std::string severity;  // "critical", "warning", "info"
  std::string title;
  std::string description;
  std::string category;  // "idle", "memory", "cpu", "docker", "browser", "pattern", "disk", "network", "thermal", "gpu"
  std::uint64_t estimated_savings_memory_bytes = 0;
  float estimated_savings_cpu = 0;
  std::vector<std::uint32_t> target_pids;
  std::string action;  // "quit", "force_quit", "info"
};

// local_hour: the current local hour, 0-23 (for time-of-day patterns). Pure.
std::vector<Recommendation> generate_recommendations(const std::vector<ProcessUsage>& processes,
                                                     std::uint64_t total_memory, std::uint64_t used_memory,
                                                     const std::vector<patterns::Pattern>& learned, int local_hour,
                                                     const MachineUsage& machine = {});

// The advice on the machine alone (full volumes, heat, a saturated CPU, heavy disk or network
// use), each naming the processes most responsible; generate_recommendations includes it.
std::vector<Recommendation> machine_recommendations(const std::vector<ProcessUsage>& processes, const MachineUsage& machine);

// A GPU at least this busy is worth a word in the advice and the score's report.
inline constexpr float kBusyGpuPercent = 80.0f;
// "ollama keeps the GPU at 95%." (the programs that use it most, where the system tells per-process
// use), else "AMD Radeon RX 6600 is 95% busy."; none while no GPU is that busy.
std::optional<std::string> busy_gpu_text(const std::vector<ProcessUsage>& processes, const std::vector<collector::GpuDevice>& gpus);
std::optional<std::string> busy_gpu_text(const collector::SystemSnapshot& s);

// A cheap fingerprint of the 20 busiest processes' names and CPU/memory buckets.
std::uint64_t process_fingerprint(const std::vector<collector::ProcessInfo>& processes);
// The same, and which of the machine's advice applies and whom it names: a volume filling up or
// the CPU saturating changes the advice without changing the busiest processes.
std::uint64_t advice_fingerprint(const collector::SystemSnapshot& s);

json::Generic to_json_value(const Recommendation& r);

std::string format_recommendations(const std::vector<Recommendation>& recs);

// The `recommend` command.
int run_recommend_command();

}  // namespace kv::recommend
