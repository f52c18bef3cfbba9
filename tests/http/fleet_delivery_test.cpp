// Losing nothing on the way to a real Prometheus: replies later than the time limit, a server
// killed inside a send, an outage longer than the receiver keeps; and redirects, followed to
// HTTP only.
#include <cmath>

#include "util/time.hpp"

#include "http/fleet_support.hpp"

using namespace std::chrono_literals;
using namespace kv::test::fleet;

namespace {

// ctest's macOS pass on Linux (KESTORAVIN_TEST_OS) would run these a second time for nothing.
bool once_per_machine() { return std::getenv("KESTORAVIN_TEST_OS") != nullptr; }

constexpr const char* kSnapshotSeries = "kestoravin_snapshot_timestamp_seconds";

class Delivery : public Fleet {
 protected:
  void SetUp() override {
    if (once_per_machine()) GTEST_SKIP() << "the push takes no OS's own path: the plain pass runs it";
    prometheus_ = installed("prometheus");
    if (prometheus_.empty()) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus; scripts/bootstrap installs it)";
    prom_port_ = kv::test::free_port();
    prom_ = start_prometheus(prometheus_, prom_port_, 1);
    ASSERT_TRUE(prom_->started());
    ASSERT_TRUE(ready(prom_port_)) << prom_->err();
  }
  // Waits until the server has nothing left to send and `n` requests reached the receiver.
  bool drained_after(DelayProxy& proxy, std::size_t n, std::chrono::seconds limit = 60s) {
    for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(200ms))
      if (proxy.forwarded().size() >= n && kv::fleet::PushQueue(queue_dir()).info().waiting == 0) return true;
    return false;
  }
  // Once the server has stopped: every sample set it settled is in Prometheus, once (a TSDB keeps
  // one sample per series and time), nothing it never sent is, and the counts add up to them.
  void expect_each_sample_once(const std::vector<std::string>& forwarded, const std::string& instance) {
    const auto st = queue_state();
    std::set<std::int64_t> all = queued_times(queue_dir());
    for (const auto& body : forwarded)
      for (auto t : times_of(body, kSnapshotSeries)) all.insert(t);
    std::set<std::int64_t> settled;
    for (auto t : all)
      if (t <= st.sent_through_ms) settled.insert(t);
    const std::string selector = fmt::format("{}{{instance=\"{}\"}}", kSnapshotSeries, instance);
    const auto stored = stored_times(prom_port_, selector + "[1h]");
    for (auto t : settled) EXPECT_EQ(stored.count(t), 1u) << "lost: " << t;
    for (auto t : stored) {
      EXPECT_EQ(all.count(t), 1u) << "stored but never queued: " << t;
      EXPECT_LE(t, std::max(st.sent_through_ms, st.unsure_through_ms)) << "stored but never sent: " << t;
    }
    const auto count = query(prom_port_, "count_over_time(" + selector + "[1h])");
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(std::stoul(count[0]["value"][1].get<std::string>()), stored.size());
    EXPECT_GE(settled.size(), 4u);
    EXPECT_EQ(st.counts.sent + st.counts.resend_refused, settled.size());
    EXPECT_EQ(st.counts.refused + st.counts.too_old + st.counts.queue_full, 0u);
  }
  std::string prometheus_;
  std::uint16_t prom_port_ = 0;
  std::unique_ptr<kv::test::Spawned> prom_;
};

}  // namespace

TEST_F(Delivery, RepliesLaterThanTheTimeLimitLoseNothingWhenSentAgain) {
  // The receiver stores the first two requests but answers them after the time limit. The first
  // is a batch: three intervals already wait from a short outage.
  DelayProxy proxy(prom_port_, [](std::size_t n) { return n <= 1 ? 2500ms : 0ms; });
  write_config(proxy.url(), R"({"instance":"late"})");
  const auto now_ms = static_cast<std::int64_t>(kv::timeutil::now_epoch() * 1000);
  kv::fleet::PushQueue queue(queue_dir());
  for (std::int64_t ago : {9000, 6000, 3000}) {
    const std::int64_t ts = now_ms - ago;
    const std::vector<kv::server::MetricFamily> f{{kSnapshotSeries, "gauge", "", {kv::server::MetricSample{{}, double(ts) / 1000}}}};
    ASSERT_TRUE(queue.append(ts, kv::fleet::compress(kv::fleet::encode_write_request(f, {{"instance", "late"}, {"job", "kestoravin"}}, ts))));
  }
  start({"--test-fleet-interval-ms", "3000", "--test-fleet-timeout-ms", "1000"});
  ASSERT_TRUE(drained_after(proxy, 6)) << child_->err();
  child_->interrupt();
  EXPECT_NE(child_->err().find("  Remote write: will retry: request failed: "), std::string::npos) << child_->err();
  expect_each_sample_once(proxy.forwarded(), "late");

  auto status = run({"fleet", "status"});
  EXPECT_EQ(status.wait(), 0);
  const auto st = queue_state();
  EXPECT_NE(status.out().find(fmt::format("  Sent:         {} sample set(s)\n", st.counts.sent)), std::string::npos) << status.out();
  EXPECT_NE(status.out().find("  Queue:        empty\n"), std::string::npos) << status.out();
}

TEST_F(Delivery, AServerKilledInsideASendLosesAndRepeatsNothingAfterItsRestart) {
  // The second request is stored and its answer held until the server is gone.
  DelayProxy proxy(prom_port_, [](std::size_t n) { return n == 1 ? 60s : 0ms; });
  write_config(proxy.url(), R"({"instance":"killed"})");
  const std::vector<std::string> args{"--test-fleet-interval-ms", "3000"};
  start(args);
  ASSERT_TRUE(proxy.wait_forwarded(2, 40s)) << child_->err();
  child_->kill_hard();
  const auto in_flight = times_of(proxy.forwarded()[1], kSnapshotSeries);
  ASSERT_FALSE(in_flight.empty());
  EXPECT_GE(queue_state().unsure_through_ms, in_flight.back());  // known, though never answered

  start(args);
  ASSERT_TRUE(drained_after(proxy, 5)) << child_->err();
  child_->interrupt();
  expect_each_sample_once(proxy.forwarded(), "killed");
  // What was in flight went again on its own first, and is accounted for once.
  const auto forwarded = proxy.forwarded();
  ASSERT_GE(forwarded.size(), 3u);
  EXPECT_EQ(times_of(forwarded[2], kSnapshotSeries), std::vector<std::int64_t>{in_flight.front()});
  auto status = run({"fleet", "status"});
  EXPECT_EQ(status.wait(), 0);
  EXPECT_NE(status.out().find(fmt::format("  Sent:         {} sample set(s)\n", queue_state().counts.sent)), std::string::npos)
      << status.out();
  EXPECT_EQ(status.out().find("refused by the receiver"), std::string::npos) << status.out();
}

TEST_F(Delivery, AnOutageLongerThanTheReceiverKeepsDropsAndCountsOnlyTheTooOldSamples) {
  // The receiver's newest sample is now, so it refuses what is more than an hour older.
  write_config("http://127.0.0.1:" + std::to_string(prom_port_) + "/api/v1/write", R"({"instance":"away"})");
  auto test = run({"fleet", "test"});
  ASSERT_EQ(test.wait(), 0) << test.err();
  // Six intervals of a long outage wait in the queue: three from 2-3 hours ago, three from the last hour.
  const auto now_ms = static_cast<std::int64_t>(kv::timeutil::now_epoch() * 1000);
  const std::int64_t minutes_ago[] = {180, 150, 120, 45, 30, 15};
  std::set<std::int64_t> recent;
  kv::fleet::PushQueue queue(queue_dir());
  for (std::size_t i = 0; i < 6; ++i) {
    const std::int64_t ts = now_ms - minutes_ago[i] * 60'000;
    const std::vector<kv::server::MetricFamily> f{{"kestoravin_outage_probe", "gauge", "", {kv::server::MetricSample{{}, double(i)}}}};
    ASSERT_TRUE(queue.append(ts, kv::fleet::compress(kv::fleet::encode_write_request(f, {{"instance", "away"}}, ts))));
    if (minutes_ago[i] < 60) recent.insert(ts);
  }
  start({"--test-fleet-interval-ms", "3000"});
  for (const auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(200ms))
    if (queue_state().counts.sent >= 5 && queue.info().waiting == 0) break;
  // The server's own /metrics counts them too.
  std::string metrics;
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(200ms))
    if ((metrics = request("GET", "/metrics").body).find("kestoravin_remote_write_samples_total{result=\"refused\"} 3\n") != std::string::npos)
      break;
  EXPECT_NE(metrics.find("kestoravin_remote_write_samples_total{result=\"refused\"} 3\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("kestoravin_remote_write_queued_samples "), std::string::npos);
  child_->interrupt();

  EXPECT_EQ(stored_times(prom_port_, R"(kestoravin_outage_probe{instance="away"}[4h])"), recent);
  const auto st = queue_state();
  EXPECT_EQ(st.counts.refused, 3u);
  EXPECT_EQ(st.counts.resend_refused, 0u);
  EXPECT_GE(st.counts.sent, 5u);  // the three recent ones and the server's own
  EXPECT_FALSE(stored_times(prom_port_, R"(kestoravin_score{instance="away"}[10m])").empty());
  EXPECT_NE(child_->err().find("  Remote write: 3 sample set(s) dropped: receiver answered 400 "), std::string::npos) << child_->err();
  auto status = run({"fleet", "status"});
  EXPECT_EQ(status.wait(), 0);
  EXPECT_NE(status.out().find("  Dropped:      3 sample set(s): 3 refused by the receiver\n"), std::string::npos) << status.out();
}

TEST_F(Fleet, RedirectsAreFollowedToHttpOnlyWithTheirMethodAndBody) {
  if (once_per_machine()) GTEST_SKIP() << "the push takes no OS's own path: the plain pass runs it";
  kv::test::Receiver moved(204);
  // The first answer points at a file, every later one at the receiver's new place.
  kv::test::Receiver old_place(307);
  old_place.reply_headers([&](std::size_t n) {
    return n == 0 ? std::string("Location: file:///etc/passwd\r\n")
                  : "Location: http://127.0.0.1:" + std::to_string(moved.port()) + "/api/v1/write\r\n";
  });
  write_config("http://127.0.0.1:" + std::to_string(old_place.port()) + "/api/v1/write");
  start({"--test-fleet-interval-ms", "3000"});
  const auto got = moved.bodies_once(2);
  ASSERT_GE(got.size(), 2u) << child_->err();
  const auto first = old_place.bodies();
  ASSERT_GE(first.size(), 2u);
  // Refused at the file, kept, and sent again through the redirect: the same samples, still a POST.
  EXPECT_EQ(score_times(first[0].second), score_times(first[1].second));
  EXPECT_EQ(got[0].second, first[1].second);
  EXPECT_EQ(moved.heads()[0].rfind("POST /api/v1/write HTTP/1.1", 0), 0u) << moved.heads()[0];
  EXPECT_NE(child_->err().find("  Remote write: will retry: request failed: redirected (307) to file:///etc/passwd, which is not "
                               "http:// or https://: not followed\n"),
            std::string::npos)
      << child_->err();
  auto status = run({"fleet", "status"});
  EXPECT_EQ(status.wait(), 0);
  EXPECT_NE(status.out().find("  Dropped:      none\n"), std::string::npos) << status.out();
  EXPECT_EQ(status.out().find("  Sent:         0 "), std::string::npos) << status.out();
}
