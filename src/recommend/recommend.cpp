/*
 * Turns process and machine readings into a list of recommendations, renders that list as text or
 * JSON, and hashes the readings so that a change in them can be noticed. The rules work on
 * ProcessUsage records made by process_usage, and add_project_idle has to run before
 * generate_recommendations if measured idle time is to replace run time. The rules for single
 * processes, Docker, browsers and learned patterns are here, those for the machine come from
 * machine_recommendations, and a final sort puts the critical entries first. run_recommend_command
 * takes this whole path once: two readings, conversion, rules, printing.
 */
#include "recommend/recommend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unordered_map>

#include "containers/containers.hpp"
#include "platform/os.hpp"
#include "projects/projects.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::recommend {
namespace {

// All four limits are exclusive, so exactly 500 MiB does not count. The first two apply to one
// process, the Docker and browser limits to a sum over processes.
constexpr std::uint64_t kIdleMemory = 524288000;    // 500 MiB
constexpr std::uint64_t kHeavyMemory = 209715200;   // 200 MiB
constexpr std::uint64_t kDockerMemory = 1073741824; // 1 GiB
constexpr std::uint64_t kBrowserMemory = 3221225472; // 3 GiB

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / kGiB; }

// A learned pattern describes a habit, so the entry carries no savings and no target pids.
Recommendation pattern_advice(std::string id, std::string severity, std::string title, std::string description) {
  return Recommendation{std::move(id), std::move(severity), std::move(title), std::move(description), "pattern", 0, 0, {},
                        "info"};
}

// Any severity other than the two named ranks with "info", at the end.
int severity_rank(const std::string& s) { return s == "critical" ? 0 : s == "warning" ? 1 : 2; }

}  // namespace

// Processes missing from the map keep their idle time unset and are judged by run time. An entry
// of 5400 seconds becomes 1.5 hours, which keeps a server that has run for three days below the
// two-hour limit.
void add_project_idle(std::vector<ProcessUsage>& usage, const std::map<std::uint32_t, double>& idle_seconds) {
  for (auto& p : usage)
    if (const auto it = idle_seconds.find(p.pid); it != idle_seconds.end()) p.idle_hours = it->second / 3600.0;
}

// Uses the largest whole unit and rounds down: 7199 seconds is 1 hour, 90000 is 1 day, and less
// than a minute is 0 minutes.
std::string idle_duration_text(double seconds) {
  // A negative value has to be raised to 0 first, as converting it to an unsigned type is
  // undefined.
  const auto s = static_cast<std::uint64_t>(std::max(0.0, seconds));
  if (s >= 86400) return text::count_noun(s / 86400, "day", "days");
  if (s >= 3600) return text::count_noun(s / 3600, "hour", "hours");
  return text::count_noun(s / 60, "minute", "minutes");
}

// Each rule judges the readings on its own, so one process can appear in more than one entry.
std::vector<Recommendation> generate_recommendations(const std::vector<ProcessUsage>& procs, std::uint64_t total,
                                                     std::uint64_t used, const std::vector<patterns::Pattern>& learned,
                                                     int local_hour, const MachineUsage& machine) {
  std::vector<Recommendation> out;
  // An unknown total counts as 0% used, which keeps the memory rules silent and avoids dividing by
  // zero.
  const float mem_percent = total == 0 ? 0.0f : static_cast<float>(used) / static_cast<float>(total) * 100.0f;
  // lower[i] belongs to procs[i]. The rules below index both together, so neither may be filtered
  // or reordered.
  std::vector<std::string> lower;
  lower.reserve(procs.size());
  for (const auto& p : procs) lower.push_back(text::to_lower_unicode(p.name));

  for (const auto& p : procs) {
    // Where the project's idle time is known it decides, not the time the process has run: a
    // server busy until an hour ago has not been idle since it started.
    const double idle_hours = p.idle_hours.value_or(p.runtime_hours);
    // The advice offers to quit the process, so it must be one that may be signalled. A process of
    // 600 MiB at 0.2% CPU qualifies after 3 idle hours, but not at exactly 2.
    if (p.actionable && p.memory_bytes > kIdleMemory && p.cpu_percent < 0.5f && idle_hours > 2.0) {
      // Of several processes of one name, the project says which: "the node of ~/src/shop".
      const std::string who = p.project ? fmt::format("{} of {}", p.name, *p.project) : p.name;
      // The pid in the id keeps several idle processes of the same name apart.
      out.push_back({"idle-" + std::to_string(p.pid), "warning", "Quit idle " + who,
                     p.idle_hours ? fmt::format("{} has held {:.1f} GiB for {} with no CPU.", who, gib(p.memory_bytes),
                                                idle_duration_text(*p.idle_hours * 3600.0))
                                  : fmt::format("{} is using {:.1f} GiB but has been idle for {:.0f} hours.", who,
                                                gib(p.memory_bytes), p.runtime_hours),
                     "idle", p.memory_bytes, p.cpu_percent, {p.pid}, "quit"});
    }
  }

  // With 14 of 16 GiB used (87.5%) this is a warning, with 15 (93.75%) it is critical.
  if (mem_percent > 80.0f) {
    // Pointers into `procs`, which stays unchanged for the whole call.
    std::vector<const ProcessUsage*> heavy;
    for (const auto& p : procs)
      if (p.actionable && p.memory_bytes > kHeavyMemory) heavy.push_back(&p);
    std::stable_sort(heavy.begin(), heavy.end(), [](auto* a, auto* b) { return a->memory_bytes > b->memory_bytes; });
    if (heavy.size() > 5) heavy.resize(5);
    std::string names;
    std::uint64_t saved = 0;
    std::vector<std::uint32_t> pids;
    for (std::size_t i = 0; i < heavy.size(); ++i) {
      // The text names three processes, while the savings and the pids cover all of the five or
      // fewer kept.
      if (i < 3) names += (i ? ", " : "") + heavy[i]->name;
      saved += heavy[i]->memory_bytes;
      pids.push_back(heavy[i]->pid);
    }
    out.push_back({"memory-pressure", mem_percent > 90.0f ? "critical" : "warning", "Memory pressure is high",
                   fmt::format("Using {:.0f}% of RAM. Consider closing: {}", mem_percent, names), "memory", saved, 0.0f,
                   std::move(pids), "quit"});
  }

  // 0.08 hours is 288 seconds, so a short burst of work is not reported. A process whose start
  // time is unknown has a run time of 0 and is passed over too.
  for (const auto& p : procs) {
    // The kernel busy on the machine's behalf is not a runaway to force-quit.
    if (p.actionable && p.cpu_percent > 100.0f && p.runtime_hours > 0.08)
      out.push_back({"runaway-" + std::to_string(p.pid), "critical", p.name + " is using excessive CPU",
                     fmt::format("{} (PID {}) is consuming {:.0f}% CPU.", p.name, p.pid, p.cpu_percent), "cpu", 0,
                     p.cpu_percent, {p.pid}, "force_quit"});
  }

  {
    std::uint64_t mem = 0;
    float cpu = 0;
    std::size_t count = 0;
    std::vector<std::uint32_t> pids;
    for (std::size_t i = 0; i < procs.size(); ++i) {
      // A substring match, so helpers such as "com.docker.backend" are summed with the rest. The
      // CPU limit applies to the sum: one busy helper is enough to withhold the advice.
      if (!text::contains(lower[i], "docker")) continue;
      mem += procs[i].memory_bytes;
      cpu += procs[i].cpu_percent;
      ++count;
      // Processes that may not be signalled count in the sums but are not offered as targets.
      if (procs[i].actionable) pids.push_back(procs[i].pid);
    }
    if (count > 0 && mem > kDockerMemory && cpu < 2.0f)
      out.push_back({"docker-idle", "info", "Docker Desktop may be idle",
                     fmt::format("Docker is using {:.1f} GiB with minimal CPU. Consider stopping if not in use.", gib(mem)),
                     "docker", mem, cpu, std::move(pids), "info"});
  }

  // A browser's processes are summed by name, because its memory is spread over many: 40 of 100
  // MiB each make 3.9 GiB and pass the limit, though none is large alone.
  for (const std::string browser : {"Chrome", "Safari", "Arc", "Firefox", "Brave"}) {
    const std::string needle = text::to_lower_unicode(browser);
    std::uint64_t mem = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < procs.size(); ++i) {
      if (!text::contains(lower[i], needle)) continue;
      mem += procs[i].memory_bytes;
      ++count;
    }
    // The advice is to close tabs and not to quit the browser, so there are no target pids and
    // only half of the sum is given as savings.
    if (count > 0 && mem > kBrowserMemory)
      out.push_back({"browser-" + needle, "warning", browser + " is using a lot of memory",
                     fmt::format("{} has {} using {:.1f} GiB total. Consider closing unused tabs.", browser,
                                 text::count_noun(count, "process", "processes"), gib(mem)),
                     "browser", mem / 2, 0.0f, {}, "info"});
  }

  // Added ahead of the learned patterns, which therefore follow the machine's advice within the
  // same severity.
  for (auto& r : machine_recommendations(procs, machine)) out.push_back(std::move(r));

  // run_recommend_command passes an empty list, so this loop adds nothing there.
  for (const auto& pat : learned) {
    switch (pat.pattern_type) {
      case patterns::PatternType::TimeBasedSlowdown: {
        // Triggers name the hour on the 12-hour clock ("12:00 AM daily"), so midnight and noon
        // are also tried as 12.
        const int h12 = local_hour % 12;
        // At hour 15 both "15:00" and "3:00" are tried. At hour 0 the first two tries are "0:00",
        // and only the third finds "12:00 AM daily".
        const bool now = text::contains(pat.trigger, fmt::format("{}:00", local_hour)) ||
                         text::contains(pat.trigger, fmt::format("{}:00", h12)) ||
                         (h12 == 0 && text::contains(pat.trigger, "12:00"));
        if (now)
          out.push_back(pattern_advice("pattern-time", "info", "Performance typically drops around now",
                                       pat.description + " Consider running optimization."));
        break;
      }
      case patterns::PatternType::ProcessBottleneck: {
        // The trigger reads "{name} high CPU usage": the process is the name it starts with.
        constexpr std::string_view suffix = " high CPU usage";
        std::string_view name = pat.trigger;
        // The length is checked first, since a shorter trigger would make the subtraction wrap
        // around. "clang high CPU usage" leaves "clang"; a trigger without the suffix is used
        // whole.
        if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
          name.remove_suffix(suffix.size());
        const std::string needle = text::to_lower_unicode(name);
        bool busy = false;
        // Stops at the first match above 20%, so the pattern is mentioned only while such a
        // process is busy.
        for (std::size_t i = 0; i < procs.size() && !busy; ++i)
          busy = text::contains(lower[i], needle) && procs[i].cpu_percent > 20.0f;
        if (busy)
          out.push_back(pattern_advice("pattern-bottleneck", "warning", "Frequent bottleneck: " + pat.trigger,
                                       pat.description + " Consider optimizing or closing it."));
        break;
      }
      // The limit is below the 80% of the memory pressure rule, so this hint can appear before
      // that one.
      case patterns::PatternType::MemoryLeak:
        if (mem_percent > 75.0f)
          out.push_back(pattern_advice("pattern-memory", "info", "Memory usage climbing (learned pattern)",
                                       pat.description + " Consider restarting memory-heavy apps."));
        break;
      default: break;
    }
  }

  // Has to be stable: entries of equal severity keep the order in which the rules added them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Recommendation& a, const Recommendation& b) { return severity_rank(a.severity) < severity_rank(b.severity); });
  return out;
}

// Hashes the 20 busiest processes in order of CPU use. The figures go in as coarse bands, so small
// movements leave the hash alone, but a change of rank between different names alters it.
std::uint64_t process_fingerprint(const std::vector<collector::ProcessInfo>& processes) {
  std::vector<const collector::ProcessInfo*> top;
  top.reserve(processes.size());
  for (const auto& p : processes) top.push_back(&p);
  std::stable_sort(top.begin(), top.end(), [](auto* a, auto* b) { return a->cpu_percent > b->cpu_percent; });
  if (top.size() > 20) top.resize(20);
  // FNV-1a over the same fields: it only has to notice change.
  std::uint64_t h = 1469598103934665603ULL;
  auto feed = [&](unsigned char b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  for (const auto* p : top) {
    for (char c : p->name) feed(static_cast<unsigned char>(c));
    // This byte never occurs in UTF-8 text, so the end of a name can't run into the band values
    // after it.
    feed(0xFF);
    // 12% and 40% fall into the same band, 55% into the next.
    feed(p->cpu_percent < 1.0f ? 0 : p->cpu_percent < 10.0f ? 1 : p->cpu_percent < 50.0f ? 2 : 3);
    feed(p->memory_rss < (100ULL << 20) ? 0 : p->memory_rss < (500ULL << 20) ? 1 : p->memory_rss < (1ULL << 30) ? 2 : 3);
  }
  return h;
}

// Continues from the process hash with the machine's advice, so a volume going from warning to
// critical changes the result even when the processes look the same. Titles and descriptions are
// left out because they quote figures that move with each reading.
std::uint64_t advice_fingerprint(const collector::SystemSnapshot& s) {
  std::uint64_t h = process_fingerprint(s.processes);
  std::vector<ProcessUsage> usage;
  usage.reserve(s.processes.size());
  // The fixed run time has no effect, as none of the machine rules reads it.
  for (const auto& p : s.processes) usage.push_back(process_usage(p, 1.0));
  auto feed = [&](std::string_view bytes) {
    for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    // Closes each field, so that "ab" then "c" hashes differently from "a" then "bc".
    h = (h ^ 0xFF) * 1099511628211ULL;
  };
  for (const auto& r : machine_recommendations(usage, machine_usage(s))) {
    feed(r.id);
    feed(r.severity);
    for (std::uint32_t pid : r.target_pids) feed(std::to_string(pid));
  }
  return h;
}

json::Generic to_json_value(const Recommendation& r) {
  using J = json::Generic;
  return J{{"id", r.id},
           {"severity", r.severity},
           {"title", r.title},
           {"description", r.description},
           {"category", r.category},
           {"estimated_savings_memory_bytes", r.estimated_savings_memory_bytes},
           {"estimated_savings_cpu", json::f32<J>(r.estimated_savings_cpu)},
           {"target_pids", r.target_pids},
           {"action", r.action}};
}

std::string format_recommendations(const std::vector<Recommendation>& recs) {
  if (recs.empty()) return fmt::format("{} is running efficiently! No recommendations.\n", platform::machine_words().Your);
  std::uint64_t mem = 0;
  float cpu = 0;
  for (const auto& r : recs) {
    mem += r.estimated_savings_memory_bytes;
    cpu += r.estimated_savings_cpu;
  }
  std::string out = fmt::format("Kestoravin Recommendations ({} found)\n", recs.size());
  out += fmt::format("Potential savings: {:.1f} GiB memory, {:.0f}% CPU\n\n", gib(mem), cpu);
  for (const auto& r : recs) {
    // Each mark is two characters wide, which keeps the titles aligned.
    const char* mark = r.severity == "critical" ? "!!" : r.severity == "warning" ? "! " : "i ";
    // Titles and descriptions contain process names, volume paths and container names, so both go
    // through printable before they are shown.
    out += fmt::format("[{}] {}\n    {}\n\n", mark, text::printable(r.title), text::printable(r.description));
  }
  return out;
}

int run_recommend_command() {
  // A whole snapshot, not only memory and processes: load, volumes, heat and disk and network
  // rates feed the machine's advice.
  collector::SystemHandle handle;
  containers::Monitor containers;  // two readings too: an idle container is one with no CPU between them
  handle.refresh_all();
  {
    // The first snapshot serves only as the baseline for the container monitor and is released
    // before the second is built.
    auto first = collector::build_snapshot(handle);
    containers.sample(first);
  }
  // The two readings need some time between them for use to be measured over.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  handle.refresh_all();
  collector::SystemSnapshot snap = collector::build_snapshot(handle);
  containers.sample(snap);
  const double now = timeutil::now_epoch();
  std::unordered_map<std::uint32_t, std::uint64_t> started;
  started.reserve(handle.processes().size());
  for (const auto& p : handle.processes()) started.emplace(p.pid, p.start_time_s);
  std::vector<ProcessUsage> usage;
  usage.reserve(snap.processes.size());
  for (const auto& p : snap.processes) {
    const auto it = started.find(p.pid);
    // 0 stands for an unknown start. Its run time is set to 0 below, because subtracting it would
    // yield hundreds of thousands of hours and set off the idle and runaway rules.
    const std::uint64_t start = it == started.end() ? 0 : it->second;
    usage.push_back(process_usage(p, start == 0 ? 0.0 : (now - static_cast<double>(start)) / 3600.0));
  }
  // Has to come after the list is filled and before the rules run, since they prefer this idle
  // time to the run time.
  add_project_idle(usage, projects::idle_seconds_by_pid(projects::overview(snap, {}).groups, snap.timestamp));
  const std::string out = format_recommendations(generate_recommendations(
      usage, snap.memory_total, snap.memory_used, {}, timeutil::local_tm(std::time(nullptr)).tm_hour, machine_usage(snap)));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::recommend
