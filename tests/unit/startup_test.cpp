/*
 * Checks how programs that start by themselves are found, described, rated and switched on or off.
 * Text from property lists, unit files, desktop entries and command listings goes through small
 * parsers; the folder scans turn such files into StartupItem rows, and the summary, the lookup and
 * the switch work on rows. Folder order matters in a scan, because a file in an earlier folder
 * hides one of the same name in a later folder. Tests that need files build a temporary tree
 * through UnitDirs.
 */
#include "startup/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

using namespace kv::startup;

// The value is the string that follows the key; for ProgramArguments it is the first string in the
// array. Numeric entities become UTF-8, so 233 turns into the two bytes C3 A9, while "&amp"
// without its semicolon and the reference to character 0 are kept as written.
TEST(Startup, ProgramFromPlistText) {
  EXPECT_EQ(plist_program("<dict><key>ProgramArguments</key><array><string>/usr/bin/b</string></array>"
                          "<key>Program</key><string>/usr/bin/a</string></dict>"),
            "/usr/bin/a");  // Program wins over ProgramArguments
  // The array is never closed here: the first string is enough, and the text after it need not be
  // complete.
  EXPECT_EQ(plist_program("<key>ProgramArguments</key>\n<array>\n  <string>/opt/node</string>\n  <string>x</string>"), "/opt/node");
  // A key whose value is not a string names no program.
  EXPECT_EQ(plist_program("<key>Program</key><true/>"), std::nullopt);
  // Entities are the text's own characters; one that is not an entity stays as written.
  EXPECT_EQ(plist_program("<key>Program</key><string>/Apps/R&amp;D &lt;1&gt;/caf&#233;&#x21; &amp &#0;</string>"),
            "/Apps/R&D <1>/caf\xC3\xA9! &amp &#0;");
  EXPECT_EQ(plist_program(""), std::nullopt);
}

// A label with no rated word scores 10, and "sync" lifts that to 25. The description names the
// program's last path part if there is one, else the last part of the label, and a label without
// dots gets the general wording. The name is also the last label part but is split at capitals, so
// "ZoomDaemon" becomes "Zoom Daemon" there and stays whole in the description.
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
  // Every line with three columns gives its last one, so the heading adds "Label" to the set. A
  // job with "-" for its process id is included, so being in the set does not mean that it runs.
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
  // Only enabled items count: 40 + 30 + 20 = 90, without the 25 of the disabled "c".
  EXPECT_EQ(s.total_impact_score, 90u);
  // The list holds "a" and "d". "b" scores 30 but belongs to the system, and "c" is disabled, so
  // "d" comes second with only 20.
  ASSERT_EQ(s.high_impact.size(), 2u);
  EXPECT_EQ(s.high_impact[1].label, "d");
}

namespace {
namespace fs = std::filesystem;

// Owns a temporary folder for the length of one test; the destructor removes it even when an
// ASSERT returns early. The name depends only on the process id, so two of these must not be alive
// at once in one process.
struct UnitDirs {
  fs::path root = fs::temp_directory_path() / ("kv-units-" + std::to_string(::getpid()));
  UnitDirs() { fs::create_directories(root); }
  ~UnitDirs() { fs::remove_all(root); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    // The temporary stream closes with this statement, so a scan that follows sees the whole text.
    std::ofstream(root / rel) << text;
  }
};
}  // namespace

TEST(StartupSystemd, UnitFileFields) {
  const auto u = parse_unit_file(
      "# comment\n[Unit]\nDescription=Sync files\nDescription=ignored second\n\n[Service]\n"
      "ExecStart=-/usr/bin/syncthing serve --no-browser\n[Install]\nWantedBy=default.target\n");
  // The first Description wins. For the program, the "-" prefix of ExecStart and the arguments are
  // dropped.
  EXPECT_EQ(u.description, "Sync files");
  EXPECT_EQ(u.program, "/usr/bin/syncthing");
  EXPECT_TRUE(u.installable);
  const auto s = parse_unit_file("[Unit]\nDescription=static helper\n[Service]\nExecStart=\"/opt/my app/run\"\n");
  EXPECT_FALSE(s.installable);  // no [Install]: only ever started as a dependency
  // The quotes hold the path together across the blank and are not part of the result.
  EXPECT_EQ(s.program, "/opt/my app/run");
  // An empty WantedBy names no target, so an [Install] section alone does not make a unit
  // installable.
  EXPECT_FALSE(parse_unit_file("[Install]\nWantedBy=\n").installable);
  // An empty quoted path or a bare prefix names no program.
  EXPECT_EQ(parse_unit_file("[Service]\nExecStart=\"\" --flag\n").program, std::nullopt);
  EXPECT_EQ(parse_unit_file("[Service]\nExecStart=-@\n").program, std::nullopt);
}

TEST(StartupSystemd, FoldersPrecedenceMaskingAndCatalogue) {
  UnitDirs d;
  const std::string install = "[Install]\nWantedBy=default.target\n";
  // The same file name exists in the vendor folder. The scan lists "home" first, so this text must
  // supply the row.
  d.write("home/syncthing.service", "[Unit]\nDescription=Mine\n[Service]\nExecStart=/usr/bin/node x\n" + install);
  d.write("vendor/syncthing.service", "[Unit]\nDescription=Vendor copy, hidden\n" + install);
  d.write("vendor/tracker-miner-fs-3.service", "[Unit]\nDescription=Tracker\n" + install);
  // Without an [Install] section this unit gives no row. The template below gives none either, nor
  // does notes.txt, whose name is not that of a unit.
  d.write("vendor/helper.service", "[Unit]\nDescription=static\n");
  d.write("vendor/worker@.service", "[Unit]\nDescription=template\n" + install);
  d.write("vendor/masked.service", "[Unit]\nDescription=masked by the user\n" + install);
  d.write("vendor/notes.txt", install);
  // A link to /dev/null is how systemd masks a unit. The row stays in the list as disabled, and
  // the vendor's file must not bring it back.
  fs::create_symlink("/dev/null", d.root / "home/masked.service");
  // Units that really start: one linked in from elsewhere (dotfiles, `systemctl --user link`),
  // one in the data folder, one with a stray byte; an alias of another name is that unit again.
  d.write("dotfiles/kv-linked.service", "[Unit]\nDescription=From dotfiles\n" + install);
  // This link has the same file name as its target and counts as a unit of its own. The next one
  // leads to a file of another name, which makes it an alias.
  fs::create_symlink(d.root / "dotfiles/kv-linked.service", d.root / "home/kv-linked.service");
  fs::create_symlink(d.root / "vendor/helper.service", d.root / "home/kv-alias.service");
  d.write("data/kv-data.service", "[Unit]\nDescription=Installed under .local/share\n" + install);
  d.write("data/kv-latin1.service", "[Unit]\nDescription=Caf\xe9 sync\n" + install);
  // A huge unit is read only as far as its head: the scan stays quick and small.
  d.write("data/kv-huge.service", "[Unit]\nDescription=Huge\n" + install);
  // Growing the file to 1 GiB adds zero bytes after the text, so both sections still lie in the
  // part that is read.
  fs::resize_file(d.root / "data/kv-huge.service", std::uintmax_t{1} << 30);  // sparse: no disk used
  const auto started = std::chrono::steady_clock::now();
  // Each folder comes with the item type its rows get. The last argument is the set of active
  // units, which decides the running flag.
  const auto items = scan_unit_folders({{(d.root / "home").string(), "user-unit"},
                                        {(d.root / "data").string(), "user-unit"},
                                        {(d.root / "vendor").string(), "vendor-user-unit"}},
                                       {"syncthing.service"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // a whole read took 43 s
  // Three rows come from "home" (syncthing, masked, kv-linked), three from "data" and one from
  // "vendor", the tracker.
  ASSERT_EQ(items.size(), 7u);
  auto find = [&](const std::string& label) {
    // The result is dereferenced at once, so this is only for labels that are in the list; the
    // missing alias is checked with count_if instead.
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
  EXPECT_EQ(find("kv-linked.service").description, "From dotfiles");
  EXPECT_EQ(find("kv-data.service").item_type, "user-unit");
  // A byte that is not valid UTF-8 becomes U+FFFD, and the text around it is kept.
  EXPECT_EQ(find("kv-latin1.service").description, "Caf\uFFFD sync");
  EXPECT_EQ(find("kv-huge.service").description, "Huge");
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [](const StartupItem& i) { return i.label == "kv-alias.service"; }), 0);
  // The first column is taken whatever the kind of unit, and a timer that is only waiting counts
  // as active.
  EXPECT_EQ(parse_active_units("a.service loaded active running A\nb.timer loaded active waiting B\n"),
            (std::set<std::string>{"a.service", "b.timer"}));
}

// Ratings go by whole words between separators: "rclone-sync" gets 25 for its "sync", while
// "backupsync" stays at 10. The system's own plumbing gets 5, below the 10 of an unknown unit.
// Services, timers and desktop entries share these rules, and a known program adds to the score.
TEST(StartupSystemd, UnitsRatedByWhatTheyAre) {
  struct Case {
    const char* unit;
    std::optional<std::string> program;
    std::uint32_t score;
  } cases[] = {
      {"systemd-timesyncd.service", std::nullopt, 5},  // time sync is plumbing, not a sync client
      {"dbus-broker.service", std::nullopt, 5},
      {"rclone-sync.service", std::nullopt, 25},
      {"nextcloud-client.desktop", std::nullopt, 25},
      {"my-docker-proxy.service", "/usr/bin/node", 55},
      {"notes-indexer.timer", std::nullopt, 30},
      {"backupsync.service", std::nullopt, 10},  // letters, not a word
      {"ubuntu-update-notifier.desktop", "/usr/bin/python3", 30},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_score(c.unit, c.program), c.score) << c.unit;
}

TEST(StartupSystemd, LabelWithOrWithoutSuffix) {
  // The full size is set up front because the checks compare addresses of elements, which would
  // change if the vector grew.
  std::vector<StartupItem> items(8);
  items[0].label = "apt-daily.timer";
  items[1].label = "backup.timer";
  items[2].label = "backup.service";
  items[3].label = "org.example.Notes.desktop";
  // A system unit sorted before the user's unit of the same name.
  items[4].label = items[5].label = "sync.service";
  items[4].item_type = "system-unit";
  items[5].item_type = "user-unit";
  // Two files whose names differ only in bytes that are not UTF-8: both show as U+FFFD.
  items[6].label = items[7].label = "tray\xEF\xBF\xBD.desktop";
  items[6].item_type = items[7].item_type = "autostart";
  // Turns a failed lookup into a null pointer, so that hits and misses can be compared in the same
  // way.
  const auto at = [&](std::string_view label) -> const StartupItem* {
    const auto r = find_by_label(items, label);
    return r ? *r : nullptr;
  };
  EXPECT_EQ(at("apt-daily.timer"), &items[0]);
  EXPECT_EQ(at("apt-daily"), &items[0]);
  // The timer comes earlier in the list, yet the service is chosen. "apt-daily" above gets its
  // timer only because there is no service of that name.
  EXPECT_EQ(at("backup"), &items[2]);  // a service first, as systemctl reads a bare name
  EXPECT_EQ(at("org.example.Notes"), &items[3]);
  // Leaving out the suffix is allowed, but the start of a name is not enough.
  EXPECT_EQ(at("apt"), nullptr);
  EXPECT_EQ(at("sync"), &items[5]);  // the user's own
  // A "system:" or "user:" prefix picks the side, and works with the suffix or without it.
  EXPECT_EQ(at("system:sync"), &items[4]);
  EXPECT_EQ(at("user:sync.service"), &items[5]);
  const auto alike = find_by_label(items, "tray\xEF\xBF\xBD");
  // Nothing sets the two entries apart, so the lookup reports an error instead of picking the
  // first.
  ASSERT_FALSE(alike);
  EXPECT_NE(alike.error().find("names 2 startup items whose names look alike"), std::string::npos) << alike.error();
}

TEST(StartupAutostart, DesktopEntryFields) {
  // Only plain keys of the [Desktop Entry] group count, so the German name and the action's name
  // are passed over. In Exec, "env" and its assignment are skipped to reach the real program, and
  // the quotes keep the blank in its path.
  const auto e = parse_desktop_entry(
      "[Desktop Entry]\nType=Application\nName=Notes\nName[de]=Notizen\nComment=Sync notes\n"
      "Exec=env GDK_BACKEND=x11 \"/opt/my notes/run\" --hidden %U\nOnlyShowIn=GNOME;Unity;\n"
      "X-GNOME-Autostart-enabled=false\n[Desktop Action new]\nName=New note\nHidden=true\n");
  EXPECT_EQ(e.name, "Notes");
  EXPECT_EQ(e.comment, "Sync notes");
  // The format's escapes are undone: shown as a name, never as backslashes.
  const auto escaped = parse_desktop_entry("[Desktop Entry]\nName=\\sMy\\sNotes\\nApp\nComment=C:\\\\x \\q\n");
  // In the file's text, "\s" stands for a blank and "\n" for a newline; the newline is turned into
  // a blank so the name fits on one line.
  EXPECT_EQ(escaped.name, " My Notes App");
  // A doubled backslash becomes a single one, and the unknown escape "\q" is left as it is.
  EXPECT_EQ(escaped.comment, "C:\\x \\q");
  EXPECT_EQ(e.program, "/opt/my notes/run");
  EXPECT_TRUE(e.gnome_disabled);
  EXPECT_FALSE(e.hidden);  // an action's keys are not the entry's
  // One match between the entry's list and the current desktops is enough.
  EXPECT_TRUE(starts_in(e, {"ubuntu", "GNOME"}));
  EXPECT_FALSE(starts_in(e, {"KDE"}));
  // With no known desktop, an entry limited to certain desktops does not start, while one that
  // only excludes some does, as checked below.
  EXPECT_FALSE(starts_in(e, {}));
  DesktopEntry not_kde;
  not_kde.not_show_in = {"KDE"};
  EXPECT_TRUE(starts_in(not_kde, {}));
  EXPECT_FALSE(starts_in(not_kde, {"KDE"}));
}

TEST(StartupAutostart, UserEntriesOverrideAndHiddenOnesAreOff) {
  UnitDirs d;
  d.write("user/notes.desktop", "[Desktop Entry]\nName=Notes\nExec=/usr/bin/notes\nHidden=true\n");
  d.write("xdg/notes.desktop", "[Desktop Entry]\nName=Notes (system copy)\nExec=/usr/bin/notes\n");
  d.write("xdg/tray.desktop", "[Desktop Entry]\nName=Tray\nExec=tray\n");
  d.write("xdg/kde-only.desktop", "[Desktop Entry]\nName=KDE only\nExec=k\nOnlyShowIn=KDE;\n");
  d.write("xdg/readme.txt", "[Desktop Entry]\nName=not an entry\n");
  // The flag marks the user's own folder and decides between "autostart" and "global-autostart".
  const auto items = scan_autostart_folders({{(d.root / "user").string(), true}, {(d.root / "xdg").string(), false}}, {"GNOME"});
  // Left are the user's notes entry, which hides the system copy, and the tray. The KDE entry does
  // not start under GNOME, and readme.txt is no desktop file.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].label, "notes.desktop");
  EXPECT_EQ(items[0].item_type, "autostart");
  // Hidden=true keeps the row and shows it as off; the enabled system copy must not take its
  // place.
  EXPECT_FALSE(items[0].enabled);
  EXPECT_EQ(items[1].name, "Tray");
  EXPECT_EQ(items[1].item_type, "global-autostart");
  EXPECT_TRUE(items[1].enabled);

  // Turning the system's entry off writes the user's copy, and on again takes the switch out.
  ASSERT_TRUE(change_autostart(items[1], (d.root / "user").string(), false));
  // The rows are a snapshot from before the change, so the folders have to be scanned again to see
  // it.
  auto again = scan_autostart_folders({{(d.root / "user").string(), true}, {(d.root / "xdg").string(), false}}, {"GNOME"});
  // Still two rows: the new user copy of the tray hides the system's file instead of adding to it.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].item_type, "autostart");
  EXPECT_FALSE(again[1].enabled);
  EXPECT_EQ(*change_autostart(again[0], (d.root / "user").string(), true), "Enabled Notes");
  // Only the user's folder is scanned, so the first row can come from nothing but the user's notes
  // file.
  again = scan_autostart_folders({{(d.root / "user").string(), true}}, {"GNOME"});
  EXPECT_TRUE(again[0].enabled);
  // The program is still there, so switching the entry on kept its other keys.
  EXPECT_EQ(again[0].program, "/usr/bin/notes");
}
