// The sampler's cadence over real sockets, with the test cadence: 200 ms watched, 1 s unwatched,
// 2 s on battery, and a request keeps it watched for 2 s.
#include "http/support.hpp"

#include <fstream>

#include "util/json.hpp"
#include "util/time.hpp"

using namespace std::chrono_literals;
using kv::test::Reply;

class SamplerCadence : public kv::test::ServerFixture {
 protected:
  // The health check does not count as watching: it can be asked while waiting for the rest.
  kv::json::Generic health() { return kv::json::Generic::parse(request("GET", "/api/health").body); }
  bool wait_for_reason(const std::string& reason) {
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (health()["cadence_reason"] == reason) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(SamplerCadence, UnwatchedItSlowsDownAndTheFirstRequestGetsAFreshSample) {
  start({"--no-open", "--test-cadence-ms", "200"});
  ASSERT_TRUE(wait_for_reason("unwatched")) << health().dump();
  EXPECT_EQ(health()["cadence_seconds"], 1.0);
  const double quiet_from = kv::timeutil::now_epoch();
  std::this_thread::sleep_for(3500ms);  // a few samples at the slow cadence
  // Ask once the latest slow sample is too old for a watcher (1.5 fast periods), as after any
  // quiet spell: a younger one would rightly answer as it is.
  for (const auto until = std::chrono::steady_clock::now() + 3s;
       health()["sample_age_seconds"].get<double>() < 0.4 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);

  const double asked = kv::timeutil::now_epoch();
  const Reply snap = request("GET", "/api/snapshot");
  ASSERT_EQ(snap.status, 200);
  // Read after the request arrived, not the slow cadence's last sample (up to a second old); or
  // by the sample under way when it came, whose reading may have ended a moment before.
  EXPECT_GE(kv::json::Generic::parse(snap.body)["timestamp"].get<double>(), asked - 0.1);
  EXPECT_EQ(health()["cadence_reason"], "watched");

  // The ring keeps each sample's time: a second or more apart while nobody watched.
  const auto ring = kv::json::Generic::parse(request("GET", "/api/history?range=live").body);
  std::vector<double> quiet;
  for (const auto& e : ring)
    if (e["ts"].get<double>() > quiet_from + 0.1 && e["ts"].get<double>() < asked) quiet.push_back(e["ts"].get<double>());
  ASSERT_GE(quiet.size(), 2u) << ring.dump();
  for (std::size_t i = 1; i < quiet.size(); ++i) EXPECT_GE(quiet[i] - quiet[i - 1], 0.95) << ring.dump();

  // Watched again: samples come at the fast cadence, and the watch lapses by itself.
  std::this_thread::sleep_for(1s);
  const auto later = kv::json::Generic::parse(request("GET", "/api/history?range=live").body);
  std::size_t fresh = 0;
  for (const auto& e : later) fresh += e["ts"].get<double>() > asked + 0.05;
  EXPECT_GE(fresh, 3u) << later.dump();
  EXPECT_TRUE(wait_for_reason("unwatched"));
}

// A page loading after a quiet spell asks for several things at once: the one sample they wake
// answers them all. Another straight after it would show rates over a few milliseconds.
TEST_F(SamplerCadence, RequestsThatComeTogetherShareTheSampleTheyWake) {
  start({"--no-open", "--test-cadence-ms", "200"});
  ASSERT_TRUE(wait_for_reason("unwatched")) << health().dump();
  std::this_thread::sleep_for(1500ms);  // the latest slow sample is too old for a watcher

  const double asked = kv::timeutil::now_epoch();
  std::vector<Reply> replies(8);
  std::vector<std::thread> page;
  for (auto& r : replies) page.emplace_back([&r, this] { r = request("GET", "/api/snapshot"); });
  for (auto& t : page) t.join();
  double first = 0;
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200);
    const double ts = kv::json::Generic::parse(r.body)["timestamp"].get<double>();
    EXPECT_GE(ts, asked);  // read after the page asked
    first = first == 0 ? ts : std::min(first, ts);
  }
  // The watched cadence's next sample comes 200 ms after that one; none comes in between.
  const auto ring = kv::json::Generic::parse(request("GET", "/api/history?range=live").body);
  std::size_t woken = 0;
  for (const auto& e : ring) woken += e["ts"].get<double>() >= asked && e["ts"].get<double>() < first + 0.15;
  EXPECT_EQ(woken, 1u) << ring.dump();
}

TEST_F(SamplerCadence, OnBatteryItSlowsDownFurther) {
  const auto root = home_.dir() / "sysroot";
  std::filesystem::create_directories(root / "sys/class/power_supply/BAT0");
  std::ofstream(root / "sys/class/power_supply/BAT0/type") << "Battery\n";
  std::ofstream(root / "sys/class/power_supply/BAT0/status") << "Discharging\n";
  std::ofstream(root / "sys/class/power_supply/BAT0/capacity") << "64\n";
  home_.env().push_back("KESTORAVIN_TEST_SYSFS_ROOT=" + root.string());
  home_.env().push_back("KV_FAKE_PMSET_OUTPUT=Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t64%; discharging; 3:10 remaining present: true");
  start({"--no-open", "--test-cadence-ms", "200"});
  ASSERT_TRUE(wait_for_reason("on battery")) << health().dump();
  EXPECT_EQ(health()["cadence_seconds"], 2.0);
  // A request still wakes it at once, once the latest sample is older than a watcher would see.
  std::this_thread::sleep_for(1500ms);
  const double asked = kv::timeutil::now_epoch();
  EXPECT_GE(kv::json::Generic::parse(request("GET", "/api/snapshot").body)["timestamp"].get<double>(), asked);
  EXPECT_EQ(health()["cadence_reason"], "watched");
}

// macOS's tools while the server runs: one nettop and one iostat streaming at the cadence,
// whatever the number of samples, and pmset's heat at most once a minute; nothing of them stays
// once the server ends.
TEST_F(SamplerCadence, OneStreamingNettopAndIostatWhileItRuns) {
  if (!home_.take_macos_paths()) GTEST_SKIP() << "a macOS flow: it runs in the macOS pass (macos:)";
  start({"--no-open", "--test-cadence-ms", "200"});
  // The score's disk figure is unknown until iostat's first line after its average since boot
  // (the fake's 40 and 60 MB/s), then its two disks' rates summed.
  std::string io;
  for (const auto until = std::chrono::steady_clock::now() + 10s; io.empty() && std::chrono::steady_clock::now() < until;) {
    const std::string body = request("GET", "/api/score").body;
    if (const auto at = body.find("\"I/O: "); at != std::string::npos) io = body.substr(at + 1, body.find('"', at + 1) - at - 1);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(io, "I/O: 2.0 MiB/s now");
  // Watched for a while (a dozen samples), then left alone until it slows down.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(request("GET", "/api/snapshot?top=1").status, 200);
    std::this_thread::sleep_for(200ms);
  }
  // Its bytes over each interval reach the server's own row.
  const auto own = health()["server_pid"];
  const auto snap = kv::json::Generic::parse(request("GET", "/api/snapshot").body);
  kv::json::Generic row;
  for (const auto& p : snap["processes"])
    if (p["pid"] == own) row = p;
  EXPECT_EQ(row["net_receive_rate"], 3000.0) << row.dump();
  EXPECT_EQ(row["net_send_rate"], 600.0) << row.dump();
  ASSERT_TRUE(wait_for_reason("unwatched"));
  const std::string log = home_.tool_log_with("nettop");
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("nettop -P -d -L 0 -s 1 -J bytes_in,bytes_out -x\n"), 1u) << log;
  EXPECT_EQ(count("nettop"), 1u) << log;
  EXPECT_EQ(count("iostat -d -w 1\n"), 1u) << log;
  EXPECT_EQ(count("iostat"), 1u) << log;
  EXPECT_EQ(count("pmset -g therm"), 1u) << log;
  child_->interrupt();
  EXPECT_EQ(home_.running_with_this_home(5s), 0u) << "a tool outlived the server";
}
