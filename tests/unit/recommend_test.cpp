#include "recommend/recommend.hpp"

#include <gtest/gtest.h>

#include "platform/os.hpp"

using namespace kv::recommend;
using kv::patterns::Pattern;
using kv::patterns::PatternType;

namespace {
constexpr std::uint64_t MiB = 1ULL << 20, GiB = 1ULL << 30;

ProcessUsage proc(std::string name, std::uint64_t mem, float cpu = 1, double hours = 1, std::uint32_t pid = 1) {
  return ProcessUsage{std::move(name), mem, hours, pid, cpu};
}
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
  const auto docker = run(cases[7].procs);
  EXPECT_EQ(find(docker, "docker-idle")->target_pids, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(find(docker, "docker-idle")->description, "Docker is using 1.2 GiB with minimal CPU. Consider stopping if not in use.");
  const auto idle = run(cases[0].procs);
  EXPECT_EQ(find(idle, "idle-7")->description, "Xcode is using 0.6 GiB but has been idle for 2 hours.");
  const auto arc = run(cases[9].procs);
  EXPECT_EQ(find(arc, "browser-arc")->title, "Arc is using a lot of memory");
  EXPECT_EQ(find(arc, "browser-arc")->estimated_savings_memory_bytes, 2 * GiB);
}

TEST(Recommendations, MemoryPressure) {
  const auto nobody = run({proc("small", 100 * MiB)}, 85);
  const auto mp = find(nobody, "memory-pressure");
  ASSERT_TRUE(mp);
  EXPECT_EQ(mp->severity, "warning");
  EXPECT_EQ(mp->description, "Using 85% of RAM. Consider closing: ");
  EXPECT_TRUE(mp->target_pids.empty());
  EXPECT_FALSE(find(run({}, 80), "memory-pressure"));

  std::vector<ProcessUsage> seven;
  for (std::uint32_t i = 1; i <= 7; ++i) seven.push_back(proc("p" + std::to_string(i), (200 + i * 10) * MiB, 1, 1, i));
  const auto seven_mp = find(run(seven, 95), "memory-pressure");
  EXPECT_EQ(seven_mp->severity, "critical");
  EXPECT_EQ(seven_mp->description, "Using 95% of RAM. Consider closing: p7, p6, p5");
  EXPECT_EQ(seven_mp->target_pids, (std::vector<std::uint32_t>{7, 6, 5, 4, 3}));
  EXPECT_EQ(seven_mp->estimated_savings_memory_bytes, (270 + 260 + 250 + 240 + 230) * MiB);
}

TEST(Recommendations, SortedBySeverityKeepingRuleOrder) {
  const auto r = run({proc("Slack", 600 * MiB, 0.1f, 5, 3), proc("node", 1 * MiB, 180, 1, 4), proc("Docker", 2 * GiB, 0.1f, 1, 5)});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].id, "runaway-4");
  EXPECT_EQ(r[1].id, "idle-3");
  EXPECT_EQ(r[2].id, "docker-idle");
}

TEST(Recommendations, LearnedPatterns) {
  const auto time_pattern = pattern(PatternType::TimeBasedSlowdown, "4:00 PM daily");
  EXPECT_TRUE(find(run({}, 50, {time_pattern}, 16), "pattern-time"));
  EXPECT_TRUE(find(run({}, 50, {time_pattern}, 4), "pattern-time"));  // a plain substring test
  EXPECT_FALSE(find(run({}, 50, {time_pattern}, 15), "pattern-time"));
  // Midnight's label is "12:00 AM": hour 0 must still find it.
  EXPECT_TRUE(find(run({}, 50, {pattern(PatternType::TimeBasedSlowdown, "12:00 AM daily")}, 0), "pattern-time"));
  EXPECT_EQ(find(run({}, 50, {time_pattern}, 16), "pattern-time")->description, "Learned. Consider running optimization.");

  // The bottleneck trigger names the process before " high CPU usage".
  const auto chrome = pattern(PatternType::ProcessBottleneck, "Google Chrome high CPU usage");
  const auto b = find(run({proc("Google Chrome Helper", 10 * MiB, 25)}, 50, {chrome}), "pattern-bottleneck");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title, "Frequent bottleneck: Google Chrome high CPU usage");
  EXPECT_EQ(b->severity, "warning");
  EXPECT_FALSE(find(run({proc("Google Chrome Helper", 10 * MiB, 20)}, 50, {chrome}), "pattern-bottleneck"));

  const auto leak = pattern(PatternType::MemoryLeak, "Extended uptime");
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
  p.cpu_percent = 9;
  p.memory_rss = 101 * MiB;
  EXPECT_NE(process_fingerprint({p}), base);
}
