#pragma once
// The history fixture shared by the history and score-history tests: day files laid out in UTC,
// their golden replies, and a clock inside the fixture's last day.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kv::test {

constexpr double kHistoryNow = 1774958400;  // 2026-03-31 12:00:00 UTC, inside the fixture's last day
inline const std::filesystem::path kHistoryDays = std::filesystem::path(KV_FIXTURES) / "history" / "days";
inline const std::filesystem::path kHistoryGolden = std::filesystem::path(KV_FIXTURES) / "history" / "golden";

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

}  // namespace kv::test
