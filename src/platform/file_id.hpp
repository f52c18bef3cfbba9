#pragma once
// What identifies a file's content without reading it: device, inode, size and modification
// time. A file rewritten in place keeps its device and inode but not all four together.
#include <cstdint>
#include <string>

struct stat;

namespace kv::platform {

struct FileId {
  bool present = false;
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const FileId&) const = default;
};

FileId file_id(const struct stat& st);
// The file's id by path; not present when it cannot be looked at.
FileId file_id(const std::string& path);

}  // namespace kv::platform
