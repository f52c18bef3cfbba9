#pragma once
// The history fixture shared by the history and score-history tests: day files laid out in UTC,
// their golden replies, and a clock inside the fixture's last day.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "support/files.hpp"

namespace kv::test {

constexpr double kHistoryNow = 1774958400;  // 2026-03-31 12:00:00 UTC, inside the fixture's last day
inline const std::filesystem::path kHistoryDays = std::filesystem::path(KV_FIXTURES) / "history" / "days";
inline const std::filesystem::path kHistoryGolden = std::filesystem::path(KV_FIXTURES) / "history" / "golden";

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

// Runs f, which must not wait on the FIFO at `fifo`: should it still run after ten seconds, the
// test fails and a writer opens the FIFO so that f (and the test) can end.
template <class F>
void without_waiting_on(const std::filesystem::path& fifo, F f) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "blocked on " << fifo;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  done.get();
}

}  // namespace kv::test
