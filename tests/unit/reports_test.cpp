/*
 * Checks the comparison of a machine before and after a run. compute_improvements takes the
 * differences of two states, a summary function turns them into sentences, format_report_text
 * draws the table, and save_report and load_reports keep past reports. Where several samples were
 * taken, spread_of measures how far they differ and summary_within_noise calls a smaller change no
 * change. The text and file tests set environment variables first, as their results depend on the
 * time zone and the home directory.
 */
#include "reports/reports.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace kv::reports;

namespace {
StateSnapshot state(float score, const char* grade, float cpu, double used_gb, std::uint64_t procs) {
  StateSnapshot s;
  s.timestamp = "2026-03-07T10:00:00+00:00";
  s.performance_score = score;
  s.score_grade = grade;
  s.cpu_percent = cpu;
  s.memory_used_gb = used_gb;
  s.process_count = procs;
  return s;
}
}  // namespace

TEST(Reports, SummarySentences) {
  const auto b = state(72, "C", 40.0f, 4.0, 300), a = state(78, "B", 35.5f, 2.0, 297);
  const auto imp = compute_improvements(b, a);
  EXPECT_EQ(build_report_summary(b, a, imp),
            "Performance score improved from 72 to 78 (+6 points). Freed 4.5% CPU. Freed 2048 MiB memory. Stopped 3 processes. "
            "Grade: C → B.");
  // Exactly 1.0 % CPU and exactly 100 MB add nothing; more processes are not negative.
  const auto b2 = state(80, "B", 11.0f, 1.0, 300), a2 = state(80, "B", 10.0f, 1.0 - 100.0 / 1024, 310);
  const auto imp2 = compute_improvements(b2, a2);
  // Ten more processes than before would make -10 ended; the count stops at 0.
  EXPECT_EQ(imp2.processes_terminated, 0);
  EXPECT_EQ(build_report_summary(b2, a2, imp2), "No significant changes detected.");
  EXPECT_FALSE(imp2.grade_change);
}

TEST(Reports, ChangesInsideTheSpreadOfSamplesAreNoise) {
  // A busy machine: used memory wanders by 400 MiB, CPU by 8 % and the score by 3 points between
  // readings of one moment.
  const std::vector<StateSnapshot> before = {state(70, "C", 30, 4.0, 300), state(73, "C", 38, 4.4, 310), state(71, "C", 34, 4.2, 305)};
  const std::vector<StateSnapshot> after = {state(71, "C", 31, 3.9, 299), state(72, "C", 33, 4.0, 296), state(71, "C", 32, 3.95, 301)};
  // The spread is the wider range of the two sides, not the range of all six readings. Memory
  // covers 0.4 before and 0.1 after, which gives 0.4; taken together it would be 4.4 - 3.9 = 0.5.
  // CPU is 38 - 30 = 8, the score 73 - 70 = 3, and samples counts one side.
  const Spread s = spread_of(before, after);
  EXPECT_NEAR(s.memory_mb, 0.4 * 1024, 0.01);
  EXPECT_FLOAT_EQ(s.cpu_percent, 8);
  EXPECT_FLOAT_EQ(s.score, 3);
  EXPECT_EQ(s.samples, 3u);
  struct Case {
    const char* what;
    float score_after;
    const char* grade_after;
    float cpu_after;
    double gb_after;
    std::int32_t ended;  // what the run itself ended
    const char* summary;
    // summary_within_noise also changes the improvements it is given: when the score moves from 71
    // to 73, inside the spread of 3, the step from C to B is removed, so a later reader of
    // grade_change does not announce it.
    bool grade_kept;
  } cases[] = {
      {"all inside", 71, "C", 31, 3.9, 1,
       "Stopped 1 process. CPU: no measurable change (3.0% less, within the 8.0% the samples differ by). "
       "Memory: no measurable change (307 MiB less, within the 410 MiB the samples differ by).",
       false},
      {"CPU and memory outside", 71, "C", 20, 3.5, 1, "Freed 14.0% CPU. Freed 717 MiB memory. Stopped 1 process.", false},
      // 71 before: two points up is inside the three the samples differ by, and so is its grade.
      {"score and grade inside", 73, "B", 34, 4.2, 0,
       "Score: no measurable change (71 to 73, within the 3 points the samples differ by).", false},
      {"score and grade outside", 78, "B", 34, 4.2, 0, "Performance score improved from 71 to 78 (+7 points). Grade: C → B.", true},
      {"the same whole score", 71.4f, "C", 34, 4.2, 0, "No significant changes detected.", false},
      // The count fell by nine while the run ended nobody: others' processes, not the run's.
      {"nothing ended", 71, "C", 34, 4.2, 0, "No significant changes detected.", false},
  };
  for (const auto& c : cases) {
    // The rows start from the last sample before: score 71, 34 % CPU, 4.2 GB. The first row thus
    // has 3 % less CPU, inside the 8, and 0.3 * 1024 = 307 MiB less memory, inside the 410; the
    // second, with 14 % and 717 MiB, is outside both.
    const auto b = before.back(), a = state(c.score_after, c.grade_after, c.cpu_after, c.gb_after, 296);
    auto imp = compute_improvements(b, a);
    // Replaces the 305 - 296 = 9 that the two process counts suggest.
    imp.processes_terminated = c.ended;
    EXPECT_EQ(summary_within_noise(b, a, imp, s), c.summary) << c.what;
    EXPECT_EQ(imp.grade_change.has_value(), c.grade_kept) << c.what;
  }
  // Nothing but noise starts with it.
  const auto b = before.back(), quiet = state(71, "C", 32, 3.9, 300);
  auto imp = compute_improvements(b, quiet);
  imp.processes_terminated = 0;
  EXPECT_EQ(summary_within_noise(b, quiet, imp, s).rfind("CPU: no measurable change", 0), 0u);
  EXPECT_EQ(format_spread(Spread{0.8f, 120, 1, 1}),
            "  Readings differ by up to 0.8% CPU, 120 MiB memory and 1 score points\n"
            "  between 1 sample taken on each side; a smaller change is noise.\n\n");
}

TEST(Reports, TextForm) {
  ComparisonReport r;
  r.before = state(72, "B", 40.0f, 4.0, 300);
  r.after = state(72, "C", 40.0f, 4.0, 300);
  r.improvements = compute_improvements(r.before, r.after);
  r.summary = build_report_summary(r.before, r.after, r.improvements);
  r.generated_at = "2026-03-07T10:00:00+00:00";
  // The stamp is in UTC and the report prints local time; without a fixed zone the expected
  // 10:00:00 would depend on the machine. tzset makes the C library take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string text = format_report_text(r);
  EXPECT_NE(text.find("  ╔" + std::string() + "════════════════════════════════════════════════════════════════╗\n"), std::string::npos);
  EXPECT_NE(text.find("  Generated: 2026-03-07 10:00:00\n"), std::string::npos);
  EXPECT_NE(text.find("  │ Performance Score   │          72 │          72 │         +0\x1b[0m │\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  │ CPU Usage           │       40.0% │       40.0% │       +0.0%\x1b[0m │\n"), std::string::npos);
  EXPECT_NE(text.find("  │ Process Count       │         300 │         300 │          +0\x1b[0m │\n"), std::string::npos);
  EXPECT_NE(text.find("  Summary:\n  Grade: B → C.\n\n"), std::string::npos);
  // A grade that fell is not announced as an improvement.
  EXPECT_NE(text.find("\x1b[31m▼ Grade dropped: B → C\x1b[0m\n\n"), std::string::npos);
  EXPECT_EQ(text.find("Grade improved"), std::string::npos);

  r.after = state(78, "A", 35.5f, 3.0, 297);
  // The colour follows whether a change is good, not its sign: a higher score and a lower CPU use
  // are green, while more swap is red.
  r.after.swap_used_mb = 5;
  r.improvements = compute_improvements(r.before, r.after);
  const std::string better = format_report_text(r);
  EXPECT_NE(better.find("│ \x1b[32m        +6\x1b[0m │"), std::string::npos) << better;
  EXPECT_NE(better.find("│ \x1b[32m      -4.5%\x1b[0m │"), std::string::npos);
  EXPECT_NE(better.find("│ \x1b[31m     +5 MiB\x1b[0m │"), std::string::npos);
  EXPECT_NE(better.find("│ \x1b[32m         -3\x1b[0m │"), std::string::npos);
  EXPECT_NE(better.find("  \x1b[32m★ Grade improved: B → A\x1b[0m\n\n"), std::string::npos);
}

TEST(Reports, TheFileKeepsTheFiftyNewest) {
  // The pid in the name keeps runs at the same time apart. XDG_DATA_HOME is cleared below because,
  // if set, it could lead past the new HOME to the user's own data.
  const auto home = std::filesystem::temp_directory_path() / ("kv-reports-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  // One report more than is kept. The score holds the loop number, so the first and last entries
  // loaded tell which one was dropped and that the order is oldest first.
  for (int i = 0; i < 51; ++i) {
    ComparisonReport r;
    r.before = state(static_cast<float>(i), "F", 0, 0, 0);
    r.after = r.before;
    r.generated_at = "2026-03-07T10:00:00+00:00";
    ASSERT_TRUE(save_report(r));
  }
  const auto all = load_reports();
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().before.performance_score, 1.0f);  // the first one is gone
  EXPECT_EQ(all.back().before.performance_score, 50.0f);
  std::filesystem::remove_all(home);
}
