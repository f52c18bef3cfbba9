/*
 * Copies the modification and change times of a stat result as separate seconds and nanoseconds,
 * in that order.
 */
#include "platform/file_id.hpp"

#include <sys/stat.h>

namespace kv::platform {

StatTimes stat_times(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace kv::platform
