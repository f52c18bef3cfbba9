// Background processes of a Linux desktop that a developer can pause or end. On Linux every entry
// names exactly one program (compared with the process name as a whole), so each is the name the
// kernel reports; names longer than 15 bytes are the program's own name, which the snapshot reads
// from its command line.
#include "platform/os.hpp"

namespace kv::platform {
namespace {

// Crash reporters and editor helpers that start again when needed.
constexpr std::string_view kStop[] = {"apport", "whoopsie", "kerneloops", "abrt-dbus", "abrt-applet", "clangd"};

// File indexers, update services and sync clients: frozen, they keep their work for later.
constexpr std::string_view kPause[] = {"tracker-miner-fs-3", "tracker-miner-fs", "tracker-extract-3", "localsearch-3",
                                       "baloo_file",         "baloo_file_extractor", "packagekitd", "fwupd",
                                       "dropbox",            "nextcloud",       "owncloud",          "insync",
                                       "onedrive",           "megasync"};

// `battery restore` finds these again by the rule that paused them, and resumes the optimizer's
// pause list with them.
constexpr ThrottleEntry kThrottle[] = {{"localsearch-3", "File indexing"},
                                       {"tracker-miner-fs-3", "File indexing"},
                                       {"baloo_file", "KDE file indexing"},
                                       {"packagekitd", "Package updates"},
                                       {"fwupd", "Firmware updates"},
                                       {"dropbox", "Dropbox sync"},
                                       {"nextcloud", "Nextcloud sync"},
                                       {"insync", "Google Drive sync"},
                                       {"onedrive", "OneDrive sync"}};

// Every running container (paused through the engine: frozen with SIGSTOP, the engine's daemons
// left the containers running), chat and sync clients, and front-end build watchers of the user.
constexpr std::string_view kMeeting[] = {"container:*", "docker-desktop", "slack",
                                         "dropbox", "nextcloud",  "insync",     "onedrive",       "localsearch-3",
                                         "baloo_file", "esbuild", "turbo"};

// The built-in profiles' programs as Linux names them (Chrome runs as "chrome", Visual Studio Code
// as "code", the Docker engine as "dockerd", GIMP under its versioned name).
constexpr std::string_view kWebPriority[] = {"node", "npm", "chrome", "chromium", "code"};
constexpr std::string_view kWebKill[] = {"dockerd", "containerd"};
constexpr std::string_view kSwiftPriority[] = {"swift", "swiftc", "lldb", "sourcekit-lsp"};
constexpr std::string_view kSwiftKill[] = {"dockerd", "node", "npm"};
constexpr std::string_view kDataPriority[] = {"python3", "python", "jupyter", "jupyter-lab", "R", "rstudio"};
constexpr std::string_view kDataKill[] = {"dockerd", "node", "chrome"};
constexpr std::string_view kCreativePriority[] = {"gimp", "gimp-2.10", "darktable", "kdenlive", "blender", "inkscape", "krita"};
constexpr std::string_view kCreativeKill[] = {"dockerd", "node", "code"};

}  // namespace

// Under KESTORAVIN_TEST_OS=macos the features' own (macOS) lists apply.
std::optional<std::span<const std::string_view>> optimize_stop_list() {
  if (current_os() == Os::MacOS) return std::nullopt;
  return kStop;
}
std::optional<std::span<const std::string_view>> optimize_pause_list() {
  if (current_os() == Os::MacOS) return std::nullopt;
  return kPause;
}
std::optional<std::span<const ThrottleEntry>> battery_throttle_list() {
  if (current_os() == Os::MacOS) return std::nullopt;
  return kThrottle;
}
std::optional<std::span<const std::string_view>> meeting_mode_targets() {
  if (current_os() == Os::MacOS) return std::nullopt;
  return kMeeting;
}

std::optional<ProfileApps> builtin_profile_apps(std::string_view id) {
  if (current_os() == Os::MacOS) return std::nullopt;
  if (id == "react-node") return ProfileApps{kWebPriority, kWebKill, {}};
  if (id == "ios-xcode") return ProfileApps{kSwiftPriority, kSwiftKill, "Xcode and Simulator exist only on macOS."};
  if (id == "data-science") return ProfileApps{kDataPriority, kDataKill, {}};
  if (id == "general") return ProfileApps{{}, {}, {}};
  if (id == "creative")
    return ProfileApps{kCreativePriority, kCreativeKill,
                       "Photoshop, Final Cut Pro, Premiere, After Effects and Lightroom do not exist on Linux; "
                       "this profile watches Linux photo and video programs instead."};
  return std::nullopt;
}

}  // namespace kv::platform
