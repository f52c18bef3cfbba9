#pragma once
// Where the per-user data folder lives.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kv::platform {

struct DataDirChoice {
  std::filesystem::path path;
  // Set when an older location is kept because it holds the data: the standard place it would
  // otherwise be (nothing is moved without the user).
  std::optional<std::filesystem::path> standard_path;
};

// The folder used on macOS: {home}/Library/Application Support/kestoravin.
std::filesystem::path macos_data_dir(const std::filesystem::path& home);

// The XDG rule: $XDG_DATA_HOME/kestoravin (an absolute XDG_DATA_HOME only, as the base-directory
// rules say), else {home}/.local/share/kestoravin. When that folder does not exist but the older
// {home}/Library/Application Support/kestoravin holds files, the older one stays in use; an empty
// older folder holds nothing to keep.
DataDirChoice xdg_data_dir(const std::optional<std::string>& home, const std::optional<std::string>& xdg_data_home,
                           const std::function<bool(const std::filesystem::path&)>& is_dir,
                           const std::function<bool(const std::filesystem::path&)>& holds_files);

// This OS's choice from the environment; ./kestoravin when no home directory is known.
DataDirChoice data_dir_choice();

}  // namespace kv::platform
