#include "meeting_mode/meeting_mode.hpp"

#include <gtest/gtest.h>

#include "util/names.hpp"

using namespace kv::meeting_mode;

TEST(NameMatching, BothWaysWithAShortNameGuard) {
  struct Case {
    const char* name;
    const char* entry;
    bool match;
  } cases[] = {
      {"com.docker.backend", "com.docker", true},  // name holds the entry
      {"Docker", "Docker Desktop", true},          // six characters: may be part of an entry
      {"Report", "ReportCrash", true},
      {"Dock", "Docker Desktop", false},           // too short to match by being part of it
      {"clang", "clangd", false},
      {"", "anything", false},
      {"anything", "", true},                      // an empty entry is part of every name
  };
  for (const auto& c : cases) EXPECT_EQ(kv::names_match_either_way(c.name, c.entry), c.match) << c.name << " / " << c.entry;
}

TEST(MeetingMode, PsLinesAndCandidates) {
  const char* ps =
      "  PID   UID  %CPU    RSS COMM\n"
      "    1     0   0.0   1000 /sbin/launchd\n"
      "  300   501  12.5 204800 /Applications/Docker.app/Contents/MacOS/Docker Desktop\n"
      "  301   501   3.0  10240 Slack Helper (Renderer)\n"
      "  302   501   1.0  10240 Slack\n"
      "  303   502  50.0  10240 Slack\n"
      "  304   501   0.0   1024 Dock\n"
      "  305   501   oops   bad webpack\n"
      "  306   501   1.0\n";
  const auto lines = parse_ps(ps);
  ASSERT_EQ(lines.size(), 8u);  // the header parses (pid 0); the three-field line does not
  EXPECT_EQ(lines[0].pid, 0u);
  EXPECT_EQ(lines[2].name, "/Applications/Docker.app/Contents/MacOS/Docker Desktop");
  EXPECT_FLOAT_EQ(lines[2].memory_mb, 200.0f);
  EXPECT_EQ(lines[7].cpu, 0.0f);  // numbers that do not parse read as 0
  EXPECT_EQ(lines[7].memory_mb, 0.0f);

  MeetingModeConfig config;
  // The macOS defaults, whatever this system's own are.
  config.target_processes = {"com.docker", "Docker", "docker", "Docker Desktop", "Slack", "Slack Helper", "Microsoft Teams",
                             "Teams Helper", "Dropbox", "Google Drive", "OneDrive", "Creative Cloud", "Adobe", "webpack",
                             "vite", "esbuild", "turbo"};
  config.excluded_processes = {"Slack Helper"};
  auto names = [&](std::optional<std::uint32_t> uid, const MeetingModeConfig& c) {
    std::vector<std::uint32_t> pids;
    for (const auto& l : candidates(lines, uid, c, kv::platform::ListMatching::Containment)) pids.push_back(l.pid);
    return pids;
  };
  EXPECT_EQ(names(501, config), (std::vector<std::uint32_t>{300, 302, 305}));  // not the Dock, not uid 502
  EXPECT_TRUE(names(std::nullopt, config).empty());                          // `id` failed: nobody is ours
  MeetingModeConfig everything = config;
  everything.target_processes.push_back("/");
  EXPECT_EQ(names(0, everything).size(), 0u);  // pid 0 and 1 are never candidates
  everything.excluded_processes = {""};
  EXPECT_TRUE(names(501, everything).empty());  // an empty exclusion excludes all
}

TEST(MeetingMode, Replies) {
  EnableResult r;
  r.paused.push_back({"Slack", 302, 0.6f, 10.0f});
  r.cpu_percent = 0.6f;
  r.memory_mb = 10;
  EXPECT_EQ(kv::json::compact(enable_reply(r)),
            R"({"estimated_cpu_savings":0.6000000238418579,"estimated_memory_savings_mb":10.0,"paused_count":1,)"
            R"("paused_processes":[{"cpu_percent":0.6000000238418579,"memory_mb":10.0,"name":"Slack","pid":302}],"success":true})");
  EXPECT_EQ(kv::json::compact(enable_reply(kv::Error{"Meeting mode is already enabled"})),
            R"({"error":"Meeting mode is already enabled","success":false})");
  EXPECT_EQ(kv::json::compact(disable_reply(DisableResult{2, 1})), R"({"failed_count":1,"restored_count":2,"success":true})");
  EXPECT_EQ(kv::json::compact(status_reply(MeetingModeStatus{})),
            R"({"auto_restore_minutes":null,"enabled":false,"enabled_since":null,"paused_names":[],"paused_pids":[]})");
}

TEST(MeetingMode, PsLinesBeyondTheSystemsPidsAreLeftOut) {
  std::vector<std::string> dropped;
  const auto lines = parse_ps(
      "  PID   UID  %CPU    RSS COMM\n"
      "4294967295 501 1.0 1024 Slack\n"  // `kill -STOP` would read it as -1
      "2147483648 501 1.0 1024 Slack\n"  // a process group
      "32768 501 1.0 1024 Slack\n"       // pid_max itself is never handed out
      "32767 501 1.0 1024 Slack\n",
      32767, &dropped);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].pid, 0u);  // the header
  EXPECT_EQ(lines[1].pid, 32767u);
  EXPECT_EQ(dropped.size(), 3u);
  MeetingModeConfig config;
  config.target_processes = {"Slack"};
  for (const auto& c : candidates(lines, 501, config, kv::platform::ListMatching::Exact)) EXPECT_EQ(c.pid, 32767u);
}

TEST(MeetingMode, ContainerTargetsNameContainersAndNoProcess) {
  const std::vector<std::string> targets = {"Slack", "container:pg-dev", "container:"};
  EXPECT_TRUE(container_target_matches(targets, "pg-dev"));
  EXPECT_FALSE(container_target_matches(targets, "pg-dev-2"));  // a name, not a prefix
  EXPECT_FALSE(container_target_matches(targets, ""));
  EXPECT_TRUE(container_target_matches({"container:*"}, "anything"));
  EXPECT_FALSE(container_target_matches({"Slack"}, "Slack"));  // a process target names no container

  // Nor does a container target reach a process: "container" is not in "container:pg-dev"'s way.
  const auto lines = parse_ps("  PID UID %CPU RSS COMM\n  400 501 1.0 1024 container\n  401 501 1.0 1024 c\n");
  MeetingModeConfig config;
  config.target_processes = {"container:*", "container:pg-dev"};
  config.excluded_processes = {};
  EXPECT_TRUE(candidates(lines, 501, config, kv::platform::ListMatching::Containment).empty());
}
