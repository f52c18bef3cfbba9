#pragma once
// What each project costs: its processes' CPU, memory, disk and network, the ports they hold and
// how long it has been idle. Processes that work for no project are grouped under their app.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/snapshot.hpp"
#include "ports/ports.hpp"
#include "util/json.hpp"

namespace kv::projects {

struct ProjectProcess {
  std::uint32_t pid = 0;
  std::string name, command;
  float cpu_percent = 0;
  std::uint64_t memory_rss = 0;
};

struct ProjectUsage {
  std::string name;      // "~/src/shop", or the app's name
  bool project = true;   // false: processes of no project, under their app
  float cpu_percent = 0;
  std::uint64_t memory_rss = 0;
  std::optional<double> disk_rate, net_rate;  // bytes/s; none when no process told
  std::vector<ProjectProcess> processes;      // busiest first
  std::vector<ports::ListeningPort> ports;    // ascending
  std::optional<double> idle_seconds;         // none: busy now, or not known
};

// Below this much CPU (percent of one core, all its processes together) a project is idle.
inline constexpr float kIdleCpuPercent = 1.0f;

// The snapshot's processes by project, then by app; ports go to the project of their pid. Kernel
// threads belong to neither. Projects first, then apps, each busiest first (CPU, then memory).
std::vector<ProjectUsage> group_by_project(const collector::SystemSnapshot& snap, const std::vector<ports::ListeningPort>& ports);

// When each project was last busy, as the server's samples saw it: idle time counts from the
// later of that and the first sample that showed the project.
class ActivityTracker {
 public:
  void note(const collector::SystemSnapshot& snap);
  // Fills idle_seconds of each project (apps too) that is idle in the groups' own figures.
  void fill_idle(std::vector<ProjectUsage>& groups, double now) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, double> last_busy_;  // key: "p:" or "a:" + name; epoch seconds
};

json::Generic to_json_value(const std::vector<ProjectUsage>& groups);
std::string format_projects(const std::vector<ProjectUsage>& groups);

// The `projects` command.
int run_projects_command();

}  // namespace kv::projects
