/*
 * Sums a process snapshot into one group per project or app, works out how long each has been
 * idle, and prints the result as text or JSON. group_by_project builds the groups that the rest
 * works on. A long-lived ActivityTracker learns idle times from successive snapshots under its
 * mutex, while the projects command sees a single snapshot and takes them from overview. Both ways
 * end in set_idle_since, so the rule about process start times is the same for both.
 */
#include "projects/projects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include <unistd.h>

#include "quick/quick.hpp"
#include "util/fail.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/units.hpp"

namespace kv::projects {
namespace {

// The prefix keeps a project and an app of the same name apart, both in the grouping and in the
// tracker's map.
std::string key_of(const ProjectUsage& g) { return (g.project ? "p:" : "a:") + g.name; }

// The total stays none until some process reports a rate, so unknown differs from zero. One known
// direction is enough: none plus 100 adds 100.
void add_rate(std::optional<double>& total, const std::optional<double>& a, const std::optional<double>& b) {
  if (!a && !b) return;
  total = total.value_or(0) + a.value_or(0) + b.value_or(0);
}

bool busier(const ProjectUsage& a, const ProjectUsage& b) {
  if (a.project != b.project) return a.project;
  if (a.cpu_percent != b.cpu_percent) return a.cpu_percent > b.cpu_percent;
  return a.memory_rss > b.memory_rss;
}

// Shows the two largest units, cut down and not rounded: 93600 seconds give "1d 2h", 5400 give "1h
// 30m" and 59 give "0m". Seconds must not be negative; set_idle_since clamps them at 0.
std::string duration_text(double seconds) {
  const auto s = static_cast<std::uint64_t>(seconds);
  if (s >= 86400) return fmt::format("{}d {}h", s / 86400, s % 86400 / 3600);
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}m", s / 60);
}

std::string idle_text(const ProjectUsage& g) {
  // A group below the CPU limit with no known time shows a bare "idle", which format_overview
  // explains under the table.
  if (g.idle_seconds) return "idle " + duration_text(*g.idle_seconds);
  return g.cpu_percent < kIdleCpuPercent ? "idle" : "busy";
}

std::string rate_cell(const std::optional<double>& r) { return r ? units::rate(*r) : std::string(units::kUnknown); }

std::string row(const ProjectUsage& g) {
  std::string ports;
  for (const auto& p : g.ports) {
    if (!ports.empty()) ports += ", ";
    ports += fmt::format("{} ({})", p.port, p.label);
  }
  std::string line = fmt::format("{} {:>5} {:>6.1f}% {} {} {} {} {}", text::cell(g.name, 30), g.processes.size(), g.cpu_percent,
                                 text::pad_left(quick::memory_text(g.memory_rss), 10), text::pad_left(rate_cell(g.disk_rate), 10),
                                 text::pad_left(rate_cell(g.net_rate), 10), text::pad_right(idle_text(g), 10), text::printable(ports));
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

}  // namespace

std::vector<ProjectUsage> group_by_project(const collector::SystemSnapshot& snap, const std::vector<ports::ListeningPort>& ports) {
  std::vector<ProjectUsage> groups;
  std::unordered_map<std::string, std::size_t> at;
  std::unordered_map<std::uint32_t, std::size_t> group_of_pid;
  // Run from a project's folder, this program's own CPU would make that project look busy.
  static const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto& p : snap.processes) {
    if (p.kernel_thread || p.pid == self) continue;
    ProjectUsage probe;
    probe.project = p.project.has_value();
    probe.name = p.project ? *p.project : p.name;
    // The key is made before probe is moved from below.
    const std::string key = key_of(probe);
    // Groups are referred to by index because push_back may move them in memory. groups.size() is
    // the index the new group gets, and try_emplace ignores it when the key is already there.
    auto [it, fresh] = at.try_emplace(key, groups.size());
    if (fresh) groups.push_back(std::move(probe));
    ProjectUsage& g = groups[it->second];
    g.cpu_percent += p.cpu_percent;
    g.memory_rss += p.memory_rss;
    add_rate(g.disk_rate, p.disk_read_rate, p.disk_write_rate);
    add_rate(g.net_rate, p.net_receive_rate, p.net_send_rate);
    g.processes.push_back(ProjectProcess{p.pid, p.name, p.command, p.cpu_percent, p.memory_rss, p.start_time});
    group_of_pid[p.pid] = it->second;
  }
  // Ports of a pid in no group, such as this program's own, are dropped; the others keep the order
  // they came in.
  for (const auto& port : ports)
    if (const auto it = group_of_pid.find(port.pid); it != group_of_pid.end()) groups[it->second].ports.push_back(port);
  for (auto& g : groups)
    std::stable_sort(g.processes.begin(), g.processes.end(), [](const auto& a, const auto& b) {
      return a.cpu_percent != b.cpu_percent ? a.cpu_percent > b.cpu_percent : a.memory_rss > b.memory_rss;
    });
  // This sort has to come last, since the indices in at and group_of_pid no longer fit once the
  // groups move.
  std::stable_sort(groups.begin(), groups.end(), busier);
  return groups;
}

void set_idle_since(ProjectUsage& g, double since, double now) {
  std::uint64_t oldest = 0;
  // A start time of 0 means unknown and is skipped. With since 1000 and starts 0, 1500 and 1800,
  // the oldest is 1500, so at 2100 the group has been idle for 600 seconds. If no start is known,
  // since stays as given.
  for (const auto& p : g.processes)
    if (p.start_time != 0 && (oldest == 0 || p.start_time < oldest)) oldest = p.start_time;
  since = std::max(since, static_cast<double>(oldest));
  g.idle_since = since;
  g.idle_seconds = std::max(0.0, now - since);
}

void ActivityTracker::note(const collector::SystemSnapshot& snap) {
  // Grouping needs no shared state, so it is done before the lock is taken.
  const auto groups = group_by_project(snap, {});
  std::lock_guard lock(mu_);
  std::map<std::string, double> idle;
  for (const auto& g : groups) {
    // A group seen for the first time starts with this sample's time, even if it is idle, as
    // nothing is known of the time before. Later idle samples leave the value alone, so idle time
    // grows from it.
    auto [it, fresh] = last_busy_.try_emplace(key_of(g), snap.timestamp);
    if (g.cpu_percent >= kIdleCpuPercent) it->second = snap.timestamp;
    else if (g.project) idle.emplace(g.name, it->second);
  }
  // A project none of whose processes is left starts afresh when one comes back.
  std::erase_if(last_busy_, [&](const auto& kv) {
    return std::none_of(groups.begin(), groups.end(), [&](const ProjectUsage& g) { return key_of(g) == kv.first; });
  });
  // A project that stays idle keeps the same last busy time, so the version moves only when a
  // project enters or leaves the list or its time changes, not at each sample.
  if (idle != idle_) {
    idle_ = std::move(idle);
    ++version_;
  }
}

void ActivityTracker::fill_idle(std::vector<ProjectUsage>& groups, double now) const {
  std::lock_guard lock(mu_);
  for (auto& g : groups) {
    // The groups may come from another snapshot than the last one noted, so their own CPU decides;
    // one the tracker does not know keeps no idle time.
    if (g.cpu_percent >= kIdleCpuPercent) continue;
    if (const auto it = last_busy_.find(key_of(g)); it != last_busy_.end()) set_idle_since(g, it->second, now);
  }
}

std::map<std::string, double> ActivityTracker::idle_projects(std::uint64_t& version) const {
  std::lock_guard lock(mu_);
  // List and version are read under one lock, so the number handed out belongs to exactly this
  // list.
  version = version_;
  return idle_;
}

std::uint64_t ActivityTracker::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

json::Generic to_json_value(const std::vector<ProjectUsage>& groups) {
  json::Generic out = json::Generic::array();
  for (const auto& g : groups) {
    json::Generic procs = json::Generic::array();
    for (const auto& p : g.processes)
      procs.push_back({{"pid", p.pid},
                       {"name", p.name},
                       {"command", p.command.empty() ? json::Generic(nullptr) : json::Generic(p.command)},
                       {"cpu_percent", json::f32<json::Generic>(p.cpu_percent)},
                       {"memory_rss", p.memory_rss},
                       {"start_time", p.start_time == 0 ? json::Generic(nullptr) : json::Generic(p.start_time)}});
    json::Generic ports = json::Generic::array();
    for (const auto& p : g.ports) ports.push_back({{"port", p.port}, {"pid", p.pid}, {"label", p.label}});
    // Unknown figures are written as null, so a reader can tell them from a measured 0.
    const auto opt = [](const std::optional<double>& v) { return v ? json::Generic(*v) : json::Generic(nullptr); };
    out.push_back({{"name", g.name},
                   {"kind", g.project ? "project" : "app"},
                   {"cpu_percent", json::f32<json::Generic>(g.cpu_percent)},
                   {"memory_rss", g.memory_rss},
                   {"disk_rate", opt(g.disk_rate)},
                   {"net_rate", opt(g.net_rate)},
                   {"idle", g.cpu_percent < kIdleCpuPercent},
                   {"idle_seconds", opt(g.idle_seconds)},
                   {"idle_since", opt(g.idle_since)},
                   {"processes", std::move(procs)},
                   {"ports", std::move(ports)}});
  }
  return out;
}

std::string format_projects(const std::vector<ProjectUsage>& groups) {
  const std::string head = fmt::format("{:<30} {:>5} {:>7} {:>10} {:>10} {:>10} {:<10} {}\n", "Project", "Procs", "CPU%", "MEM",
                                       "DISK", "NET", "Activity", "Ports");
  const std::string rule = std::string(100, '-') + "\n";
  std::string out = head + rule;
  std::size_t projects = 0;
  for (const auto& g : groups) {
    if (!g.project) continue;
    ++projects;
    out += row(g);
    // Which of the project's processes is which: pid and command line.
    for (const auto& p : g.processes)
      out += "    " + text::cut_width(fmt::format("{:>7} {}", p.pid, p.command.empty() ? p.name : p.command), 96) + "\n";
  }
  if (projects == 0) out += "No process works in a project folder under your home.\n";
  // The apps, by what they cost: the ten busiest.
  out += "\n" + fmt::format("{:<30} {:>5} {:>7} {:>10} {:>10} {:>10} {:<10} {}\n", "App (no project)", "Procs", "CPU%", "MEM",
                            "DISK", "NET", "Activity", "Ports") + rule;
  std::size_t apps = 0;
  // The count goes up only for apps, because the test stops at a project. The groups arrive
  // sorted, so the first ten apps are the busiest.
  for (const auto& g : groups)
    if (!g.project && apps++ < 10) out += row(g);
  return out;
}

std::string format_overview(const Overview& o) {
  std::string out = format_projects(o.groups);
  // The note is added only when a project, not an app, is idle without a known time; the source
  // then decides which of the two reasons is given.
  const bool unknown = std::any_of(o.groups.begin(), o.groups.end(), [](const ProjectUsage& g) {
    return g.project && g.cpu_percent < kIdleCpuPercent && !g.idle_seconds;
  });
  if (!unknown) return out;
  if (o.source == IdleSource::NoServer)
    return out + "\nHow long each project has been idle is not known: a running `kestoravin serve` keeps that, and none has.\n";
  return out + "\nA project marked \"idle\" alone has no known idle time yet: the server has not seen it idle.\n";
}

int run_projects_command(std::string_view format) {
  // The format is checked first, so a wrong one fails before the snapshot is taken.
  if (format != "text" && format != "json") return fail(fmt::format("Unknown format '{}': use text or json", text::printable(format)));
  const auto snap = collector::take_snapshot();
  const Overview o = overview(snap, ports::list_listening_ports());
  const std::string out = format == "json" ? json::pretty(to_json_value(o.groups)) + "\n" : format_overview(o);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::projects
