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

// `battery restore` finds these again with `pgrep -x`, which compares the kernel's name of at most
// 15 bytes: a longer name could be paused but never resumed, so none is listed here.
constexpr ThrottleEntry kThrottle[] = {{"localsearch-3", "File indexing"},
                                       {"baloo_file", "KDE file indexing"},
                                       {"packagekitd", "Package updates"},
                                       {"fwupd", "Firmware updates"},
                                       {"dropbox", "Dropbox sync"},
                                       {"nextcloud", "Nextcloud sync"},
                                       {"insync", "Google Drive sync"},
                                       {"onedrive", "OneDrive sync"}};

// Container engines, chat and sync clients, and front-end build watchers of the user. Meeting
// mode reads names from `ps`, which shows the kernel's name of at most 15 bytes.
constexpr std::string_view kMeeting[] = {"dockerd", "containerd", "podman",     "docker-desktop", "slack",
                                         "dropbox", "nextcloud",  "insync",     "onedrive",       "localsearch-3",
                                         "baloo_file", "esbuild", "turbo"};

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

}  // namespace kv::platform
