/*
 * Checks how two state snapshots are turned into a comparison: the differences, the one-line
 * summary, the coloured text table and the saved list of reports. Most tests build a before and an
 * after state, pass both to compute_improvements, and hand the result to a summary or formatting
 * function, so expected texts follow from the numbers in the states. One test adds repeated
 * readings, whose spread decides whether a difference counts as a change. The formatting and
 * saving tests change process-wide environment variables, which stay changed for later tests in
 * the same run.
 */
#include "reports/reports.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace kv::reports;

namespace {
// Fields without a parameter keep the defaults of StateSnapshot, so a test that needs another one,
// such as swap, sets it afterwards.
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
  // The figures come straight from the states: 40 - 35.5 gives 4.5% CPU, (4.0 - 2.0) GB * 1024
  // gives 2048 MB, and 300 - 297 gives 3 processes.
  EXPECT_EQ(build_report_summary(b, a, imp),
            "Performance score improved from 72 to 78 (+6 points). Freed 4.5% CPU. Freed 2048 MB memory. Stopped 3 processes. "
            "Grade: C → B.");
  // Exactly 1.0 % CPU and exactly 100 MB add nothing; more processes are not negative.
  const auto b2 = state(80, "B", 11.0f, 1.0, 300), a2 = state(80, "B", 10.0f, 1.0 - 100.0 / 1024, 310);
  const auto imp2 = compute_improvements(b2, a2);
  // 300 - 310 would be -10, so the count stops at zero instead of reporting started processes as
  // stopped ones.
  EXPECT_EQ(imp2.processes_terminated, 0);
  EXPECT_EQ(build_report_summary(b2, a2, imp2), "No significant changes detected.");
  EXPECT_FALSE(imp2.grade_change);
}

TEST(Reports, ChangesInsideTheSpreadOfSamplesAreNoise) {
  // A busy machine: used memory wanders by 400 MB and CPU by 8 % between readings of one moment.
  const std::vector<StateSnapshot> before = {state(70, "C", 30, 4.0, 300), state(70, "C", 38, 4.4, 300), state(70, "C", 34, 4.2, 300)};
  const std::vector<StateSnapshot> after = {state(70, "C", 31, 3.9, 299), state(70, "C", 33, 4.0, 299), state(70, "C", 32, 3.95, 299)};
  const Spread s = spread_of(before, after);
  // The wider side sets the spread: memory ranges over 0.4 GB before and 0.1 GB after, CPU over 8
  // points before and 2 after. The sample count is per side, 3 and not 6.
  EXPECT_NEAR(s.memory_mb, 0.4 * 1024, 0.01);
  EXPECT_FLOAT_EQ(s.cpu_percent, 8);
  EXPECT_EQ(s.samples, 3u);
  struct Case {
    float cpu_after;
    double gb_after;
    const char* summary;
  } cases[] = {
      {31, 3.9, "Stopped 1 process. CPU: no measurable change (3.0% less, within the ±8.0% the samples differ by). "
                "Memory: no measurable change (307 MB less, within the ±410 MB the samples differ by)."},
      {20, 3.5, "Freed 14.0% CPU. Freed 717 MB memory. Stopped 1 process."},
      {34, 4.2, "Stopped 1 process."},
  };
  for (const auto& c : cases) {
    // Each case is measured against the last earlier reading, 34% and 4.2 GB. At 31% and 3.9 GB
    // the drops are 3.0% and 307 MB, both inside the spread of 8% and 410 MB, so they are called
    // unmeasurable. At 20% and 3.5 GB the drops of 14% and 717 MB exceed it. Equal readings
    // produce no noise sentence at all.
    const auto b = before.back(), a = state(70, "C", c.cpu_after, c.gb_after, 299);
    EXPECT_EQ(summary_within_noise(b, a, compute_improvements(b, a), s), c.summary) << c.gb_after;
  }
  const auto b = before.back(), quiet = state(70, "C", 32, 3.9, 300);
  // With the process count unchanged there is no real gain to name first, so the text has to open
  // with the noise sentence.
  EXPECT_EQ(summary_within_noise(b, quiet, compute_improvements(b, quiet), s).rfind("CPU: no measurable change", 0), 0u);
}

TEST(Reports, TextForm) {
  ComparisonReport r;
  r.before = state(72, "B", 40.0f, 4.0, 300);
  r.after = state(72, "C", 40.0f, 4.0, 300);
  r.improvements = compute_improvements(r.before, r.after);
  r.summary = build_report_summary(r.before, r.after, r.improvements);
  r.generated_at = "2026-03-07T10:00:00+00:00";
  setenv("TZ", "UTC", 1);
  // The generated time is printed in local time, so the C library must reread TZ before the report
  // is formatted for the expected 10:00:00 to hold.
  tzset();
  const std::string text = format_report_text(r);
  EXPECT_NE(text.find("  ╔" + std::string() + "════════════════════════════════════════════════════════════════╗\n"), std::string::npos);
  EXPECT_NE(text.find("  Generated: 2026-03-07 10:00:00\n"), std::string::npos);
  // An unchanged value gets no colour code before it, yet the reset code still follows it, and the
  // expected text has to include that.
  EXPECT_NE(text.find("  │ Performance Score   │          72 │          72 │         +0\x1b[0m │\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  │ CPU Usage           │       40.0% │       40.0% │       +0.0%\x1b[0m │\n"), std::string::npos);
  EXPECT_NE(text.find("  │ Process Count       │         300 │         300 │          +0\x1b[0m │\n"), std::string::npos);
  EXPECT_NE(text.find("  Summary:\n  Grade: B → C.\n\n"), std::string::npos);
  // A grade that fell is not announced as an improvement.
  EXPECT_NE(text.find("\x1b[31m▼ Grade dropped: B → C\x1b[0m\n\n"), std::string::npos);
  EXPECT_EQ(text.find("Grade improved"), std::string::npos);

  r.after = state(78, "A", 35.5f, 3.0, 297);
  r.after.swap_used_mb = 5;
  r.improvements = compute_improvements(r.before, r.after);
  const std::string better = format_report_text(r);
  // Colour follows benefit, not sign: a score of +6 and a CPU change of -4.5% are both green,
  // while 5 MB more swap is red.
  EXPECT_NE(better.find("│ \x1b[32m        +6\x1b[0m │"), std::string::npos) << better;
  EXPECT_NE(better.find("│ \x1b[32m      -4.5%\x1b[0m │"), std::string::npos);
  EXPECT_NE(better.find("│ \x1b[31m       +5 MB\x1b[0m │"), std::string::npos);
  EXPECT_NE(better.find("│ \x1b[32m         -3\x1b[0m │"), std::string::npos);
  EXPECT_NE(better.find("  \x1b[32m★ Grade improved: B → A\x1b[0m\n\n"), std::string::npos);
}

TEST(Reports, TheFileKeepsTheFiftyNewest) {
  const auto home = std::filesystem::temp_directory_path() / ("kv-reports-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  setenv("HOME", home.c_str(), 1);
  // XDG_DATA_HOME would take precedence over HOME, and the reports would then land outside the
  // temporary directory.
  unsetenv("XDG_DATA_HOME");
  // The loop index is stored as the score, which makes each report identifiable: scores 0 to 50
  // are saved, 0 is dropped, and 1 to 50 come back oldest first.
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
