/*
 * Checks the text written for a dashboard that runs in the background: a systemd unit or a launchd
 * property list. A service description goes into a builder, the text that comes back is searched
 * for exact fragments, and the same text is fed to service_file_port, so writer and reader must
 * agree on how a port is spelled. The search-path helpers are checked by themselves, and the
 * builders are checked for how they embed such a path. The last test also writes a unit to disk
 * and hands it to systemd's own checker.
 */
#include "platform/service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// An accepted path comes back inside double quotes, with blanks and UTF-8 bytes untouched. Either
// kind of quote, a backslash or a newline makes the call fail, and so does a relative path.
TEST(SystemdExecPath, QuotesWhatSystemdCanRunAndRefusesTheRest) {
  struct Case {
    std::string path;
    std::string want;  // empty: refused
  } cases[] = {
      {"/usr/bin/kestoravin", "\"/usr/bin/kestoravin\""},
      {"/home/a b/bin/kestoravin", "\"/home/a b/bin/kestoravin\""},
      {"/opt/100%/kestoravin", "\"/opt/100%%/kestoravin\""},     // specifiers
      // systemd runs the executable word as written: "$$" there would name another file.
      {"/opt/$HOME/kestoravin", "\"/opt/$HOME/kestoravin\""},
      {"/opt/é/kestoravin", "\"/opt/é/kestoravin\""},
      {"/opt/a\"b/kestoravin", ""},
      {"/opt/a'b/kestoravin", ""},
      {"/opt/a\\b/kestoravin", ""},
      {"/opt/a\nb/kestoravin", ""},
      {"bin/kestoravin", ""},
  };
  for (const auto& c : cases) {
    const auto r = systemd_exec_path(c.path);
    // An empty want asks only for a failure, so the wording of the error stays free. In the other
    // branch the error text takes the place of the value, so an unexpected refusal prints its
    // reason instead of dereferencing a failed result.
    if (c.want.empty())
      EXPECT_FALSE(r.ok()) << c.path;
    else
      EXPECT_EQ(r.ok() ? *r : r.error(), c.want);
  }
}

TEST(DashboardUnits, SystemdUnitRunsServeWithoutBrowserAndRestartsOnFailure) {
  const auto unit = build_systemd_unit({"/usr/bin/kestoravin", 8080, "/ignored"});
  ASSERT_TRUE(unit.ok());
  // The fragment spans several lines, so it pins the order of the keys as well as their values.
  // With no search path set, nothing may come between Type and ExecStart.
  EXPECT_NE(unit->find("\n[Service]\nType=simple\nExecStart=\"/usr/bin/kestoravin\" serve --port 8080 --no-open\n"
                       "Restart=on-failure\n"),
            std::string::npos)
      << *unit;
  EXPECT_NE(unit->find("\n[Install]\nWantedBy=default.target\n"), std::string::npos);
  EXPECT_EQ(service_file_port(*unit), 8080);
  // A program path that systemd_exec_path refuses makes the whole build fail, so no unit with a
  // broken ExecStart is returned.
  EXPECT_FALSE(build_systemd_unit({"/a\"b", 1, ""}).ok());
  // The manual page is named only where man can open it.
  EXPECT_EQ(unit->find("Documentation="), std::string::npos);
  DashboardService with_page{"/usr/bin/kestoravin", 8080, ""};
  with_page.manual_installed = true;
  EXPECT_NE(build_systemd_unit(with_page)->find("\nDocumentation=man:kestoravin(1)\n"), std::string::npos);
}

TEST(DashboardUnits, SystemdUnitCarriesThePathOfTheUsersTools) {
  // The user manager's own PATH has neither ~/.local/bin nor npm's folder: the unit carries one.
  const std::string path = systemd_unit_path("/home/ann", "/home/ann/.nvm/versions/node/v20.1.0/bin:bin::/usr/bin:/a\x01b");
  // The given entries come first, in their order, without the relative "bin", the empty one and
  // the one with a control byte. The fixed folders follow, but /usr/bin is not repeated because it
  // was already given. The hex escape takes in the "b" too, so that byte is 0x1B.
  EXPECT_EQ(path,
            "/home/ann/.nvm/versions/node/v20.1.0/bin:/usr/bin:/home/ann/.npm-global/bin:/home/ann/.local/bin:/usr/local/bin:/bin:"
            "/usr/local/sbin:/usr/sbin:/sbin");
  DashboardService s{"/usr/bin/kestoravin", 7575, ""};
  // A quote or a backslash is accepted here, although systemd_exec_path refuses both in the
  // program's path.
  s.path = "/home/a b/100%/bin:/opt/q\"uote\\d:/usr/bin";
  const auto unit = build_systemd_unit(s);
  ASSERT_TRUE(unit.ok()) << unit.error();
  // One word, quoted for systemd: spaces kept, quote and backslash escaped, "%" doubled.
  EXPECT_NE(unit->find("\nType=simple\nEnvironment=\"PATH=/home/a b/100%%/bin:/opt/q\\\"uote\\\\d:/usr/bin\"\nExecStart="), std::string::npos)
      << *unit;
  // A newline would end the Environment line and turn the rest into a second ExecStart directive,
  // so the build has to fail.
  s.path = "/a\nExecStart=/bin/evil";
  EXPECT_FALSE(build_systemd_unit(s).ok());
  // Without a path the line is left out altogether, rather than setting an empty PATH.
  EXPECT_EQ(build_systemd_unit({"/usr/bin/kestoravin", 7575, ""})->find("Environment="), std::string::npos);
}

TEST(DashboardUnits, PlistEscapesPathsAndKeepsTheJobAlive) {
  const auto plist = build_launchd_plist({"/Users/a&b/<bin>/kestoravin", 7575, "/Users/a&b/log"});
  ASSERT_TRUE(plist.ok());
  // Each argument has its own string element, so the path needs XML escapes but no shell-like
  // quoting.
  EXPECT_NE(plist->find("<string>/Users/a&amp;b/&lt;bin&gt;/kestoravin</string>\n        <string>serve</string>\n"
                        "        <string>--port</string>\n        <string>7575</string>\n        <string>--no-open</string>\n"),
            std::string::npos)
      << *plist;
  EXPECT_NE(plist->find("<key>Label</key>\n    <string>com.kestoravin.dashboard</string>"), std::string::npos);
  // With SuccessfulExit false, launchd starts the job again only after a failing exit, the
  // counterpart of Restart=on-failure in the unit.
  EXPECT_NE(plist->find("<key>KeepAlive</key>\n    <dict>\n        <key>SuccessfulExit</key>\n        <false/>"), std::string::npos);
  EXPECT_NE(plist->find("<key>StandardOutPath</key>\n    <string>/Users/a&amp;b/log</string>"), std::string::npos);
  EXPECT_NE(plist->find("<key>StandardErrorPath</key>\n    <string>/Users/a&amp;b/log</string>"), std::string::npos);
  // Here the option and its number sit in separate elements, so the reader has to cross the tags
  // between them.
  EXPECT_EQ(service_file_port(*plist), 7575);
  // XML 1.0 has no way to write this control byte, not even as a character reference, so the path
  // is refused.
  EXPECT_FALSE(build_launchd_plist({"/a\x01b", 1, ""}).ok());
}

TEST(DashboardUnits, LaunchAgentFindsTheUsersTools) {
  // launchd's own PATH has neither Homebrew nor npm: the agent carries one.
  const std::string path = launch_agent_path("/Users/ann", "/Users/ann/.nvm/versions/node/v20.1.0/bin:bin::/usr/bin:/opt/homebrew/bin");
  // The order differs from the systemd list: Homebrew and /usr/local/bin come before the folders
  // in the home directory. /opt/homebrew/bin was already given, so only its sbin neighbour is
  // added.
  EXPECT_EQ(path,
            "/Users/ann/.nvm/versions/node/v20.1.0/bin:/usr/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:"
            "/Users/ann/.npm-global/bin:/Users/ann/.local/bin:/bin:/usr/sbin:/sbin");
  // An empty home drops the two per-user folders, and the only given entry is unusable, so just
  // the fixed list remains.
  EXPECT_EQ(launch_agent_path("", "/a\x01b"), "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  const auto plist = build_launchd_plist({"/bin/kestoravin", 7575, "/log", "/Users/a&b/bin:/usr/bin"});
  ASSERT_TRUE(plist.ok());
  // The fragment runs on to the end of the outer dict, so the environment must be the last key in
  // it.
  EXPECT_NE(plist->find("    <key>EnvironmentVariables</key>\n    <dict>\n        <key>PATH</key>\n"
                        "        <string>/Users/a&amp;b/bin:/usr/bin</string>\n    </dict>\n</dict>\n"),
            std::string::npos)
      << *plist;
}

// The option counts only as an argument of the program. In the Description row, the 1 belongs to
// another key and the 2 to the quoted program path, so the answer is 3.
TEST(DashboardUnits, PortIsReadOnlyFromAnOptionValue) {
  struct Case {
    const char* text;
    // Empty means no usable port. 65535 is the largest that fits; 70000 must be refused, not
    // wrapped to 4464, and 0 is refused too.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"ExecStart=\"/x\" serve --port 65535 --no-open", 65535},
      {"ExecStart=\"/x\" serve --port=9000", 9000},
      {"ExecStart=\"/x\" serve --port 70000", std::nullopt},
      {"ExecStart=\"/x\" serve --port 0", std::nullopt},
      {"ExecStart=\"/x\" serve", std::nullopt},
      {"--port\n# 1\n", std::nullopt},
      // "--port" inside the program's path is no option.
      {"[Service]\nExecStart=/x--port9/kestoravin serve --port 8080\n", 8080},
      {"[Service]\nExecStart=/x--port9/kestoravin serve\n", std::nullopt},
      {"Description=on --port 1\nExecStart=\"/my --port 2/kestoravin\" serve --port 3 --no-open\n", 3},
      {"<key>ProgramArguments</key>\n<array>\n<string>/a --port 9/k</string>\n<string>serve</string>\n"
       "<string>--port</string>\n<string>7070</string>\n</array>\n",
       7070},
  };
  for (const auto& c : cases) EXPECT_EQ(service_file_port(c.text), c.port) << c.text;
}

// systemd's own parser accepts the unit and finds the program, for a path with a blank, a "%" and
// a "$".
TEST(DashboardUnits, SystemdAcceptsTheWrittenUnit) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
  // The process id keeps parallel runs apart. The unit and the checker's output go into the parent
  // folder, so removing that one folder cleans up everything.
  const fs::path dir = fs::temp_directory_path() / ("kv-unit-" + std::to_string(getpid())) / "my 100% $tools";
  fs::create_directories(dir);
  // The checker looks for the program named in ExecStart, so a real executable has to be there.
  fs::copy_file("/bin/true", dir / "kestoravin", fs::copy_options::overwrite_existing);
  DashboardService service{(dir / "kestoravin").string(), 7575, ""};
  service.path = systemd_unit_path("/home/ann", dir.string() + ":/usr/bin");
  const auto unit = build_systemd_unit(service);
  ASSERT_TRUE(unit.ok());
  const fs::path file = dir.parent_path() / "kestoravin-dashboard.service";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // checker reads it.
  std::ofstream(file) << *unit;
  const fs::path out = dir.parent_path() / "verify.out";
  const int rc = std::system(("systemd-analyze verify --man=no '" + file.string() + "' >'" + out.string() + "' 2>&1").c_str());
  std::ifstream in(out);
  const std::string said((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(rc, 0) << said;
  // Any message that names this unit fails the test, even when the exit status is zero.
  EXPECT_EQ(said.find("kestoravin-dashboard.service:"), std::string::npos) << said;
  fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace kv::platform
