/*
 * Checks which advice comes out of process usage, memory load, learned patterns, the hour and the
 * state of the machine, and at what values it starts. Small builders make processes and machines;
 * run() hands processes to generate_recommendations with a memory load in percent, and find()
 * picks a result by its id. Tables hold inputs on both sides of a limit. Advice about the machine
 * is also asked for directly through machine_recommendations, and two fingerprint functions are
 * checked for when they change and when they must not.
 */
#include "recommend/recommend.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/os.hpp"

using namespace kv::recommend;
using kv::patterns::Pattern;
using kv::patterns::PatternType;

namespace {
constexpr std::uint64_t MiB = 1ULL << 20, GiB = 1ULL << 30;

// The defaults of 1 % CPU and 1 hour lie outside both the idle rule (under 0.5 %, over 2 h) and
// the runaway rule (over 100 %), so a test sets off one of them by changing these numbers.
ProcessUsage proc(std::string name, std::uint64_t mem, float cpu = 1, double hours = 1, std::uint32_t pid = 1) {
  ProcessUsage p;
  p.name = std::move(name);
  p.memory_bytes = mem;
  p.runtime_hours = hours;
  p.pid = pid;
  p.cpu_percent = cpu;
  return p;
}
// Memory is 1000 in total and mem_percent * 10 used, so 85 becomes 850 of 1000. Process sizes in
// these tests go far beyond that total; what counts is the ratio. The defaults, 50 % and 10
// o'clock with no patterns, keep the memory and pattern rules quiet.
std::vector<Recommendation> run(const std::vector<ProcessUsage>& p, double mem_percent = 50,
                                const std::vector<Pattern>& learned = {}, int hour = 10) {
  return generate_recommendations(p, 1000, static_cast<std::uint64_t>(mem_percent * 10), learned, hour);
}
std::optional<Recommendation> find(const std::vector<Recommendation>& r, const std::string& id) {
  for (const auto& x : r)
    if (x.id == id) return x;
  return std::nullopt;
}
Pattern pattern(PatternType t, std::string trigger) { return Pattern{t, "Learned.", 0.8f, std::move(trigger), "Do it.", ""}; }
}  // namespace

TEST(Recommendations, RulesAtTheirBoundaries) {
  // The limits are strict: exactly 2.0 h, 0.5 % or 500 MiB gives no idle advice, exactly 100 % no
  // runaway and exactly 3 GiB no browser advice. 0.033 h is two minutes, too short for a runaway
  // even at 150 %. Docker at 1.0 and 0.5 % passes as idle, at 1.5 and 0.5 % it does not.
  struct Case {
    const char* what;
    std::vector<ProcessUsage> procs;
    const char* id;  // expected advice, or nullptr for none of that id
    const char* absent;
  } cases[] = {
      {"idle", {proc("Xcode", 600 * MiB, 0.4f, 2.5, 7)}, "idle-7", nullptr},
      {"idle needs > 2 h", {proc("Xcode", 600 * MiB, 0.4f, 2.0, 7)}, nullptr, "idle-7"},
      {"idle needs < 0.5 %", {proc("Xcode", 600 * MiB, 0.5f, 3.0, 7)}, nullptr, "idle-7"},
      {"idle needs > 500 MiB", {proc("Xcode", 500 * MiB, 0.1f, 3.0, 7)}, nullptr, "idle-7"},
      {"runaway", {proc("node", 10 * MiB, 150, 1.0, 9)}, "runaway-9", nullptr},
      {"runaway needs > 0.08 h", {proc("node", 10 * MiB, 150, 0.033, 9)}, nullptr, "runaway-9"},
      {"runaway needs > 100 %", {proc("node", 10 * MiB, 100, 1.0, 9)}, nullptr, "runaway-9"},
      {"docker idle", {proc("com.docker.backend", 614 * MiB, 1.0f, 1, 1), proc("Docker Desktop", 614 * MiB, 0.5f, 1, 2)},
       "docker-idle", nullptr},
      {"docker busy", {proc("com.docker.backend", 614 * MiB, 1.5f, 1, 1), proc("Docker Desktop", 614 * MiB, 0.5f, 1, 2)},
       nullptr, "docker-idle"},
      {"arc inside another name", {proc("Archive Utility", 4 * GiB)}, "browser-arc", nullptr},
      {"browser needs > 3 GiB", {proc("Google Chrome", 3 * GiB)}, nullptr, "browser-chrome"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.procs);
    if (c.id) {
      EXPECT_TRUE(find(r, c.id)) << c.what;
    }
    if (c.absent) {
      EXPECT_FALSE(find(r, c.absent)) << c.what;
    }
  }
  // The numbers index the table above: 7 is "docker idle", 0 is "idle" and 9 is the Archive
  // Utility. A row added before them shifts these checks to other processes. Docker's 614 + 614
  // MiB is 1228 MiB, printed as 1.2 GiB.
  const auto docker = run(cases[7].procs);
  EXPECT_EQ(find(docker, "docker-idle")->target_pids, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(find(docker, "docker-idle")->description, "Docker is using 1.2 GiB with minimal CPU. Consider stopping if not in use.");
  const auto idle = run(cases[0].procs);
  EXPECT_EQ(find(idle, "idle-7")->description, "Xcode is using 0.6 GiB but has been idle for 2 hours.");
  // A process of a project is named with it: which of the idle dev servers it is.
  auto dev = proc("node", 2 * GiB, 0.0f, 72, 9);
  dev.project = "~/src/shop";
  const auto devs = run({dev});
  EXPECT_EQ(find(devs, "idle-9")->title, "Quit idle node of ~/src/shop");
  EXPECT_EQ(find(devs, "idle-9")->description, "node of ~/src/shop is using 2.0 GiB but has been idle for 72 hours.");
  const auto arc = run(cases[9].procs);
  EXPECT_EQ(find(arc, "browser-arc")->title, "Arc is using a lot of memory");
  EXPECT_EQ(find(arc, "browser-arc")->estimated_savings_memory_bytes, 2 * GiB);
}

// Where a watching server knows how long the project has been idle, that time decides and is
// said; the time the process has run only stands in where it is not known.
TEST(Recommendations, IdleAdviceSaysHowLongTheProjectHasBeenIdle) {
  // Known idle time wins in both directions: 5.9 idle hours give advice though the process has run
  // for 1 hour, and 1.5 give none though it has run for 10. The wording tells which number was
  // used, "has held" for idle time and "has been idle" for run time. 72.5 h is cut to 3 days and
  // 5.9 h to 5 hours.
  struct Case {
    double runtime_hours;
    std::optional<double> idle_hours;
    const char* description;  // nullptr: no advice
  } cases[] = {
      {80, 72.5, "node of ~/src/shop has held 2.1 GiB for 3 days with no CPU."},
      {1.0, 5.9, "node of ~/src/shop has held 2.1 GiB for 5 hours with no CPU."},  // the dashboard's 1.0
      {10, 1.5, nullptr},  // ran for 10 hours, but busy 90 minutes ago
      {10, std::nullopt, "node of ~/src/shop is using 2.1 GiB but has been idle for 10 hours."},
  };
  for (const auto& c : cases) {
    auto dev = proc("node", 2150 * MiB, 0.0f, c.runtime_hours, 9);
    dev.project = "~/src/shop";
    dev.idle_hours = c.idle_hours;
    const auto advice = find(run({dev}), "idle-9");
    ASSERT_EQ(advice.has_value(), c.description != nullptr) << c.runtime_hours;
    if (advice) {
      EXPECT_EQ(advice->description, c.description);
    }
  }
  std::vector<ProcessUsage> usage{proc("node", 1, 0, 1, 9), proc("vim", 1, 0, 1, 10)};
  // Idle seconds go in by pid and are stored as hours: 7200 / 3600 is 2.0 for pid 9. Pid 10 is not
  // listed and must stay unknown rather than become 0, since a known idle time rules out falling
  // back on the run time.
  add_project_idle(usage, {{9, 7200.0}});
  EXPECT_EQ(usage[0].idle_hours, 2.0);
  EXPECT_FALSE(usage[1].idle_hours);
  // The largest unit that fits is used and the rest dropped: 150 s is 2 minutes, and 86399 s, one
  // second short of a day, is still 23 hours. One of a unit takes the singular.
  for (const auto& [seconds, want] : std::vector<std::pair<double, std::string>>{
           {150, "2 minutes"}, {3600, "1 hour"}, {86399, "23 hours"}, {86400, "1 day"}, {3 * 86400 + 7000, "3 days"}})
    EXPECT_EQ(idle_duration_text(seconds), want);
}

TEST(Recommendations, MemoryPressure) {
  // A process of 100 MiB is too small to be suggested, so the advice still comes but names no one
  // and ends after the colon.
  const auto nobody = run({proc("small", 100 * MiB)}, 85);
  const auto mp = find(nobody, "memory-pressure");
  ASSERT_TRUE(mp);
  EXPECT_EQ(mp->severity, "warning");
  EXPECT_EQ(mp->description, "Using 85% of RAM. Consider closing: ");
  EXPECT_TRUE(mp->target_pids.empty());
  // Exactly 80 % is not yet pressure.
  EXPECT_FALSE(find(run({}, 80), "memory-pressure"));

  std::vector<ProcessUsage> seven;
  // p1 to p7 get 210 to 270 MiB, growing with the pid, so the largest come last in the input and
  // must come first in the advice. Three are named in the text, while five are targeted and
  // counted in the savings, 1250 MiB.
  for (std::uint32_t i = 1; i <= 7; ++i) seven.push_back(proc("p" + std::to_string(i), (200 + i * 10) * MiB, 1, 1, i));
  const auto seven_mp = find(run(seven, 95), "memory-pressure");
  EXPECT_EQ(seven_mp->severity, "critical");
  EXPECT_EQ(seven_mp->description, "Using 95% of RAM. Consider closing: p7, p6, p5");
  EXPECT_EQ(seven_mp->target_pids, (std::vector<std::uint32_t>{7, 6, 5, 4, 3}));
  EXPECT_EQ(seven_mp->estimated_savings_memory_bytes, (270 + 260 + 250 + 240 + 230) * MiB);
}

TEST(Recommendations, SortedBySeverityKeepingRuleOrder) {
  // One process per rule: Slack idle for 5 hours, node running away at 180 %, Docker holding 2 GiB
  // at 0.1 %. The runaway must come first although its process is second in the list.
  const auto r = run({proc("Slack", 600 * MiB, 0.1f, 5, 3), proc("node", 1 * MiB, 180, 1, 4), proc("Docker", 2 * GiB, 0.1f, 1, 5)});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].id, "runaway-4");
  EXPECT_EQ(r[1].id, "idle-3");
  EXPECT_EQ(r[2].id, "docker-idle");
}

TEST(Recommendations, LearnedPatterns) {
  // The trigger holds a 12-hour label while the hour passed in runs from 0 to 23: 16 becomes 4 and
  // is found in "4:00 PM", 15 becomes 3 and is not.
  const auto time_pattern = pattern(PatternType::TimeBasedSlowdown, "4:00 PM daily");
  EXPECT_TRUE(find(run({}, 50, {time_pattern}, 16), "pattern-time"));
  EXPECT_TRUE(find(run({}, 50, {time_pattern}, 4), "pattern-time"));  // a plain substring test
  EXPECT_FALSE(find(run({}, 50, {time_pattern}, 15), "pattern-time"));
  // Midnight's label is "12:00 AM": hour 0 must still find it.
  EXPECT_TRUE(find(run({}, 50, {pattern(PatternType::TimeBasedSlowdown, "12:00 AM daily")}, 0), "pattern-time"));
  EXPECT_EQ(find(run({}, 50, {time_pattern}, 16), "pattern-time")->description, "Learned. Consider running optimization.");

  // The bottleneck trigger names the process before " high CPU usage".
  const auto chrome = pattern(PatternType::ProcessBottleneck, "Google Chrome high CPU usage");
  // "Google Chrome" is taken from the trigger and looked for inside the process name, so the
  // helper matches. Its CPU use must be above 20 %: 25 is enough, 20 is not.
  const auto b = find(run({proc("Google Chrome Helper", 10 * MiB, 25)}, 50, {chrome}), "pattern-bottleneck");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title, "Frequent bottleneck: Google Chrome high CPU usage");
  EXPECT_EQ(b->severity, "warning");
  EXPECT_FALSE(find(run({proc("Google Chrome Helper", 10 * MiB, 20)}, 50, {chrome}), "pattern-bottleneck"));

  const auto leak = pattern(PatternType::MemoryLeak, "Extended uptime");
  // A learned leak gives advice above 75 % memory, earlier than the general memory advice, which
  // needs more than 80 %.
  EXPECT_TRUE(find(run({}, 76, {leak}), "pattern-memory"));
  EXPECT_FALSE(find(run({}, 75, {leak}), "pattern-memory"));
  EXPECT_TRUE(run({}, 50, {pattern(PatternType::DayOfWeekPattern, "Friday")}).empty());
}

TEST(Recommendations, TerminalText) {
  EXPECT_EQ(format_recommendations({}),
            std::string(kv::platform::machine_words().Your) + " is running efficiently! No recommendations.\n");
  const auto r = run({proc("node", 1 * MiB, 150, 1, 4)});
  EXPECT_EQ(format_recommendations(r),
            "Kestoravin Recommendations (1 found)\nPotential savings: 0.0 GiB memory, 150% CPU\n\n"
            "[!!] node is using excessive CPU\n    node (PID 4) is consuming 150% CPU.\n\n");
}

TEST(Fingerprint, ChangesWithBucketsOnly) {
  kv::collector::ProcessInfo p;
  p.name = "node";
  p.cpu_percent = 9;
  p.memory_rss = 50 * MiB;
  const auto base = process_fingerprint({p});
  p.cpu_percent = 9.9f;
  EXPECT_EQ(process_fingerprint({p}), base);
  p.cpu_percent = 11;
  EXPECT_NE(process_fingerprint({p}), base);
  // Back to the first value, so that the difference checked next can come from the memory alone.
  p.cpu_percent = 9;
  p.memory_rss = 101 * MiB;
  EXPECT_NE(process_fingerprint({p}), base);
}

namespace {

// A rate of -1 means unknown and leaves the optional unset, while 0 is stored as a real reading.
ProcessUsage rated(std::string name, std::uint32_t pid, float cpu, double disk_write = -1, double net_receive = -1) {
  ProcessUsage p = proc(std::move(name), 10 * MiB, cpu, 1, pid);
  if (disk_write >= 0) p.disk_write_rate = disk_write;
  if (net_receive >= 0) p.net_receive_rate = net_receive;
  return p;
}

// load_average holds the 1, 5 and 15 minute values. load5 fills the last two, so a test can tell a
// short burst from a lasting load.
MachineUsage loaded(double load1, double load5, std::uint32_t cores = 2) {
  MachineUsage m;
  m.cpu_count = cores;
  m.load_average = std::array<double, 3>{load1, load5, load5};
  return m;
}

MachineUsage with_volumes(std::vector<kv::collector::VolumeSpace> v) {
  MachineUsage m;
  m.volumes = std::move(v);
  return m;
}

MachineUsage hot(const char* state, std::optional<float> limit, std::optional<float> temp = std::nullopt) {
  MachineUsage m;
  m.thermal = {state, limit, std::nullopt, temp};
  return m;
}

MachineUsage disks(std::optional<double> read, std::optional<double> write) {
  MachineUsage m;
  m.disk_read_rate = read;
  m.disk_write_rate = write;
  return m;
}

MachineUsage gpu_at(std::optional<float> util, const char* name = "AMD Radeon RX 6600") {
  MachineUsage m;
  m.gpus = {{"card1", name, util, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  return m;
}

ProcessUsage on_gpu(std::string name, std::uint32_t pid, float cpu, float gpu) {
  ProcessUsage p = rated(std::move(name), pid, cpu);
  p.gpu_percent = gpu;
  return p;
}

}  // namespace

TEST(Recommendations, MachineAdviceNamesWhoIsResponsible) {
  const auto iowait = [] {
    MachineUsage m = loaded(3, 3);
    m.iowait_percent = 35;
    return m;
  }();
  const auto net = [] {
    MachineUsage m;
    m.network = {{"en0", 20 * MiB, 6 * MiB}};
    return m;
  }();
  // A load test against a local server: the interfaces are quiet, loopback and the processes are not.
  const auto local = [] {
    MachineUsage m;
    m.network = {{"en0", 0, 0}};
    m.loopback_rate = 97 * MiB;
    return m;
  }();
  // Two compilers of one name share the CPU; nobody crosses the runaway line.
  const std::vector<ProcessUsage> build = {rated("cc", 11, 45), rated("node", 12, 60), rated("cc", 13, 45), rated("sh", 14, 0)};
  struct Case {
    const char* what;
    MachineUsage machine;
    std::vector<ProcessUsage> procs;
    const char* id;  // nullptr: no advice on the machine at all
    // The grade follows the size of the problem. Load 3 on 2 cores is a warning and 5 critical; a
    // volume with 8 % left is a warning, with 4 % critical; heat holding the CPU to 70 % is a
    // warning, to 40 % critical. Load is judged over five minutes: 8 in the last minute with 1.5
    // over five gives nothing.
    const char* severity;
    const char* text;  // a part of the description
    std::vector<std::uint32_t> pids;
  } cases[] = {
      {"load 5 on 2 cores at full CPU", loaded(5.2, 5, 2), build, "cpu-saturated", "critical",
       "Load average 5.0 over 5 minutes on 2 cores: work is waiting for a CPU. Busiest: cc (90% CPU), node (60% CPU).",
       {11, 13, 12}},
      {"load 3 on 2 cores", loaded(3, 3), build, "cpu-saturated", "warning", "Load average 3.0", {11, 13, 12}},
      {"load equal to the cores", loaded(2, 2), build, nullptr, nullptr, nullptr, {}},
      {"a one-minute burst", loaded(8, 1.5), build, nullptr, nullptr, nullptr, {}},
      {"load waiting on disks", iowait, {}, "cpu-saturated", "warning", "on 2 cores: work is waiting for a CPU. 35% of CPU time waits on the disks.", {}},
      {"root volume 8 % free", with_volumes({{"/", 500 * GiB, 40 * GiB}}), {rated("cargo", 5, 1, 20 * MiB), rated("mds", 6, 1, 0)},
       "volume-full-/", "warning", "40.0 GiB free of 500 GiB (8%). Writing most now: cargo (20.0 MiB/s).", {5}},
      {"home volume 4 % free", with_volumes({{"/", 500 * GiB, 200 * GiB}, {"/home", 100 * GiB, 4 * GiB}}), {}, "volume-full-/home",
       "critical", "4.0 GiB free of 100 GiB (4%). Consider", {}},
      {"10 % free is not full", with_volumes({{"/", 100 * GiB, 10 * GiB}}), {}, nullptr, nullptr, nullptr, {}},
      {"throttled to 70 %", hot("throttled", 70.0f), build, "thermal-throttling", "warning",
       "Heat limits the CPU to 70% of its speed. Busiest: cc (90% CPU)", {11, 13, 12}},
      {"throttled to 40 %, a sensor at 97 °C", hot("throttled", 40.0f, 97.0f), {}, "thermal-throttling", "critical",
       "Heat limits the CPU to 40% of its speed (hottest sensor 97 °C).", {}},
      {"throttled without a limit", hot("throttled", std::nullopt, 99.0f), {}, "thermal-throttling", "warning",
       "Heat holds the CPU below its full speed (hottest sensor 99 °C).", {}},
      {"nominal", hot("nominal", 100.0f, 60.0f), build, nullptr, nullptr, nullptr, {}},
      // A power profile holding the CPU at 80 % on a cold machine: said, but no heat and no one to blame.
      {"capped by a setting", hot("capped", 80.0f, 45.0f), build, "cpu-speed-capped", "info",
       "A setting holds the CPU to 80% of its speed (a power profile, cpupower or TLP), not heat.", {}},
      {"heat unknown", hot("unknown", std::nullopt), build, nullptr, nullptr, nullptr, {}},
      {"disks at 120 MB/s", disks(20 * MiB, 100 * MiB), {rated("backupd", 8, 2, 90 * MiB)}, "disk-heavy", "warning",
       "Disks: 20.0 MiB/s read, 100 MiB/s written. Most: backupd (90.0 MiB/s).", {8}},
      {"one writer at 60 MB/s, disks unknown", {}, {rated("dd", 9, 3, 60 * MiB)}, "disk-heavy", "warning",
       "A program keeps the disks busy. Most: dd (60.0 MiB/s).", {9}},
      {"disks at 90 MB/s, a writer at 40", disks(50 * MiB, 40 * MiB), {rated("dd", 9, 3, 40 * MiB)}, nullptr, nullptr, nullptr, {}},
      {"a sync client at 12 MB/s", {}, {rated("Dropbox", 3, 1, -1, 12 * MiB), rated("curl", 4, 1, -1, 0)}, "network-heavy", "info",
       "A program moves a lot of data. Most: Dropbox (12.0 MiB/s).", {3}},
      {"interfaces at 26 MB/s", net, {}, "network-heavy", "info", "Network: 20.0 MiB/s received, 6.0 MiB/s sent.", {}},
      {"a loopback load test", local, {rated("wrk", 21, 50, -1, 97 * MiB)}, "network-heavy", "info",
       "Network: 0 B/s received, 0 B/s sent. Loopback (this machine's own traffic): 97.0 MiB/s. Most: wrk (97.0 MiB/s). "
       "Most of it stays on this machine.",
       {21}},
      {"a model server at 95 % GPU", gpu_at(95), {on_gpu("ollama", 21, 5, 93), on_gpu("firefox", 22, 20, 0)}, "gpu-busy", "warning",
       "ollama keeps the GPU at 95%. Drawing", {21}},
      {"two programs share a busy GPU", gpu_at(88), {on_gpu("python3", 23, 50, 60), on_gpu("Xorg", 24, 3, 20)}, "gpu-busy", "warning",
       "python3 and Xorg keep the GPU at 88%.", {23, 24}},
      {"a busy GPU whose users the system does not tell", gpu_at(90, "Apple M2 Pro"), build, "gpu-busy", "warning",
       "Apple M2 Pro is 90% busy.", {}},
      {"a GPU at 79 %", gpu_at(79), {on_gpu("ollama", 21, 5, 79)}, nullptr, nullptr, nullptr, {}},
      {"a GPU that does not say its use", gpu_at(std::nullopt), build, nullptr, nullptr, nullptr, {}},
      {"nothing known", {}, build, nullptr, nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    // The full list may also hold advice on processes, so the count is checked on
    // machine_recommendations, where one result or none is expected, and the details on the entry
    // of that id in the full list. Half of the memory in use and no patterns keep those rules
    // quiet.
    const auto all = generate_recommendations(c.procs, 1000, 500, {}, 10, c.machine);
    const auto machine = machine_recommendations(c.procs, c.machine);
    if (!c.id) {
      EXPECT_TRUE(machine.empty()) << c.what << ": " << (machine.empty() ? "" : machine[0].id);
      continue;
    }
    ASSERT_EQ(machine.size(), 1u) << c.what;
    const auto r = find(all, c.id);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->severity, c.severity) << c.what;
    EXPECT_NE(r->description.find(c.text), std::string::npos) << c.what << ": " << r->description;
    EXPECT_EQ(r->target_pids, c.pids) << c.what;
    EXPECT_EQ(r->action, "info") << c.what;
    EXPECT_EQ(r->estimated_savings_memory_bytes, 0u) << c.what;
  }
}

TEST(Recommendations, HomeOnTheRootVolumeIsOneVolume) {
  // Equal size and equal free space, as when /home is a directory of the root volume: the 5 % left
  // must be reported once, under /.
  const auto r = machine_recommendations({}, with_volumes({{"/", 100 * GiB, 5 * GiB}, {"/home", 100 * GiB, 5 * GiB}}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, "volume-full-/");
}

TEST(Fingerprint, FollowsTheMachinesAdvice) {
  kv::collector::SystemSnapshot s;
  s.cpu_count = 2;
  s.processes.push_back({7, "cc", 90, 10 * MiB, 0, "R", std::nullopt, 0});
  s.load_average = std::array<double, 3>{1, 1, 1};
  // The fingerprint has to follow the advice, not the readings: a five-minute load of 1 or 1.5
  // stays under the 2 cores and changes nothing, while 5 brings advice and must change it.
  const auto calm = advice_fingerprint(s);
  EXPECT_EQ(advice_fingerprint(s), calm);
  s.load_average = std::array<double, 3>{1, 1.5, 1};  // still below the cores
  EXPECT_EQ(advice_fingerprint(s), calm);
  s.load_average = std::array<double, 3>{5, 5, 1};
  EXPECT_NE(advice_fingerprint(s), calm);
}

TEST(Recommendations, NeverTargetTheKernelInitOrThisProgram) {
  // Each of these is busy and heavy enough for every rule that names pids; only the last may be named.
  auto info = [](std::uint32_t pid, const char* name, std::optional<std::uint32_t> ppid) {
    kv::collector::ProcessInfo p;
    p.pid = pid;
    p.name = name;
    p.ppid = ppid;
    p.cpu_percent = 180;
    p.memory_rss = 2 * GiB;
    return p;
  };
  const std::uint32_t self = static_cast<std::uint32_t>(getpid());
  // Pid 4294967295 is -1 as a signed 32-bit pid, and kill with -1 reaches every process the user
  // may signal. getpid() serves as the program's own pid because the checked code runs inside this
  // test process.
  const std::vector<kv::collector::ProcessInfo> procs = {
      info(0, "kernel_task", std::nullopt),       // macOS shows the kernel as pid 0: `kill -9 0` is our process group
      info(1, "launchd", 0),
      info(self, "kestoravin", 1),
      info(47, "kworker/u8:2", 2),                 // a kernel thread (Linux)
      info(4294967295u, "docker-ghost", 1),        // no pid of this system
      info(4321, "com.docker.backend", 1)};
  std::vector<ProcessUsage> usage;
  for (const auto& p : procs) usage.push_back(process_usage(p, 1.0));
  // Were the last process not actionable either, the pid lists could be empty and the loop over
  // them would pass without comparing anything.
  ASSERT_TRUE(usage.back().actionable);
  // 95 * GiB / 10 is 9.5 GiB of 10, or 95 %. The product comes first, since 95 / 10 in whole
  // numbers would be 9.
  const auto recs = generate_recommendations(usage, 10 * GiB, 95 * GiB / 10, {}, 10);
  for (const auto& r : recs)
    for (auto pid : r.target_pids) EXPECT_EQ(pid, 4321u) << r.id;
  for (const auto& p : procs) {
    if (p.pid != 4321) {
      EXPECT_FALSE(find(recs, "runaway-" + std::to_string(p.pid))) << p.name;
    }
  }
  EXPECT_TRUE(find(recs, "runaway-4321"));
  const auto pressure = find(recs, "memory-pressure");
  ASSERT_TRUE(pressure);
  EXPECT_EQ(pressure->target_pids, std::vector<std::uint32_t>{4321});
  EXPECT_EQ(pressure->description, "Using 95% of RAM. Consider closing: com.docker.backend");
}

TEST(Recommendations, AnIdleContainerIsNamedWithACommandThatStopsIt) {
  // A fixed clock: started_at is counted back from it, so 75 hours up reads as 3 days and 30 hours
  // as 1 day whenever the test runs.
  constexpr double now = 1'800'000'000;
  const auto container = [&](const char* name, float cpu, double up_hours, std::uint64_t memory) {
    kv::collector::ContainerInfo c;
    c.name = name;
    c.image = "postgres:16";
    c.state = "running";
    c.cpu_percent = cpu;
    c.memory_bytes = memory;
    c.started_at = now - up_hours * 3600;
    return c;
  };
  const std::uint64_t gib18 = 1932735283;  // 1.8 GiB
  MachineUsage m;
  m.now = now;
  // Two of the five qualify. "busy" uses 3 % CPU, "new" has been up for 5 hours and "small" holds
  // 200 MiB; "it's mine" passes with 0.1 % CPU, and its name needs quoting in a shell.
  m.containers = {container("pg-dev", 0.0f, 75, gib18), container("busy", 3.0f, 75, gib18), container("new", 0.0f, 5, gib18),
                  container("small", 0.0f, 75, 200u << 20), container("it's mine", 0.1f, 30, gib18)};
  std::vector<std::string> said;
  for (const auto& r : machine_recommendations({}, m))
    if (r.id.rfind("container-idle-", 0) == 0) said.push_back(r.description);
  // A plain name stays bare. The one with a space and an apostrophe goes in single quotes, where
  // the apostrophe has to close them, be escaped and open them again.
  EXPECT_EQ(said, (std::vector<std::string>{
                      "Container `pg-dev` (postgres:16) has used 1.8 GiB for 3 days with no CPU: stop it (`docker stop pg-dev`)",
                      "Container `it's mine` (postgres:16) has used 1.8 GiB for 1 day with no CPU: stop it (`docker stop 'it'\\''s mine'`)"}));
  m.container_tool = "podman";
  m.containers.resize(1);
  EXPECT_NE(machine_recommendations({}, m).at(0).description.find("(`podman stop pg-dev`)"), std::string::npos);
}
