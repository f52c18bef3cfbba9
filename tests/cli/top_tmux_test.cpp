// The terminal monitor in a real terminal: tmux on a private socket, a 24-row window.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "util/exec.hpp"

namespace {

class Tmux : public ::testing::Test {
 protected:
  Tmux()
      : socket_("kv-top-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  ~Tmux() override { tmux({"kill-server"}); }  // the server on our own socket only

  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_});
    auto r = kv::exec::capture(args);
    return r ? r->out : std::string();
  }
  void start(const std::string& command) {
    tmux({"new-session", "-d", "-x", "80", "-y", "24", "-s", "t", "sh", "-c", command});
  }
  // The visible screen and a little of the scrollback above it.
  std::string screen() { return tmux({"capture-pane", "-p", "-S", "-5", "-t", "t"}); }
  // Waits until the screen holds `text` (or gives up after five seconds).
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static std::size_t process_rows(const std::string& s) {
    const auto rule = s.find(std::string(70, '-'));
    if (rule == std::string::npos) return 0;
    std::size_t rows = 0;
    std::size_t pos = s.find('\n', rule) + 1;
    while (pos < s.size()) {
      const auto nl = s.find('\n', pos);
      const std::string line = s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (line.find_first_not_of(' ') != std::string::npos && line.rfind("DONE", 0) != 0) ++rows;
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return rows;
  }

  std::string socket_;
};

}  // namespace

TEST_F(Tmux, QuitsOnQAndLeavesTheLastFrame) {
  if (!kv::exec::capture({"tmux", "-V"})) GTEST_FAIL() << "tmux is not installed (scripts/bootstrap installs it)";
  start(std::string(KV_BINARY) + " top; echo DONE $?; sleep 30");
  ASSERT_TRUE(wait_for("Kestoravin — CPU:")) << screen();
  const std::string first = screen();
  EXPECT_EQ(process_rows(first), 20u) << first;  // 24 rows minus the heading lines
  EXPECT_NE(first.find("Name                               PID    CPU%        MEM Status"), std::string::npos);

  tmux({"send-keys", "-t", "t", "x"});  // any other key redraws at once
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(wait_for("Kestoravin — CPU:"));

  tmux({"send-keys", "-t", "t", "q"});
  ASSERT_TRUE(wait_for("DONE 0")) << screen();
  const std::string last = screen();
  EXPECT_NE(last.find("Kestoravin — CPU:"), std::string::npos);  // the last frame stays
  EXPECT_NE(last.find("\nDONE 0"), std::string::npos) << last;     // on a fresh line below it
}

TEST_F(Tmux, CtrlCQuitsCleanlyInRawMode) {
  if (!kv::exec::capture({"tmux", "-V"})) GTEST_FAIL() << "tmux is not installed (scripts/bootstrap installs it)";
  start(std::string(KV_BINARY) + " top; echo DONE $?; stty -a | grep -o ' icanon\\| -icanon' ; sleep 30");
  ASSERT_TRUE(wait_for("Kestoravin — CPU:"));
  tmux({"send-keys", "-t", "t", "C-c"});
  ASSERT_TRUE(wait_for("DONE 0")) << screen();  // read as a key, not delivered as a signal
  EXPECT_TRUE(wait_for(" icanon")) << screen();  // and the terminal is back in line mode
}

TEST_F(Tmux, ATerminatingSignalRestoresTheTerminal) {
  if (!kv::exec::capture({"tmux", "-V"})) GTEST_FAIL() << "tmux is not installed (scripts/bootstrap installs it)";
  start(std::string(KV_BINARY) + " top; echo DONE $?; stty -a | grep -o ' icanon\\| -icanon' ; sleep 30");
  ASSERT_TRUE(wait_for("Kestoravin — CPU:"));
  // The monitor is the child of the pane's shell, which this test started.
  const std::string shell = tmux({"list-panes", "-t", "t", "-F", "#{pane_pid}"});
  const std::string ppid = shell.substr(0, shell.find('\n'));
  auto children = kv::exec::capture({"pgrep", "-P", ppid});
  ASSERT_TRUE(children && !children->out.empty());
  const pid_t monitor = std::stoi(children->out);
  ASSERT_EQ(kill(monitor, SIGTERM), 0);
  ASSERT_TRUE(wait_for("DONE 143")) << screen();
  EXPECT_TRUE(wait_for(" icanon")) << screen();
}
