#include "platform/file_id.hpp"

#include <sys/stat.h>

namespace kv::platform {

FileId file_id(const struct stat& st) {
  const auto t = stat_times(st);
  return FileId{true,
                static_cast<std::uint64_t>(st.st_dev),
                static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::int64_t>(st.st_size),
                t.mtime_sec,
                t.mtime_nsec,
                t.ctime_sec,
                t.ctime_nsec};
}

FileId file_id(const std::string& path) {
  struct stat st {};
  // stat follows links, so the id is the target's. Two failed lookups compare equal, both being
  // default ids.
  if (::stat(path.c_str(), &st) != 0) return {};
  return file_id(st);
}

}  // namespace kv::platform
