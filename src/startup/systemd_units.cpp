// Startup items where systemd starts them: unit files with an [Install] section in the user's
// and the system's unit folders, their state from systemctl, and enabling or disabling user
// units through `systemctl --user`.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/folder.hpp"
#include "platform/os.hpp"
#include "startup/startup.hpp"
#include "util/exec.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

namespace kv::startup {
namespace {

namespace fs = std::filesystem;

struct KnownUnit {
  std::string_view unit, name, description, safety;
  std::uint32_t impact;
};
// Units whose cost a developer notices at login or boot.
constexpr KnownUnit kKnownUnits[] = {
    {"tracker-miner-fs-3.service", "Tracker Indexer", "GNOME file indexing", "safe", 30},
    {"localsearch-3.service", "GNOME Indexer", "GNOME file indexing", "safe", 30},
    {"tracker-extract-3.service", "Tracker Extractor", "File metadata extraction for search", "safe", 20},
    {"plasma-baloorunner.service", "Baloo Search", "KDE file search runner", "safe", 15},
    {"kde-baloo.service", "Baloo Indexer", "KDE file indexing", "safe", 30},
    {"snapd.service", "Snap Daemon", "Snap package refreshes and mounts", "caution", 25},
    {"snapd.socket", "Snap Socket", "Starts snapd on demand", "caution", 5},
    {"packagekit.service", "PackageKit", "Package update checks", "safe", 20},
    {"docker.service", "Docker Engine", "Docker container engine", "safe", 40},
    {"docker.socket", "Docker Socket", "Starts Docker on first use", "safe", 10},
    {"containerd.service", "containerd", "Container runtime", "safe", 35},
    {"podman.service", "Podman API", "Podman API service", "safe", 15},
    {"unattended-upgrades.service", "Unattended Upgrades", "Automatic security updates", "caution", 10},
    {"apt-daily.timer", "APT Daily", "Daily package list refresh", "caution", 10},
    {"apt-daily-upgrade.timer", "APT Daily Upgrade", "Daily automatic upgrades", "caution", 10},
    {"fwupd-refresh.timer", "Firmware Refresh", "Firmware update metadata refresh", "safe", 5},
    {"cups.service", "CUPS", "Printing service", "safe", 10},
    {"ModemManager.service", "ModemManager", "Mobile broadband modems", "safe", 10},
    {"bluetooth.service", "Bluetooth", "Bluetooth service", "caution", 5},
    {"pipewire.service", "PipeWire", "Audio and screen-sharing server", "caution", 5},
    {"NetworkManager.service", "NetworkManager", "Network connections", "caution", 10},
    {"dropbox.service", "Dropbox", "Dropbox sync", "safe", 25},
    {"syncthing.service", "Syncthing", "File synchronisation", "safe", 25},
};

const KnownUnit* known_unit(std::string_view unit) {
  for (const auto& k : kKnownUnits)
    if (k.unit == unit) return &k;
  return nullptr;
}

bool unit_suffix(std::string_view file) {
  for (std::string_view s : {".service", ".timer", ".socket", ".path"})
    if (file.size() > s.size() && file.substr(file.size() - s.size()) == s) return true;
  return false;
}

std::string_view stem_of(std::string_view unit) {
  const auto dot = unit.rfind('.');
  return dot == std::string_view::npos ? unit : unit.substr(0, dot);
}

struct Folder {
  std::string path, item_type;
};

// Unit folders in systemd's order of precedence: a unit found earlier hides one of the same name
// later. The user's own units live in the config folder and in the data folder (where installers
// that follow the XDG rules put them).
std::vector<Folder> user_folders() {
  std::vector<Folder> out;
  if (auto dir = platform::systemd_user_unit_dir()) out.push_back({*dir, "user-unit"});
  out.push_back({"/etc/systemd/user", "global-user-unit"});
  if (auto dir = platform::systemd_user_data_unit_dir()) out.push_back({*dir, "user-unit"});
  out.push_back({"/usr/lib/systemd/user", "vendor-user-unit"});
  out.push_back({"/lib/systemd/user", "vendor-user-unit"});
  return out;
}
std::vector<Folder> system_folders() {
  return {{"/etc/systemd/system", "system-unit"}, {"/usr/lib/systemd/system", "system-unit"}, {"/lib/systemd/system", "system-unit"}};
}

// A unit is enabled when some target's .wants or .requires folder links it; where systemctl
// cannot answer, the links in the configuration folders say the same.
bool linked_in(const std::string& config_dir, const std::string& unit) {
  for (const auto& e : platform::read_folder(config_dir)) {
    if (!(text::contains(e.name, ".wants") || text::contains(e.name, ".requires"))) continue;
    std::error_code ec;
    if (fs::is_symlink(e.path / unit, ec)) return true;
  }
  return false;
}

// What a folder entry is to systemd: a unit file to read (through a link of the same name, as
// `systemctl link` and dotfile managers make them), a mask, or nothing of its own (an alias
// names another unit, a dangling link names nothing).
enum class EntryRole { Unit, Mask, Skip };
EntryRole entry_role(const platform::FolderEntry& e) {
  using Kind = platform::FolderEntry::Kind;
  if (e.kind == Kind::Regular) return EntryRole::Unit;
  if (e.kind != Kind::Symlink) return EntryRole::Skip;
  std::error_code ec;
  const fs::path target = fs::read_symlink(e.path, ec);
  if (ec) return EntryRole::Skip;
  if (target == "/dev/null") return EntryRole::Mask;
  if (target.filename() != e.name) return EntryRole::Skip;
  return fs::is_regular_file(e.path, ec) ? EntryRole::Unit : EntryRole::Skip;
}

// Words of a unit name ("systemd-timesyncd" -> systemd, timesyncd), so that a rule for "sync"
// does not fire on every name that merely contains those letters.
bool has_word(std::string_view name, std::string_view word) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || std::string_view("-_.@").find(name[i]) != std::string_view::npos) {
      if (name.substr(start, i - start) == word) return true;
      start = i + 1;
    }
  }
  return false;
}

// `systemctl is-enabled` prints one state per unit, in order; none when it gave anything else.
std::optional<std::vector<bool>> enabled_states(bool user, const std::vector<std::string>& units) {
  if (units.empty()) return std::vector<bool>{};
  std::vector<std::string> argv{"systemctl"};
  if (user) argv.push_back("--user");
  argv.insert(argv.end(), {"is-enabled", "--"});
  argv.insert(argv.end(), units.begin(), units.end());
  auto r = exec::capture(argv, exec::CaptureOptions{std::chrono::seconds(10)});
  if (!r) return std::nullopt;
  const auto lines = text::lines(r->out);
  std::vector<bool> out;
  for (auto l : lines) {
    const auto t = text::trim(l);
    if (t.empty()) continue;
    out.push_back(t == "enabled" || t == "enabled-runtime" || t == "generated" || t == "alias");
  }
  if (out.size() != units.size()) return std::nullopt;
  return out;
}

bool any_word(std::string_view name, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (has_word(name, w)) return true;
  return false;
}

}  // namespace

std::uint32_t unit_score(std::string_view unit, const std::optional<std::string>& program) {
  const std::string name = text::to_lower_ascii(stem_of(unit));
  // The plumbing every Linux system runs: cheap at start and nothing a developer turns off.
  if (any_word(name, {"systemd", "dbus", "udev", "getty", "polkit", "ssh", "sshd", "cron", "anacron", "rsyslog", "logrotate",
                      "apparmor", "upower", "udisks2", "rtkit", "accounts", "avahi", "wpa_supplicant", "e2scrub", "fstrim",
                      "man", "console", "keyboard", "kmod", "ufw", "chrony", "ntp", "xdg"}))
    return 5;
  std::uint32_t score = any_word(name, {"docker", "containerd", "podman", "libvirtd", "k3s", "minikube"}) ? 40 : 10;
  if (any_word(name, {"tracker", "baloo", "locate", "mlocate", "plocate", "indexer", "localsearch"})) score += 20;
  if (any_word(name, {"sync", "cloud", "dropbox", "onedrive", "nextcloud", "owncloud", "rclone", "syncthing", "insync"})) score += 15;
  if (any_word(name, {"update", "updater", "upgrade", "upgrades", "refresh"})) score += 5;
  if (program) {
    if (text::contains(*program, "python") || text::contains(*program, "node")) score += 15;
    if (text::contains(*program, "java") || text::contains(*program, "Java")) score += 20;
  }
  return std::min<std::uint32_t>(score, 100);
}

UnitFile parse_unit_file(std::string_view content) {
  UnitFile u;
  std::string section;
  for (auto raw : text::lines(content)) {
    const auto line = text::trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = text::trim(line.substr(0, eq));
    const auto value = text::trim(line.substr(eq + 1));
    if (section == "Unit" && key == "Description" && u.description.empty()) u.description = std::string(value);
    if (section == "Service" && key == "ExecStart" && !u.program) {
      // Prefixes "-", "@", "+", "!", ":" change how systemd runs the program, not which.
      std::string_view v = value;
      while (!v.empty() && std::string_view("-@+!:").find(v.front()) != std::string_view::npos) v.remove_prefix(1);
      if (!v.empty() && v.front() == '"') {  // a quoted path may hold spaces
        const auto close = v.find('"', 1);
        if (close != std::string_view::npos && close > 1) u.program = std::string(v.substr(1, close - 1));
      } else if (const auto words = text::split_whitespace(v); !words.empty()) {
        u.program = std::string(words[0]);
      }
    }
    if (section == "Install" && (key == "WantedBy" || key == "RequiredBy" || key == "UpheldBy") && !value.empty())
      u.installable = true;
  }
  return u;
}

std::vector<StartupItem> scan_unit_folders(const std::vector<std::pair<std::string, std::string>>& folders,
                                           const std::set<std::string>& active) {
  std::vector<StartupItem> out;
  std::set<std::string> seen, masked;
  std::set<std::string> visited;  // /lib is /usr/lib on merged systems
  for (const auto& [folder, item_type] : folders) {
    std::error_code ec;
    const auto canon = fs::canonical(folder, ec);
    if (ec || !visited.insert(canon.string()).second) continue;
    for (const auto& entry : platform::read_folder(folder)) {
      const std::string& file = entry.name;
      if (!unit_suffix(file) || text::contains(file, "@.") || seen.count(file)) continue;
      const EntryRole role = entry_role(entry);
      if (role == EntryRole::Mask) masked.insert(file);  // hides the unit of that name everywhere below
      if (role != EntryRole::Unit) continue;
      seen.insert(file);
      auto content = platform::read_file_head(entry.path, kStartupFileLimit);
      if (!content) continue;
      // systemd reads a unit with stray bytes; so does this scan, showing them as replacements.
      const UnitFile u = parse_unit_file(text::sanitize_utf8(*content));
      if (!u.installable) continue;  // static units start only as another unit's dependency
      StartupItem item;
      item.label = file;
      item.item_type = item_type;
      item.path = entry.path.string();
      item.program = u.program;
      item.running = active.count(file) > 0;
      if (const KnownUnit* k = known_unit(file)) {
        item.name = std::string(k->name);
        item.description = std::string(k->description);
        item.safety = std::string(k->safety);
        item.impact_score = k->impact;
      } else {
        item.impact_score = unit_score(file, item.program);
        item.safety = text::contains(item_type, "system") ? "caution" : "safe";
        item.description = !u.description.empty() ? u.description : heuristic_description(stem_of(file), item.program);
        // Sockets, timers and paths start a service of the same name; the kind tells them apart.
        const std::string_view kind = std::string_view(file).substr(stem_of(file).size() + 1);
        item.name = std::string(stem_of(file)) + (kind == "service" ? "" : " (" + std::string(kind) + ")");
      }
      item.is_system = item_type == "system-unit";
      out.push_back(std::move(item));
    }
  }
  for (auto& i : out) i.enabled = !masked.count(i.label);  // provisional; systemctl decides below
  return out;
}

// Instances of template units ("worker@one.service" from "worker@.service") have no file of
// their own: `systemctl enable worker@one` links the template under the instance's name in a
// target's .wants folder. Each such link is an enabled item, read from its template.
std::vector<StartupItem> linked_instances(const std::vector<std::string>& config_dirs,
                                          const std::vector<std::pair<std::string, std::string>>& folders,
                                          const std::set<std::string>& active, const std::set<std::string>& known) {
  std::vector<StartupItem> out;
  std::set<std::string> seen = known;
  for (const auto& dir : config_dirs) {
    if (dir.empty()) continue;
    for (const auto& wants : platform::read_folder(dir)) {
      if (!(wants.name.ends_with(".wants") || wants.name.ends_with(".requires"))) continue;
      for (const auto& link : platform::read_folder(wants.path)) {
        const std::string& unit = link.name;
        const auto at = unit.find('@');
        const auto dot = unit.rfind('.');
        if (at == std::string::npos || dot == std::string::npos || dot <= at + 1 || !unit_suffix(unit) || seen.count(unit)) continue;
        const std::string tmpl = unit.substr(0, at + 1) + unit.substr(dot);
        for (const auto& [folder, item_type] : folders) {
          const auto content = platform::read_file_head(fs::path(folder) / tmpl, kStartupFileLimit);
          if (!content) continue;
          const UnitFile u = parse_unit_file(text::sanitize_utf8(*content));
          StartupItem item;
          item.label = text::sanitize_utf8(unit);
          item.item_type = item_type;
          item.path = (fs::path(folder) / tmpl).string();
          item.program = u.program;
          item.running = active.count(unit) > 0;
          item.enabled = true;
          item.impact_score = unit_score(unit, item.program);
          item.safety = text::contains(item_type, "system") ? "caution" : "safe";
          item.description = !u.description.empty() ? u.description : heuristic_description(stem_of(unit), item.program);
          item.name = std::string(stem_of(unit));
          item.is_system = item_type == "system-unit";
          out.push_back(std::move(item));
          seen.insert(unit);
          break;
        }
      }
    }
  }
  return out;
}

std::set<std::string> parse_active_units(std::string_view output) {
  std::set<std::string> out;
  for (auto line : text::lines(output)) {
    const auto words = text::split_whitespace(line);
    if (!words.empty()) out.insert(std::string(words[0]));
  }
  return out;
}

std::vector<StartupItem> list_unit_items(bool include_system) {
  std::vector<StartupItem> all;
  for (bool user : {true, false}) {
    if (!user && !include_system) continue;
    std::vector<std::string> argv{"systemctl"};
    if (user) argv.push_back("--user");
    argv.insert(argv.end(), {"list-units", "--state=active", "--no-legend", "--plain", "--type=service,timer,socket,path"});
    std::set<std::string> active;
    if (auto r = exec::capture(argv, exec::CaptureOptions{std::chrono::seconds(10)}); r && r->exit.success())
      active = parse_active_units(r->out);
    std::vector<std::pair<std::string, std::string>> folders;
    for (const auto& f : user ? user_folders() : system_folders()) folders.emplace_back(f.path, f.item_type);
    auto items = scan_unit_folders(folders, active);
    std::vector<std::string> names;
    for (const auto& i : items)
      if (i.enabled) names.push_back(i.label);  // masked units stay disabled
    const auto states = enabled_states(user, names);
    const std::vector<std::string> config_dirs =
        user ? std::vector<std::string>{platform::systemd_user_unit_dir().value_or(""), "/etc/systemd/user"}
             : std::vector<std::string>{"/etc/systemd/system"};
    std::size_t k = 0;
    for (auto& i : items) {
      if (!i.enabled) continue;
      if (states) {
        i.enabled = (*states)[k++];
      } else {
        i.enabled = std::any_of(config_dirs.begin(), config_dirs.end(),
                                [&](const std::string& d) { return !d.empty() && linked_in(d, i.label); });
      }
    }
    std::set<std::string> labels;
    for (const auto& i : items) labels.insert(i.label);
    auto instances = linked_instances(config_dirs, folders, active, labels);
    items.insert(items.end(), std::make_move_iterator(instances.begin()), std::make_move_iterator(instances.end()));
    all.insert(all.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  std::vector<std::pair<std::string, bool>> autostart;
  for (const auto& d : platform::autostart_dirs()) autostart.emplace_back(d.path, d.user);
  auto entries = scan_autostart_folders(autostart, platform::current_desktops());
  all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.impact_score > b.impact_score; });
  return all;
}

// A label names one item: "user:" or "system:" in front picks between a user and a system unit of
// one name; a file name that is not UTF-8 is shown with U+FFFD, so two such files may look alike
// and are then refused rather than one of them guessed at.
Result<const StartupItem*> find_by_label(const std::vector<StartupItem>& items, std::string_view label) {
  std::string_view only;
  for (std::string_view scope : {"user:", "system:"})
    if (label.starts_with(scope)) {
      only = scope == "user:" ? "user-unit" : "system-unit";
      label.remove_prefix(scope.size());
    }
  auto with = [&](std::string_view want) -> std::vector<const StartupItem*> {
    std::vector<const StartupItem*> found;
    for (const auto& i : items)
      if (i.label == want && (only.empty() || i.item_type == only)) found.push_back(&i);
    return found;
  };
  std::vector<const StartupItem*> found = with(label);
  for (std::string_view suffix : {".service", ".timer", ".socket", ".path", ".desktop"})
    if (found.empty()) found = with(std::string(label) + std::string(suffix));
  if (found.empty()) return Error{fmt::format("Startup item '{}' not found", text::printable(label))};
  if (found.size() == 1) return found.front();
  const auto user = std::find_if(found.begin(), found.end(), [](const StartupItem* i) { return i->item_type == "user-unit"; });
  const auto system = std::find_if(found.begin(), found.end(), [](const StartupItem* i) { return i->item_type == "system-unit"; });
  if (found.size() == 2 && user != found.end() && system != found.end())
    return *user;  // the user's own unit, as systemctl --user reads the name; "system:" names the other
  return Error{fmt::format("'{}' names {} startup items whose names look alike; rename the files to tell them apart",
                           text::printable(label), found.size())};
}

Result<std::string> change_unit(const std::vector<StartupItem>& items, const std::string& label, bool enable) {
  const auto found = find_by_label(items, label);
  if (!found) return Error{found.error()};
  const StartupItem* it = *found;
  if (text::contains(it->item_type, "autostart")) {
    const auto dirs = platform::autostart_dirs();
    if (dirs.empty() || !dirs.front().user) return Error{"No autostart folder for this user (no home directory)"};
    return change_autostart(*it, dirs.front().path, enable);
  }
  const std::string& unit = it->label;
  if (it->is_system)
    return Error{fmt::format("'{}' is a system unit; change it as root: sudo systemctl {} '{}'", unit,
                             enable ? "enable" : "disable", unit)};
  // A unit enabled for every user lives in /etc; `systemctl --user disable` leaves that link alone
  // and would only seem to work.
  if (!enable && linked_in("/etc/systemd/user", unit))
    return Error{fmt::format("'{}' is enabled for all users in /etc/systemd/user; to turn it off for you only: "
                             "systemctl --user mask '{}'",
                             unit, unit)};
  if (!enable && it->running) (void)exec::capture({"systemctl", "--user", "stop", "--", unit});
  auto r = exec::capture({"systemctl", "--user", enable ? "enable" : "disable", "--", unit});
  if (!r) return Error{"Failed to run systemctl: " + r.error()};
  if (!r->exit.success()) return Error{std::string(enable ? "Failed to enable: " : "Failed to disable: ") + std::string(text::trim(r->err))};
  if (enable) (void)exec::capture({"systemctl", "--user", "start", "--", unit});
  return std::string(enable ? "Enabled " : "Disabled ") + it->name;
}

}  // namespace kv::startup
