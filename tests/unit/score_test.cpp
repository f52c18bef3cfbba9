/*
 * Pins the 0 to 100 performance score: how readings become five component scores, how these are
 * weighted into a total and grade, and how the result is shown. A system snapshot is reduced to
 * score inputs, the inputs to a score, and the score to a terminal line or JSON. Component order
 * is fixed, and the tests index into it: CPU, memory, disk, swap, processes. Most tests give the
 * disk rate directly, so their results do not depend on the machine running them.
 */
#include "score/score.hpp"

#include <gtest/gtest.h>

using namespace kv::score;

namespace {
// The baseline that cases alter one thing at a time. It scores 90 for CPU and 50 for memory, with
// full marks for swap and processes; changing a value here shifts expectations in several tests.
ScoreInputs healthy() {
  ScoreInputs in;
  in.memory_pressure = "normal";
  in.process_count = 250;
  in.cpu_percent = 10;
  in.memory_percent = 50;
  return in;
}
}  // namespace

// CPU at 85% leaves 15 points, and a weight of 30 makes that 4.5. Memory gives 50 at weight 25, so
// 12.5, and the other three give 15 each. The total is 4.5 + 12.5 + 45 = 62, a D.
TEST(Score, WorkedExample) {
  ScoreInputs in = healthy();
  in.cpu_percent = 85;
  const auto s = compute_score_with_io(in, 0.0f);
  // Stops here if the count is wrong, since the loop below indexes five entries.
  ASSERT_EQ(s.components.size(), 5u);
  const float scores[] = {15, 50, 100, 100, 100};
  const float weighted[] = {4.5f, 12.5f, 15, 15, 15};
  const char* names[] = {"CPU Headroom", "Memory Pressure", "Disk I/O", "Swap Usage", "Process Efficiency"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.components[i].name, names[i]);
    EXPECT_FLOAT_EQ(s.components[i].score, scores[i]);
    EXPECT_FLOAT_EQ(s.components[i].weighted_score, weighted[i]);
  }
  EXPECT_FLOAT_EQ(s.overall, 62);
  EXPECT_EQ(s.grade, "D");
  EXPECT_EQ(s.trend, "stable");
  EXPECT_EQ(s.components[0].details, "High CPU usage: 85.0%");
  EXPECT_EQ(s.components[1].details, "Memory: 50.0% (normal)");
  EXPECT_EQ(s.components[2].details, "I/O: 0.0 MiB/s now");
  EXPECT_EQ(s.components[3].details, "No swap in use");
  EXPECT_EQ(s.components[4].details, "250 processes");
}

// Pressure level matters beyond the percentage: 92% at normal pressure scores 0, not the 8 that
// plain subtraction would leave, while 95% under "warn" scores 30. Swap at 0.5 GiB costs 25
// points, and 2 GiB takes all 100.
TEST(Score, ComponentRules) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, which lets them convert to this plain function pointer.
    void (*tweak)(ScoreInputs&);
    int component;
    // For CPU this is 100 minus the usage, less 10 when more than half of the recent readings are
    // above 80. Three hot readings of four turn 90 into 80, two of four do not, and exactly 80 is
    // not hot. At 95% the remaining 5 minus 10 stops at 0.
    float score;
    const char* details;  // nullptr: not checked
  } cases[] = {
      {"warn with 95% memory", [](ScoreInputs& i) { i.memory_pressure = "warn"; i.memory_percent = 95; }, 1, 30, "Memory: 95.0% (warn)"},
      {"critical with 85% memory", [](ScoreInputs& i) { i.memory_pressure = "critical"; i.memory_percent = 85; }, 1, 10, nullptr},
      {"normal with 92% memory", [](ScoreInputs& i) { i.memory_percent = 92; }, 1, 0, nullptr},
      {"2 GiB swap", [](ScoreInputs& i) { i.swap_used = 2ULL << 30; }, 3, 0, "Swap: 2.00 GiB used"},
      {"512 MiB swap", [](ScoreInputs& i) { i.swap_used = 512ULL << 20; }, 3, 75, "Swap: 0.50 GiB used"},
      {"1300 processes, 2 zombies", [](ScoreInputs& i) { i.process_count = 1300; i.zombie_count = 2; }, 4, 0, "1300 processes (2 zombies)"},
      {"350 processes", [](ScoreInputs& i) { i.process_count = 350; }, 4, 95, "350 processes"},
      {"3 of 4 hot readings", [](ScoreInputs& i) { i.recent_cpu = {90, 85, 81, 10}; }, 0, 80, "Healthy CPU: 10.0%"},
      {"2 of 4 hot readings", [](ScoreInputs& i) { i.recent_cpu = {90, 85, 10, 10}; }, 0, 90, nullptr},
      {"80 is not hot", [](ScoreInputs& i) { i.recent_cpu = {80, 80, 80}; }, 0, 90, nullptr},
      {"penalty never below 0", [](ScoreInputs& i) { i.cpu_percent = 95; i.recent_cpu = {95}; }, 0, 0, nullptr},
      {"CPU over 100", [](ScoreInputs& i) { i.cpu_percent = 120; }, 0, 0, "High CPU usage: 120.0%"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one change cannot leak into the next.
    ScoreInputs in = healthy();
    c.tweak(in);
    const auto s = compute_score_with_io(in, 0.0f);
    EXPECT_FLOAT_EQ(s.components[c.component].score, c.score) << c.what;
    if (c.details) {
      // The text shows the raw reading even where the score is clamped, as with 120.0% CPU.
      EXPECT_EQ(s.components[c.component].details, c.details) << c.what;
    }
  }
}

// An unknown rate scores 90, so a missing reading costs a little but is not treated as a busy
// disk. A known 250 MiB/s scores 50, and a huge rate stops at 0 instead of going negative.
TEST(Score, DiskIoReading) {
  const auto none = compute_score_with_io(healthy(), std::nullopt);
  EXPECT_FLOAT_EQ(none.components[2].score, 90);
  EXPECT_EQ(none.components[2].details, "I/O metrics unavailable");
  const auto busy = compute_score_with_io(healthy(), 250.0f);
  EXPECT_FLOAT_EQ(busy.components[2].score, 50);
  EXPECT_EQ(busy.components[2].details, "I/O: 250.0 MiB/s now");
  EXPECT_FLOAT_EQ(compute_score_with_io(healthy(), 9999.0f).components[2].score, 0);

  // The snapshot's current rate (read and write together) is the reading; no platform call.
  kv::collector::SystemSnapshot snap;
  // Rates are in bytes per second and are divided by 1048576, so 100 and 150 MiB add up to 250.
  snap.disk_read_rate = 100.0 * 1048576;
  snap.disk_write_rate = 150.0 * 1048576;
  const auto in = inputs_from(snap);
  ASSERT_TRUE(in.disk_io_mbps);
  EXPECT_FLOAT_EQ(*in.disk_io_mbps, 250);
  EXPECT_EQ(compute_score(in).components[2].details, "I/O: 250.0 MiB/s now");
  snap.disk_read_rate.reset();  // half known is still a reading
  // The fallback of -1 cannot be a real rate, so a missing reading shows up as a mismatch.
  EXPECT_FLOAT_EQ(inputs_from(snap).disk_io_mbps.value_or(-1), 150);
  snap.disk_write_rate.reset();
  // With both halves unknown the reading must be absent; a 0 would score as a perfectly quiet
  // disk.
  EXPECT_FALSE(inputs_from(snap).disk_io_mbps);
}

// The shown number is cut, not rounded: 89.99 prints as 89, so a B is not displayed as 90. Colour
// follows its own steps, green from 90, yellow from 70 and red below, so B and C share yellow.
TEST(Score, GradesAndColours) {
  struct Case {
    float overall;
    const char* grade;
    const char* line;
  } cases[] = {
      {100, "A", "\x1b[32m100\x1b[0m  → stable  (Grade: A)"},
      {90, "A", "\x1b[32m90\x1b[0m  → stable  (Grade: A)"},
      {89.99f, "B", "\x1b[33m89\x1b[0m  → stable  (Grade: B)"},
      {70, "C", "\x1b[33m70\x1b[0m  → stable  (Grade: C)"},
      {69.5f, "D", "\x1b[31m69\x1b[0m  → stable  (Grade: D)"},
      {59.9f, "F", "\x1b[31m59\x1b[0m  → stable  (Grade: F)"},
      {0, "F", "\x1b[31m0\x1b[0m  → stable  (Grade: F)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grade_for(c.overall), c.grade) << c.overall;
    // Built by hand so that only the formatting is tested. The trend is not set and comes out as
    // "stable".
    PerformanceScore s;
    s.overall = c.overall;
    s.grade = c.grade;
    EXPECT_EQ(format_score_line(s), c.line) << c.overall;
  }
  PerformanceScore rising;
  rising.overall = 95;
  rising.grade = "A";
  rising.trend = "rising";
  // Rising and falling arrows carry their own colour, separate from the score's; the stable arrow
  // has none.
  EXPECT_EQ(format_score_line(rising), "\x1b[32m95\x1b[0m  \x1b[32m↗\x1b[0m rising  (Grade: A)");
  rising.trend = "falling";
  EXPECT_EQ(format_score_line(rising), "\x1b[32m95\x1b[0m  \x1b[31m↘\x1b[0m falling  (Grade: A)");
}

TEST(Score, Bars) {
  // Counts whole glyphs, because each block character takes several bytes and the string's length
  // would not give the number of cells.
  auto count = [](const std::string& bar, const std::string& glyph) {
    std::size_t n = 0;
    for (std::size_t p = bar.find(glyph); p != std::string::npos; p = bar.find(glyph, p + glyph.size())) ++n;
    return n;
  };
  struct Case {
    float score;
    std::size_t full;
  } cases[] = {{100, 20}, {4.9f, 0}, {5, 1}, {62.5f, 12}, {0, 0}};
  // A bar has 20 cells of 5 points, and a cell fills only when complete: 62.5 / 5 is 12.5, so 12
  // are full, and 4.9 fills none.
  for (const auto& c : cases) {
    const std::string bar = score_bar(c.score);
    EXPECT_EQ(count(bar, "█"), c.full) << c.score;
    EXPECT_EQ(count(bar, "░"), 20 - c.full) << c.score;
  }
}

// Comparing the text itself pins the field order, which a parsed comparison would not notice.
// Whole numbers keep their ".0".
TEST(Score, RecordJsonInFieldOrder) {
  ScoreInputs in = healthy();
  in.cpu_percent = 85;
  auto s = compute_score_with_io(in, 0.0f);
  // A quarter is exact in binary, so the printed timestamp has no stray digits.
  s.timestamp = 1700000000.25;
  const std::string j = kv::json::compact(to_json(s));
  EXPECT_EQ(j.substr(0, 95),
            R"({"overall":62.0,"grade":"D","trend":"stable","components":[{"name":"CPU Headroom","score":15.0,)");
  EXPECT_NE(j.find(R"("weight":30.0,"weighted_score":4.5,"details":"High CPU usage: 85.0%"})"), std::string::npos);
  EXPECT_EQ(j.substr(j.size() - 29), R"(}],"timestamp":1700000000.25})");
}

// Six processes go in and four are counted. Status is matched without regard to case, so "Zombie"
// and "zombie" make two.
TEST(Score, InputsFromSnapshotCountZombies) {
  kv::collector::SystemSnapshot snap;
  snap.memory_pressure = "warn";
  snap.swap_used = 42;
  std::uint32_t pid = 100;
  for (const char* st : {"Run", "Zombie", "Sleep", "zombie"}) {
    kv::collector::ProcessInfo p;
    p.pid = pid++;
    p.ppid = 1;
    p.status = st;
    snap.processes.push_back(p);
  }
  // Linux's kthreadd and a thread of it are not counted against the limit.
  kv::collector::ProcessInfo kthreadd, worker;
  // Left out by its own pid 2; the worker below is left out because its parent is 2.
  kthreadd.pid = 2;
  kthreadd.ppid = 0;
  worker.pid = 90;
  worker.ppid = 2;
  snap.processes.push_back(kthreadd);
  snap.processes.push_back(worker);
  // The second argument is the CPU history, which ends up in recent_cpu.
  const auto in = inputs_from(snap, {1, 2});
  EXPECT_EQ(in.process_count, 4u);
  EXPECT_EQ(in.zombie_count, 2u);
  EXPECT_EQ(in.memory_pressure, "warn");
  EXPECT_EQ(in.swap_used, 42u);
  EXPECT_EQ(in.recent_cpu.size(), 2u);
}
