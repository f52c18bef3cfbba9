// Containers against a real engine (Podman of the test's own, its API on its own socket) and
// against canned engines that hang. In ctest's macOS pass the same tests take the Mac's path:
// no cgroups, every figure from the engine's one-shot statistics.
#include <gtest/gtest.h>

#include <fstream>

#include "support.hpp"
#include "support/canned_engine.hpp"
#include "support/podman.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using J = kv::json::Generic;

namespace {

bool macos_pass() {
  const char* os = std::getenv("KESTORAVIN_TEST_OS");
  return os && std::string_view(os) == "macos";
}

class RealEngine : public kv::test::ServerFixture {
 protected:
  void SetUp() override {
    if (const auto why = kv::test::Podman::unavailable(); !why.empty()) GTEST_SKIP() << why;
    // Short: a unix socket path holds at most 107 bytes.
    podman_ = std::make_unique<kv::test::Podman>(fs::path("/tmp") / ("kvpod-" + std::to_string(::getpid())));
    if (!podman_->start()) GTEST_SKIP() << "podman cannot run here: " << podman_->why();
    home_.env().push_back("DOCKER_HOST=unix://" + podman_->socket());
    name_ = "kv-yes-" + std::to_string(::getpid());
  }
  void TearDown() override {
    if (child_) child_->interrupt();
    child_.reset();
    podman_.reset();
    if (!name_.empty()) fs::remove_all(fs::path("/tmp") / ("kvpod-" + std::to_string(::getpid())));
  }
  // The container's entry in /api/containers once `ready` holds for it, within `limit`.
  std::optional<J> container_when(const std::function<bool(const J&)>& ready, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      const auto r = request("GET", "/api/containers");
      if (r.status == 200) {
        const J j = J::parse(r.body, nullptr, false);
        if (j.is_object() && j["containers"].is_array())
          for (const auto& c : j["containers"])
            if (c["name"] == name_ && ready(c)) return c;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
  // This test's container in a list (other tests' containers may run beside it).
  std::optional<J> own(const J& reply) const {
    for (const auto& c : reply["containers"])
      if (c["name"] == name_) return c;
    return std::nullopt;
  }
  bool gone_within(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      const auto r = request("GET", "/api/containers");
      if (r.status == 200 && r.body.find("\"" + name_ + "\"") == std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  struct Ran {
    int status;
    std::string out, err;
  };
  Ran cli(std::vector<std::string> args) {
    kv::test::Child c(home_, std::move(args), "cli");
    const int status = c.wait();
    return {status, c.out(), c.err()};
  }
  std::unique_ptr<kv::test::Podman> podman_;
  std::string name_;
};

}  // namespace

TEST_F(RealEngine, ABusyContainerShowsOnEverySurfaceAndLeavesWhenStopped) {
  const std::string id = podman_->run(name_, "yes > /dev/null");
  ASSERT_EQ(id.size(), 64u) << "podman run failed";
  start({"--no-open"});
  // Busy is what `yes` is; how busy depends on the machine, so only "clearly busy" is asked.
  const auto busy = container_when([](const J& c) { return c["cpu_percent"].get<double>() > 20; }, 20s);
  ASSERT_TRUE(busy) << request("GET", "/api/containers").body;
  EXPECT_EQ((*busy)["image"], kv::test::Podman::image());
  EXPECT_EQ((*busy)["id"], id);
  EXPECT_EQ((*busy)["state"], "running");
  EXPECT_TRUE((*busy)["memory_bytes"].is_number());
  EXPECT_TRUE((*busy)["uptime"].is_number());

  const auto metrics = request("GET", "/metrics");
  EXPECT_NE(metrics.body.find("kestoravin_container_cpu_percent{name=\"" + name_ + "\",image=\"" + kv::test::Podman::image() + "\"}"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("kestoravin_container_running{name=\"" + name_ + "\""), std::string::npos);

  if (!macos_pass()) {
    // The `yes` process itself (what the process modal shows) names its container.
    const J snap = J::parse(request("GET", "/api/snapshot").body);
    bool named = false;
    for (const auto& p : snap["processes"]) named = named || (p["name"] == "yes" && p["container"] == name_);
    EXPECT_TRUE(named) << "no yes process in " << name_;
    ASSERT_EQ((*busy)["pids"].size(), 1u);
  }

  const auto list = cli({"containers"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(name_), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(kv::test::Podman::image()), std::string::npos);
  const auto analyze = cli({"analyze"});
  EXPECT_NE(analyze.out.find("\nContainers:\n"), std::string::npos) << analyze.out;
  EXPECT_NE(analyze.out.find(name_), std::string::npos);
  const auto mine = own(J::parse(cli({"containers", "--format", "json"}).out));
  ASSERT_TRUE(mine);
  EXPECT_GT((*mine)["cpu_percent"].get<double>(), 20) << mine->dump();

  ASSERT_TRUE(podman_->stop(name_));
  EXPECT_TRUE(gone_within(10s)) << "a stopped container is still listed";
}

TEST_F(RealEngine, MeetingModePausesAContainerAndTheWatcherUnpausesItAfterTheCommandIsKilled) {
  const std::string id = podman_->run(name_, "yes > /dev/null");
  ASSERT_EQ(id.size(), 64u);
  fs::create_directories(home_.data_dir());
  // Four minutes of four seconds each; no process targets (nothing of this machine is signalled).
  std::ofstream(home_.data_dir() / "meeting_mode.json")
      << J{{"target_processes", {"container:" + name_}}, {"excluded_processes", J::array()}, {"auto_restore_minutes", 1}}.dump();
  home_.env().push_back("KV_FAKE_KILL_ALLOW=");
  kv::test::Child on(home_, {"meeting-mode", "on", "--test-minute-ms", "4000"}, "on");
  std::string state;
  for (auto end = std::chrono::steady_clock::now() + 15s; (state = podman_->state(name_)) != "paused" && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(state, "paused") << kv::test::slurp(home_.dir() / "on.err");
  on.kill_hard();  // whether it has finished or not: the watcher holds the deadline
  const J st = J::parse(kv::test::slurp(home_.data_dir() / "meeting_mode_state.json"));
  EXPECT_EQ(st["paused_containers"], J::array({id})) << st.dump();
  EXPECT_EQ(st["paused_container_names"], J::array({name_}));

  // Paused is what every surface says, with no CPU.
  const auto listed = cli({"containers", "--format", "json"});
  const auto mine = own(J::parse(listed.out));
  ASSERT_TRUE(mine) << listed.out << listed.err;
  EXPECT_EQ((*mine)["state"], "paused");
  EXPECT_LT((*mine)["cpu_percent"].get<double>(), 1.0);

  for (auto end = std::chrono::steady_clock::now() + 15s; (state = podman_->state(name_)) == "paused" && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state, "running") << "still paused well past the deadline";
}

// Optimize pauses an idle container, even when someone watches, with a deadline: the watcher
// unpauses it then, the command long gone.
TEST_F(RealEngine, OptimizePausesAnIdleContainerAndTheWatcherUnpausesItAtTheDeadline) {
  const std::string id = podman_->run(name_, "sleep 600");
  ASSERT_EQ(id.size(), 64u);
  home_.env().push_back("KV_FAKE_KILL_ALLOW=");
  const auto r = cli({"optimize", "--mode", "balanced", "--scheduled", "--test-hold-ms", "3000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(name_ + " (" + kv::test::Podman::image() + ")"), std::string::npos) << r.out;
  EXPECT_EQ(podman_->state(name_), "paused") << r.out;
  const J held = J::parse(kv::test::slurp(home_.data_dir() / "held_freeze.json"));
  EXPECT_EQ(held["containers"], J::array({id})) << held.dump();

  std::string state;
  for (auto end = std::chrono::steady_clock::now() + 15s; (state = podman_->state(name_)) == "paused" && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state, "running") << "still paused well past the deadline";
  EXPECT_FALSE(home_.meeting_watcher_after(5s));
  EXPECT_TRUE(J::parse(kv::test::slurp(home_.data_dir() / "held_freeze.json"))["containers"].empty());
}

namespace {
class HungEngine : public kv::test::ServerFixture {};
}  // namespace

TEST_F(HungEngine, NeverDelaysHealthOrTheSampler) {
  kv::test::CannedEngine hung(home_.dir() / "hung.sock", kv::test::CannedEngine::Mode::Hang);
  home_.env().push_back("DOCKER_HOST=unix://" + hung.path());
  start({"--no-open"});
  const auto first = J::parse(request("GET", "/api/snapshot").body)["timestamp"].get<double>();
  for (int i = 0; i < 10; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(request("GET", "/api/health").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "health waited";
    std::this_thread::sleep_for(300ms);
  }
  // The sampler kept its rhythm (every 3 s) while the engine never answered.
  double later = first;
  for (auto end = std::chrono::steady_clock::now() + 8s; later == first && std::chrono::steady_clock::now() < end;) {
    later = J::parse(request("GET", "/api/snapshot").body)["timestamp"].get<double>();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(later, first);
  // The note comes once the engine's time is up.
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    const auto j = J::parse(request("GET", "/api/containers").body);
    if (j["note"].is_string()) {
      EXPECT_EQ(j["note"].get<std::string>().rfind("no containers visible (no answer from " + hung.path(), 0), 0u) << j.dump();
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
}
