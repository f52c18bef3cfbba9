// The containers command where no engine can be read: a socket this user may not open is said
// once, as a note, and is no error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/canned_engine.hpp"
#include "support/cli_fixture.hpp"

namespace {

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KV_FIXTURES) + "/engine/" + name);
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr const char* kPgDev = "9f2c4e1b7a3d5f6e8c0b1a2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f";

}  // namespace

// An idle running container (pg-dev: the same counters in both readings) is paused through the
// engine, by id, on record with a deadline before the pause; the one already paused (redis) is
// left alone. The dry run only reads.
TEST_F(Cli, OptimizePausesIdleContainersThroughTheEngineWithADeadline) {
  kv::test::CannedEngine engine(home_.dir() / "engine.sock");
  engine.answer("/v1.41/containers/json", fixture("docker_desktop_list.json"));
  engine.answer("/v1.41/containers/", fixture("docker_stats.json"));
  engine.answer(std::string("/v1.41/containers/") + kPgDev + "/pause", "", 204);
  set_env("DOCKER_HOST=unix://" + engine.path());
  set_env("KV_FAKE_KILL_ALLOW=");

  const auto dry = run({"optimize", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("  Would pause container pg-dev (postgres:16)\n"), std::string::npos) << dry.out;
  EXPECT_EQ(dry.out.find("redis"), std::string::npos) << dry.out;
  ASSERT_FALSE(engine.requests().empty());
  for (const auto& r : engine.requests()) EXPECT_EQ(r.rfind("GET ", 0), 0u) << r;
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "held_freeze.json"));

  const double before = static_cast<double>(std::time(nullptr));
  const auto real = run({"optimize", "--mode", "balanced"});
  ASSERT_EQ(real.status, 0) << real.err;
  std::vector<std::string> changes;
  for (const auto& r : engine.requests())
    if (r.rfind("GET ", 0) != 0) changes.push_back(r);
  EXPECT_EQ(changes, std::vector<std::string>{std::string("POST /v1.41/containers/") + kPgDev + "/pause"});
  const auto held = kv::json::Generic::parse(kv::test::slurp(home_.data_dir() / "held_freeze.json"));
  EXPECT_EQ(held["containers"], kv::json::Generic::array({kPgDev})) << held.dump();
  EXPECT_EQ(held["container_names"], kv::json::Generic::array({"pg-dev"}));
  EXPECT_EQ(held["container_engine"], engine.path());
  EXPECT_NEAR(held["thaw_at"].get<double>(), before + 1800, 60) << held.dump();
  EXPECT_NE(real.out.find(", when the watcher unpauses them: pg-dev (postgres:16)\n    To unpause now: docker unpause pg-dev\n"),
            std::string::npos)
      << real.out;
  bool watched = false;
  for (int i = 0; i < 100 && !(watched = home_.meeting_watcher().has_value()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(watched) << "no watcher holds the deadline";
}

TEST_F(Cli, ContainersSaysOnceThatTheEngineMayNotBeOpened) {
  // Only another user meets a root-owned socket's permissions: root itself passes them.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv to run as another user";
  kv::test::CannedEngine engine(home_.dir() / "engine.sock");
  engine.answer("/v1.41/containers/json", "[]");
  ASSERT_EQ(::chmod(engine.path().c_str(), 0600), 0);
  set_env("DOCKER_HOST=unix://" + engine.path());
  kv::test::Child c(home_, {"--reuid=65534", "--regid=65534", "--clear-groups", KV_BINARY, "containers"}, "run", "/usr/bin/setpriv");
  const int status = c.wait();
  const std::string note = "no containers visible (permission denied on " + engine.path() + ")";
  EXPECT_EQ(status, 0) << c.err();
  EXPECT_EQ(count(c.out(), note), 1u) << c.out() << c.err();
  EXPECT_EQ(c.err(), "");
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(Cli, ContainersWithoutAnEngine) {
  const auto json = kv::json::Generic::parse(run({"containers", "--format", "json"}).out);
  EXPECT_TRUE(json["containers"].is_array());
  EXPECT_TRUE(json["engine"].is_null());
  EXPECT_TRUE(json["note"].is_null());
  const auto text = run({"containers"});
  EXPECT_EQ(text.status, 0) << text.err;
  // Containers of this machine's other engines (other tests' among them) are still found by
  // their cgroups, by id: then a table, else the words; never a note.
  EXPECT_TRUE(text.out.find("No container engine found.") != std::string::npos || text.out.find("NAME") != std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("⚠"), std::string::npos) << text.out;
  EXPECT_EQ(run({"containers", "--format", "csv"}).status, 2);
}
