// Advice on what the machine waits on besides memory: space, heat, CPU queues, disks, network and
// the GPU.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "containers/containers.hpp"
#include "recommend/recommend.hpp"
#include "util/text.hpp"
#include "util/units.hpp"

#include "platform/os.hpp"
#include "platform/process_tree.hpp"
#include "process_guard/process_guard.hpp"

namespace kv::recommend {
namespace {

constexpr double kMiB = 1048576.0;
// Both limits are shares of the volume's size, compared with free / total: 40 GiB free of 500 is
// 0.08 and gives a warning, 20 GiB is 0.04 and critical.
constexpr double kFullVolume = 0.10;       // less than 10 % free
constexpr double kNearlyFullVolume = 0.05;  // less than 5 %: critical
constexpr double kHeavyDiskMachine = 100 * kMiB;  // bytes/s over the whole disks
constexpr double kHeavyDiskName = 50 * kMiB;      // bytes/s of one program
constexpr double kHeavyNetMachine = 25 * kMiB;
constexpr double kHeavyNetName = 10 * kMiB;
constexpr float kIoWaitNote = 20.0f;  // percent of CPU time waiting on disk worth saying
// Caps every ranking made by most_responsible, so the names in a text and the target pids of its
// advice come from the same three programs at most.
constexpr std::size_t kNamed = 3;
constexpr std::uint64_t kIdleContainerMemory = 1ULL << 30;  // 1 GiB
constexpr float kIdleContainerCpu = 0.5f;                    // percent of one core
constexpr double kIdleContainerAge = 86400;                  // up a day at least

// One program's share: its processes summed by name.
struct Responsible {
  std::string name;
  // The unit is the caller's: percent for CPU and GPU, bytes per second for disk and network.
  double amount = 0;
  // Holds actionable processes only, so it can be empty although the program has an amount.
  std::vector<std::uint32_t> pids;
};

// The programs most responsible by `amount`, heaviest first, only those above 0 (unknown adds
// nothing), at most kNamed.
template <class Amount>
std::vector<Responsible> most_responsible(const std::vector<ProcessUsage>& procs, Amount amount) {
  // The keys view the names in `procs`, which outlives the call. They must not view the copies in
  // `by_name`, because those strings move when the vector grows.
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<Responsible> by_name;
  for (const auto& p : procs) {
    const double a = amount(p);
    // Written as a negation so that NaN is dropped along with zero and negative amounts.
    if (!(a > 0)) continue;
    // The size before the insertion is the slot a new name is about to take, while a known name
    // keeps its old slot. Two "node" processes at 30 and 20 end up as one entry of 50.
    auto [it, added] = index.try_emplace(p.name, by_name.size());
    if (added) by_name.push_back(Responsible{p.name, 0, {}});
    by_name[it->second].amount += a;
    // A process that may not be signalled still counts towards its program's amount, but its pid
    // must not reach the target list.
    if (p.actionable) by_name[it->second].pids.push_back(p.pid);
  }
  // The stable sort keeps equal amounts in the order the names first appear in `procs`.
  std::stable_sort(by_name.begin(), by_name.end(), [](const Responsible& a, const Responsible& b) { return a.amount > b.amount; });
  if (by_name.size() > kNamed) by_name.resize(kNamed);
  return by_name;
}

// Joins the programs as "clang (310% CPU), node (45% CPU)". `unit` turns the raw amount into text,
// so it has to match the measure the list was ranked by.
template <class Unit>
std::string named(const std::vector<Responsible>& r, Unit unit) {
  std::string out;
  for (std::size_t i = 0; i < r.size(); ++i) out += (i ? ", " : "") + fmt::format("{} ({})", r[i].name, unit(r[i].amount));
  return out;
}

// The pids come grouped by program, heaviest first. The result is empty when none of the named
// programs has an actionable process.
std::vector<std::uint32_t> pids_of(const std::vector<Responsible>& r) {
  std::vector<std::uint32_t> out;
  for (const auto& x : r) out.insert(out.end(), x.pids.begin(), x.pids.end());
  return out;
}

// The two zeros are the memory and CPU savings: these entries point at a cause without promising a
// gain, so they add nothing to the totals in format_recommendations.
Recommendation advice(std::string id, std::string severity, std::string title, std::string description, std::string category,
                      const std::vector<Responsible>& who) {
  return Recommendation{std::move(id), std::move(severity), std::move(title), std::move(description), std::move(category), 0, 0,
                        pids_of(who), "info"};
}

// An unknown direction counts as 0, so a process with only a read rate is ranked by that. With
// both unknown the sum is 0 and most_responsible drops the process.
double disk_of(const ProcessUsage& p) { return p.disk_read_rate.value_or(0) + p.disk_write_rate.value_or(0); }
double net_of(const ProcessUsage& p) { return p.net_receive_rate.value_or(0) + p.net_send_rate.value_or(0); }
std::string cpu_share(double percent) { return fmt::format("{:.0f}% CPU", percent); }

// Each distinct volume below the limit gets its own entry. The writers are ranked over the whole
// machine and not per volume, since the process figures carry a rate but no path.
void full_volumes(const std::vector<ProcessUsage>& procs, const MachineUsage& m, std::vector<Recommendation>& out) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // home on the root volume is one volume
  for (const auto& v : m.volumes) {
    // Equal total and free bytes are taken as the same volume, and the first path listed is the
    // one reported. The test for a zero total also protects the division below.
    if (v.total == 0 || std::find(seen.begin(), seen.end(), std::pair(v.total, v.free)) != seen.end()) continue;
    seen.emplace_back(v.total, v.free);
    const double share = static_cast<double>(v.free) / static_cast<double>(v.total);
    // Exactly 10% free is still enough to stay silent.
    if (share >= kFullVolume) continue;
    const auto writers = most_responsible(procs, [](const ProcessUsage& p) { return p.disk_write_rate.value_or(0); });
    std::string text = fmt::format("{:.1f} GiB free of {:.0f} GiB ({:.0f}%).", static_cast<double>(v.free) / kGiB,
                                   static_cast<double>(v.total) / kGiB, share * 100);
    if (!writers.empty()) text += " Writing most now: " + named(writers, units::rate) + ".";
    text += " Consider clearing caches, build folders and old downloads.";
    // The path in the id keeps the entries of several full volumes apart.
    out.push_back(advice("volume-full-" + v.path, share < kNearlyFullVolume ? "critical" : "warning",
                         "Volume " + v.path + " is almost full", std::move(text), "disk", writers));
  }
}

// A "capped" state is reported only with a known limit below 100, whereas "throttled" is reported
// with or without a figure. Other states give no advice.
void thermal(const std::vector<ProcessUsage>& procs, const MachineUsage& m, std::vector<Recommendation>& out) {
  const auto& t = m.thermal;
  // Every later read of the limit is guarded by this flag, which is false when the limit is
  // unknown.
  const bool limited = t.cpu_speed_limit && *t.cpu_speed_limit < 100.0f;
  if (t.state == "capped" && limited) {
    // Nothing to cool and no program to blame: the limit is the user's own choice.
    out.push_back(Recommendation{"cpu-speed-capped", "info", "CPU speed capped by a setting (power profile)",
                                 fmt::format("A setting holds the CPU to {:.0f}% of its speed (a power profile, cpupower or TLP), "
                                             "not heat. Choose a faster profile for heavy work.",
                                             *t.cpu_speed_limit),
                                 "thermal", 0, 0, {}, "info"});
    return;
  }
  if (t.state != "throttled") return;
  const auto busiest = most_responsible(procs, [](const ProcessUsage& p) { return static_cast<double>(p.cpu_percent); });
  std::string text = limited ? fmt::format("Heat limits the CPU to {:.0f}% of its speed", *t.cpu_speed_limit)
                             : std::string("Heat holds the CPU below its full speed");
  if (t.max_temperature_c) text += fmt::format(" (hottest sensor {:.0f} °C)", *t.max_temperature_c);
  text += ".";
  if (!busiest.empty()) text += " Busiest: " + named(busiest, cpu_share) + ".";
  text += " Consider pausing heavy work or giving the machine air.";
  // A limit of 45% is critical. At 50% or more, or with the limit unknown, it stays a warning.
  out.push_back(advice("thermal-throttling", limited && *t.cpu_speed_limit < 50.0f ? "critical" : "warning",
                       "The CPU is slowed down by heat", std::move(text), "thermal", busiest));
}

// The 5-minute load against the cores: more runnable work than CPUs for minutes, whether or
// not one process alone stands out.
void saturated_cpu(const std::vector<ProcessUsage>& procs, const MachineUsage& m, std::vector<Recommendation>& out) {
  // With a core count of 0 any load at all would pass the comparison below, so an unknown count
  // ends the check here.
  if (!m.load_average || m.cpu_count == 0) return;
  const double load = (*m.load_average)[1];
  const double cores = static_cast<double>(m.cpu_count);
  // On 8 cores a load of 8.0 is silent, 8.1 is a warning and anything above 16 is critical.
  if (!(load > cores)) return;
  const auto busiest = most_responsible(procs, [](const ProcessUsage& p) { return static_cast<double>(p.cpu_percent); });
  std::string text = fmt::format("Load average {:.1f} over 5 minutes on {} cores: work is waiting for a CPU.", load,
                                 m.cpu_count);
  if (m.iowait_percent && *m.iowait_percent > kIoWaitNote)
    text += fmt::format(" {:.0f}% of CPU time waits on the disks.", *m.iowait_percent);
  if (!busiest.empty()) text += " Busiest: " + named(busiest, cpu_share) + ".";
  out.push_back(advice("cpu-saturated", load > 2 * cores ? "critical" : "warning", "The CPU is saturated", std::move(text), "cpu",
                       busiest));
}

void heavy_disk(const std::vector<ProcessUsage>& procs, const MachineUsage& m, std::vector<Recommendation>& out) {
  const auto who = most_responsible(procs, disk_of);
  const double machine = m.disk_read_rate.value_or(0) + m.disk_write_rate.value_or(0);
  // Either limit is enough: the whole machine above 100 MiB/s, or its heaviest program above 50.
  // The list is sorted, so front() is the largest, and the empty test has to come before it. With
  // the machine's rates unknown, a program at 60 MiB/s still gets through.
  if (!(machine > kHeavyDiskMachine) && (who.empty() || !(who.front().amount > kHeavyDiskName))) return;
  std::string text;
  if (m.disk_read_rate || m.disk_write_rate)
    text = fmt::format("Disks: {} read, {} written.", units::rate(m.disk_read_rate.value_or(0)), units::rate(m.disk_write_rate.value_or(0)));
  else
    text = "A program keeps the disks busy.";
  // The list can be empty here, when only the machine's own figure crossed its limit.
  if (!who.empty()) text += " Most: " + named(who, units::rate) + ".";
  text += " Everything that reads or writes files waits behind it.";
  out.push_back(advice("disk-heavy", "warning", "Heavy disk use", std::move(text), "disk", who));
}

void heavy_network(const std::vector<ProcessUsage>& procs, const MachineUsage& m, std::vector<Recommendation>& out) {
  const auto who = most_responsible(procs, net_of);
  double rx = 0, tx = 0;
  // Loopback has its own figure and is compared separately below, so local traffic can trigger the
  // advice while the interfaces are quiet.
  for (const auto& i : m.network) rx += i.receive_rate, tx += i.send_rate;
  const double local = m.loopback_rate.value_or(0);
  if (!(rx + tx > kHeavyNetMachine) && !(local > kHeavyNetMachine) && (who.empty() || !(who.front().amount > kHeavyNetName)))
    return;
  // The processes' figures count loopback too: when the interfaces are quiet and loopback is
  // not, the traffic is between programs on this machine (dev servers, databases, load tests).
  const bool mostly_local = local > rx + tx;
  std::string text = m.network.empty() ? std::string("A program moves a lot of data.")
                                       : fmt::format("Network: {} received, {} sent.", units::rate(rx), units::rate(tx));
  if (m.loopback_rate) text += fmt::format(" Loopback (this machine's own traffic): {}.", units::rate(local));
  if (!who.empty()) text += " Most: " + named(who, units::rate) + ".";
  if (mostly_local) text += " Most of it stays on this machine.";
  // With 2 MiB/s on the interfaces and 40 MiB/s on loopback the title speaks of local use. The
  // severity is "info" either way, so warnings are listed before it.
  out.push_back(advice("network-heavy", "info", mostly_local ? "Heavy local network use" : "Heavy network use", std::move(text),
                       "network", who));
}

// The threshold and the first sentence come from busy_gpu_text. The users are ranked again here
// because that function returns only text, and the advice needs their pids.
void busy_gpu(const std::vector<ProcessUsage>& procs, const MachineUsage& m, std::vector<Recommendation>& out) {
  const auto text = busy_gpu_text(procs, m.gpus);
  if (!text) return;
  const auto users = most_responsible(procs, [](const ProcessUsage& p) { return static_cast<double>(p.gpu_percent.value_or(0)); });
  out.push_back(advice("gpu-busy", "warning", "The GPU is busy",
                       *text + " Drawing, video and local models wait for it, and it heats the machine as a busy CPU does.", "gpu",
                       users));
}

// A container that has held much memory for days while doing nothing: the advice names it and
// the command that stops it, the name quoted for the shell it will be pasted into.
void idle_containers(const MachineUsage& m, std::vector<Recommendation>& out) {
  for (const auto& c : m.containers) {
    // An unknown memory figure or start time rules the container out, which also makes the
    // dereferences below valid.
    if (c.state != "running" || !c.memory_bytes || *c.memory_bytes < kIdleContainerMemory || !c.started_at) continue;
    if (c.cpu_percent >= kIdleContainerCpu || m.now - *c.started_at < kIdleContainerAge) continue;
    // Rounds down, so 3.9 days reads as 3. The age test above guarantees at least 1.
    const auto days = static_cast<std::uint64_t>((m.now - *c.started_at) / 86400.0);
    const std::string image = c.image.empty() ? "" : " (" + c.image + ")";
    // All of the container's memory is given as the saving, since stopping it is what the text
    // suggests. Only the name inside the command is quoted for the shell.
    out.push_back({"container-idle-" + c.name, "info", fmt::format("Container {} is idle", c.name),
                   fmt::format("Container `{}`{} has used {} for {} with no CPU: stop it (`{} stop {}`)", c.name, image,
                               units::size(static_cast<double>(*c.memory_bytes)), text::count_noun(days, "day", "days"),
                               m.container_tool, containers::shell_word(c.name)),
                   "docker", *c.memory_bytes, c.cpu_percent, c.pids, "info"});
  }
}

}  // namespace

// Judges the single busiest GPU and returns nothing when no GPU reports its use or the highest is
// below kBusyGpuPercent; a value equal to the limit counts as busy. On a tie the first GPU listed
// wins.
std::optional<std::string> busy_gpu_text(const std::vector<ProcessUsage>& procs, const std::vector<collector::GpuDevice>& gpus) {
  const collector::GpuDevice* busiest = nullptr;
  for (const auto& g : gpus)
    if (g.utilization_percent && (!busiest || *g.utilization_percent > *busiest->utilization_percent)) busiest = &g;
  if (!busiest || *busiest->utilization_percent < kBusyGpuPercent) return std::nullopt;
  const auto users = most_responsible(procs, [](const ProcessUsage& p) { return static_cast<double>(p.gpu_percent.value_or(0)); });
  // Without per-process figures there is no program to name, so the sentence is about the device.
  if (users.empty()) return fmt::format("{} is {:.0f}% busy.", busiest->name, *busiest->utilization_percent);
  std::string who;
  // Gives "A", "A and B" or "A, B and C".
  for (std::size_t i = 0; i < users.size(); ++i) who += (i == 0 ? "" : i + 1 == users.size() ? " and " : ", ") + users[i].name;
  // The percentage is the device's own, not the sum of the named programs.
  return fmt::format("{} {} the GPU at {:.0f}%.", who, users.size() == 1 ? "keeps" : "keep", *busiest->utilization_percent);
}

// The run time is passed as 0 because the GPU text doesn't use it. Skipping processes without GPU
// use spares them the actionable check and changes nothing in the ranking.
std::optional<std::string> busy_gpu_text(const collector::SystemSnapshot& s) {
  std::vector<ProcessUsage> usage;
  for (const auto& p : s.processes)
    if (p.gpu_percent && *p.gpu_percent > 0) usage.push_back(process_usage(p, 0));
  return busy_gpu_text(usage, s.gpus);
}

ProcessUsage process_usage(const collector::ProcessInfo& p, double runtime_hours) {
  // Names are left out of the judgement: a protected name is refused when signalled, and the
  // advice to quit a heavy program stays true.
  static const process_guard::Protection self = [] {
    // Built on the first call and shared by all later ones.
    process_guard::Protection g;
    g.self = static_cast<std::uint32_t>(::getpid());
    g.pid_limit = platform::pid_limit();
    return g;
  }();
  // Anything but Allowed makes the process non-actionable: it is still counted in sums and
  // rankings, but never offered as a target.
  const bool actionable =
      process_guard::judge(self, p.pid, "", platform::is_kernel_thread(p.pid, p.ppid)) == process_guard::Verdict::Allowed;
  // The values are positional and must follow the field order of ProcessUsage. The last one, the
  // idle hours, stays unknown until add_project_idle fills it.
  return ProcessUsage{p.name, p.memory_rss, runtime_hours, p.pid, p.cpu_percent, p.disk_read_rate, p.disk_write_rate,
                      p.net_receive_rate, p.net_send_rate, actionable, p.gpu_percent, p.project, std::nullopt};
}

// The snapshot's timestamp serves as `now`, so a container's age is measured at the time of the
// reading. The tool name ends up in the stop command shown to the user, hence "docker" when no
// engine is named.
MachineUsage machine_usage(const collector::SystemSnapshot& s) {
  return MachineUsage{s.cpu_count, s.load_average, s.iowait_percent, s.disk_read_rate, s.disk_write_rate, s.network, s.volumes,
                      s.thermal, s.loopback_rate, s.gpus,
                      s.containers, s.timestamp, s.container_engine.empty() ? "docker" : containers::engine_tool(s.container_engine)};
}

// The order of the calls shows: generate_recommendations sorts stably by severity, so it decides
// the order among equals, and advice_fingerprint hashes the entries in this sequence.
std::vector<Recommendation> machine_recommendations(const std::vector<ProcessUsage>& procs, const MachineUsage& m) {
  std::vector<Recommendation> out;
  full_volumes(procs, m, out);
  thermal(procs, m, out);
  saturated_cpu(procs, m, out);
  heavy_disk(procs, m, out);
  heavy_network(procs, m, out);
  busy_gpu(procs, m, out);
  idle_containers(m, out);
  return out;
}

}  // namespace kv::recommend
