// Meeting mode's thaw outlives whoever froze: a detached watcher holds the deadline after the
// server is killed with SIGKILL or the command has ended, and any run of the program thaws a
// deadline that has passed. Only processes these tests start are really signalled: the fake
// `kill` passes on the pids in KV_FAKE_KILL_ALLOW and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/os.hpp"
#include "platform/process_tree.hpp"
#include "support.hpp"
#include "support/own_process.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::test::OwnProcess;

namespace {

std::string own(const char* name) { return kv::test::pass_name(name); }

class MeetingWatch : public kv::test::ServerFixture {
 protected:
  void SetUp() override {
    if (!fs::exists("/proc/self/stat")) GTEST_SKIP() << "reads process states from /proc";
  }
  // Targets exactly these processes; the restore delay is in minutes (seconds under --test-minute-ms 1000).
  void target(const std::vector<const OwnProcess*>& procs, std::vector<std::string> names, unsigned minutes) {
    fs::create_directories(home_.data_dir());
    kv::json::Generic config{{"target_processes", names}, {"excluded_processes", kv::json::Generic::array()},
                             {"auto_restore_minutes", minutes}};
    std::ofstream(home_.data_dir() / "meeting_mode.json") << config.dump();
    std::string allow;
    for (const auto* p : procs) allow += (allow.empty() ? "" : ",") + std::to_string(p->pid());
    home_.env().push_back("KV_FAKE_KILL_ALLOW=" + allow);
  }
  int run(std::vector<std::string> args) {
    kv::test::Child c(home_, std::move(args), "cli");
    return c.wait();
  }
  kv::json::Generic state() const {
    return kv::json::Generic::parse(kv::test::slurp(home_.data_dir() / "meeting_mode_state.json"));
  }
  // Waits up to `limit` for the watcher to have taken its lock.
  std::optional<pid_t> watcher_within(std::chrono::milliseconds limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (const auto w = home_.meeting_watcher()) return w;
      std::this_thread::sleep_for(50ms);
    }
    return home_.meeting_watcher();
  }
  // Whether every process is running (not stopped) within `limit`.
  static bool running_within(const std::vector<const OwnProcess*>& procs, std::chrono::milliseconds limit) {
    auto all_running = [&] {
      for (const auto* p : procs)
        if (p->state() == 'T') return false;
      return true;
    };
    for (auto end = std::chrono::steady_clock::now() + limit; !all_running() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    return all_running();
  }
  // Whether the state file says off within `limit` (it is written just after the thaw).
  bool off_within(std::chrono::milliseconds limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit; state()["enabled"] != false && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    return state()["enabled"] == false;
  }
  // Whether a new server could listen on the port, as `serve` binds it.
  static bool port_is_free(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
    close(fd);
    return ok;
  }
  static void sleep_until_epoch(double t) {
    const double left = t - kv::timeutil::now_epoch();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
  }
};

}  // namespace

TEST_F(MeetingWatch, ServerKilledWithSigkillStillThawsAtTheDeadline) {
  const OwnProcess a(home_.dir() / "own", own("kvmwserver1"), "/bin/sleep", {"60"});
  const OwnProcess b(home_.dir() / "own", own("kvmwserver2"), "/bin/sleep", {"60"});
  target({&a, &b}, {own("kvmwserver1"), own("kvmwserver2")}, 4);
  start({"--no-open", "--test-minute-ms", "1000"});
  const auto on = request("POST", "/api/meeting-mode/enable");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(kv::json::Generic::parse(on.body)["paused_count"], 2);
  EXPECT_EQ(a.state_becomes('T'), 'T');
  EXPECT_EQ(b.state_becomes('T'), 'T');
  const double deadline = state()["auto_restore_at"].get<double>();
  ASSERT_TRUE(watcher_within(3s)) << "no watcher holds the deadline";

  child_->kill_hard();
  // The watcher took none of the server's descriptors along: the dashboard can start again.
  EXPECT_TRUE(port_is_free(port_)) << "the dead server's port is still held";
  sleep_until_epoch(deadline - 0.7);
  EXPECT_EQ(a.state(), 'T') << "thawed before its time";
  EXPECT_TRUE(running_within({&a, &b}, 5s)) << "still stopped well past the deadline, with the server gone";
  EXPECT_GE(kv::timeutil::now_epoch(), deadline);
  EXPECT_TRUE(off_within(2s));
  EXPECT_FALSE(home_.meeting_watcher_after(4s)) << "the watcher stayed after meeting mode ended";
}

TEST_F(MeetingWatch, ACommandKilledBetweenTwoStopsLeavesNothingFrozenPastTheDeadline) {
  const OwnProcess a(home_.dir() / "own", own("kvmwkilled1"), "/bin/sleep", {"60"});
  const OwnProcess b(home_.dir() / "own", own("kvmwkilled2"), "/bin/sleep", {"60"});
  target({&a, &b}, {own("kvmwkilled1"), own("kvmwkilled2")}, 8);
  home_.env().push_back("KV_FAKE_KILL_STOP_DELAY=1");
  kv::test::Child on(home_, {"meeting-mode", "on", "--test-minute-ms", "1000"}, "on");
  // Killed once the first process is stopped (either may go first), while the second STOP is on
  // its way.
  const OwnProcess* first = nullptr;
  for (auto end = std::chrono::steady_clock::now() + 10s; !first && std::chrono::steady_clock::now() < end;) {
    if (a.state() == 'T') first = &a;
    else if (b.state() == 'T') first = &b;
    else std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(first, nullptr) << "neither process was stopped";
  on.kill_hard();
  // The session and every process stopped so far are on record (the second one too once its STOP
  // was under way: a stopped process nobody remembers would stay stopped), and a watcher holds
  // the deadline.
  const auto st = state();
  EXPECT_EQ(st["enabled"], true);
  const auto on_record = [&](pid_t pid) {
    for (const auto& p : st["paused_pids"])
      if (p == pid) return true;
    return false;
  };
  EXPECT_TRUE(on_record(first->pid())) << st.dump();
  for (const OwnProcess* p : {&a, &b}) {
    if (p->state() == 'T') {
      EXPECT_TRUE(on_record(p->pid())) << p->pid() << " " << st.dump();
    }
  }
  ASSERT_TRUE(watcher_within(3s)) << "no watcher holds the deadline";
  sleep_until_epoch(st["auto_restore_at"].get<double>());
  EXPECT_TRUE(running_within({&a, &b}, 5s)) << "left frozen past the deadline";
  EXPECT_TRUE(off_within(2s));
  EXPECT_FALSE(home_.meeting_watcher_after(4s));
  // The lock file names no pid once its watcher is gone.
  EXPECT_EQ(kv::test::slurp(home_.data_dir() / "meeting_mode_watch.lock"), "");
}

// Needs a user service manager (a login session); elsewhere there is no service to stop.
TEST_F(MeetingWatch, StoppingTheDashboardServiceLeavesTheWatcherToThaw) {
  if (std::system("systemd-run --user --quiet --scope true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd user manager";
  const OwnProcess a(home_.dir() / "own", own("kvmwservice"), "/bin/sleep", {"60"});
  target({&a}, {own("kvmwservice")}, 8);
  const std::string unit = "kv-test-dashboard-" + std::to_string(getpid()) + ".service";
  std::string cmd = "systemd-run --user --quiet --collect --unit=" + unit;
  for (const auto& e : home_.env()) cmd += " '--setenv=" + e + "'";
  cmd += std::string(" '") + KV_BINARY + "' serve --port " + std::to_string(port_) + " --no-open --test-minute-ms 1000";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  struct Stop {
    std::string unit;
    ~Stop() { [[maybe_unused]] const int rc = std::system(("systemctl --user stop " + unit + " >/dev/null 2>&1").c_str()); }
  } stop{unit};
  for (int i = 0; i < 200 && request("GET", "/api/meeting-mode/status").status != 200; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(request("POST", "/api/meeting-mode/enable").status, 200);
  EXPECT_EQ(a.state_becomes('T'), 'T');
  ASSERT_TRUE(watcher_within(3s));
  ASSERT_EQ(std::system(("systemctl --user stop " + unit).c_str()), 0);
  EXPECT_TRUE(watcher_within(1s)) << "the watcher went with the service";
  sleep_until_epoch(state()["auto_restore_at"].get<double>());
  EXPECT_TRUE(running_within({&a}, 5s)) << "left frozen after the service stopped";
}

TEST_F(MeetingWatch, TheCommandHasEndedAndTheDeadlineStillThaws) {
  const OwnProcess a(home_.dir() / "own", own("kvmwcommand"), "/bin/sleep", {"60"});
  target({&a}, {own("kvmwcommand")}, 2);
  ASSERT_EQ(run({"meeting-mode", "on", "--test-minute-ms", "1000"}), 0);
  EXPECT_EQ(a.state_becomes('T'), 'T');
  // Kept with the pid, so that a later thaw can tell this process from a newer one with its pid.
  EXPECT_EQ(state()["paused_start_marks"],
            kv::json::Generic::array({*kv::platform::process_start_mark(static_cast<std::uint32_t>(a.pid()))}));
  ASSERT_TRUE(watcher_within(3s));
  EXPECT_TRUE(running_within({&a}, 6s));
  EXPECT_TRUE(off_within(2s));
  EXPECT_FALSE(home_.meeting_watcher_after(4s));
}

TEST_F(MeetingWatch, OneWatcherAtATimeAndTurningOffEndsIt) {
  const OwnProcess a(home_.dir() / "own", own("kvmwoff"), "/bin/sleep", {"60"});
  target({&a}, {own("kvmwoff")}, 60);
  ASSERT_EQ(run({"meeting-mode", "on"}), 0);
  const auto first = watcher_within(3s);
  ASSERT_TRUE(first);

  // A second watcher finds the lock taken and leaves at once; the first one keeps the deadline.
  kv::test::Child second(home_, {"meeting-watch"}, "second");
  for (int i = 0; i < 60 && second.running(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second.running()) << "a second watcher stayed";
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(home_.meeting_watcher(), first);

  ASSERT_EQ(run({"meeting-mode", "off"}), 0);
  EXPECT_EQ(a.state_becomes('S'), 'S');
  // On again at once, while the first watcher may still be asleep: the new session's own watcher
  // finds the lock taken, so the first one must take over the new deadline rather than leave.
  ASSERT_EQ(run({"meeting-mode", "on"}), 0);
  EXPECT_EQ(a.state_becomes('T'), 'T');
  std::this_thread::sleep_for(3s);  // past the first watcher's next look at the state
  EXPECT_TRUE(home_.meeting_watcher()) << "the new session has no watcher";

  ASSERT_EQ(run({"meeting-mode", "off"}), 0);
  EXPECT_EQ(a.state_becomes('S'), 'S');
  EXPECT_FALSE(home_.meeting_watcher_after(5s)) << "the watcher stayed after meeting mode was turned off";
}

TEST_F(MeetingWatch, AnyRunThawsAPassedDeadlineButOnlyTheProcessesThatWereFrozen) {
  const OwnProcess same(home_.dir() / "own", own("kvmwsame"), "/bin/sleep", {"60"});
  const OwnProcess other(home_.dir() / "own", own("kvmwother"), "/bin/sleep", {"60"});
  target({&same, &other}, {}, 60);
  // Frozen by an earlier run that left no watcher behind (killed, or the machine slept through).
  ASSERT_EQ(kill(same.pid(), SIGSTOP), 0);
  ASSERT_EQ(kill(other.pid(), SIGSTOP), 0);
  const auto same_mark = kv::platform::process_start_mark(static_cast<std::uint32_t>(same.pid()));
  const auto other_mark = kv::platform::process_start_mark(static_cast<std::uint32_t>(other.pid()));
  ASSERT_TRUE(same_mark && other_mark);
  const double now = kv::timeutil::now_epoch();
  // `other` stands for a pid that a new process took after the frozen one ended: its start differs.
  kv::json::Generic st{{"enabled", true},
                       {"paused_pids", {same.pid(), other.pid()}},
                       {"paused_names", {own("kvmwsame"), own("kvmwother")}},
                       {"enabled_since", now - 120},
                       {"auto_restore_at", now - 60},
                       {"paused_start_marks", {*same_mark, *other_mark + 1}}};
  std::ofstream(home_.data_dir() / "meeting_mode_state.json") << st.dump();

  ASSERT_EQ(run({"explain", "node"}), 0);
  EXPECT_EQ(same.state_becomes('S'), 'S');
  EXPECT_EQ(other.state_becomes('T'), 'T') << "a process that was never frozen got a continue signal";
  EXPECT_EQ(state()["enabled"], false);
  EXPECT_FALSE(home_.meeting_watcher()) << "a watcher started for a session already over";
  kill(other.pid(), SIGCONT);
}
