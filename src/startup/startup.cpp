/*
 * Scans launchd's agent and daemon folders into scored StartupItem records, turns single items on
 * or off through launchctl, and formats lists and summaries for the terminal. Where systemd
 * manages services, the list, enable and disable functions hand over to the unit functions
 * declared in the header, and the formatters change their wording to match. A scan joins three
 * sources for each plist: the file's own content, the labels from `launchctl list`, and one
 * `launchctl print` per label. Enable and disable rescan first and look the label up in that fresh
 * list, so they act on a known path and domain. Summaries rely on the list being sorted by
 * descending impact.
 */
#include "startup/startup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "util/exec.hpp"
#include "util/fail.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

namespace kv::startup {
namespace {

// Rows are filled by position, so the field order here must match the columns of the table below.
struct Known {
  std::string_view label, name, description, safety;
  std::uint32_t impact;
};
// Hand-set names and ratings that take the place of the heuristics for exactly these labels. An
// impact of 15 or less on a system item also hides it from the default list, so changing a number
// can change what is shown.
constexpr Known kKnown[] = {
    {"com.apple.Spotlight", "Spotlight", "Spotlight search indexing", "caution", 25},
    {"com.apple.mds", "Metadata Server", "Metadata server for Spotlight", "caution", 20},
    {"com.apple.bird", "iCloud Sync", "iCloud sync daemon", "caution", 15},
    {"com.apple.cloudd", "CloudKit", "CloudKit daemon", "caution", 15},
    {"com.apple.CalendarAgent", "Calendar Agent", "Calendar sync", "safe", 10},
    {"com.apple.photoanalysisd", "Photo Analysis", "Photos face recognition", "safe", 30},
    {"com.apple.suggestd", "Siri Suggestions", "Siri suggestions", "safe", 15},
    {"com.apple.AirPlayXPCHelper", "AirPlay Helper", "AirPlay support", "safe", 5},
    {"com.apple.notificationcenterui", "Notification Center", "Notification Center", "caution", 5},
    {"com.docker.helper", "Docker Helper", "Docker Desktop background service", "safe", 40},
    {"com.docker.vmnetd", "Docker Network", "Docker networking daemon", "safe", 35},
    {"com.google.keystone.agent", "Chrome Updater", "Google Chrome updater", "safe", 10},
    {"com.google.keystone.daemon", "Google Updater", "Google software updater daemon", "safe", 10},
    {"com.spotify.webhelper", "Spotify Helper", "Spotify web integration", "safe", 15},
    {"com.dropbox.DropboxMacUpdate", "Dropbox Updater", "Dropbox auto-updater", "safe", 10},
    {"com.microsoft.update.agent", "MS Office Updater", "Microsoft Office updater", "safe", 10},
    {"com.adobe.AdobeCreativeCloud", "Adobe CC", "Adobe Creative Cloud", "safe", 35},
    {"com.adobe.AAMUpdater", "Adobe Updater", "Adobe Application Manager", "safe", 20},
    {"com.slack.Slack", "Slack", "Slack messaging", "safe", 20},
    {"com.1password.1password-launcher", "1Password", "1Password helper", "safe", 5},
    {"com.valvesoftware.steamhelper", "Steam Helper", "Steam gaming platform", "safe", 25},
    {"com.jetbrains.toolbox", "JetBrains Toolbox", "JetBrains Toolbox", "safe", 15},
    {"us.zoom.ZoomDaemon", "Zoom", "Zoom meeting service", "safe", 20},
    {"com.grammarly.ProjectLlama", "Grammarly", "Grammarly writing assistant", "safe", 15},
};

// Matches the whole label, so a label with an extra suffix falls through to the heuristics. The
// pointer refers to the static table and stays valid; null means the label has no row.
const Known* known(std::string_view label) {
  for (const auto& k : kKnown)
    if (k.label == label) return &k;
  return nullptr;
}

bool has(std::string_view s, std::string_view w) { return text::contains(s, w); }

// The launchctl domain that, joined with "/" and the label, names a job:
// "system/com.docker.vmnetd" for a daemon, "gui/501/com.slack.Slack" for an agent of uid 501. It
// must agree with the domain the scan builds for `launchctl print`, or the state shown and the
// state changed would belong to different jobs.
std::string domain_of(const StartupItem& item) {
  return item.item_type == "daemon" ? std::string("system") : fmt::format("gui/{}", current_uid());
}

// XML's five named entities and character references, as a plist writes them ("R&amp;D").
std::string xml_unescape(std::string_view v) {
  static constexpr std::pair<std::string_view, char> named[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'},
                                                                 {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  // One pass over the input, with no second look at what was written: "&amp;lt;" becomes "&lt;"
  // and stays so, as XML requires.
  for (std::size_t i = 0; i < v.size();) {
    bool done = false;
    if (v[i] == '&') {
      for (const auto& [name, ch] : named)
        if (v.substr(i, name.size()) == name) {
          out += ch;
          i += name.size();
          done = true;
          break;
        }
      const auto semi = v.find(';', i);
      // The length limit still admits the longest plain references: in "&#x10FFFF;" the semicolon
      // is 9 places after the ampersand. It also keeps a stray "&#" from pairing with a semicolon
      // far away.
      if (!done && v.substr(i, 2) == "&#" && semi != std::string_view::npos && semi - i <= 10) {
        const bool hex = i + 2 < v.size() && (v[i + 2] == 'x' || v[i + 2] == 'X');
        // For "&#x41;" the semicolon is at offset 5, so 5 - 3 = 2 digits are taken, "41", which
        // read as hex give "A".
        const auto digits = v.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2));
        std::uint32_t cp = 0;
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        // The digits must be consumed to the end and name a real code point: zero, surrogates and
        // values above 0x10FFFF are refused. A refused reference is copied out unchanged.
        if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && cp > 0 && cp <= 0x10FFFF &&
            !(cp >= 0xD800 && cp <= 0xDFFF)) {
          text::append_utf8(out, cp);
          i = semi + 1;
          done = true;
        }
      }
    }
    // Reached for ordinary bytes and for an ampersand that starts nothing recognised; both are
    // kept as they are.
    if (!done) out += v[i++];
  }
  return out;
}

// A text search instead of an XML parse: the first <string> that follows the key is the value. For
// a key holding an array, that is the array's first element.
std::optional<std::string> string_after_key(std::string_view content, std::string_view key) {
  const auto k = content.find(key);
  if (k == std::string_view::npos) return std::nullopt;
  const auto open = content.find("<string>", k);
  if (open == std::string_view::npos) return std::nullopt;
  const auto start = open + 8;
  const auto close = content.find("</string>", start);
  if (close == std::string_view::npos) return std::nullopt;
  return xml_unescape(content.substr(start, close - start));
}

// The result points into the caller's vector, so that vector must outlive it and must not be
// changed meanwhile. The first item with the label wins, which after sorting is the one with the
// highest impact.
Result<const StartupItem*> find_changeable(const std::vector<StartupItem>& items, const std::string& label) {
  const auto it = std::find_if(items.begin(), items.end(), [&](const StartupItem& i) { return i.label == label; });
  if (it == items.end()) return Error{fmt::format("Startup item '{}' not found", label)};
  if (it->is_system && it->item_type == "system-agent") return Error{"Cannot modify system agents. They are protected by macOS."};
  return &*it;
}

// Opens a colour without closing it; the caller must write the reset code after the score. 30 and
// up is red, 15 to 29 yellow, less is green.
std::string with_colour_of(std::uint32_t score) {
  return score >= 30 ? "\x1b[31m" : score >= 15 ? "\x1b[33m" : "\x1b[32m";
}

}  // namespace

// Program is tried first because launchd runs it in preference to the first argument. The closing
// tag is part of the search text, which keeps "Program" from matching "ProgramArguments".
std::optional<std::string> plist_program(std::string_view content) {
  if (auto p = string_after_key(content, "<key>Program</key>")) return p;
  return string_after_key(content, "<key>ProgramArguments</key>");
}

// Adds points for substrings, each group counting once however many of its words occur.
// "com.adobe.CloudSync.update" gets 10 + 25 + 15 + 5 = 55. Matching is case-sensitive, hence the
// paired spellings. All groups together would reach 140, so the sum is capped to remain a
// percentage.
std::uint32_t heuristic_score(std::string_view label, const std::optional<std::string>& program) {
  std::uint32_t score = (has(label, "docker") || has(label, "Docker")) ? 40 : 10;
  if (has(label, "adobe") || has(label, "Adobe")) score += 25;
  if (has(label, "Spotlight") || has(label, "mds")) score += 20;
  if (has(label, "cloud") || has(label, "Cloud") || has(label, "sync")) score += 15;
  if (has(label, "update") || has(label, "Update")) score += 5;
  if (program) {
    if (has(*program, "python") || has(*program, "node")) score += 15;
    if (has(*program, "java") || has(*program, "Java")) score += 20;
  }
  return std::min<std::uint32_t>(score, 100);
}

// A program gives its file name: "/usr/bin/python3" becomes "Runs python3". Without one, a label
// of three or more dotted parts lends its last part, so "com.example.sync" gives "sync service",
// while "example.sync" gives "Background service".
std::string heuristic_description(std::string_view label, const std::optional<std::string>& program) {
  if (program) {
    const auto slash = program->rfind('/');
    return "Runs " + (slash == std::string::npos ? *program : program->substr(slash + 1));
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t dot; (dot = label.find('.', start)) != std::string_view::npos; start = dot + 1) pieces.push_back(label.substr(start, dot - start));
  pieces.push_back(label.substr(start));
  return pieces.size() >= 3 ? std::string(pieces.back()) + " service" : "Background service";
}

// Takes the part after the last dot and puts a space before each upper-case letter but a leading
// one: "com.apple.CalendarAgent" gives "Calendar Agent". Runs of capitals are split too, so
// "AAMUpdater" becomes "A A M Updater".
std::string name_from_label(std::string_view label) {
  const auto dot = label.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? label : label.substr(dot + 1);
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < last.size();) {
    const auto c = static_cast<unsigned char>(last[i]);
    // The lead byte gives the length of the UTF-8 character, so multi-byte letters are copied
    // whole. This counts on valid UTF-8, which the scan ensures by replacing an invalid stem with
    // "unknown".
    const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    const std::string_view ch = last.substr(i, len);
    // Upper-case letters beyond ASCII are rare in labels; they are judged by the wide-character tables.
    const bool upper = len == 1 ? (c >= 'A' && c <= 'Z') : text::to_lower_unicode(ch) != ch;
    if (upper && !first) out += ' ';
    out += ch;
    first = false;
    i += len;
  }
  return out;
}

// The label is the third column, after the PID and the last exit status. Lines with fewer words
// are skipped.
std::set<std::string> parse_launchctl_list(std::string_view output) {
  std::set<std::string> out;
  for (auto line : text::lines(output)) {
    const auto words = text::split_whitespace(line);
    if (words.size() >= 3) out.insert(std::string(words[2]));
  }
  return out;
}

// Asks `id -u` and accepts the answer only if the trimmed output is one whole number; otherwise
// 501 is used. Each call starts a process, so loops should keep the result.
std::uint32_t current_uid() {
  auto r = exec::capture({"id", "-u"});
  if (!r) return 501;
  const auto t = text::trim(r->out);
  std::uint32_t uid = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), uid);
  return (ec == std::errc() && p == t.data() + t.size() && !t.empty()) ? uid : 501;
}

std::vector<StartupItem> scan_launch_folder(const std::string& folder, const std::string& item_type,
                                            const std::set<std::string>& listed) {
  std::vector<StartupItem> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that is missing or cannot be opened counts as empty, so one absent folder does not
  // end the whole listing.
  if (ec) return out;
  // Filled at the first item that needs it, so a folder is scanned with at most one `id` process,
  // and a daemon folder with none.
  std::optional<std::uint32_t> uid;
  for (const auto& entry : it) {
    const std::string file = entry.path().filename().string();
    const auto dot = file.rfind('.');
    // The bare name ".plist" is skipped too, since it would leave an empty label.
    if (dot == std::string::npos || dot == 0 || file.substr(dot + 1) != "plist") continue;
    const std::string path = entry.path().string();
    // A FIFO or a device named *.plist would stall plutil or the read below.
    std::error_code kind_ec;
    if (!entry.is_regular_file(kind_ec)) continue;
    std::string content;
    // Plists may be binary, and the tag search in plist_program needs XML text, so plutil converts
    // to standard output and leaves the file untouched. If that fails, the raw file is used,
    // provided it is valid UTF-8.
    auto converted = exec::capture({"/usr/bin/plutil", "-convert", "xml1", "-o", "-", path});
    if (converted && converted->exit.success() && !converted->out.empty()) {
      content = std::move(converted->out);
    } else {
      auto raw = store::read_file(path);
      if (!raw || !text::is_valid_utf8(*raw)) continue;
      content = std::move(*raw);
    }
    StartupItem item;
    const std::string stem = file.substr(0, dot);
    // The label comes from the file name, not from the Label key inside the plist, and it is what
    // launchctl is asked about below.
    item.label = text::is_valid_utf8(stem) ? stem : "unknown";
    item.item_type = item_type;
    item.path = path;
    item.program = plist_program(content);
    item.running = listed.count(item.label) > 0;
    // The condition mirrors the one on the next line, so the uid is always set before it is
    // dereferenced.
    if (item_type != "daemon" && !uid) uid = current_uid();
    const std::string domain = item_type == "daemon" ? std::string("system") : fmt::format("gui/{}", *uid);
    auto printed = exec::capture({"launchctl", "print", domain + "/" + item.label});
    // If launchctl could not be started at all, the item is shown as enabled; otherwise its exit
    // status decides.
    item.enabled = !printed || printed->exit.success();
    if (const Known* k = known(item.label)) {
      item.name = std::string(k->name);
      item.description = std::string(k->description);
      item.safety = std::string(k->safety);
      item.impact_score = k->impact;
    } else {
      item.impact_score = heuristic_score(item.label, item.program);
      item.safety = item.label.rfind("com.apple.", 0) == 0 ? "caution" : "safe";
      item.description = heuristic_description(item.label, item.program);
      item.name = name_from_label(item.label);
    }
    // A "com.apple." label marks an item as system wherever its file lies. This flag hides
    // low-impact rows and keeps items out of the high-impact suggestions, but blocks changes only
    // together with the type "system-agent".
    item.is_system = item.label.rfind("com.apple.", 0) == 0 || item_type == "system-agent" || path.rfind("/System/", 0) == 0;
    out.push_back(std::move(item));
  }
  return out;
}

namespace {
bool systemd() { return platform::service_manager() == platform::ServiceManager::Systemd; }
}  // namespace

// If `launchctl list` cannot be run, the set stays empty and items are still listed, just none as
// running.
std::vector<StartupItem> list_startup_items() {
  if (systemd()) return list_unit_items(true);
  std::set<std::string> listed;
  if (auto r = exec::capture({"launchctl", "list"})) listed = parse_launchctl_list(r->out);
  std::vector<StartupItem> all;
  std::vector<std::pair<std::string, std::string>> folders;
  if (auto home = platform::home_dir()) folders.emplace_back(*home + "/Library/LaunchAgents", "user-agent");
  folders.emplace_back("/Library/LaunchAgents", "global-agent");
  folders.emplace_back("/System/Library/LaunchAgents", "system-agent");
  folders.emplace_back("/Library/LaunchDaemons", "daemon");
  for (const auto& [folder, type] : folders) {
    auto items = scan_launch_folder(folder, type, listed);
    all.insert(all.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  // Stable, so items of equal impact keep the folder order above: the user's own agents first,
  // daemons last.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.impact_score > b.impact_score; });
  return all;
}

// The outcome of `launchctl enable` decides success. Loading comes after it, because launchd
// refuses to load a job still marked disabled; the load's own result is dropped.
Result<std::string> enable_startup_item(const std::string& label) {
  if (systemd()) return change_unit(list_unit_items(true), label, true);
  const auto items = list_startup_items();
  auto found = find_changeable(items, label);
  if (!found) return Error{found.error()};
  const StartupItem& item = **found;
  auto r = exec::capture({"launchctl", "enable", domain_of(item) + "/" + item.label});
  if (!r) return Error{"Failed to run launchctl: " + r.error()};
  if (!r->exit.success()) return Error{"Failed to enable: " + r->err};
  (void)exec::capture({"launchctl", "load", item.path});
  return "Enabled " + item.name;
}

// A running item is unloaded first, and a failure there is ignored, since the disable step decides
// the result.
Result<std::string> disable_startup_item(const std::string& label) {
  if (systemd()) return change_unit(list_unit_items(true), label, false);
  const auto items = list_startup_items();
  auto found = find_changeable(items, label);
  if (!found) return Error{found.error()};
  const StartupItem& item = **found;
  if (item.running) (void)exec::capture({"launchctl", "unload", item.path});
  auto r = exec::capture({"launchctl", "disable", domain_of(item) + "/" + item.label});
  if (!r) return Error{"Failed to run launchctl: " + r.error()};
  // "No such process" means the job was not loaded, which is no obstacle to having it disabled, so
  // it is reported as success.
  if (r->exit.success() || r->err.empty() || text::contains(r->err, "No such process")) return "Disabled " + item.name;
  return Error{"Failed to disable: " + r->err};
}

// Expects items sorted by descending impact: high_impact takes the first five that qualify,
// without comparing scores. The total adds up enabled items only and is not capped at 100.
StartupSummary summarize_startup_items(const std::vector<StartupItem>& items) {
  StartupSummary s;
  s.total_count = items.size();
  for (const auto& i : items) {
    s.enabled_count += i.enabled;
    s.running_count += i.running;
    // Substring tests let "agent" cover the user, global and system agents, and "autostart" cover
    // "global-autostart" as well.
    s.agent_count += text::contains(i.item_type, "agent") || text::contains(i.item_type, "user-unit") ||
                     text::contains(i.item_type, "autostart");
    s.daemon_count += i.item_type == "daemon" || i.item_type == "system-unit";
    if (i.enabled) s.total_impact_score += i.impact_score;
    if (s.high_impact.size() < 5 && i.impact_score >= 20 && i.enabled && !i.is_system) s.high_impact.push_back(i);
  }
  return s;
}

namespace {
// Unit and entry names differ from the names shown, and `startup disable` takes the former; a
// launchd label is what the name was derived from.
std::string label_note(const StartupItem& i, bool scoped = false) {
  // Empty under launchd, and when the label equals the name shown. A scoped note is written even
  // then, because the prefix is needed to tell the two units apart.
  if (!systemd() || (i.label == i.name && !scoped)) return "";
  const std::string scope = !scoped ? "" : i.item_type == "system-unit" ? "system:" : "user:";
  return fmt::format("  \x1b[90m{}{}\x1b[0m", scope, text::printable(i.label));
}

// Labels that a user unit and a system unit share: their rows name them with "user:"/"system:",
// which `startup disable` takes.
std::set<std::string> shared_labels(const std::vector<StartupItem>& items) {
  // Two passes, because the list is ordered by impact and a system unit may come before the user
  // unit it shares a label with.
  std::set<std::string> user, both;
  for (const auto& i : items)
    if (i.item_type == "user-unit") user.insert(i.label);
  for (const auto& i : items)
    if (i.item_type == "system-unit" && user.count(i.label)) both.insert(i.label);
  return both;
}
}  // namespace

std::string format_list(const std::vector<StartupItem>& items, bool all) {
  std::string out = "\n  Startup Items\n  " + text::repeat("─", 13) + "\n\n";
  out += fmt::format("    Status  {} Impact  Description\n  {}\n", text::pad_right("Name", 35), text::repeat("─", 80));
  const auto shared = shared_labels(items);
  for (const auto& i : items) {
    // For example, com.apple.cloudd at 15 is hidden by default, while com.apple.mds at 20 is
    // shown.
    if (!all && i.is_system && i.impact_score <= 15) continue;
    // Three shapes, so the state reads without colour too (a pipe, NO_COLOR).
    const char* mark = i.running ? "\x1b[32m●\x1b[0m" : i.enabled ? "\x1b[33m○\x1b[0m" : "\x1b[90m-\x1b[0m";
    out += fmt::format("  {} {} {}{}%\x1b[0m  {}{}\n", mark, text::cell(i.name, 35), with_colour_of(i.impact_score),
                       i.impact_score, text::printable(i.description), label_note(i, shared.count(i.label) > 0));
  }
  out += "\n  Legend: \x1b[32m●\x1b[0m Running  \x1b[33m○\x1b[0m Enabled  \x1b[90m-\x1b[0m Disabled\n\n";
  if (!all)
    out += systemd() ? "  Tip: Use --all to show low-impact system units too\n\n" : "  Tip: Use --all to show system agents\n\n";
  return out;
}

std::string format_summary(const StartupSummary& s) {
  std::string out = "\n  Startup Summary\n  " + text::repeat("─", 15) + "\n\n";
  out += fmt::format("  Total items:     {}\n  Enabled:         {}\n  Currently running: {}\n  {}\n"
                     "  {}\n\n  Total impact score: {}\n\n",
                     s.total_count, s.enabled_count, s.running_count,
                     fmt::format("{}{}", systemd() ? "User items:      " : "User agents:     ", s.agent_count),
                     fmt::format("{}{}", systemd() ? "System units:    " : "System daemons:  ", s.daemon_count), s.total_impact_score);
  if (!s.high_impact.empty()) {
    out += "  High-impact items you can disable:\n";
    for (const auto& i : s.high_impact)
      out += fmt::format("    • {} ({}% impact) - {}{}\n", text::printable(i.name), i.impact_score, text::printable(i.description),
                         label_note(i));
    out += "\n";
  }
  return out;
}

int run_startup_list(bool all) {
  // System units are read either way: the default list hides only the low-impact ones.
  const std::string out = format_list(systemd() ? list_unit_items(true) : list_startup_items(), all);
  // Written by length, not used as a printf format, since the text contains percent signs.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Turns a change's outcome into the command's exit code: 0 after a success line, otherwise
// whatever fail returns for the message.
static int print_result(const Result<std::string>& r) {
  if (!r) return fail(r.error());
  std::printf("\n  \x1b[32m✓\x1b[0m %s\n\n", text::printable(*r).c_str());
  return 0;
}

int run_startup_enable(const std::string& label) { return print_result(enable_startup_item(label)); }
int run_startup_disable(const std::string& label) { return print_result(disable_startup_item(label)); }

int run_startup_summary() {
  const std::string out = format_summary(summarize_startup_items(list_startup_items()));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::startup
