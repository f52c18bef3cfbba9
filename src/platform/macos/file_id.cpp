/*
 * Splits a stat result's modification time, then its change time, into seconds and nanoseconds
 * from macOS's timespec fields.
 */
#include "platform/file_id.hpp"

#include <sys/stat.h>

namespace kv::platform {

StatTimes stat_times(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_mtimespec.tv_sec), static_cast<std::int64_t>(st.st_mtimespec.tv_nsec),
          static_cast<std::int64_t>(st.st_ctimespec.tv_sec), static_cast<std::int64_t>(st.st_ctimespec.tv_nsec)};
}

}  // namespace kv::platform
