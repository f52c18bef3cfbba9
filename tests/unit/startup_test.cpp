#include "startup/startup.hpp"

#include <gtest/gtest.h>

using namespace kv::startup;

TEST(Startup, ProgramFromPlistText) {
  EXPECT_EQ(plist_program("<dict><key>ProgramArguments</key><array><string>/usr/bin/b</string></array>"
                          "<key>Program</key><string>/usr/bin/a</string></dict>"),
            "/usr/bin/a");  // Program wins over ProgramArguments
  EXPECT_EQ(plist_program("<key>ProgramArguments</key>\n<array>\n  <string>/opt/node</string>\n  <string>x</string>"), "/opt/node");
  EXPECT_EQ(plist_program("<key>Program</key><true/>"), std::nullopt);
  EXPECT_EQ(plist_program(""), std::nullopt);
}

TEST(Startup, HeuristicRows) {
  struct Case {
    const char* label;
    std::optional<std::string> program;
    std::uint32_t score;
    const char* description;
    const char* name;
  } cases[] = {
      {"com.example.sync.worker", std::nullopt, 25, "worker service", "worker"},
      {"com.docker.agent", "/usr/local/bin/node", 55, "Runs node", "agent"},
      {"us.zoom.ZoomDaemon", std::nullopt, 10, "ZoomDaemon service", "Zoom Daemon"},
      {"com.docker.AdobeCloudUpdater.Spotlight", "/opt/java", 100, "Runs java", "Spotlight"},  // 125, capped
      {"helper", std::nullopt, 10, "Background service", "helper"},
      {"a.b", "tool", 10, "Runs tool", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heuristic_score(c.label, c.program), c.score) << c.label;
    EXPECT_EQ(heuristic_description(c.label, c.program), c.description) << c.label;
    EXPECT_EQ(name_from_label(c.label), c.name) << c.label;
  }
  EXPECT_EQ(parse_launchctl_list("PID\tStatus\tLabel\n123\t0\tcom.a.b\n-\t0\tcom.c.d\nbroken\n"),
            (std::set<std::string>{"Label", "com.a.b", "com.c.d"}));
}

TEST(Startup, SummaryCounts) {
  auto item = [](std::string label, std::string type, std::uint32_t score, bool enabled, bool running, bool system) {
    StartupItem i;
    i.label = i.name = std::move(label);
    i.item_type = std::move(type);
    i.impact_score = score;
    i.enabled = enabled;
    i.running = running;
    i.is_system = system;
    return i;
  };
  const auto s = summarize_startup_items({item("a", "user-agent", 40, true, true, false), item("b", "system-agent", 30, true, false, true),
                                          item("c", "daemon", 25, false, false, false), item("d", "global-agent", 20, true, false, false)});
  EXPECT_EQ(s.total_count, 4u);
  EXPECT_EQ(s.enabled_count, 3u);
  EXPECT_EQ(s.running_count, 1u);
  EXPECT_EQ(s.agent_count, 3u);  // user, system and global agents alike
  EXPECT_EQ(s.daemon_count, 1u);
  EXPECT_EQ(s.total_impact_score, 90u);
  ASSERT_EQ(s.high_impact.size(), 2u);
  EXPECT_EQ(s.high_impact[1].label, "d");
}
