/*
 * Pins the exact text that byte counts and rates are formatted to, then checks that three separate
 * outputs print one process's network rate with that same text.
 */
#include "util/units.hpp"

#include <gtest/gtest.h>

#include "quick/quick.hpp"
#include "recommend/recommend.hpp"
#include "top/view.hpp"

using namespace kv;

TEST(Units, RatesAndSizesInPowersOf1024) {
  // The unit changes once the rounded figure would need four digits: 999.4 KiB stays "999 KiB",
  // while 999.6 would round to 1000 and so becomes 0.976 MiB, written "1.0 MiB".
  struct Case {
    double bytes;
    std::string_view rate, size;
  } cases[] = {
      {0, "0 B/s", "0 B"},
      {999, "999 B/s", "999 B"},
      {1000, "1.0 KiB/s", "1.0 KiB"},  // 0.98 KiB: never "1000 B/s", wider than the columns
      {1536, "1.5 KiB/s", "1.5 KiB"},
      {120 * 1024, "120 KiB/s", "120 KiB"},
      {999.4 * 1024, "999 KiB/s", "999 KiB"},
      {999.6 * 1024, "1.0 MiB/s", "1.0 MiB"},
      {12.5 * 1048576, "12.5 MiB/s", "12.5 MiB"},
      {2.5 * 1073741824.0, "2.5 GiB/s", "2.5 GiB"},
      {5e15, "4547 TiB/s", "4547 TiB"},
      {-1, "0 B/s", "0 B"},
      {std::nan(""), "0 B/s", "0 B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(units::rate(c.bytes), c.rate) << c.bytes;
    EXPECT_EQ(units::size(c.bytes), c.size) << c.bytes;
    // 1e15 bytes is about 909 TiB, so below it the figure keeps to three digits or a form like
    // "12.5".
    if (c.bytes < 1e15) {
      EXPECT_LE(units::rate(c.bytes).size(), 10u) << c.bytes;
    }
  }
}

// One process at 12.5 MiB/s reads the same in top, analyze and the advice.
TEST(Units, EverySurfaceWritesTheSameRate) {
  collector::SystemSnapshot s;
  s.memory_total = 8ULL << 30;
  s.cpu_count = 2;
  collector::ProcessInfo p;
  p.pid = 42;
  p.name = "wrk";
  p.cpu_percent = 50;
  p.status = "Run";
  p.net_receive_rate = 12.5 * 1048576;
  p.net_send_rate = 0;
  s.processes = {p};
  const std::string want = "12.5 MiB/s";
  EXPECT_NE(top::render_frame(s, top::View{}, top::TermSize{120, 12}).find(want), std::string::npos);
  EXPECT_NE(quick::format_analyze(s, "text").find(want), std::string::npos);
  const auto advice =
      recommend::machine_recommendations({recommend::process_usage(p, 1)}, recommend::machine_usage(s));
  // Stops the test here on an empty result, since advice[0] below would read past the end.
  ASSERT_EQ(advice.size(), 1u);
  EXPECT_NE(advice[0].description.find("wrk (" + want + ")"), std::string::npos) << advice[0].description;
}
