// `service install|status|uninstall` end to end with a fake systemctl/launchctl that logs its
// arguments.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/service.hpp"
#include "support/cli_fixture.hpp"

namespace fs = std::filesystem;

namespace {

// Fixture for driving the service commands against a HOME of their own. Each test installs first,
// then changes the fake tools' behaviour through environment variables, and judges the result by
// three things: the command's output, the log of tool calls and the files left in HOME. Variables
// and the log carry over from one run to the next inside a test, so the order of the runs matters.
class ServiceCli : public Cli {
 protected:
  fs::path unit() const { return home_.dir() / kv::platform::service_file_in_home(); }
  // The service file's extension picks the expectations: a .plist means launchctl, anything else
  // systemctl.
  bool launchd() const { return unit().extension() == ".plist"; }
  // Files in HOME other than the fixture's own (tool log, captured output).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // Paths are made relative to HOME so that a failure names the stray file briefly. Directories
    // are not listed, so an empty one left behind does not count.
    for (const auto& e : fs::recursive_directory_iterator(home_.dir())) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name != "tools.log" && name != "run.out" && name != "run.err")
        out.push_back(fs::relative(e.path(), home_.dir()).string());
    }
    return out;
  }
};

TEST_F(ServiceCli, InstallStatusUninstallRoundTripLeavesNothingBehind) {
  const auto installed = run({"service", "install", "--port", "8123"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_NE(installed.out.find("✓ Dashboard service installed: http://127.0.0.1:8123 now and at every login"), std::string::npos);
  const std::string text = kv::test::slurp(unit());
  if (launchd()) {
    // Matching the arguments as one run of text checks their order too, and that each has a string
    // of its own.
    EXPECT_NE(text.find("<string>" + std::string(KV_BINARY) + "</string>\n        <string>serve</string>\n"
                        "        <string>--port</string>\n        <string>8123</string>\n        <string>--no-open</string>"),
              std::string::npos);
    EXPECT_NE(text.find("<key>KeepAlive</key>"), std::string::npos);
    // Comparing the whole log works only because this is the test's first command. The unload
    // comes first even on a fresh install.
    EXPECT_EQ(tool_log(), "launchctl unload " + unit().string() + "\nlaunchctl load " + unit().string() + "\n");
  } else {
    // The newlines at both ends make this match a whole line, and the quotes keep a path with
    // spaces as one argument.
    EXPECT_NE(text.find("\nExecStart=\"" + std::string(KV_BINARY) + "\" serve --port 8123 --no-open\n"), std::string::npos);
    EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos);
    // The order counts: systemd must reload to see the new unit before enabling it, and restart
    // also starts a unit that is not running.
    EXPECT_EQ(tool_log(),
              "systemctl --user daemon-reload\n"
              "systemctl --user enable kestoravin-dashboard.service\n"
              "systemctl --user restart kestoravin-dashboard.service\n");
  }

  set_env("KV_FAKE_SYSTEMCTL_IS_ACTIVE=1");
  const fs::path listing = home_.dir() / "launchctl-list.txt";
  std::ofstream(listing) << "{\n\t\"Label\" = \"com.kestoravin.dashboard\";\n\t\"PID\" = 4242;\n};\n";
  set_env("KV_FAKE_LAUNCHCTL_LIST=" + listing.string());
  // No port is passed here, so the 8123 in the output has to come from what the install left
  // behind.
  const auto status = run({"service", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("  Status:    Installed, running\n  Dashboard: http://127.0.0.1:8123\n  File:      " +
                            unit().string() + "\n"),
            std::string::npos)
      << status.out;
  // The listing lies inside HOME, so leftovers() would report it below if it stayed.
  fs::remove(listing);

  const auto removed = run({"service", "uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "\n  ✓ Dashboard service stopped and removed\n\n");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_NE(tool_log().find(launchd() ? "launchctl unload " + unit().string() + "\n"
                                      : "systemctl --user disable --now kestoravin-dashboard.service\n"),
            std::string::npos);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  EXPECT_EQ(run({"service", "status"}).out,
            "\n  Dashboard Service\n  ─────────────────\n\n  Status:    Not installed\n"
            "  Install:   kestoravin service install\n\n");
  // Uninstalling twice is a warning with status 0, not an error.
  const auto again = run({"service", "uninstall"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "\n  ⚠ The dashboard service is not installed\n\n");
}

TEST_F(ServiceCli, StoppedServiceAndFailedInstallsLeaveThingsAsTheyWere) {
  ASSERT_EQ(run({"service", "install"}).status, 0);
  // Kept to compare byte for byte after the failed reinstall.
  const std::string installed = kv::test::slurp(unit());
  const auto stopped = run({"service", "status"});
  EXPECT_NE(stopped.out.find("  Status:    Installed, not running\n  Dashboard: http://127.0.0.1:7575\n"), std::string::npos)
      << stopped.out;

  // A reinstall that fails puts the earlier service file back.
  const std::string start_error = launchd() ? "Failed to load the dashboard service: Load failed: 5: Input/output error"
                                            : "Failed to start the dashboard service: Job for kestoravin-dashboard.service failed.";
  // This stays set for the rest of the test, so the first install further down fails the same way.
  set_env(launchd() ? "KV_FAKE_LAUNCHCTL_LOAD_ERR=Load failed: 5: Input/output error" : "KV_FAKE_SYSTEMCTL_FAIL_VERB=restart");
  // Port 9000 differs from the installed 7575, so a new file left in place would not equal the
  // saved text.
  const auto failed = run({"service", "install", "-p", "9000"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "  ✗ " + start_error + "\n");
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(kv::test::slurp(unit()), installed);

  // A first install that fails leaves nothing behind.
  ASSERT_EQ(run({"service", "uninstall"}).status, 0);
  EXPECT_EQ(run({"service", "install"}).status, 1);
  EXPECT_FALSE(fs::exists(unit()));
  if (!launchd()) {
    // Enabling comes before the restart that fails, so undoing the install has to disable the unit
    // as well as delete its file.
    EXPECT_NE(tool_log().find("systemctl --user disable kestoravin-dashboard.service\n"), std::string::npos);
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // Without the service manager at all.
  for (auto& e : home_.env())
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + home_.dir().string();
  // PATH now names only HOME, where the leftovers check has just shown there is no tool to find.
  const auto missing = run({"service", "install"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(launchd() ? "Failed to run launchctl: " : "Failed to run systemctl: "), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(ServiceCli, AnUninstallThatCouldNotStopTheServiceSaysSo) {
  ASSERT_EQ(run({"service", "install"}).status, 0);
  // Only the systemctl path has this case. The stop fails, yet the unit file still goes, and the
  // message tells the user both.
  if (!launchd()) {
    set_env("KV_FAKE_SYSTEMCTL_DISABLE_ERR=Failed to connect to bus: No medium found");
    const auto failed = run({"service", "uninstall"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err,
              "  ✗ Failed to stop and disable the dashboard service: Failed to connect to bus: No medium found"
              " (its unit file was removed)\n");
    EXPECT_FALSE(fs::exists(unit()));
    // The file is gone, so the next case needs a new install. It works with the disable error
    // still set because a successful install never calls disable.
    ASSERT_EQ(run({"service", "install"}).status, 0);
  }
  for (auto& e : home_.env())
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + home_.dir().string();
  const auto missing = run({"service", "uninstall"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find(launchd() ? "Failed to run launchctl: " : "Failed to run systemctl: "), std::string::npos) << missing.err;
  // Even when the service manager can't be run at all, the file is removed and the status is still
  // 1.
  EXPECT_FALSE(fs::exists(unit()));
  // Nothing installed: nothing to stop, nothing failed.
  EXPECT_EQ(run({"service", "uninstall"}).status, 0);
}

TEST_F(ServiceCli, GrammarRejectsBadServiceCommandLines) {
  EXPECT_EQ(run({"service"}).status, 2);
  // Ports end at 65535, so 70000 is out of range, and 0 is refused as well.
  EXPECT_EQ(run({"service", "install", "--port", "70000"}).status, 2);
  EXPECT_EQ(run({"service", "install", "--port", "0"}).status, 2);
  EXPECT_EQ(run({"service", "restart"}).status, 2);
  // An empty log shows that bad command lines are turned away before any service manager is
  // called.
  EXPECT_EQ(tool_log(), "");
}

}  // namespace
