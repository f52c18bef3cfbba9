// Replies over the fixture day files, compared byte for byte with the committed golden files.
// KV_UPDATE_GOLDEN=1 rewrites the golden files instead (review the diff before committing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "history/history.hpp"
#include "history/queries.hpp"

namespace fs = std::filesystem;
using namespace kv::history;

namespace {

constexpr double kNow = 1774958400;  // 2026-03-31 12:00:00 UTC, inside the fixture's last day

const fs::path kDays = fs::path(KV_FIXTURES) / "history" / "days";
const fs::path kGolden = fs::path(KV_FIXTURES) / "history" / "golden";

// Day files are named by local date: the fixture is laid out in UTC.
class UtcClock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::string history_body(const std::string& range) {
  const auto spec = window_for_range(range);
  return kv::json::compact(history_reply(bucket_points(load_points(kDays, spec.window_secs, kNow), spec.bucket_secs)));
}

std::string process_body(const std::string& name, const std::string& range) {
  const auto spec = window_for_range(range);
  return kv::json::compact(
      process_history_reply(name, bucket_points(load_points(kDays, spec.window_secs, kNow), spec.bucket_secs)));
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
