// The containers command where no engine can be read: a socket this user may not open is said
// once, as a note, and is no error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/canned_engine.hpp"
#include "support/cli_fixture.hpp"

namespace {

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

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
