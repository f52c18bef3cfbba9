/*
 * Follows score samples from day files to a finished history: the loader picks files and lines for
 * a range, the history groups them into periods, and formatters turn that into text or JSON. Fixed
 * times and golden files pin the first two tests, while the API test writes samples stamped with
 * the current clock into a temporary directory and asks the router for them. The last test changes
 * the process-wide TZ variable, so it puts the old value back before it ends.
 */
#include "score/score_history.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "history/day_reader.hpp"
#include "history/history.hpp"
#include "patterns/patterns.hpp"
#include "server/router.hpp"
#include "util/time.hpp"

#include "history_fixture.hpp"

namespace fs = std::filesystem;
using namespace kv::score;

namespace {

constexpr double kNow = kv::test::kHistoryNow;
const fs::path& kDays = kv::test::kHistoryDays;
const fs::path& kGolden = kv::test::kHistoryGolden;
using ScoreHistoryTest = kv::test::UtcClock;

// Having the variable set at all, even to an empty value, rewrites the golden file and returns
// before comparing, so such a run checks nothing. The function returns void because ASSERT_TRUE
// needs that; a missing file ends this call alone and the calling test goes on to its next file.
void check_golden(const std::string& file, const std::string& body) {
  const fs::path path = kGolden / file;
  if (std::getenv("KV_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << body;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(want.str(), body) << file;
}

}  // namespace

// The fixture has days without samples (no file, an empty file, points but no score lines).
TEST_F(ScoreHistoryTest, MatchesGoldenOutputOnFixtureDays) {
  for (const char* range : {"1d", "7d", "30d"}) {
    // One history object feeds both formatters, so the text and JSON files of a range describe the
    // same figures.
    const auto h = score_history(load_score_samples(kDays, range, kNow), range, kNow);
    check_golden(std::string("score-") + range + ".txt", format_score_history(h));
    check_golden(std::string("score-") + range + ".json", kv::json::pretty(score_history_json(h)) + "\n");
  }
}

TEST_F(ScoreHistoryTest, PeriodsAverageTheirSamplesAndTheTrendComparesHalves) {
  const double day = 86400, start = 1774915200;  // 2026-03-31 00:00 UTC
  // By day this gives 60 and 70 on 03-25, 40 on 03-26, 90 and 94 on 03-31, and a 10 on 03-23 that
  // lies before the seven days. The list is deliberately not in time order.
  std::vector<ScoreSample> s{{start - 6 * day + 10, 60}, {start - 6 * day + 20, 70}, {start - 5 * day, 40},
                             {start + 100, 90},          {start + 200, 94},          {start - 8 * day, 10}};
  const auto h = score_history(s, "7d", kNow);
  ASSERT_EQ(h.periods.size(), 7u);
  EXPECT_EQ(h.periods[0].label, "Wed 03-25");
  EXPECT_EQ(h.periods[0].samples, 2u);
  EXPECT_FLOAT_EQ(h.periods[0].average, 65);
  EXPECT_FLOAT_EQ(h.periods[0].min, 60);
  // A day without samples keeps its place in the list with a count of 0, so the number of periods
  // depends on the range and not on the data.
  EXPECT_EQ(h.periods[2].samples, 0u);
  EXPECT_EQ(h.samples, 5u);  // the sample from before the range is left out
  EXPECT_FLOAT_EQ(h.min, 40);
  EXPECT_FLOAT_EQ(h.max, 94);
  EXPECT_EQ(h.trend, "rising");  // (92) against (65)
  // 92 - 65 = 27. The lone 40 in the middle belongs to neither side; counted with the early ones
  // it would make their mean 56.67 and the change 35.33.
  EXPECT_FLOAT_EQ(h.change, 27);
  EXPECT_EQ(score_history({}, "1d", kNow).periods.size(), 24u);
  // A single sample leaves nothing to compare it with, so the trend stays stable.
  EXPECT_EQ(score_history({{kNow - 60, 50}}, "1d", kNow).trend, "stable");
  EXPECT_NE(format_score_history(score_history({}, "30d", kNow)).find("the dashboard records a score sample every minute"),
            std::string::npos);
}

TEST(ScoreHistoryApi, ServesTheHistoryAndRefusesUnknownRanges) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("kv-score-api-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The inner block closes the stream, which flushes both lines to disk before the first request
    // reads them.
    std::ofstream f(dir / kv::history::day_file_name(std::time(nullptr)));
    for (float score : {70.0f, 50.0f}) {
      kv::patterns::DataPoint p;
      p.timestamp = kv::timeutil::now_timespec();
      p.performance_score = score;
      f << kv::patterns::serialize_data_point(p) << "\n";
    }
  }
  kv::server::ServerState st;
  st.port = 7575;
  st.history_dir = dir;
  auto get = [&](const std::string& target) {
    // The Host header carries the same port as st.port.
    return kv::server::handle_request(kv::server::Request{"GET", target, {{"host", "127.0.0.1:7575"}}, ""}, st);
  };
  const auto r = get("/api/score/history?range=7d");
  ASSERT_EQ(r.status, 200);
  const auto j = kv::json::Generic::parse(r.body);
  EXPECT_EQ(j["period"], "day");
  EXPECT_EQ(j["samples"], 2);
  EXPECT_DOUBLE_EQ(j["average"].get<double>(), 60);
  EXPECT_EQ(j["periods"].size(), 7u);
  // Without a range parameter the answer covers one day.
  EXPECT_EQ(kv::json::Generic::parse(get("/api/score/history").body)["range"], "1d");
  EXPECT_EQ(get("/api/score/history?range=2d").status, 400);
  fs::remove_all(dir);
}

// Day files are found by calendar date: in the hour after a spring-forward midnight, 24 hours
// back is already the day before yesterday. A FIFO or a directory under a day's name is no day,
// and a score outside 0-100 is no sample.
TEST(ScoreHistoryDays, CalendarDatesRegularFilesAndScoresInRange) {
  const char* saved = std::getenv("TZ");
  // The copy is taken before setenv, which may invalidate the pointer from getenv. Afterwards the
  // pointer serves only to tell an unset TZ from an empty one, since the two are restored
  // differently.
  const std::string saved_tz = saved ? saved : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  const fs::path dir = fs::temp_directory_path() / ("kv-score-days-" + std::to_string(::getpid()));
  // Leftovers under the same process id would do harm here: add appends to files, and mkfifo fails
  // on a name that exists.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Going back 86400 seconds lands on 2026-03-07 23:30 EST, so stepping by seconds would skip the
  // file of 03-08.
  const std::time_t now = 1773030600;  // 2026-03-09 00:30 EDT; 2026-03-08 had 23 hours
  auto sample_line = [](std::time_t when, float score) {
    kv::patterns::DataPoint p;
    p.timestamp = timespec{when, 0};
    p.performance_score = score;
    return kv::patterns::serialize_data_point(p) + "\n";
  };
  auto add = [&](const std::string& day, const std::string& text) { std::ofstream(dir / (day + ".jsonl"), std::ios::app) << text; };
  add("2026-03-09", sample_line(now - 600, 70));
  add("2026-03-08", sample_line(now - 6 * 3600, 80));
  add("2026-03-07", sample_line(now - 30 * 3600, 90));
  // The score is serialized as 50.0 and then swapped in the text, which puts values such as 1e300,
  // too large for a float, into an otherwise valid line. All three go into the 03-08 file beside
  // its good 80.
  std::string bad = sample_line(now - 7 * 3600, 50);
  for (const char* out_of_range : {"1e300", "-5", "250"})
    add("2026-03-08", std::regex_replace(bad, std::regex("50\\.0"), out_of_range));
  const fs::path fifo = dir / "2026-03-06.jsonl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir / "2026-03-05.jsonl");
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that opened
  // this one would hang.
  kv::test::without_waiting_on(fifo, [&] {
    const auto samples = load_score_samples(dir, "7d", static_cast<double>(now));
    std::vector<float> scores;
    for (const auto& s : samples) scores.push_back(s.score);
    // Samples come back with the newest day first.
    EXPECT_EQ(scores, (std::vector<float>{70, 80, 90}));
  });
  // The history cache picks its days the same way.
  EXPECT_EQ(kv::history::day_file_name_back(now, 1), "2026-03-08.jsonl");
  EXPECT_EQ(kv::history::day_file_name_back(now, 2), "2026-03-07.jsonl");
  if (saved)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  fs::remove_all(dir);
}
