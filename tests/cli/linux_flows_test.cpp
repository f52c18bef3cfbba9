// The Linux flows end to end: systemd units and timers through a fake systemctl under a
// temporary HOME, ports without lsof against a real listener, the battery and wording of a
// machine without one, the XDG data folder, and the Linux knowledge base.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "platform/os.hpp"
#include "platform/power_supply.hpp"
#include "support/cli_fixture.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace {

class Linux : public Cli {
 protected:
  void SetUp() override {
    if (!home_.take_linux_paths()) GTEST_SKIP() << "Linux flows";
  }
  fs::path units() const { return home_.dir() / ".config/systemd/user"; }
  void unit(const std::string& name, const std::string& text) {
    fs::create_directories(units());
    std::ofstream(units() / name) << text;
  }
  // PATH without the fake tools: only a folder of the tools this test names.
  void path_with_only(std::initializer_list<std::string> tools) {
    const fs::path bin = home_.dir() / "bin";
    fs::create_directories(bin);
    for (const auto& t : tools) fs::create_symlink(fs::path(KV_FAKE_BIN) / t, bin / t);
    for (auto& e : home_.env())
      if (e.rfind("PATH=", 0) == 0) e = "PATH=" + bin.string();
  }
  // Every file under HOME, for "nothing left behind" checks.
  std::vector<std::string> files_under_home() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.dir()))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), home_.dir()).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST_F(Linux, ScheduleSetAndDisableThroughSystemdLeaveNothingBehind) {
  const auto set = run({"schedule", "set", "9:5", "--days", "Mon,wed,FRI", "-m", "turbo"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "\n  ✓ Scheduled optimization at 9:5 (Mon, Wed, Fri)\n\n");
  const std::string timer = kv::test::slurp(units() / "kestoravin-optimize.timer");
  const std::string service = kv::test::slurp(units() / "kestoravin-optimize.service");
  EXPECT_NE(timer.find("\nOnCalendar=Mon,Wed,Fri *-*-* 09:05:00\nPersistent=false\n"), std::string::npos) << timer;
  EXPECT_NE(service.find("\nExecStart=\"" + std::string(KV_BINARY) + "\" optimize --mode \"turbo\"\n"), std::string::npos) << service;
  const std::string log_path = (home_.dir() / ".local/share/kestoravin/scheduler.log").string();
  EXPECT_NE(service.find("\nStandardOutput=append:" + log_path + "\n"), std::string::npos);
  EXPECT_EQ(tool_log(),
            "systemctl --user disable --now kestoravin-optimize.timer\nsystemctl --user daemon-reload\n"
            "systemctl --user enable --now kestoravin-optimize.timer\n");
  EXPECT_EQ(kv::json::Record::parse(kv::test::slurp(home_.data_dir() / "schedule.json")).dump(),
            R"({"enabled":true,"time":"9:5","days":[1,3,5],"mode":"turbo","log_results":true})");
  EXPECT_FALSE(fs::exists(home_.dir() / "Library"));  // never a ~/Library path on Linux

  const auto off = run({"schedule", "disable"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "\n  ✓ Scheduled optimization disabled\n\n");
  // Only the settings and the log of the fake tool remain.
  EXPECT_EQ(files_under_home(), (std::vector<std::string>{".local/share/kestoravin/schedule.json", "run.err", "run.out", "tools.log"}));
  EXPECT_EQ(run({"schedule", "status"}).out, "\n  Schedule Status\n  ───────────────\n\n  Status:    Disabled\n\n");
}

TEST_F(Linux, ScheduleWithoutAUserManagerSaysWhatItCouldNotDo) {
  set_env("KV_FAKE_SYSTEMCTL_FAIL=Failed to connect to bus: No medium found");
  const auto set = run({"schedule", "set", "02:00"});
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.err, "  ✗ Failed to load schedule: Failed to connect to bus: No medium found\n");
  EXPECT_TRUE(fs::exists(units() / "kestoravin-optimize.timer"));  // left for the next set or disable

  // No user manager: nothing can be running, so removing the files is the whole job.
  const auto off = run({"schedule", "disable"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_FALSE(fs::exists(units() / "kestoravin-optimize.timer"));
  EXPECT_FALSE(fs::exists(units() / "kestoravin-optimize.service"));

  // A manager that is there but refuses: the files still go, and the user hears what was not done.
  auto& env = home_.env();
  env.erase(std::remove_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("KV_FAKE_SYSTEMCTL_FAIL=", 0) == 0; }),
            env.end());
  ASSERT_EQ(run({"schedule", "set", "02:00"}).status, 0);
  set_env("KV_FAKE_SYSTEMCTL_DISABLE_ERR=Access denied");
  const auto refused = run({"schedule", "disable"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "  ✗ Failed to disable schedule: the timer files are removed, but systemctl could not stop the "
            "timer: Access denied\n");
  EXPECT_FALSE(fs::exists(units() / "kestoravin-optimize.timer"));
}

TEST_F(Linux, ScheduleDisableWithoutSystemctlRemovesTheFiles) {
  unit("kestoravin-optimize.timer", "[Timer]\n");
  unit("kestoravin-optimize.service", "[Service]\n");
  fs::create_directories(units() / "timers.target.wants");
  fs::create_symlink(units() / "kestoravin-optimize.timer", units() / "timers.target.wants/kestoravin-optimize.timer");
  path_with_only({});
  const auto off = run({"schedule", "disable"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_NE(off.out.find("  ⚠ systemctl could not be run ("), std::string::npos) << off.out;
  EXPECT_FALSE(fs::exists(units() / "kestoravin-optimize.timer"));
  EXPECT_FALSE(fs::exists(units() / "kestoravin-optimize.service"));
  EXPECT_FALSE(fs::is_symlink(units() / "timers.target.wants/kestoravin-optimize.timer"));
}

TEST_F(Linux, StartupListsUserUnitsAndChangesThemThroughSystemctl) {
  const std::string install = "[Install]\nWantedBy=default.target\n";
  unit("syncthing.service", "[Unit]\nDescription=Syncthing\n[Service]\nExecStart=/usr/bin/syncthing serve\n" + install);
  unit("kv-notes.service", "[Unit]\nDescription=Notes indexer of mine\n[Service]\nExecStart=/usr/bin/python3 idx.py\n" + install);
  unit("kv-static.service", "[Unit]\nDescription=only a dependency\n[Service]\nExecStart=/bin/true\n");
  set_env("KV_FAKE_SYSTEMCTL_ENABLED=syncthing.service");
  set_env("KV_FAKE_SYSTEMCTL_ACTIVE=syncthing.service");
  const auto list = run({"startup", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("  ● " + kv::text::pad_right("Syncthing", 35) + " 25%  File synchronisation\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("  ○ " + kv::text::pad_right("kv-notes", 35) + " 25%  Notes indexer of mine\n"),
            std::string::npos)
      << list.out;
  EXPECT_EQ(list.out.find("kv-static"), std::string::npos);
  EXPECT_NE(list.out.find("  Tip: Use --all to show system units\n"), std::string::npos);
  EXPECT_NE(tool_log().find("systemctl --user list-units --state=active --no-legend --plain --type=service,timer,socket,path\n"),
            std::string::npos);
  EXPECT_EQ(tool_log().find("systemctl list-units"), std::string::npos);  // system units only with --all

  const auto off = run({"startup", "disable", "syncthing.service"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "\n  ✓ Disabled Syncthing\n\n");
  const std::string log = tool_log();
  EXPECT_LT(log.find("systemctl --user stop -- syncthing.service\n"), log.find("systemctl --user disable -- syncthing.service\n"));
  const auto on = run({"startup", "enable", "kv-notes.service"});
  EXPECT_EQ(on.out, "\n  ✓ Enabled kv-notes\n\n");
  EXPECT_NE(tool_log().find("systemctl --user enable -- kv-notes.service\nsystemctl --user start -- kv-notes.service\n"),
            std::string::npos);

  set_env("KV_FAKE_SYSTEMCTL_ENABLE_ERR=Failed to enable unit: Access denied");
  EXPECT_EQ(run({"startup", "enable", "kv-notes.service"}).err, "  ✗ Failed to enable: Failed to enable unit: Access denied\n");
  EXPECT_EQ(run({"startup", "disable", "nope.service"}).err, "  ✗ Startup item 'nope.service' not found\n");
}

TEST_F(Linux, StartupStateFromUnitLinksWithoutAUserManager) {
  const std::string install = "[Install]\nWantedBy=default.target\n";
  unit("kv-linked.service", "[Unit]\nDescription=linked\n" + install);
  unit("kv-unlinked.service", "[Unit]\nDescription=unlinked\n" + install);
  fs::create_directories(units() / "default.target.wants");
  fs::create_symlink(units() / "kv-linked.service", units() / "default.target.wants/kv-linked.service");
  set_env("KV_FAKE_SYSTEMCTL_FAIL=Failed to connect to bus: No medium found");
  const auto list = run({"startup", "list"});
  ASSERT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("  ○ " + kv::text::pad_right("kv-linked", 35)), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  ○ " + kv::text::pad_right("kv-unlinked", 35)), std::string::npos) << list.out;
}

TEST_F(Linux, PortsWithoutLsofFindARealListener) {
  path_with_only({});  // no lsof anywhere on PATH
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFD, FD_CLOEXEC);  // the binary started below must not hold it
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin6_port));
  const auto r = run({"ports", "--port", port});
  close(fd);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  Port      PID  Process                         Label            Address             \n" + std::string(82, '-') +
                       "\n" + kv::text::pad_left(port, 6) + "  " + kv::text::pad_left(std::to_string(::getpid()), 7) + "  " +
                       kv::text::pad_right("kestoravin_cli_tests", 30) + "  " + kv::text::pad_right("Unknown", 15) + "  " +
                       kv::text::pad_right("[::1]:" + port, 20) + "\n");
  EXPECT_TRUE(tool_log().empty());
}

TEST_F(Linux, NoBatteryAndTheWordsForThisMachine) {
  if (kv::platform::read_sysfs_power("/").battery_present) GTEST_SKIP() << "this machine has a battery";
  EXPECT_EQ(run({"battery", "status"}).out, "\n  No battery detected. This machine may be a desktop.\n\n");
  const auto report = run({"battery", "report"});
  EXPECT_EQ(report.out.rfind("\n  Battery Report\n  ──────────────\n\n  No battery detected. This machine may be a desktop.\n\n", 0), 0u)
      << report.out;
  EXPECT_EQ(report.out.find("% (On Battery)"), std::string::npos);
  EXPECT_EQ(report.out.find("Potential battery gain"), std::string::npos);
  EXPECT_EQ(tool_log().find("pmset"), std::string::npos);
  EXPECT_NE(run({"optimize", "--dry-run"}).out.find("Optimizing your system (balanced mode)"), std::string::npos);
}

TEST_F(Linux, DataFolderFollowsXdgAndKeepsAnOlderOne) {
  ASSERT_EQ(run({"profile", "create", "web", "--name", "Web", "--priority", "node"}).status, 0);
  EXPECT_TRUE(fs::exists(home_.dir() / ".local/share/kestoravin/profiles.json"));
  EXPECT_FALSE(fs::exists(home_.dir() / "Library"));
  EXPECT_EQ(run({"info"}).out.find("Data:"), std::string::npos);  // nothing to say for the standard place

  // Someone who used the older folder keeps their data where it is, and is told so.
  fs::remove_all(home_.dir() / ".local");
  const fs::path old = home_.dir() / "Library/Application Support/kestoravin";
  fs::create_directories(old);
  std::ofstream(old / "schedule.json") << R"({"enabled":true,"time":"03:00","days":[1],"mode":"balanced","log_results":true})";
  EXPECT_NE(run({"schedule", "status"}).out.find("  Time:      03:00\n"), std::string::npos);
  const auto info = run({"info"});
  EXPECT_NE(info.out.find("Data:    " + old.string() + "\n         (older location, kept because it holds your data; move it to " +
                          (home_.dir() / ".local/share/kestoravin").string()),
            std::string::npos)
      << info.out;

  set_env("XDG_DATA_HOME=" + (home_.dir() / "xdg").string());
  fs::create_directories(home_.dir() / "xdg/kestoravin");
  EXPECT_NE(run({"schedule", "status"}).out.find("Disabled"), std::string::npos);  // the XDG folder wins once it exists
}

TEST_F(Linux, ExplainKnowsLinuxProcesses) {
  const auto sshd = run({"explain", "sshd"});
  EXPECT_EQ(sshd.out.rfind("Process: SSH Server\nSource:  knowledge_base (tier 2)\n\nOpenSSH server.", 0), 0u) << sshd.out;
  EXPECT_EQ(run({"explain", "kworker/0:1H-kblockd"}).out.rfind("Process: Linux kernel thread\n", 0), 0u);
  const auto dock = run({"explain", "dock"});
  EXPECT_EQ(dock.out.find("Docker"), std::string::npos) << dock.out;
  EXPECT_NE(run({"explain", "fancyd"}).out.find("\n\nLinux system service (daemon).\n"), std::string::npos);
}
