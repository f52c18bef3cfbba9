/*
 * Feeds hand-built performance samples to the pattern detectors and checks which patterns come
 * out, with what wording and confidence. Several tests start from a steady baseline of score 80,
 * add a small group that should stand out, run the detection at a fixed time and pick one kind of
 * pattern from the result. Groups are often sized to land just on either side of a limit, so that
 * moving the limit fails a case. Other tests cover predictions, time labels, statistics and the
 * stored and printed forms.
 */
#include "patterns/patterns.hpp"

#include <gtest/gtest.h>

#include "platform/os.hpp"

#include <cstdlib>

#include "util/time.hpp"

using namespace kv::patterns;

namespace {

// Samples in UTC (tests set TZ=UTC): day d (0 = 2026-03-01, a Sunday), hour h.
DataPoint sample(int day, int hour, float score, float mem = 50, std::string top = "idle", float top_cpu = 1, int minute = 0) {
  DataPoint p;
  p.timestamp = {1772323200 + day * 86400 + hour * 3600 + minute * 60, 0};
  p.hour = static_cast<std::uint8_t>(hour);
  // Weekdays count from Sunday as 0. Day 0 is a Sunday, so the remainder is the weekday itself:
  // day 12 gives 5, a Friday.
  p.weekday = static_cast<std::uint8_t>((day % 7));
  p.performance_score = score;
  p.memory_percent = mem;
  p.top_process = std::move(top);
  p.top_process_cpu = top_cpu;
  return p;
}

class PatternsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates and hours in the expectations hold only in UTC. The tzset call makes the C library
    // take up the changed variable, which localtime_r need not do by itself.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Day 40 lies after the samples these tests build, the latest of which fall on day 24.
  timespec now_{1772323200 + 40 * 86400, 0};
};

// Returns the first match as a pointer into the vector, so the caller must keep the vector alive
// while it uses the result. That is why the tests hold the detection result in a local before they
// look inside a pattern.
const Pattern* of_type(const std::vector<Pattern>& v, PatternType t) {
  for (const auto& p : v)
    if (p.pattern_type == t) return &p;
  return nullptr;
}

// 100+ samples of score 80 spread over hours 1..20 and many days, without any pattern.
std::vector<DataPoint> baseline(int n = 120) {
  std::vector<DataPoint> s;
  // With 120 samples each of the hours 1 to 20 gets six, with 100 it gets five. Hours 0 and 21 to
  // 23 stay empty, so a test can put a group there without mixing it with baseline scores.
  for (int i = 0; i < n; ++i) s.push_back(sample(i % 7 + 7 * (i / 70), 1 + i % 20, 80, 50, "idle", 1, i % 60));
  return s;
}

}  // namespace

TEST_F(PatternsTest, TooFewSamplesFindNothing) {
  EXPECT_TRUE(detect_patterns(baseline(99), now_).empty());
  EXPECT_TRUE(detect_patterns(baseline(100), now_).empty());  // steady: nothing either
}

TEST_F(PatternsTest, TimeOfDayNeedsFiveSamplesAndAnEighteenPointDrop) {
  // With 9 of 10 samples at 80, a group at X lies 0.9 * (80 - X) below the overall mean.
  struct Case {
    // Low and other samples add up to 120 in each case. For the first, the overall mean is (12 *
    // 60 + 108 * 80) / 120 = 78, and 78 - 60 is exactly 18.
    int low, others;
    float score;
    bool found;
  } cases[] = {{12, 108, 60, true},                 // exactly 18 points
               {12, 108, 80 - 17.9f / 0.9f, false},  // 17.9 points
               {5, 115, 0, true},                    // five samples are enough
               {4, 116, 0, false}};                  // four are not, however low
  for (const auto& c : cases) {
    auto s = baseline(c.others);
    // Hour 23 has no baseline samples, so the group average is the case's score alone. One sample
    // a day keeps the low scores from gathering on a single date.
    for (int i = 0; i < c.low; ++i) s.push_back(sample(i, 23, c.score));
    const auto found = detect_patterns(s, now_);
    EXPECT_EQ(of_type(found, PatternType::TimeBasedSlowdown) != nullptr, c.found) << c.low << " at " << c.score;
  }
  auto s = baseline(100);
  // Hour 14 already holds five baseline samples, so its average is (5 * 80 + 6 * 20) / 11, about
  // 47, against an overall mean near 77.
  for (int i = 0; i < 6; ++i) s.push_back(sample(i, 14, 20));
  const auto found = detect_patterns(s, now_);
  const auto* p = of_type(found, PatternType::TimeBasedSlowdown);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->trigger, "2:00 PM daily");
  // The suggested time is one hour before the slow one: 14 becomes 13:00, in 24-hour form because
  // the command expects it.
  EXPECT_EQ(p->recommendation, "Consider scheduling optimization to run before 2:00 PM. Use 'kestoravin schedule set 13:00'");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // average drop that follows is left unchecked, and the first word depends on the platform.
  EXPECT_EQ(p->description.rfind(std::string(kv::platform::machine_words().Your) +
                                     " typically slows down around 2:00 PM. Average score drops by ",
                                 0),
            0u);
}

TEST_F(PatternsTest, TimeLabels) {
  EXPECT_EQ(time_label(0), "12:00 AM");
  EXPECT_EQ(time_label(12), "12:00 PM");
  EXPECT_EQ(time_label(13), "1:00 PM");
  EXPECT_EQ(time_label(11), "11:00 AM");
}

TEST_F(PatternsTest, BottleneckNeedsTenOfTheLowSamples) {
  struct Case {
    int low_others;
    bool found;
  } cases[] = {{6, true}, {7, false}};  // 10 of 16 (0.625) versus 10 of 17 (0.588)
  for (const auto& c : cases) {
    auto s = baseline(100);
    // Hours differ from sample to sample, so the low scores do not pile up in one hour. The limit
    // for the top process's share of the low samples lies between the two cases.
    for (int i = 0; i < 10; ++i) s.push_back(sample(i, 1 + i, 60, 50, "Google Chrome", 40));
    for (int i = 0; i < c.low_others; ++i) s.push_back(sample(i, 2 + i, 60, 50, "other", 5));
    const auto found = detect_patterns(s, now_);
    const auto* p = of_type(found, PatternType::ProcessBottleneck);
    EXPECT_EQ(p != nullptr, c.found) << c.low_others;
    if (p) {
      EXPECT_EQ(p->trigger, "Google Chrome high CPU usage");
      EXPECT_EQ(p->description, "Google Chrome is frequently the top CPU consumer (40% avg) when performance drops.");
      EXPECT_EQ(p->recommendation.rfind("Chrome is a common culprit.", 0), 0u);
    }
  }
}

TEST_F(PatternsTest, MemoryClimbDays) {
  // Ten days of twelve samples (a multiple of three, so flat days stay flat), six of them rising.
  std::vector<DataPoint> t;
  for (int d = 0; d < 10; ++d) {
    const bool rising = d < 6;
    // A rising day goes from 40 to 73. Its first four samples average 44.5 and its last four 68.5.
    for (int i = 0; i < 12; ++i) t.push_back(sample(d, 1 + i, 80, rising ? 40.0f + 3 * i : 50.0f));
  }
  const auto found = detect_patterns(t, now_);
  const auto* p = of_type(found, PatternType::MemoryLeak);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->description, "Memory usage tends to increase throughout the day (60% of days).");
  // The confidence is the share of rising days, 6 of 10.
  EXPECT_FLOAT_EQ(p->confidence, 0.6f);
  // Five of ten: no pattern.
  for (auto& x : t)
    if (x.timestamp.tv_sec >= 1772323200 + 5 * 86400 && x.timestamp.tv_sec < 1772323200 + 6 * 86400) x.memory_percent = 50;
  EXPECT_EQ(of_type(detect_patterns(t, now_), PatternType::MemoryLeak), nullptr);
}

TEST_F(PatternsTest, WeekdayDetectorAndUnknownDays) {
  auto s = baseline(100);
  for (int i = 0; i < 10; ++i) {
    auto p = sample(i, 3 + i, 40);
    // 9 is no weekday. The samples still form a group of their own, averaging 40 against about 76
    // overall, so the detector reports them under a fallback name.
    p.weekday = 9;
    s.push_back(p);
  }
  const auto found = detect_patterns(s, now_);
  const auto* p = of_type(found, PatternType::DayOfWeekPattern);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->trigger, "Unknown");
  EXPECT_EQ(p->description.rfind("Performance is typically lower on Unknowns (avg ", 0), 0u);
  // A trigger that names no real weekday cannot be placed in the week, so no prediction comes of
  // it.
  EXPECT_TRUE(predict_slowdowns({*p}, 3).empty());
}

TEST_F(PatternsTest, Predictions) {
  const Pattern friday{PatternType::DayOfWeekPattern, "Lower on Fridays.", 0.7f, "Friday", "Review.", ""};
  struct Case {
    int today;
    const char* when;
  } cases[] = {{5, "Today"}, {4, "Tomorrow"}, {6, "In 6 days (Friday)"}, {0, "In 5 days (Friday)"}};
  // The wait is counted forward around the week. From Saturday (6) to Friday (5) it is (5 - 6 + 7)
  // % 7 = 6 days, and the nearest two days get words instead of a count.
  for (const auto& c : cases) {
    const auto p = predict_slowdowns({friday}, c.today);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].expected_time, c.when);
    EXPECT_EQ(p[0].expected_score_drop, 10.0f);
  }
  const Pattern slow{PatternType::TimeBasedSlowdown, "d", 0.9f, "2:00 PM daily", "r", ""};
  const auto p = predict_slowdowns({slow, Pattern{PatternType::MemoryLeak, "m", 0.6f, "x", "r", ""},
                                    Pattern{PatternType::TimeBasedSlowdown, "d", 0.9f, "  ", "r", ""}},
                                   1);
  // Only the first of the three yields a prediction: a memory pattern has no expected time, and a
  // blank trigger has none to read.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].expected_time, "2:00 PM");
  EXPECT_EQ(p[0].likely_cause, "Historical pattern");
  EXPECT_EQ(p[0].expected_score_drop, 15.0f);
}

TEST_F(PatternsTest, AShortDayCanRise) {
  // 50, 50, 60, 60: k = 1, start 50, end (60 + 60) / 1 = 120.
  std::vector<DataPoint> s;
  for (int d = 0; d < 25; ++d) {
    const float v[] = {50, 50, 60, 60};
    // The end sum takes every sample from index 2k on but is divided by k, so a count that is not
    // a multiple of three inflates it. 25 days of four samples make 100, and all of them count as
    // rising.
    for (int i = 0; i < 4; ++i) s.push_back(sample(d, 8 + i, 80, v[i]));
  }
  const auto found = detect_patterns(s, now_);
  ASSERT_NE(of_type(found, PatternType::MemoryLeak), nullptr);
  EXPECT_FLOAT_EQ(of_type(found, PatternType::MemoryLeak)->confidence, 1.0f);
}

TEST_F(PatternsTest, StatsCountWholeDays) {
  auto late = sample(0, 23, 70);
  auto early = sample(1, 1, 90);
  auto st = compute_stats({late, early});
  // Days are whole 24-hour spans plus one, not calendar dates. These samples are two hours apart
  // across midnight, so 0 + 1 = 1, while 48 hours give 2 + 1 = 3.
  EXPECT_EQ(st.days_analyzed, 1);
  EXPECT_EQ(st.first_recorded, "2026-03-01");
  EXPECT_EQ(st.last_recorded, "2026-03-02");
  EXPECT_FLOAT_EQ(st.avg_performance_score, 80);
  EXPECT_FLOAT_EQ(st.min_performance_score, 70);
  EXPECT_EQ(compute_stats({sample(0, 0, 1), sample(2, 0, 1)}).days_analyzed, 3);  // exactly 48 hours
  EXPECT_EQ(compute_stats({}).total_data_points, 0u);
}

TEST_F(PatternsTest, SampleLinesRoundTripAndOtherKindsAreSkipped) {
  auto p = sample(3, 14, 72.5f, 61, "node", 0.6f);
  const std::string line = serialize_data_point(p);
  EXPECT_EQ(line, R"({"timestamp":"2026-03-04T14:00:00+00:00","hour":14,"weekday":3,"performance_score":72.5,)"
                  R"("cpu_percent":0.0,"memory_percent":61.0,"top_process":"node","top_process_cpu":0.6})");
  const auto back = parse_data_point(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->timestamp.tv_sec, p.timestamp.tv_sec);
  EXPECT_EQ(back->top_process_cpu, 0.6f);
  // A line of another record kind, a sample with fields absent and a timestamp that is no date
  // each give an empty result instead of a half-filled sample.
  EXPECT_FALSE(parse_data_point(R"({"ts":1.0,"cpu":1.0,"mem":1.0,"mem_used":1,"mem_total":1,"procs":[]})"));
  EXPECT_FALSE(parse_data_point(R"({"timestamp":"2026-03-04T14:00:00+00:00","hour":14,"top_process_cpu":1})"));
  EXPECT_FALSE(parse_data_point(R"({"timestamp":"yesterday","hour":14,"weekday":3,"performance_score":1,"cpu_percent":1,"memory_percent":1,"top_process":"x","top_process_cpu":1})"));
}

TEST_F(PatternsTest, TerminalFormOfAPattern) {
  const Pattern p{PatternType::MemoryLeak, "Climbs.", 0.6f, "Extended uptime", "Restart.", ""};
  EXPECT_EQ(format_pattern(p),
            "  💧 Climbs. (60% confidence)\n     Trigger: Extended uptime\n     \x1b[33mRecommendation:\x1b[0m Restart.");
}
