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
#include "support/own_process.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace {

// Drives the built program through its Linux behaviour: systemd timers and units, listening ports,
// battery state, process freezing and the choice of data folder. Tests write unit files, autostart
// entries or a small sysfs tree under the temporary home, steer the fake tools through environment
// variables, run commands, and then check output, remaining files and the log of tool calls. That
// log grows over the runs of a test, so checks on it depend on what ran before. Tests that start
// real processes must also resume the ones they freeze.
class Linux : public Cli {
 protected:
  // Skipping in SetUp keeps the test body from running at all when the Linux paths cannot be
  // taken.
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
    // The folder is made even for an empty list, so PATH then names a real folder with no tools in
    // it.
    const fs::path bin = home_.dir() / "bin";
    fs::create_directories(bin);
    for (const auto& t : tools) fs::create_symlink(fs::path(KV_FAKE_BIN) / t, bin / t);
    // env() gives a reference, so the entry is changed in place and applies to the runs that come
    // after this call.
    for (auto& e : home_.env())
      if (e.rfind("PATH=", 0) == 0) e = "PATH=" + bin.string();
  }
  // Every file under HOME, for "nothing left behind" checks.
  std::vector<std::string> files_under_home() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.dir()))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), home_.dir()).string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a literal list.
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
  EXPECT_NE(service.find("\nExecStart=\"" + std::string(KV_BINARY) + "\" optimize --mode \"turbo\" --scheduled\n"), std::string::npos) << service;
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

TEST_F(Linux, ScheduleStatusShowsTheTimerAndRefusesPathsSystemdCannotRun) {
  ASSERT_EQ(run({"schedule", "set", "02:00"}).status, 0);
  // The reply holds both properties, separated by an escaped line break. The value n/a is how
  // systemd says there has been no run, and the program shows it as never.
  set_env("KV_FAKE_SYSTEMCTL_SHOW=NextElapseUSecRealtime=Mon 2026-12-14 02:00:00 UTC\\nLastTriggerUSec=n/a");
  const auto status = run({"schedule", "status"});
  EXPECT_NE(status.out.find("  Mode:      balanced\n  Next run:  Mon 2026-12-14 02:00:00 UTC\n  Last run:  never\n\n"
                            "  User timers run only while you are logged in, unless lingering is on for your user:\n"
                            "    loginctl enable-linger\n\n"),
            std::string::npos)
      << status.out;
  // The double dash ends the options, so the unit name after it cannot be read as one.
  EXPECT_NE(tool_log().find("systemctl --user show --property=NextElapseUSecRealtime,LastTriggerUSec -- kestoravin-optimize.timer\n"),
            std::string::npos);
  // When the manager cannot be reached, status still answers and calls the timer unknown instead
  // of failing.
  set_env("KV_FAKE_SYSTEMCTL_FAIL=Failed to connect to bus: No medium found");
  EXPECT_NE(run({"schedule", "status"}).out.find("  Timer:     unknown (no systemd user manager could be reached"),
            std::string::npos);

  // A copy of the program in a folder whose name systemd would misread is refused, not written.
  const fs::path odd = home_.dir() / "d \"q\"";
  fs::create_directories(odd);
  fs::copy_file(KV_BINARY, odd / "kestoravin");
  // The failure setting is taken out again, so the refusal below has to come from the path and not
  // from an unreachable manager.
  auto& env = home_.env();
  env.erase(std::remove_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("KV_FAKE_SYSTEMCTL_FAIL=", 0) == 0; }),
            env.end());
  // The copy itself is started, because the path under test is that of the running program, which
  // would go into ExecStart.
  kv::test::Child copy(home_, {"schedule", "set", "03:00"}, "copy", (odd / "kestoravin").string());
  EXPECT_EQ(copy.wait(), 1);
  const std::string refused = copy.err();
  EXPECT_NE(refused.find("Failed to write timer: systemd cannot run a program whose path holds quotes"), std::string::npos)
      << refused;
  // The service file from the 02:00 schedule is still there, and the refused attempt must not have
  // put its own path into it.
  EXPECT_EQ(kv::test::slurp(units() / "kestoravin-optimize.service").find("d \\\""), std::string::npos);
}

TEST_F(Linux, ScheduleWithoutAUserManagerSaysWhatItCouldNotDo) {
  set_env("KV_FAKE_SYSTEMCTL_FAIL=Failed to connect to bus: No medium found");
  const auto set = run({"schedule", "set", "02:00"});
  EXPECT_EQ(set.status, 1);
  // Only the start of the message is compared; the advice after it can grow without breaking this
  // test.
  EXPECT_EQ(set.err.rfind("  ✗ Failed to load schedule: no systemd user manager could be reached (Failed to "
                         "connect to bus: No medium found). Run this in a login session of your own",
                         0),
            0u)
      << set.err;
  EXPECT_TRUE(fs::exists(units() / "kestoravin-optimize.timer"));  // left for the next set or disable

  // No user manager: nothing can be running, so removing the files is the whole job.
  const auto off = run({"schedule", "disable"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_FALSE(fs::exists(units() / "kestoravin-optimize.timer"));
  EXPECT_FALSE(fs::exists(units() / "kestoravin-optimize.service"));

  // A manager that is there but refuses: the files still go, and the user hears what was not done.
  auto& env = home_.env();
  // From here on the manager can be reached again, which leads to a different outcome for the same
  // command.
  env.erase(std::remove_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("KV_FAKE_SYSTEMCTL_FAIL=", 0) == 0; }),
            env.end());
  // The disable above removed the files, so a new schedule is needed before the next one can be
  // tried.
  ASSERT_EQ(run({"schedule", "set", "02:00"}).status, 0);
  set_env("KV_FAKE_SYSTEMCTL_DISABLE_ERR=Access denied");
  // The exit status is 1 although the files are gone, because a timer already loaded may still be
  // active in the manager.
  const auto refused = run({"schedule", "disable"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "  ✗ Failed to disable schedule: the timer files are removed, but systemctl could not stop the "
            "timer: Access denied\n");
  EXPECT_FALSE(fs::exists(units() / "kestoravin-optimize.timer"));
}

TEST_F(Linux, ScheduleDisableWithoutSystemctlRemovesTheFiles) {
  // The files are written by hand since nothing here may depend on a systemctl that cannot be run.
  unit("kestoravin-optimize.timer", "[Timer]\n");
  unit("kestoravin-optimize.service", "[Service]\n");
  fs::create_directories(units() / "timers.target.wants");
  // This is the link that enabling a timer creates. With no systemctl to remove it, the program
  // must do so itself.
  fs::create_symlink(units() / "kestoravin-optimize.timer", units() / "timers.target.wants/kestoravin-optimize.timer");
  path_with_only({});
  const auto off = run({"schedule", "disable"});
  EXPECT_EQ(off.status, 0) << off.err;
  // The missing tool leads to a warning on standard output while the command still succeeds.
  EXPECT_NE(off.out.find("  ⚠ systemctl could not be run ("), std::string::npos) << off.out;
  EXPECT_FALSE(fs::exists(units() / "kestoravin-optimize.timer"));
  EXPECT_FALSE(fs::exists(units() / "kestoravin-optimize.service"));
  // The target is gone by now, so fs::exists would follow the link and say false even if the link
  // had stayed. is_symlink looks at the link itself.
  EXPECT_FALSE(fs::is_symlink(units() / "timers.target.wants/kestoravin-optimize.timer"));
}

TEST_F(Linux, StartupListsUserUnitsAndChangesThemThroughSystemctl) {
  const std::string install = "[Install]\nWantedBy=default.target\n";
  unit("syncthing.service", "[Unit]\nDescription=Syncthing\n[Service]\nExecStart=/usr/bin/syncthing serve\n" + install);
  unit("kv-notes.service", "[Unit]\nDescription=Notes indexer of mine\n[Service]\nExecStart=/usr/bin/python3 idx.py\n" + install);
  unit("kv-static.service", "[Unit]\nDescription=only a dependency\n[Service]\nExecStart=/bin/true\n");
  set_env("KV_FAKE_SYSTEMCTL_ENABLED=syncthing.service");
  set_env("KV_FAKE_SYSTEMCTL_ACTIVE=syncthing.service");
  // Autostart entries of the session too, the user's own hiding the system's of the same name.
  set_env("XDG_CONFIG_DIRS=" + (home_.dir() / "xdg").string());
  set_env("XDG_CURRENT_DESKTOP=ubuntu:GNOME");
  fs::create_directories(home_.dir() / ".config/autostart");
  fs::create_directories(home_.dir() / "xdg/autostart");
  std::ofstream(home_.dir() / "xdg/autostart/org.example.Tray.desktop") << "[Desktop Entry]\nName=Tray\nComment=Tray icon\nExec=tray\n";
  std::ofstream(home_.dir() / ".config/autostart/org.example.Tray.desktop")
      << "[Desktop Entry]\nName=Tray\nComment=Tray icon\nExec=tray\nHidden=true\n";
  std::ofstream(home_.dir() / "xdg/autostart/kde-only.desktop") << "[Desktop Entry]\nName=KDE only\nExec=k\nOnlyShowIn=KDE;\n";
  // A template enabled for one instance: the link under the instance's name is the only trace.
  unit("kv-worker@.service", "[Unit]\nDescription=Queue worker %i\n[Service]\nExecStart=/usr/bin/node worker.js\n" + install);
  fs::create_directories(units() / "default.target.wants");
  fs::create_symlink(units() / "kv-worker@.service", units() / "default.target.wants/kv-worker@one.service");
  const auto list = run({"startup", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Each row names the unit or entry that `startup disable` takes.
  EXPECT_NE(list.out.find("  ● " + kv::text::pad_right("Syncthing", 35) +
                          " 25%  File synchronisation  syncthing.service\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("  - " + kv::text::pad_right("kv-notes", 35) +
                          " 25%  Notes indexer of mine  kv-notes.service\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("  - " + kv::text::pad_right("Tray", 35) +
                          " 10%  Tray icon  org.example.Tray.desktop\n"),
            std::string::npos)
      << list.out;
  EXPECT_EQ(list.out.find("KDE only"), std::string::npos);
  EXPECT_EQ(list.out.find("kv-static"), std::string::npos);
  EXPECT_NE(list.out.find("  ○ " + kv::text::pad_right("kv-worker@one", 35)), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("kv-worker@.service"), std::string::npos) << list.out;  // the template itself starts nothing
  EXPECT_NE(list.out.find("  Tip: Use --all to show low-impact system units too\n"), std::string::npos);
  EXPECT_NE(tool_log().find("systemctl --user list-units --state=active --no-legend --plain --type=service,timer,socket,path\n"),
            std::string::npos);
  // System units are read for the default list too; only those scoring 15 or less wait for --all.
  EXPECT_NE(tool_log().find("systemctl list-units"), std::string::npos);

  const auto off = run({"startup", "disable", "syncthing"});  // the unit name without its suffix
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

  const auto tray = run({"startup", "enable", "org.example.Tray"});
  EXPECT_EQ(tray.out, "\n  ✓ Enabled Tray\n\n") << tray.err;
  EXPECT_EQ(kv::test::slurp(home_.dir() / ".config/autostart/org.example.Tray.desktop"),
            "[Desktop Entry]\nName=Tray\nComment=Tray icon\nExec=tray\n");

  // A file name that is not UTF-8: its own file is turned off, never a copy under the shown name;
  // two such names that look alike are refused.
  std::ofstream(home_.dir() / "xdg/autostart/kv-odd\xFF.desktop") << "[Desktop Entry]\nName=Odd\nExec=odd\n";
  const auto odd = run({"startup", "disable", "kv-odd\xEF\xBF\xBD"});
  EXPECT_EQ(odd.out, "\n  ✓ Disabled Odd\n\n") << odd.err;
  EXPECT_NE(kv::test::slurp(home_.dir() / ".config/autostart/kv-odd\xFF.desktop").find("Hidden=true\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_.dir() / ".config/autostart/kv-odd\xEF\xBF\xBD.desktop"));
  std::ofstream(home_.dir() / "xdg/autostart/kv-odd\xFE.desktop") << "[Desktop Entry]\nName=Odd too\nExec=odd\n";
  const auto alike = run({"startup", "disable", "kv-odd\xEF\xBF\xBD"});
  EXPECT_EQ(alike.status, 1);
  EXPECT_NE(alike.err.find("names 2 startup items whose names look alike"), std::string::npos) << alike.err;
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
  // Linked is enabled, unlinked disabled: two marks, not one.
  EXPECT_NE(list.out.find("  - " + kv::text::pad_right("kv-unlinked", 35)), std::string::npos) << list.out;
}

TEST_F(Linux, PortsWithoutLsofFindARealListener) {
  path_with_only({});  // no lsof anywhere on PATH
  // An IPv6 socket makes the program cope with that address family too, including the brackets in
  // the address column.
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFD, FD_CLOEXEC);  // the binary started below must not hold it
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port in the address is zero, so the kernel chooses a free one. Several test programs can
  // then run side by side without clashing.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  // Reads back the port the kernel chose, which is needed for both the command and the expected
  // row.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin6_port));
  // The listener has to stay open during the run and is closed before the assertions, so a failing
  // one cannot leak it.
  const auto r = run({"ports", "--port", port});
  close(fd);
  ASSERT_EQ(r.status, 0) << r.err;
  // The owner is the test program itself. Its name has 20 characters, while the kernel's short
  // process name holds 15, so the full name has to come from somewhere else.
  EXPECT_EQ(r.out, "  Port      PID  Process                         Label            Address             \n" + std::string(82, '-') +
                       "\n" + kv::text::pad_left(port, 6) + "  " + kv::text::pad_left(std::to_string(::getpid()), 7) + "  " +
                       kv::text::pad_right("kestoravin_cli_tests", 30) + "  " + kv::text::pad_right("Unknown", 15) + "  " +
                       kv::text::pad_right("[::1]:" + port, 20) + "\n");
  // An empty log shows that the answer was found without starting any of the logged tools.
  EXPECT_TRUE(tool_log().empty());
}

TEST_F(Linux, NoBatteryAndTheWordsForThisMachine) {
  if (kv::platform::read_power_supply().value_or(kv::platform::PowerReading{}).battery_present) GTEST_SKIP() << "this machine has a battery";
  EXPECT_EQ(run({"battery", "status"}).out, "\n  No battery detected. This machine may be a desktop.\n\n");
  const auto report = run({"battery", "report"});
  EXPECT_EQ(report.out.rfind("\n  Battery Report\n  ──────────────\n\n  No battery detected. This machine may be a desktop.\n\n", 0), 0u)
      << report.out;
  EXPECT_EQ(report.out.find("% (On Battery)"), std::string::npos);
  EXPECT_EQ(report.out.find("Potential battery gain"), std::string::npos);
  EXPECT_EQ(run({"battery", "optimize"}).out, "\n  ℹ Optimization skipped: no battery detected.\n\n");
  EXPECT_EQ(tool_log().find("pmset"), std::string::npos);
  EXPECT_NE(run({"optimize", "--dry-run"}).out.find("Optimizing your system (balanced mode)"), std::string::npos);
}

namespace {
// A fake /sys under HOME with one laptop battery in the given state.
std::string fake_battery(const fs::path& home, const std::string& status, const char* mains_online) {
  const fs::path root = home / "sysroot";
  const fs::path bat = root / "sys/class/power_supply/BAT0";
  // Clearing the tree first keeps states apart. Without it, an AC folder from an earlier call
  // would survive into a state that is meant to have no adapter.
  fs::remove_all(root);
  fs::create_directories(bat);
  std::ofstream(bat / "type") << "Battery\n";
  std::ofstream(bat / "status") << status << "\n";
  std::ofstream(bat / "capacity") << "80\n";
  // A null pointer means there is no adapter entry at all, which is not the same as an adapter
  // that reads 0.
  if (mains_online) {
    fs::create_directories(root / "sys/class/power_supply/AC");
    std::ofstream(root / "sys/class/power_supply/AC/type") << "Mains\n";
    std::ofstream(root / "sys/class/power_supply/AC/online") << mains_online << "\n";
  }
  // The result is a ready setting for set_env. The root is the same for a given home, so later
  // calls can rewrite the files and ignore the return value.
  return "KESTORAVIN_TEST_SYSFS_ROOT=" + root.string();
}
}  // namespace

TEST_F(Linux, BatteryThrottlesAtMostFiveOfOurOwnServicesAndResumesThem) {
  set_env(fake_battery(home_.dir(), "Discharging", "0"));
  // Seven busy services of this system's list, all ours: the walk pauses the five busiest,
  // never the two that install software (frozen mid-update they would hold its locks).
  std::vector<std::unique_ptr<kv::test::OwnProcess>> own;
  std::string allow, pgrep;
  for (const char* name : {"localsearch-3", "baloo_file", "packagekitd", "fwupd", "dropbox", "nextcloud", "insync"}) {
    own.push_back(std::make_unique<kv::test::OwnProcess>(home_.dir() / "own", name, "/bin/sh",
                                                         std::vector<std::string>{"-c", "while :; do :; done"}));
    ASSERT_GT(own.back()->pid(), 0);
    allow += (allow.empty() ? "" : ",") + std::to_string(own.back()->pid());
    pgrep += std::string(name) + " " + std::to_string(own.back()->pid()) + "\n";
  }
  set_env("KV_FAKE_KILL_ALLOW=" + allow);
  set_env("KV_FAKE_PGREP_FILE=" + (home_.dir() / "pgrep.txt").string());
  std::ofstream(home_.dir() / "pgrep.txt") << pgrep;
  auto stopped = [&] {
    std::size_t n = 0;
    for (const auto& p : own) n += p->state() == 'T';
    return n;
  };
  auto restore = [&] {
    ASSERT_EQ(run({"battery", "restore"}).status, 0);
    for (int i = 0; i < 40 && stopped() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stopped(), 0u) << tool_log();
  };
  // What the program counts as busy is the CPU each loop got in its half-second look, and on a
  // loaded machine (the suite runs several tests at once) one may get next to none then. A run
  // that paused fewer than five is undone and tried again.
  Outcome r;
  std::string log;
  std::size_t stops = 0;
  for (int attempt = 0; attempt < 3 && stops != 5; ++attempt) {
    if (attempt > 0) restore();
    std::ofstream(home_.dir() / "tools.log", std::ios::trunc).flush();
    r = run({"battery", "optimize"});
    ASSERT_EQ(r.status, 0) << r.err;
    log = tool_log();
    stops = 0;
    for (std::size_t at = 0; (at = log.find("kill -STOP ", at)) != std::string::npos; ++at) ++stops;
  }
  EXPECT_NE(r.out.find("  Paused 5 background services to save ~15 minutes of battery.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Estimated battery gain: ~15 minutes\n"), std::string::npos);
  EXPECT_EQ(stops, 5u) << log;
  for (int i = 0; i < 40 && stopped() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stopped(), 5u);
  for (std::size_t updater : {2, 3}) EXPECT_EQ(log.find("kill -STOP " + std::to_string(own[updater]->pid()) + "\n"), std::string::npos) << log;
  restore();
}

TEST_F(Linux, BatteryStatesAsSysfsSaysThem) {
  set_env("KV_FAKE_INHIBIT_LIST=video 1000 ada 4999301 mpv idle Playing block");
  // Full with no adapter listed still counts as AC power, so the battery status alone can settle
  // the source.
  set_env(fake_battery(home_.dir(), "Full", nullptr));
  EXPECT_NE(run({"battery", "status"}).out.find("  🔋 80% (Full)\n  Power source: AC\n"), std::string::npos);
  EXPECT_NE(run({"status"}).out.find("Battery: 80% (full)\n"), std::string::npos);
  EXPECT_EQ(run({"battery", "optimize"}).out, "\n  ℹ Optimization skipped: Currently on AC power.\n\n");
  fake_battery(home_.dir(), "Not charging", "1");  // the same root, rewritten
  EXPECT_NE(run({"battery", "status"}).out.find("  🔋 80% (Not charging)\n  Power source: AC\n"), std::string::npos);
  EXPECT_NE(run({"status"}).out.find("Battery: 80% (not charging)\n"), std::string::npos);
  // An unknown status with no adapter gives no hint either way, so the source is reported as
  // unknown.
  fake_battery(home_.dir(), "Unknown", nullptr);
  EXPECT_NE(run({"battery", "status"}).out.find("  🔋 80% (Unknown)\n  Power source: Unknown\n"), std::string::npos);
  // An unknown source is treated with caution: nothing is paused, as on AC power, but the reason
  // given is different.
  EXPECT_EQ(run({"battery", "optimize"}).out,
            "\n  ℹ Optimization skipped: the power source is unknown, so this may not be battery power.\n\n");
  const auto report = run({"battery", "report"});
  // Advice that names macOS programs or settings must not show up in a Linux report.
  for (const char* mac : {"Safari", "Low Power Mode", "System Preferences"}) EXPECT_EQ(report.out.find(mac), std::string::npos) << mac;
  EXPECT_NE(tool_log().find("systemd-inhibit --list --no-legend --no-pager\n"), std::string::npos);
}

// The timer's run freezes as balanced mode does, but nobody is there to thaw: the watcher holds
// what it froze and thaws it at the deadline, and `schedule status` says so meanwhile.
TEST_F(Linux, AScheduledRunsFreezesAreThawedByTheWatcherAtTheDeadline) {
  ASSERT_EQ(run({"schedule", "set", "02:00", "-m", "balanced"}).status, 0);
  const std::string service = kv::test::slurp(units() / "kestoravin-optimize.service");
  const auto at = service.find("\nExecStart=");
  ASSERT_NE(at, std::string::npos) << service;
  // The words of ExecStart after the program (none holds a space here), with the test's deadline.
  std::vector<std::string> args;
  const std::string line = service.substr(at + 11, service.find('\n', at + 1) - at - 11);
  for (auto w : kv::text::split_whitespace(line)) {
    std::string word(w);
    std::erase(word, '"');
    args.push_back(word);
  }
  ASSERT_EQ(args.front(), std::string(KV_BINARY));
  args.erase(args.begin());
  EXPECT_EQ(args, (std::vector<std::string>{"optimize", "--mode", "balanced", "--scheduled"}));
  args.insert(args.end(), {"--test-hold-ms", "8000"});

  const kv::test::OwnProcess victim(home_.dir() / "own", "onedrive", "/bin/sleep", {"60"});
  const std::string pid = std::to_string(victim.pid());
  set_env("KV_FAKE_KILL_ALLOW=" + pid);
  const auto r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // Other tests' processes of the list's names may be frozen with it (by the fake kill only).
  EXPECT_NE(r.out.find(", when they are thawed: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("onedrive (PID " + pid + ")"), std::string::npos) << r.out;
  EXPECT_EQ(victim.state_becomes('T'), 'T') << tool_log();
  const auto status = run({"schedule", "status"});
  EXPECT_NE(status.out.find("  Frozen:    "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("    • onedrive (PID " + pid + ")\n"), std::string::npos) << status.out;

  // Nobody runs a command meanwhile: the watcher alone thaws.
  char state = victim.state();
  for (int i = 0; i < 400 && state == 'T'; ++i, state = victim.state()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(state, 'T') << tool_log();
  EXPECT_NE(home_.tool_log_with("kill -CONT " + pid).find("kill -CONT " + pid + "\n"), std::string::npos);
  EXPECT_FALSE(home_.meeting_watcher_after(std::chrono::seconds(5)));
  EXPECT_EQ(run({"schedule", "status"}).out.find("Frozen:"), std::string::npos);
}

// Names from the lists that no other test gives its processes: the runs here act on every process
// of those names, and tests run at once.
TEST_F(Linux, OptimizeDryRunListsWhatItWouldDoAndReportsSayWhatIsFrozen) {
  const kv::test::OwnProcess crash(home_.dir() / "own", "whoopsie", "/bin/sleep", {"60"});
  const kv::test::OwnProcess indexer(home_.dir() / "own", "megasync", "/bin/sleep", {"60"});
  const std::string crash_pid = std::to_string(crash.pid()), indexer_pid = std::to_string(indexer.pid());
  // Under ~/.cache, ten days old: a thumbnail of 1 MiB (regenerable), beside a virtualenv and a
  // Bazel output base (they break when their old files go); a fresh thumbnail stays.
  const auto aged = [&](const std::string& rel, std::size_t bytes) {
    fs::create_directories((home_.dir() / rel).parent_path());
    std::ofstream(home_.dir() / rel) << std::string(bytes, 'x');
    fs::last_write_time(home_.dir() / rel, fs::file_time_type::clock::now() - std::chrono::hours(24 * 10));
  };
  aged(".cache/thumbnails/normal/old.png", 1 << 20);
  aged(".cache/pypoetry/virtualenvs/app-py3.11/lib/python3.11/site-packages/six.py", 4096);
  aged(".cache/bazel/_bazel_ada/0123abcd/execroot/out.o", 4096);
  std::ofstream(home_.dir() / ".cache/thumbnails/normal/new.png") << std::string(4096, 'y');

  const auto dry = run({"optimize", "-m", "aggressive", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("  Would end "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("    • whoopsie (PID " + crash_pid + ") - "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("    • megasync (PID " + indexer_pid + ") - "), std::string::npos);
  EXPECT_NE(dry.out.find("  Would delete files older than 7 days in:\n    • " + (home_.dir() / ".cache/thumbnails").string() +
                          " - 1 file, 1.0 MiB\n    Total: 1 file, 1.0 MiB\n"),
            std::string::npos)
      << dry.out;
  for (const char* kept : {"pypoetry", "bazel", ".cache -", ".cache\n"}) EXPECT_EQ(dry.out.find(kept), std::string::npos) << kept;
  EXPECT_NE(dry.out.find("Skipped purge: it exists only on macOS"), std::string::npos);
  for (const char* never : {"kill", "find ", "du ", "purge"}) EXPECT_EQ(tool_log().find(never), std::string::npos) << never;
  EXPECT_TRUE(fs::exists(home_.dir() / ".cache/thumbnails/normal/old.png"));

  set_env("KV_FAKE_KILL_ALLOW=" + crash_pid + "," + indexer_pid);
  const auto report = run({"report", "generate", "--mode", "aggressive"});
  ASSERT_EQ(report.status, 0) << report.err;
  // Other tests' processes of the lists' names (frozen by the fake kill only) may stand beside ours.
  const auto line_with = [](const std::string& text, const std::string& start) {
    const auto at = text.find(start);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at) + " ";
  };
  const std::string frozen = line_with(report.out, "Frozen until you thaw them or they are restarted: ");
  EXPECT_NE(frozen.find("megasync (PID " + indexer_pid + ")"), std::string::npos) << report.out;
  EXPECT_NE(line_with(report.out, "    To thaw: kill -CONT ").find(" " + indexer_pid + " "), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("Skipped purge: it exists only on macOS"), std::string::npos);
  EXPECT_NE(report.out.find("samples taken on each side"), std::string::npos);
  EXPECT_NE(tool_log().find("kill -STOP " + indexer_pid + "\n"), std::string::npos);
  EXPECT_EQ(tool_log().find("purge"), std::string::npos);
  // The real run asks find for exactly the folder the dry run listed.
  const std::string log = tool_log();
  EXPECT_NE(log.find("find " + (home_.dir() / ".cache/thumbnails").string() + " -type f -mtime +7 -delete\n"), std::string::npos) << log;
  std::size_t finds = 0;
  for (std::size_t at = 0; (at = log.find("find ", at)) != std::string::npos; ++at) ++finds;
  EXPECT_EQ(finds, 1u) << log;
  kill(indexer.pid(), SIGCONT);

  const auto json = run({"report", "generate", "--mode", "balanced", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto doc = kv::json::Record::parse(json.out);
  const std::string thaw = doc.at("thaw_command").get<std::string>() + " ";
  EXPECT_EQ(thaw.rfind("kill -CONT ", 0), 0u) << thaw;
  EXPECT_NE(thaw.find(" " + indexer_pid + " "), std::string::npos) << thaw;
  bool listed = false;
  for (const auto& f : doc.at("frozen")) listed = listed || f.at("pid") == indexer.pid();
  EXPECT_TRUE(listed) << doc.at("frozen").dump();
  EXPECT_EQ(doc.at("spread").at("samples"), 3);
  kill(indexer.pid(), SIGCONT);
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
  // The data folder is looked up on each run, so every step below changes the disk and then asks
  // again.
  EXPECT_EQ(run({"info"}).out.find("Data:"), std::string::npos);  // an empty older folder is not preferred
  // Clears the standard place, so that nothing there can compete with the older folder in the next
  // step.
  fs::remove_all(home_.dir() / ".local");
  // Day files alone are data: the history stays in reach.
  fs::create_directories(old / "history");
  std::ofstream(old / "history/2026-03-30.jsonl") << "\n";
  EXPECT_NE(run({"info"}).out.find("Data:    " + old.string() + "\n"), std::string::npos);
  fs::remove_all(old / "history");
  fs::remove_all(home_.dir() / ".local");
  // A single settings file is enough to make the older folder the one in use, even with the
  // history gone.
  std::ofstream(old / "schedule.json") << R"({"enabled":true,"time":"03:00","days":[1],"mode":"balanced","log_results":true})";
  EXPECT_NE(run({"schedule", "status"}).out.find("  Time:      03:00\n"), std::string::npos);
  const auto info = run({"info"});
  // The notice names both the folder in use and the one to move it to, so the user can act on it.
  EXPECT_NE(info.out.find("Data:    " + old.string() + "\n         (older location, kept because it holds your data; move it to " +
                          (home_.dir() / ".local/share/kestoravin").string()),
            std::string::npos)
      << info.out;

  set_env("XDG_DATA_HOME=" + (home_.dir() / "xdg").string());
  fs::create_directories(home_.dir() / "xdg/kestoravin");
  // The older folder still has an enabled schedule, so Disabled shows that the data was read from
  // the new, empty one.
  EXPECT_NE(run({"schedule", "status"}).out.find("Disabled"), std::string::npos);  // the XDG folder wins once it exists
}

TEST_F(Linux, ExplainKnowsLinuxProcesses) {
  const auto sshd = run({"explain", "sshd"});
  EXPECT_EQ(sshd.out.rfind("Process: SSH Server\nSource:  knowledge_base (tier 2)\n\nOpenSSH server.", 0), 0u) << sshd.out;
  // Kernel worker names carry CPU and queue details after the slash, so they have to be recognised
  // by their beginning.
  EXPECT_EQ(run({"explain", "kworker/0:1H-kblockd"}).out.rfind("Process: Linux kernel thread\n", 0), 0u);
  // A short name must not match a longer entry that merely contains it.
  const auto dock = run({"explain", "dock"});
  EXPECT_EQ(dock.out.find("Docker"), std::string::npos) << dock.out;
  // A name ending in d falls back to a general description of a daemon.
  EXPECT_NE(run({"explain", "fancyd"}).out.find("\n\nLinux system service (daemon).\n"), std::string::npos);
}
