// Replies over the fixture day files, compared byte for byte with the committed golden files.
// KV_UPDATE_GOLDEN=1 rewrites the golden files instead (review the diff before committing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "history/cache.hpp"
#include "history/history.hpp"

#include "history_fixture.hpp"

namespace fs = std::filesystem;
using namespace kv::history;

namespace {

constexpr double kNow = kv::test::kHistoryNow;
const fs::path& kGolden = kv::test::kHistoryGolden;
using UtcClock = kv::test::UtcClock;

// Each reply from a fresh cache reading the JSON lines (no binary forms yet), from another fresh
// cache reading the finished days' binary forms, and from a warm cache.
std::string history_body(const std::string& range) {
  kv::test::HistoryDaysCopy days;
  HistoryCache from_json;
  const std::string body = *from_json.history_body(days.path(), range, kNow);
  HistoryCache from_binary;
  EXPECT_EQ(*from_binary.history_body(days.path(), range, kNow), body) << range;
  EXPECT_GT(from_binary.stats().binary_reads, 0u) << range;
  EXPECT_EQ(*shared_history_cache().history_body(days.path(), range, kNow), body) << range;
  return body;
}

std::string process_body(const std::string& name, const std::string& range) {
  kv::test::HistoryDaysCopy days;
  HistoryCache from_json;
  const std::string body = from_json.process_body(days.path(), name, range, kNow);
  HistoryCache from_binary;
  EXPECT_EQ(from_binary.process_body(days.path(), name, range, kNow), body) << name << " " << range;
  EXPECT_GT(from_binary.stats().binary_reads, 0u) << name << " " << range;
  EXPECT_EQ(shared_history_cache().process_body(days.path(), name, range, kNow), body) << name << " " << range;
  return body;
}

void check_golden(const std::string& file, const std::string& body) {
  const fs::path path = kGolden / file;
  if (std::getenv("KV_UPDATE_GOLDEN")) {
    fs::create_directories(kGolden);
    std::ofstream(path, std::ios::binary) << body;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_TRUE(want.str() == body) << file << ": reply differs from the golden file (" << body.size() << " bytes against "
                                  << want.str().size() << ")";
}

}  // namespace

TEST_F(UtcClock, HistoryRepliesMatchGoldenFiles) {
  for (const char* range : {"1d", "3d", "7d", "14d", "30d"}) check_golden(std::string("history-") + range + ".json", history_body(range));
}

TEST_F(UtcClock, ProcessRepliesMatchGoldenFiles) {
  struct Case {
    const char* name;
    const char* range;
    const char* file;
  } cases[] = {{"node", "1d", "process-node-1d.json"},
               {"NODE", "7d", "process-NODE-7d.json"},
               {"\xC3\x89" "CLAIR", "30d", "process-eclair-30d.json"},
               {"we\"ird\\name", "14d", "process-weird-14d.json"},
               {"ghost", "3d", "process-ghost-3d.json"}};
  for (const auto& c : cases) check_golden(c.file, process_body(c.name, c.range));
}
