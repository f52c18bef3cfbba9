#pragma once
// The history fixture shared by the history and score-history tests: day files laid out in UTC,
// their golden replies, and a clock inside the fixture's last day.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kv::test {

constexpr double kHistoryNow = 1774958400;  // 2026-03-31 12:00:00 UTC, inside the fixture's last day
inline const std::filesystem::path kHistoryDays = std::filesystem::path(KV_FIXTURES) / "history" / "days";
inline const std::filesystem::path kHistoryGolden = std::filesystem::path(KV_FIXTURES) / "history" / "golden";

// An empty folder of the test's own, removed with everything in it at the end.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() / ("kv-hist-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int n_ = 0;
  std::filesystem::path path_;
};

// A private copy of the fixture's day files: readers write binary forms beside finished days, and
// the committed fixture stays as it is.
class HistoryDaysCopy : public TempDir {
 public:
  HistoryDaysCopy() {
    for (const auto& e : std::filesystem::directory_iterator(kHistoryDays))
      std::filesystem::copy_file(e.path(), path() / e.path().filename());
  }
};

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
