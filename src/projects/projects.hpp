#pragma once
// What each project costs: its processes' CPU, memory, disk and network, the ports they hold and
// how long it has been idle. Processes that work for no project are grouped under their app.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/snapshot.hpp"
#include "ports/ports.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kv::projects {

struct ProjectProcess {
  std::uint32_t pid = 0;
  std::string name, command;
  float cpu_percent = 0;
  std::uint64_t memory_rss = 0;
  std::uint64_t start_time = 0;  // epoch seconds; 0 when unknown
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
  std::optional<double> idle_since;           // epoch seconds, beside idle_seconds
};

// Below this much CPU (percent of one core, all its processes together) a project is idle.
inline constexpr float kIdleCpuPercent = 1.0f;

// The snapshot's processes by project, then by app; ports go to the project of their pid. Kernel
// threads and this program itself (the one looking) belong to neither. Projects first, then apps, each busiest first (CPU, then memory).
std::vector<ProjectUsage> group_by_project(const collector::SystemSnapshot& snap, const std::vector<ports::ListeningPort>& ports);

// Marks g idle since `since`, or since the oldest of its processes started where that is later:
// a project whose processes were all restarted has not been idle for their predecessors' time,
// while a tool started beside them (`git`, a pager) leaves its idle time alone.
void set_idle_since(ProjectUsage& g, double since, double now);

// When each project was last busy, as the server's samples saw it: idle time counts from the
// latest of that, the first sample that showed the project and the start of its oldest process.
class ActivityTracker {
 public:
  void note(const collector::SystemSnapshot& snap);
  // Fills idle_seconds of each project (apps too) that is idle in the groups' own figures.
  void fill_idle(std::vector<ProjectUsage>& groups, double now) const;
  // The projects (not apps) idle at the latest note, each with its last busy time; `version`
  // changes whenever that list does.
  std::map<std::string, double> idle_projects(std::uint64_t& version) const;
  std::uint64_t version() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, double> last_busy_;  // key: "p:" or "a:" + name; epoch seconds
  std::map<std::string, double> idle_;       // project name -> last busy, idle ones only
  std::uint64_t version_ = 0;
};

// What a running server knows of its idle projects, kept in the data folder for the one-shot
// commands (which look for half a second and cannot tell for how long a project has been idle).
// The server writes it whenever its idle projects change; a reader trusts it only while that
// server (by pid and start time) is still running, since nothing updates it once the server ends.
inline constexpr std::string_view kIdleRecordFile = "project_idle.json";
struct IdleRecord {
  std::uint32_t server_pid = 0;
  std::uint64_t server_start_time = 0;  // epoch seconds
  std::map<std::string, double> idle_since;  // project -> when it was last busy
};
std::string idle_record_text(const IdleRecord& r);
// None when the text is not a whole, valid record.
std::optional<IdleRecord> parse_idle_record(std::string_view text);
Status save_idle_record(const IdleRecord& r);
std::optional<IdleRecord> load_idle_record();

// How the one-shot commands learned the idle times.
enum class IdleSource { NoServer, Server };
// Fills idle_seconds of the idle projects the record knows, when the server that wrote it is one
// of snap's processes; says whether it is.
IdleSource fill_idle_from_record(std::vector<ProjectUsage>& groups, const std::optional<IdleRecord>& record,
                                 const collector::SystemSnapshot& snap);
// How long each process of an idle project (not an app) whose idle time is known has itself been
// idle, by pid: since the project was last busy, or since the process started where that is
// later (a dev server restarted an hour ago has not held its memory for the project's 3 days).
std::map<std::uint32_t, double> idle_seconds_by_pid(const std::vector<ProjectUsage>& groups, double now);
// The one-shot view: the snapshot grouped, with the idle times the running server knows.
struct Overview {
  std::vector<ProjectUsage> groups;
  IdleSource source = IdleSource::NoServer;
};
Overview overview(const collector::SystemSnapshot& snap, const std::vector<ports::ListeningPort>& ports);

json::Generic to_json_value(const std::vector<ProjectUsage>& groups);
std::string format_projects(const std::vector<ProjectUsage>& groups);
// The text report with, below it, why an idle project shows no time where one does not.
std::string format_overview(const Overview& o);

// The `projects` command: format "text" or "json".
int run_projects_command(std::string_view format);

}  // namespace kv::projects
