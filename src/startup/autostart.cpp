// Startup items that the desktop session starts: XDG autostart entries in the user's and the
// system's autostart folders, and turning one off or on for this user with an overriding copy.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/folder.hpp"
#include "startup/startup.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

namespace kv::startup {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> semicolon_list(std::string_view v) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The index runs one past the end so that the last item needs no closing semicolon: both "A; B"
  // and "A;B;" give A and B, as empty items are dropped.
  for (std::size_t i = 0; i <= v.size(); ++i)
    if (i == v.size() || v[i] == ';') {
      if (const auto w = text::trim(v.substr(start, i - start)); !w.empty()) out.emplace_back(w);
      start = i + 1;
    }
  return out;
}

// Takes words off the front until one is a program. For env LANG=C "/opt/my app/run" --x it skips
// env and LANG=C, then returns /opt/my app/run without the quotes. The result is none if the words
// run out first, or if a quote is empty or never closed. A word with "=" that starts with "/"
// still counts as a path.
std::optional<std::string> exec_program(std::string_view v) {
  v = text::trim(v);
  std::string_view word;
  for (;;) {
    if (v.empty()) return std::nullopt;
    if (v.front() == '"') {
      const auto close = v.find('"', 1);
      if (close == std::string_view::npos || close == 1) return std::nullopt;
      word = v.substr(1, close - 1);
      v = text::trim(v.substr(close + 1));
    } else {
      const auto end = v.find_first_of(" \t");
      word = v.substr(0, end);
      v = end == std::string_view::npos ? std::string_view() : text::trim(v.substr(end));
    }
    // "env VAR=x program": the program is what env runs.
    if (word == "env" || word == "/usr/bin/env" || (word.find('=') != std::string_view::npos && word.front() != '/')) continue;
    return std::string(word);
  }
}

bool in_list(const std::vector<std::string>& list, const std::vector<std::string>& desktops) {
  for (const auto& d : desktops)
    if (std::find(list.begin(), list.end(), d) != list.end()) return true;
  return false;
}

// Compares the whole key before the first "=", so "Hidden = true" matches Hidden but
// "Hidden[x]=true" does not.
bool is_entry_key(std::string_view line, std::string_view key) {
  const auto eq = line.find('=');
  return eq != std::string_view::npos && text::trim(line.substr(0, eq)) == key;
}

// A string value with the entry format's escapes undone: \s is a space, \\ a backslash; \n, \t
// and \r become spaces too, since the name and comment are shown on one line.
std::string unescape_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char c = v[++i];
    if (c == 's' || c == 'n' || c == 't' || c == 'r') out += ' ';
    else if (c == '\\') out += '\\';
    else out += {'\\', c};
  }
  return out;
}

}  // namespace

DesktopEntry parse_desktop_entry(std::string_view content) {
  DesktopEntry e;
  bool in_entry = false;
  for (auto raw : text::lines(content)) {
    const auto line = text::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_entry || eq == std::string_view::npos) continue;
    const auto key = text::trim(line.substr(0, eq));
    const auto value = text::trim(line.substr(eq + 1));
    if (key == "Name") e.name = unescape_value(value);
    else if (key == "Comment") e.comment = unescape_value(value);
    else if (key == "Exec") e.program = exec_program(value);
    else if (key == "Hidden") e.hidden = value == "true";
    else if (key == "X-GNOME-Autostart-enabled") e.gnome_disabled = value == "false";
    else if (key == "OnlyShowIn") e.only_show_in = semicolon_list(value);
    else if (key == "NotShowIn") e.not_show_in = semicolon_list(value);
  }
  return e;
}

// An empty only_show_in sets no restriction, and a desktop named in both lists is refused.
bool starts_in(const DesktopEntry& e, const std::vector<std::string>& desktops) {
  if (!e.only_show_in.empty() && !in_list(e.only_show_in, desktops)) return false;
  return !in_list(e.not_show_in, desktops);
}

// Folder order decides precedence: the first folder holding a file name hides the same name in
// later ones, so the user's folder must come before the system's for overrides to work.
std::vector<StartupItem> scan_autostart_folders(const std::vector<std::pair<std::string, bool>>& folders,
                                                const std::vector<std::string>& desktops) {
  std::vector<StartupItem> out;
  std::set<std::string> seen;
  for (const auto& [folder, user] : folders) {
    for (const auto& entry : platform::read_folder(folder)) {
      const std::string& file = entry.name;
      // The name is recorded before the file is read or filtered, so an override that is
      // unreadable or meant for another desktop still hides the later entry. The insert stands
      // last in the condition so that only .desktop names are recorded.
      if (file.size() <= 8 || file.substr(file.size() - 8) != ".desktop" || !seen.insert(file).second) continue;
      auto content = platform::read_file_head(entry.path, kStartupFileLimit);
      if (!content) continue;
      const DesktopEntry d = parse_desktop_entry(text::sanitize_utf8(*content));
      if (!starts_in(d, desktops)) continue;  // another desktop's entry never starts here
      StartupItem item;
      item.label = text::sanitize_utf8(file);
      item.item_type = user ? "autostart" : "global-autostart";
      item.path = entry.path.string();
      item.program = d.program;
      const std::string stem = item.label.substr(0, item.label.size() - 8);
      item.name = d.name.empty() ? stem : d.name;
      item.description = !d.comment.empty() ? d.comment : heuristic_description(stem, item.program);
      item.safety = "safe";
      item.impact_score = unit_score(item.label, item.program);
      // Either switch alone turns the entry off; it stays in the list so that it can be turned on
      // again.
      item.enabled = !d.hidden && !d.gnome_disabled;
      out.push_back(std::move(item));
    }
  }
  return out;
}

Result<std::string> change_autostart(const StartupItem& item, const std::string& user_dir, bool enable) {
  auto content = store::read_file(item.path, kStartupFileLimit);
  if (!content) return Error{fmt::format("Failed to read {}: {}", item.path, content.error())};
  // The copy keeps every other line, so the session still knows what the entry runs.
  std::string copy;
  bool in_entry = false;
  for (auto line : text::lines(*content)) {
    const auto t = text::trim(line);
    if (!t.empty() && t.front() == '[') in_entry = t == "[Desktop Entry]";
    if (in_entry && (is_entry_key(t, "Hidden") || is_entry_key(t, "X-GNOME-Autostart-enabled"))) continue;
    copy += line;
    copy += '\n';
    if (!enable && t == "[Desktop Entry]") copy += "Hidden=true\n";
  }
  std::error_code ec;
  fs::create_directories(user_dir, ec);
  // The file's own name, byte for byte: the label shows invalid UTF-8 as U+FFFD, and a copy under
  // that name would be another file, leaving the entry as it was.
  const fs::path target = fs::path(user_dir) / fs::path(item.path).filename();
  if (auto st = store::write_file_atomic(target, copy); !st)
    return Error{fmt::format("Failed to {}: {}: {}", enable ? "enable" : "disable", target.string(), st.error())};
  return std::string(enable ? "Enabled " : "Disabled ") + item.name;
}

}  // namespace kv::startup
