#include "startup/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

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

namespace {
namespace fs = std::filesystem;

struct UnitDirs {
  fs::path root = fs::temp_directory_path() / ("kv-units-" + std::to_string(::getpid()));
  UnitDirs() { fs::create_directories(root); }
  ~UnitDirs() { fs::remove_all(root); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
};
}  // namespace

TEST(StartupSystemd, UnitFileFields) {
  const auto u = parse_unit_file(
      "# comment\n[Unit]\nDescription=Sync files\nDescription=ignored second\n\n[Service]\n"
      "ExecStart=-/usr/bin/syncthing serve --no-browser\n[Install]\nWantedBy=default.target\n");
  EXPECT_EQ(u.description, "Sync files");
  EXPECT_EQ(u.program, "/usr/bin/syncthing");
  EXPECT_TRUE(u.installable);
  const auto s = parse_unit_file("[Unit]\nDescription=static helper\n[Service]\nExecStart=\"/opt/my app/run\"\n");
  EXPECT_FALSE(s.installable);  // no [Install]: only ever started as a dependency
  EXPECT_EQ(s.program, "/opt/my app/run");
  EXPECT_FALSE(parse_unit_file("[Install]\nWantedBy=\n").installable);
  // An empty quoted path or a bare prefix names no program.
  EXPECT_EQ(parse_unit_file("[Service]\nExecStart=\"\" --flag\n").program, std::nullopt);
  EXPECT_EQ(parse_unit_file("[Service]\nExecStart=-@\n").program, std::nullopt);
}

TEST(StartupSystemd, FoldersPrecedenceMaskingAndCatalogue) {
  UnitDirs d;
  const std::string install = "[Install]\nWantedBy=default.target\n";
  d.write("home/syncthing.service", "[Unit]\nDescription=Mine\n[Service]\nExecStart=/usr/bin/node x\n" + install);
  d.write("vendor/syncthing.service", "[Unit]\nDescription=Vendor copy, hidden\n" + install);
  d.write("vendor/tracker-miner-fs-3.service", "[Unit]\nDescription=Tracker\n" + install);
  d.write("vendor/helper.service", "[Unit]\nDescription=static\n");
  d.write("vendor/worker@.service", "[Unit]\nDescription=template\n" + install);
  d.write("vendor/masked.service", "[Unit]\nDescription=masked by the user\n" + install);
  d.write("vendor/notes.txt", install);
  fs::create_symlink("/dev/null", d.root / "home/masked.service");
  const auto items = scan_unit_folders({{(d.root / "home").string(), "user-unit"}, {(d.root / "vendor").string(), "vendor-user-unit"}},
                                       {"syncthing.service"});
  ASSERT_EQ(items.size(), 3u);
  auto find = [&](const std::string& label) {
    return *std::find_if(items.begin(), items.end(), [&](const StartupItem& i) { return i.label == label; });
  };
  const auto sync = find("syncthing.service");
  EXPECT_EQ(sync.item_type, "user-unit");  // the user's copy hides the vendor's
  EXPECT_EQ(sync.name, "Syncthing");       // from the catalogue
  EXPECT_EQ(sync.impact_score, 25u);
  EXPECT_TRUE(sync.running);
  EXPECT_FALSE(sync.is_system);
  EXPECT_EQ(find("tracker-miner-fs-3.service").impact_score, 30u);
  EXPECT_FALSE(find("masked.service").enabled);
  EXPECT_EQ(parse_active_units("a.service loaded active running A\nb.timer loaded active waiting B\n"),
            (std::set<std::string>{"a.service", "b.timer"}));
}
