#pragma once
// Run-time answers to "what does this operating system offer", so that feature code chooses
// its path without knowing which system it was built for.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

enum class Os { MacOS, Linux };
// The system whose paths the program takes: the one it was built for, or macOS on Linux under the
// test switch (KESTORAVIN_TEST_OS=macos).
Os current_os();
// The system this binary was built for (answered by linux/host.cpp or macos/host.cpp).
Os built_os();

// Whether processes' command lines, users and working folders are read: yes, but under the
// benchmarks' switch KESTORAVIN_TEST_NAMES_ONLY=1, which keeps to names alone as the reference
// those reads' cost is measured against.
bool identity_reads();

// The per-user service manager that starts login items and timed jobs.
enum class ServiceManager { Launchd, Systemd };
ServiceManager service_manager();

// How texts name the machine: "your Mac" / "this Mac" on macOS; "your system" / "this machine"
// on Linux, where the machine can be anything.
struct MachineWords {
  std::string_view your;   // "your Mac"
  std::string_view Your;   // "Your Mac"
  std::string_view this_;  // "this Mac"
  std::string_view This;   // "This Mac"
};
const MachineWords& machine_words();

// Kernel threads run no program of their own and cannot be acted on; busy lists put them after
// user processes. Never true on macOS, whose kernel shows as one process.
bool is_kernel_thread(std::uint32_t pid, std::optional<std::uint32_t> ppid);

// Seconds per step of a process's CPU time: Linux counts clock ticks (usually a hundredth of a
// second, so a half-second reading moves in steps of 2 %); none where the counters are finer than
// any reading shows (macOS: nanoseconds).
std::optional<double> cpu_time_step_s();

// macOS: the kernel's thermal pressure level, from the notify key
// "com.apple.system.thermalpressurelevel" (0 nominal, 1 moderate, 2 heavy, 3 trapping, 4 sleeping);
// none elsewhere or when it cannot be read.
std::optional<int> thermal_pressure_level();

// Background processes a developer can pause or end on this OS. None where the features' own
// lists (written for macOS) apply.
struct ThrottleEntry {
  std::string_view name, description;
};
std::optional<std::span<const std::string_view>> optimize_stop_list();
std::optional<std::span<const std::string_view>> optimize_pause_list();
std::optional<std::span<const ThrottleEntry>> battery_throttle_list();
// The folders `optimize --mode aggressive` cleans of week-old files ("~/" for the home folder),
// each regenerable by design. None where the feature's own (macOS) folders apply.
std::optional<std::span<const std::string_view>> optimize_cache_folders();
std::optional<std::span<const std::string_view>> meeting_mode_targets();

// A built-in developer profile's programs under this OS's process names, with a note naming the
// profile's apps that do not exist here (empty when all do). None where the profile's own lists
// (written for macOS) apply, or for an unknown profile.
struct ProfileApps {
  std::span<const std::string_view> priority, auto_kill;
  std::string_view absent_note;
};
std::optional<ProfileApps> builtin_profile_apps(std::string_view profile_id);

// The systemd user-unit folder ($XDG_CONFIG_HOME/systemd/user, default ~/.config/systemd/user),
// where systemd looks for units a user writes; none without a home directory.
std::optional<std::string> systemd_user_unit_dir();
// The user's unit folder among the data files ($XDG_DATA_HOME/systemd/user, default
// ~/.local/share/systemd/user), read after /etc/systemd/user; none without a home directory.
std::optional<std::string> systemd_user_data_unit_dir();

// Folders of desktop-session autostart entries, the user's first (it overrides the others by
// file name): $XDG_CONFIG_HOME/autostart, then each $XDG_CONFIG_DIRS/autostart (/etc/xdg). None
// where the session has no such thing.
struct AutostartDir {
  std::string path;
  bool user = false;
};
std::vector<AutostartDir> autostart_dirs();
// The desktops this session runs ($XDG_CURRENT_DESKTOP, colon-separated), for OnlyShowIn=.
std::vector<std::string> current_desktops();

}  // namespace kv::platform
