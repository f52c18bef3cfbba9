// A process of our own, with a secret among its arguments and working in a repository under the
// server's home, as /api/snapshot and /api/projects show it.
#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "support.hpp"
#include "support/own_process.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class IdentityHttp : public kv::test::ServerFixture {
 protected:
  // The reply of `target` once `ready` holds for it, or the last one after ten seconds.
  kv::json::Generic poll(const std::string& target, const std::function<bool(const kv::json::Generic&)>& ready) {
    kv::json::Generic j;
    // The deadline is tested after the request, so at least one reply is fetched even on a slow
    // machine.
    for (auto end = std::chrono::steady_clock::now() + 10s;;) {
      // With exceptions turned off, a body that is not JSON becomes a discarded value and is
      // polled again. At the deadline that value can be returned, so callers check the shape of
      // what they get.
      j = kv::json::Generic::parse(request("GET", target).body, nullptr, false);
      if ((!j.is_discarded() && ready(j)) || std::chrono::steady_clock::now() > end) return j;
      std::this_thread::sleep_for(200ms);
    }
  }
};

}  // namespace

TEST_F(IdentityHttp, SnapshotAndProjectsNameOurProcessWithItsSecretMasked) {
  if (kv::platform::current_os() != kv::platform::Os::Linux && !std::getenv("KESTORAVIN_TEST_OS")) GTEST_SKIP() << "/proc";
  const fs::path repo = home_.dir() / "src" / "shop";
  fs::create_directories(repo);
  std::ofstream(repo / "package.json") << "{}";
  const std::string name = kv::test::pass_name("kvidhttp");
  // After `sh -c script`, "x" becomes $0 and the key $1. The script uses neither, so the secret
  // just sits in the argument list, and the loop keeps the shell itself alive to be sampled.
  const kv::test::OwnProcess own(home_.dir(), name, "/bin/sh", {"-c", "while :; do sleep 60; done", "x", "--api-key=k1"}, repo, true);
  ASSERT_GT(own.pid(), 0);
  start();

  // A row without a pid yields -1, which cannot match because own.pid() was asserted positive.
  const auto has_pid = [&](const kv::json::Generic& list) {
    for (const auto& p : list)
      if (p.value("pid", -1) == own.pid()) return true;
    return false;
  };
  const auto snap = poll("/api/snapshot", [&](const auto& j) { return j.contains("processes") && has_pid(j["processes"]); });
  ASSERT_TRUE(snap.contains("processes")) << snap.dump();
  // Stays null when no row matches, which the is_object() check then reports.
  kv::json::Generic mine;
  for (const auto& p : snap["processes"])
    if (p["pid"] == own.pid()) mine = p;
  ASSERT_TRUE(mine.is_object());
  EXPECT_EQ(mine["command"], (home_.dir() / name).string() + " -c while :; do sleep 60; done x --api-key=***");
  EXPECT_EQ(mine["project"], "~/src/shop");
  EXPECT_EQ(mine["threads"], 1);
  EXPECT_TRUE(mine["user"].is_string());
  // Searches the whole reply, so the secret showing up in another field or row fails too.
  EXPECT_EQ(snap.dump().find("k1"), std::string::npos);

  const auto projects = poll("/api/projects", [&](const auto& j) {
    // A reply that is not an array counts as not ready and is polled again.
    if (!j.is_array()) return false;
    for (const auto& g : j)
      if (g["name"] == "~/src/shop") return true;
    return false;
  });
  kv::json::Generic shop;
  for (const auto& g : projects)
    if (g["name"] == "~/src/shop") shop = g;
  ASSERT_TRUE(shop.is_object()) << projects.dump();
  EXPECT_EQ(shop["kind"], "project");
  EXPECT_TRUE(has_pid(shop["processes"])) << shop.dump();
  // The shell only waits on `sleep 60`, so it uses next to no CPU.
  EXPECT_EQ(shop["idle"], true);
  EXPECT_EQ(projects.dump().find("k1"), std::string::npos);
}
