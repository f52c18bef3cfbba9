#pragma once
// Launch agents and daemons: what starts with the machine or the session, what it costs, and
// enabling or disabling it through launchctl.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kv::startup {

struct StartupItem {
  std::string label;
  std::string name;
  std::string item_type;  // "user-agent", "global-agent", "system-agent", "daemon"
  std::string path;
  std::string description;
  std::string safety;  // "safe" or "caution"
  std::optional<std::string> program;
  std::uint32_t impact_score = 0;
  bool enabled = false;
  bool running = false;
  bool is_system = false;
};

struct StartupSummary {
  std::size_t total_count = 0, enabled_count = 0, running_count = 0, agent_count = 0, daemon_count = 0;
  std::uint32_t total_impact_score = 0;
  std::vector<StartupItem> high_impact;
};

// Pure pieces of the scan.
std::optional<std::string> plist_program(std::string_view content);
std::uint32_t heuristic_score(std::string_view label, const std::optional<std::string>& program);
std::string heuristic_description(std::string_view label, const std::optional<std::string>& program);
std::string name_from_label(std::string_view label);
std::set<std::string> parse_launchctl_list(std::string_view output);

std::uint32_t current_uid();
std::vector<StartupItem> scan_launch_folder(const std::string& folder, const std::string& item_type,
                                            const std::set<std::string>& listed);
std::vector<StartupItem> list_startup_items();
Result<std::string> enable_startup_item(const std::string& label);
Result<std::string> disable_startup_item(const std::string& label);
StartupSummary summarize_startup_items(const std::vector<StartupItem>& items);

// systemd units (Linux): what a unit file says about itself.
struct UnitFile {
  std::string description;             // [Unit] Description=
  std::optional<std::string> program;  // first word of [Service] ExecStart=
  bool installable = false;            // [Install] names a target that starts it
};
UnitFile parse_unit_file(std::string_view content);
// Unit and desktop files are a few KiB; a bigger one is read only this far.
inline constexpr std::uint64_t kStartupFileLimit = 256 * 1024;
// A unit rated by what it is (its name's words, its program), not by letters its name contains.
std::uint32_t unit_score(std::string_view unit, const std::optional<std::string>& program);
// The item `startup enable`/`disable` means by label: the exact label, else the unit or entry of
// that name with its suffix left off (a service first, as systemctl reads a bare name). "user:" or
// "system:" in front picks between units of one name (the user's own without); labels that look
// alike (file names that are not UTF-8) are an error, never a guess.
Result<const StartupItem*> find_by_label(const std::vector<StartupItem>& items, std::string_view label);
std::set<std::string> parse_active_units(std::string_view output);
// Units with an [Install] section in the folders given (most important first), item types as
// given, `running` from the set of active units; `enabled` is provisional (false when masked).
std::vector<StartupItem> scan_unit_folders(const std::vector<std::pair<std::string, std::string>>& folders,
                                           const std::set<std::string>& active);
// User units, and system units too when include_system; sorted like list_startup_items.
std::vector<StartupItem> list_unit_items(bool include_system);
Result<std::string> change_unit(const std::vector<StartupItem>& items, const std::string& label, bool enable);

// Desktop-session autostart entries (XDG): what a .desktop file says about starting.
struct DesktopEntry {
  std::string name, comment;
  std::optional<std::string> program;  // first word of Exec=
  bool hidden = false;                 // Hidden=true: as if the entry were not there
  bool gnome_disabled = false;         // X-GNOME-Autostart-enabled=false
  std::vector<std::string> only_show_in, not_show_in;
};
DesktopEntry parse_desktop_entry(std::string_view content);
// Whether the entry starts in a session running these desktops.
bool starts_in(const DesktopEntry& e, const std::vector<std::string>& desktops);
// Entries of the folders given (the user's first, overriding the others by file name) that
// start in this session; Hidden and X-GNOME-Autostart-enabled=false ones are listed disabled.
std::vector<StartupItem> scan_autostart_folders(const std::vector<std::pair<std::string, bool>>& folders,
                                                const std::vector<std::string>& desktops);
// Turns an entry on or off for this user with a copy in the user's folder, as desktop
// settings do: Hidden=true to disable, the copy without Hidden= or the GNOME key to enable.
Result<std::string> change_autostart(const StartupItem& item, const std::string& user_dir, bool enable);

std::string format_list(const std::vector<StartupItem>& items, bool all);
std::string format_summary(const StartupSummary& s);

int run_startup_list(bool all);
int run_startup_enable(const std::string& label);
int run_startup_disable(const std::string& label);
int run_startup_summary();

}  // namespace kv::startup
