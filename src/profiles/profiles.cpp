/*
 * Keeps named developer profiles in one JSON store and runs the commands that list, activate,
 * inspect, create, delete and export them. Commands start from load_profiles, which reads the
 * store and adds the built-in profiles it lacks. Those that change something edit that copy in
 * memory and write it back whole through save_or_fail before they report success. The active
 * profile is stored only as an id, so it has to be looked up among the profiles at each use and
 * may match none.
 */
#include "profiles/profiles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "identity/identity.hpp"
#include "platform/os.hpp"
#include "util/fail.hpp"
#include "util/store.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/term.hpp"

namespace kv::profiles {

template <class J>
void to_json(J& j, const Profile& p) {
  // Starting from an explicit object makes a profile without timeouts write {} here, not null.
  J timeouts = J::object();
  for (const auto& [k, v] : p.idle_timeouts) timeouts[k] = v;
  j = J{{"id", p.id},
        {"name", p.name},
        {"description", p.description ? J(*p.description) : J(nullptr)},
        {"priority_processes", p.priority_processes},
        {"auto_kill_processes", p.auto_kill_processes},
        {"idle_timeouts", std::move(timeouts)},
        {"is_builtin", p.is_builtin},
        {"created_at", p.created_at ? J(*p.created_at) : J(nullptr)}};
}

// Keys read with at() must be present, or it throws; only description and created_at may be
// missing or null.
void from_json(const json::Generic& j, Profile& p) {
  j.at("id").get_to(p.id);
  j.at("name").get_to(p.name);
  auto opt = [&](const char* key) -> std::optional<std::string> {
    if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
    return j.at(key).get<std::string>();
  };
  p.description = opt("description");
  j.at("priority_processes").get_to(p.priority_processes);
  j.at("auto_kill_processes").get_to(p.auto_kill_processes);
  p.idle_timeouts = store::integer_map<std::uint64_t>(j.at("idle_timeouts"));
  j.at("is_builtin").get_to(p.is_builtin);
  p.created_at = opt("created_at");
}

template <class J>
void to_json(J& j, const ProfilesConfig& c) {
  // No active profile is written as null, not left out, because from_json below requires the key.
  j = J{{"active_profile", c.active_profile ? J(*c.active_profile) : J(nullptr)}, {"profiles", c.profiles}};
}

void from_json(const json::Generic& j, ProfilesConfig& c) {
  const auto& active = j.at("active_profile");
  c.active_profile = active.is_null() ? std::nullopt : std::optional<std::string>(active.get<std::string>());
  j.at("profiles").get_to(c.profiles);
}

namespace {

constexpr const char* kFile = "profiles.json";

Profile builtin(std::string id, std::string name, std::vector<std::string> priority, std::vector<std::string> kill,
                std::map<std::string, std::uint64_t> timeouts) {
  return Profile{std::move(id), std::move(name), std::nullopt, std::move(priority), std::move(kill), std::move(timeouts), true,
                 std::nullopt};
}

// Returns the first profile with this id, or null. The pointer points into c.profiles, so adding
// or erasing profiles can leave it dangling.
Profile* find(ProfilesConfig& c, const std::string& id) {
  for (auto& p : c.profiles)
    if (p.id == id) return &p;
  return nullptr;
}

// Returns 0 when the store was written, so callers go on only on 0 and otherwise pass the code on
// as the command's result.
int save_or_fail(const ProfilesConfig& c) {
  if (auto st = store::save_store(kFile, c); !st) return fail(st.error());
  return 0;
}

// A built-in profile written for apps this OS does not have says so, rather than quietly
// never finding them.
std::string absent_apps_line(const Profile& p) {
  if (!p.is_builtin) return {};
  const auto own = platform::builtin_profile_apps(p.id);
  return own && !own->absent_note.empty() ? fmt::format("  \x1b[33mℹ\x1b[0m {}\n\n", own->absent_note) : std::string();
}

using term::print;

}  // namespace

std::vector<Profile> builtin_profiles() {
  std::vector<Profile> out = {
      builtin("react-node", "React/Node Development", {"node", "npm", "Chrome", "Google Chrome", "Code", "Visual Studio Code"},
              {"Docker", "com.docker"}, {{"com.docker", 1800}}),
      builtin("ios-xcode", "iOS/Xcode Development", {"Xcode", "Simulator", "swift", "swiftc", "lldb"}, {"Docker", "node", "npm"},
              {{"com.docker", 0}, {"node", 0}}),
      builtin("data-science", "Data Science (Python/Jupyter)", {"python3", "python", "jupyter", "R", "RStudio"},
              {"Docker", "node", "Chrome"}, {{"com.docker", 900}}),
      builtin("general", "General Development", {}, {}, {}),
      builtin("creative", "Creative (Photo/Video)", {"Photoshop", "Final Cut Pro", "Premiere", "After Effects", "Lightroom"},
              {"Docker", "node", "Code"}, {{"com.docker", 0}, {"node", 0}}),
  };
  // The table above is the default. Where the platform has its own app lists for an id, they
  // replace both process lists whole, while the name and idle timeouts stay as in the table.
  for (auto& p : out)
    if (const auto own = platform::builtin_profile_apps(p.id)) {
      p.priority_processes.assign(own->priority.begin(), own->priority.end());
      p.auto_kill_processes.assign(own->auto_kill.begin(), own->auto_kill.end());
    }
  return out;
}

// Built-ins already in the config are kept as stored, even where the table now differs; missing
// ones go at the end in table order.
ProfilesConfig ensure_builtin_profiles(ProfilesConfig c) {
  for (auto& b : builtin_profiles()) {
    // A user's profile that merely shares the id does not count as the built-in, so both end up in
    // the list and find returns the earlier one.
    const bool present = std::any_of(c.profiles.begin(), c.profiles.end(), [&](const Profile& p) { return p.id == b.id && p.is_builtin; });
    if (!present) c.profiles.push_back(std::move(b));
  }
  return c;
}

// Only the copy in memory gains the built-ins; they reach the file with the next command that
// saves.
ProfilesConfig load_profiles() { return ensure_builtin_profiles(store::load_store<ProfilesConfig>(kFile)); }

std::optional<Profile> active_profile_record() {
  ProfilesConfig c = load_profiles();
  if (!c.active_profile) return std::nullopt;
  // The id may name a profile that is no longer stored, which counts as no active profile. The
  // result is a copy because c ends with this function.
  if (const Profile* p = find(c, *c.active_profile)) return *p;
  return std::nullopt;
}

std::vector<std::string> split_list(std::string_view option) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = option.find(',', start);
    // For "a, b" the first comma is at 1, giving "a"; start becomes 2 and the rest, " b", is
    // trimmed to "b". The piece is added before the end test, so text after the last comma counts
    // too, and an empty option gives one empty piece.
    out.emplace_back(text::trim(option.substr(start, comma == std::string_view::npos ? option.npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> running_entries(const std::vector<std::string>& wanted,
                                         const std::vector<collector::ProcessInfo>& processes) {
  // The list is built from wanted in the same order, so index i below means the same entry in
  // both. An entry is added once however many processes match it.
  const identity::NameList list(wanted, {platform::list_matching(), identity::Parts::NameHoldsEntry, false});
  std::vector<std::string> out;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (std::any_of(processes.begin(), processes.end(), [&](const auto& p) { return list.entry_matches(i, p.name); }))
      out.push_back(wanted[i]);
  return out;
}

json::Record to_record(const Profile& p) { return json::Record(p); }

int run_profile_list() {
  const ProfilesConfig c = load_profiles();
  const auto active = active_profile_record();
  std::string out = "\n  Developer Profiles\n  " + text::repeat("─", 17) + "\n\n";
  for (const auto& p : c.profiles) {
    const bool is_active = active && active->id == p.id;
    out += fmt::format("  {}{} {}{}\n", is_active ? "\x1b[32m● \x1b[0m" : "  ", text::pad_right(p.id, 15), text::printable(p.name),
                       p.is_builtin ? " (built-in)" : "");
  }
  return print(out + "\n");
}

int run_profile_activate(const std::string& id) {
  ProfilesConfig c = load_profiles();
  const Profile* p = find(c, id);
  if (!p) return fail(fmt::format("Profile '{}' not found", id));
  // The report below works from this copy, independent of the config that is changed and saved in
  // between.
  const Profile chosen = *p;
  c.active_profile = id;
  // A failed save ends the command here, so success is not reported for a choice that was not
  // stored.
  if (int rc = save_or_fail(c)) return rc;
  std::string out = fmt::format("\n  \x1b[32m✓\x1b[0m Activated profile: {}\n\n", text::printable(chosen.name)) +
                    absent_apps_line(chosen) + "  Priority processes:\n";
  for (const auto& e : chosen.priority_processes) out += "    • " + text::printable(e) + "\n";
  out += "  Auto-kill when idle:\n";
  for (const auto& e : chosen.auto_kill_processes) out += "    • " + text::printable(e) + "\n";
  return print(out + "\n");
}

int run_profile_deactivate() {
  ProfilesConfig c = load_profiles();
  // With no profile active this changes nothing, and the command still saves and reports success.
  c.active_profile.reset();
  if (int rc = save_or_fail(c)) return rc;
  return print("\n  \x1b[32m✓\x1b[0m Profile deactivated\n\n");
}

int run_profile_status() {
  const auto snap = collector::take_snapshot();
  const auto active = active_profile_record();
  if (!active) return print("\n  No active profile\n\n  Run 'kestoravin profile list' to see available profiles.\n\n");
  std::string out = fmt::format("\n  Active Profile: \x1b[32m{}\x1b[0m\n\n", text::printable(active->name)) + absent_apps_line(*active);
  // Each section appears only when at least one of its entries is running; with neither, the
  // report is just the heading and the note on absent apps, if there is one.
  if (const auto prio = running_entries(active->priority_processes, snap.processes); !prio.empty()) {
    out += "  Running priority processes:\n";
    for (const auto& e : prio) out += "    \x1b[32m●\x1b[0m " + text::printable(e) + "\n";
  }
  if (const auto kill = running_entries(active->auto_kill_processes, snap.processes); !kill.empty()) {
    out += "  Killable processes running:\n";
    for (const auto& e : kill) out += "    \x1b[33m●\x1b[0m " + text::printable(e) + "\n";
  }
  return print(out + "\n");
}

int run_profile_create(const std::string& id, const std::string& name, const std::optional<std::string>& priority,
                       const std::optional<std::string>& auto_kill) {
  // An option not given means an empty list, whereas one given as empty text goes through
  // split_list and yields one empty entry.
  const auto prio = priority ? split_list(*priority) : std::vector<std::string>{};
  const auto kill = auto_kill ? split_list(*auto_kill) : std::vector<std::string>{};
  ProfilesConfig c = load_profiles();
  // The loaded config includes the built-ins, so their ids are refused here as well, even if the
  // file does not hold them yet.
  if (find(c, id)) return fail(fmt::format("Profile '{}' already exists", id));
  // The values follow the field order of Profile: no description, no idle timeouts, not built-in,
  // and the current UTC time as created_at.
  c.profiles.push_back(Profile{id, name, std::nullopt, prio, kill, {}, false, timeutil::rfc3339_utc(timeutil::now_timespec())});
  if (int rc = save_or_fail(c)) return rc;
  return print(fmt::format("\n  \x1b[32m✓\x1b[0m Created profile: {}\n\n", text::printable(name)));
}

int run_profile_delete(const std::string& id) {
  ProfilesConfig c = load_profiles();
  // An iterator is needed here for erase, hence not find, which gives a pointer.
  const auto it = std::find_if(c.profiles.begin(), c.profiles.end(), [&](const Profile& p) { return p.id == id; });
  if (it == c.profiles.end()) return fail(fmt::format("Profile '{}' not found", id));
  if (it->is_builtin) return fail("Cannot delete built-in profiles");
  c.profiles.erase(it);
  // An empty active_profile compares unequal to any id, so this clears it only when the deleted
  // profile was the active one; otherwise the store would name a profile that is gone.
  if (c.active_profile == id) c.active_profile.reset();
  if (int rc = save_or_fail(c)) return rc;
  return print(fmt::format("\n  \x1b[32m✓\x1b[0m Deleted profile: {}\n\n", text::printable(id)));
}

int run_profile_export(const std::string& id) {
  ProfilesConfig c = load_profiles();
  const Profile* p = find(c, id);
  if (!p) return fail(fmt::format("Profile '{}' not found", id));
  // An exception while the JSON is built or printed becomes a failed command with its message
  // instead of ending the program.
  try {
    return print(json::pretty(to_record(*p)) + "\n");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kv::profiles
