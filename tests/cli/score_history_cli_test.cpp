// `score --history` end to end: the day files of a temporary HOME, text and JSON.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "history/day_reader.hpp"
#include "history/history.hpp"
#include "patterns/patterns.hpp"
#include "support/cli_fixture.hpp"
#include "util/time.hpp"

// Runs the built command several times over one temporary HOME that fills up as the test goes. The
// empty case must come before the first write, and the later runs all expect the same two samples.
// JSON carries the exact checks, while the text output is searched only for its main parts.
TEST_F(Cli, ScoreHistoryFromTheMinuteSamples) {
  const auto none = run({"score", "--history", "7d"});
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.out.find("No score history yet: the dashboard records a score sample every minute"), std::string::npos)
      << none.out;

  const auto bad = run({"score", "--history", "9d"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("✗ Unknown history period '9d': use 1d, 7d or 30d"), std::string::npos) << bad.err;
  EXPECT_TRUE(bad.out.empty());

  // Two samples this minute, written as the dashboard writes them, among a minute point.
  const auto dir = home_.data_dir() / "history";
  std::filesystem::create_directories(dir);
  std::ofstream f(dir / kv::history::day_file_name(std::time(nullptr)));
  for (float score : {80.0f, 90.0f}) {
    kv::patterns::DataPoint p;
    p.timestamp = kv::timeutil::now_timespec();
    p.timestamp.tv_sec -= 5;
    p.performance_score = score;
    p.top_process = "node";
    // Each sample is followed by a line with no score, so the file holds four lines but the
    // command must count 2 samples.
    f << kv::patterns::serialize_data_point(p) << "\n" << R"({"ts":1,"cpu":2,"mem":3,"mem_used":1,"mem_total":1,"procs":[]})" << "\n";
  }
  // Closing flushes the stream, otherwise the command could read a file still missing its lines.
  f.close();
  const auto json = run({"score", "--history", "1d", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto j = kv::json::Generic::parse(json.out);
  EXPECT_EQ(j["range"], "1d");
  EXPECT_EQ(j["period"], "hour");
  EXPECT_EQ(j["samples"], 2);
  // (80 + 90) / 2 = 85, and the text form shows it as 85.0.
  EXPECT_DOUBLE_EQ(j["average"].get<double>(), 85);
  EXPECT_EQ(j["grade"], "B");
  ASSERT_EQ(j["periods"].size(), 24u);
  // Summing over the hours avoids naming one: just past the hour, a sample dated five seconds back
  // belongs to the previous hour.
  int in_periods = 0;
  for (const auto& p : j["periods"]) in_periods += p["samples"].get<int>();
  EXPECT_EQ(in_periods, 2);
  // An hour without samples gives null, which can't be mistaken for a score of 0.
  EXPECT_TRUE(j["periods"][0]["average"].is_null());

  // A FIFO and a directory under earlier days' names are passed over, not waited on.
  ASSERT_EQ(mkfifo((dir / kv::history::day_file_name_back(std::time(nullptr), 1)).c_str(), 0600), 0);
  std::filesystem::create_directories(dir / kv::history::day_file_name_back(std::time(nullptr), 2));
  // Opening a FIFO to read normally blocks until a writer appears, and none does here.
  const auto week = run({"score", "--history", "7d", "--format", "json"});
  ASSERT_EQ(week.status, 0) << week.err;
  EXPECT_EQ(kv::json::Generic::parse(week.out)["samples"], 2);

  const auto text = run({"score", "--history", "1d"});
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("Score History · last 24 hours"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("no samples"), std::string::npos);
  EXPECT_NE(text.out.find("85.0"), std::string::npos);
}
