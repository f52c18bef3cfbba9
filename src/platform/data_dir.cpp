/*
 * Chooses the per-user data folder without creating or moving anything. data_dir_choice gathers
 * the home folder, the system and the environment; on macOS that settles the answer, elsewhere it
 * passes them to xdg_data_dir. The disk checks go in as functions, so the rule itself can run
 * against made-up folders.
 */
#include "platform/data_dir.hpp"

#include "platform/folder.hpp"

#include <cstdlib>

#include "platform/os.hpp"
#include "platform/paths.hpp"

namespace kv::platform {

std::filesystem::path macos_data_dir(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "kestoravin";
}

DataDirChoice xdg_data_dir(const std::optional<std::string>& home, const std::optional<std::string>& xdg_data_home,
                           const std::function<bool(const std::filesystem::path&)>& is_dir,
                           const std::function<bool(const std::filesystem::path&)>& holds_files) {
  std::optional<std::filesystem::path> base;
  // A relative or empty XDG_DATA_HOME is ignored and the home folder decides instead.
  if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') base = *xdg_data_home;
  else if (home) base = std::filesystem::path(*home) / ".local" / "share";
  if (!base) return DataDirChoice{std::filesystem::path("kestoravin"), std::nullopt};
  const std::filesystem::path standard = *base / "kestoravin";
  // An existing standard folder wins even when it is empty; the older location is looked at only
  // while the standard one is absent.
  if (home && !is_dir(standard)) {
    const auto legacy = macos_data_dir(*home);
    if (is_dir(legacy) && holds_files(legacy)) return DataDirChoice{legacy, standard};
  }
  return DataDirChoice{standard, std::nullopt};
}

DataDirChoice data_dir_choice() {
  const auto home = home_dir();
  if (current_os() == Os::MacOS) {
    if (!home) return DataDirChoice{std::filesystem::path("kestoravin"), std::nullopt};
    return DataDirChoice{macos_data_dir(*home), std::nullopt};
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  return xdg_data_dir(
      home, xdg && *xdg ? std::optional<std::string>(xdg) : std::nullopt,
      [](const std::filesystem::path& p) {
        // The error_code overload makes an unreadable path count as no folder instead of throwing.
        std::error_code ec;
        return std::filesystem::is_directory(p, ec);
      },
      // Files of its own or in its folders: a folder of day files alone is 30 days of history.
      [](const std::filesystem::path& p) {
        // Looks two levels deep and stops at the first regular file: history/day.json counts,
        // a/b/day.json does not.
        for (const auto& e : read_folder(p)) {
          if (e.kind == FolderEntry::Kind::Regular) return true;
          if (e.kind == FolderEntry::Kind::Directory)
            for (const auto& inner : read_folder(e.path))
              if (inner.kind == FolderEntry::Kind::Regular) return true;
        }
        return false;
      });
}

}  // namespace kv::platform
