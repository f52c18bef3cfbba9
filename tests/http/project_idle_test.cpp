// How long a project has been idle, as the one-shot `projects` tells it: known from a running
// server, counted again for restarted processes, and said to be unknown without one.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/os.hpp"
#include "support.hpp"
#include "support/own_process.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Printed {
  int status = -1;
  std::string out, err;
};

class ProjectIdle : public kv::test::ServerFixture {
 protected:
  void SetUp() override {
    if (kv::platform::current_os() != kv::platform::Os::Linux && !std::getenv("KESTORAVIN_TEST_OS")) GTEST_SKIP() << "/proc";
    repo_ = home_.dir() / "src" / "shop";
    fs::create_directories(repo_ / ".git");
  }
  std::unique_ptr<kv::test::OwnProcess> start_project_process(const char* name) {
    auto p = std::make_unique<kv::test::OwnProcess>(home_.dir(), kv::test::pass_name(name), "/bin/sh",
                                                    std::vector<std::string>{"-c", "while :; do sleep 60; done"}, repo_, true);
    EXPECT_GT(p->pid(), 0);
    return p;
  }
  Printed projects(const std::string& format) {
    kv::test::Child c(home_, {"projects", "--format", format}, "projects-" + format);
    const int status = c.wait();
    return Printed{status, c.out(), c.err()};
  }
  kv::json::Generic shop_json() {
    const auto r = projects("json");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& g : kv::json::Generic::parse(r.out))
      if (g["name"] == "~/src/shop") return g;
    ADD_FAILURE() << "no ~/src/shop in " << r.out;
    return {};
  }
  std::string shop_row() {
    const auto r = projects("text");
    EXPECT_EQ(r.status, 0) << r.err;
    const auto at = r.out.find("\n~/src/shop ");
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? r.out : r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1) + "\n" + r.out;
  }
  // Once the server has written the project down as idle.
  bool recorded() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms))
      if (kv::test::slurp(home_.data_dir() / "project_idle.json").find("\"~/src/shop\"") != std::string::npos) return true;
    return false;
  }

  fs::path repo_;
};

bool says_unknown(const std::string& text) { return text.find("has been idle is not known") != std::string::npos; }

}  // namespace

TEST_F(ProjectIdle, KnownWhileTheServerRunsAndCountedFromARestart) {
  auto first = start_project_process("kvidle1");
  // No server yet: idle, for a time nobody knows.
  const auto unknown = shop_json();
  EXPECT_EQ(unknown["idle"], true);
  EXPECT_TRUE(unknown["idle_seconds"].is_null());
  const auto unknown_text = shop_row();
  EXPECT_NE(unknown_text.find(" idle "), std::string::npos) << unknown_text;
  EXPECT_TRUE(says_unknown(unknown_text)) << unknown_text;

  // A one-second minute: the file is rewritten at most once a minute.
  start({"--no-open", "--test-minute-ms", "1000"});
  ASSERT_TRUE(recorded()) << kv::test::slurp(home_.data_dir() / "project_idle.json");
  const auto known = shop_json();
  ASSERT_TRUE(known["idle_seconds"].is_number()) << known.dump();
  EXPECT_GE(known["idle_seconds"].get<double>(), 0);
  EXPECT_LT(known["idle_seconds"].get<double>(), 60);
  const double since = known["idle_since"].get<double>();
  const auto known_text = shop_row();
  EXPECT_NE(known_text.find(" idle 0m"), std::string::npos) << known_text;
  EXPECT_FALSE(says_unknown(known_text)) << known_text;

  // The project's process restarted (the new one up before the old one ends, so the project never
  // goes away): its idle time counts from the new start, not from the old one's.
  while (static_cast<double>(std::time(nullptr)) <= since + 1) std::this_thread::sleep_for(50ms);
  auto second = start_project_process("kvidle2");
  const int old_pid = first->pid();
  first.reset();
  const auto restarted = shop_json();
  ASSERT_TRUE(restarted["idle_since"].is_number()) << restarted.dump();
  std::uint64_t oldest = 0;
  for (const auto& p : restarted["processes"]) {
    EXPECT_NE(p["pid"], old_pid);
    if (oldest == 0 || p["start_time"].get<std::uint64_t>() < oldest) oldest = p["start_time"].get<std::uint64_t>();
  }
  EXPECT_GT(static_cast<double>(oldest), since);
  EXPECT_EQ(restarted["idle_since"].get<double>(), static_cast<double>(oldest)) << restarted.dump();

  // The server gone, its file stays behind but tells nothing any more.
  child_->interrupt();
  child_.reset();
  EXPECT_TRUE(shop_json()["idle_seconds"].is_null());
  EXPECT_TRUE(says_unknown(shop_row()));
}
