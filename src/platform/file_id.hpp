#pragma once
// What identifies a file's content without reading it: device, inode, size, modification time and
// status-change time. A file rewritten in place keeps its device and inode, and may get its size
// and modification time put back (touch -r, a restore), but no ordinary program can set the
// change time: any write moves it.
#include <cstdint>
#include <string>

struct stat;

namespace kv::platform {

struct FileId {
  bool present = false;
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const FileId&) const = default;
};

FileId file_id(const struct stat& st);

// A stat result's modification and change times (the field names differ by system).
struct StatTimes {
  std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
};
StatTimes stat_times(const struct stat& st);

// The file's id by path; not present when it cannot be looked at.
FileId file_id(const std::string& path);

}  // namespace kv::platform
