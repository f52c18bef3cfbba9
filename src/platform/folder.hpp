#pragma once
// Reading folders and files that other programs own (unit folders, autostart folders): entries
// in a stable order, and a bounded read that never blocks on a FIFO or a device.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform {

struct FolderEntry {
  enum class Kind { Regular, Symlink, Directory, Other };
  std::string name;
  std::filesystem::path path;
  Kind kind = Kind::Other;  // of the entry itself: a link is a Symlink whatever it points at
};

// The entries of a folder sorted by name; empty when the folder cannot be read. A folder
// changing under the scan yields what could be read.
std::vector<FolderEntry> read_folder(const std::filesystem::path& dir);

// At most max_bytes from the start of a regular file (links followed). Config files are small;
// a huge one is read only as far as anyone would write settings. None when the path is not a
// regular file or cannot be read.
std::optional<std::string> read_file_head(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace kv::platform
