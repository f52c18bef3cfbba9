#include "server/cadence.hpp"

#include <gtest/gtest.h>

using namespace kv::server;
using namespace std::chrono_literals;

TEST(Cadence, FastWhileWatchedSlowWhenNotSlowerOnBattery) {
  const Cadence::Clock::time_point t0{1000s};
  Cadence c(CadencePeriods{}, t0);
  struct Case {
    std::chrono::seconds at;
    std::chrono::milliseconds period;
    CadenceReason reason;
  };
  auto check = [&](std::initializer_list<Case> cases) {
    for (const auto& k : cases) {
      const auto now = c.current(t0 + k.at);
      EXPECT_EQ(now.period, k.period) << k.at.count();
      EXPECT_EQ(now.reason, k.reason) << k.at.count();
    }
  };
  // The start counts as a watch: the page opens right after it.
  check({{0s, 3000ms, CadenceReason::Watched}, {29s, 3000ms, CadenceReason::Watched}, {31s, 15000ms, CadenceReason::Unwatched}});
  c.set_on_battery(true);
  check({{29s, 3000ms, CadenceReason::Watched}, {31s, 30000ms, CadenceReason::OnBattery}});
  c.note_watch(t0 + 40s);
  c.note_watch(t0 + 35s);  // a request that read the clock earlier does not take the later watch back
  check({{41s, 3000ms, CadenceReason::Watched}, {69s, 3000ms, CadenceReason::Watched}, {71s, 30000ms, CadenceReason::OnBattery}});
  c.set_on_battery(false);
  check({{71s, 15000ms, CadenceReason::Unwatched}});
  EXPECT_EQ(reason_name(CadenceReason::OnBattery), "on battery");
}

TEST(Cadence, ASampleIsStalePastOneAndAHalfWatchedPeriods) {
  const Cadence c(CadencePeriods{}, Cadence::Clock::time_point{});
  const Cadence::Clock::time_point sampled{100s};
  EXPECT_FALSE(c.stale(sampled, sampled + 3100ms));  // the watched cadence with a slow pass
  EXPECT_FALSE(c.stale(sampled, sampled + 4500ms));
  EXPECT_TRUE(c.stale(sampled, sampled + 4600ms));
  EXPECT_TRUE(c.stale(sampled, sampled + 15s));  // the unwatched cadence's age
  const CadencePeriods t = CadencePeriods::scaled(200ms);
  EXPECT_EQ(t.unwatched, 1000ms);
  EXPECT_EQ(t.battery, 2000ms);
  EXPECT_EQ(t.watch_window, 2000ms);
}
