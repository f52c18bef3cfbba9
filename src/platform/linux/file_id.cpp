#include "platform/file_id.hpp"

#include <sys/stat.h>

namespace kv::platform {

FileId file_id(const struct stat& st) {
#if defined(__APPLE__)
  const auto& m = st.st_mtimespec;
  const auto& c = st.st_ctimespec;
#else
  const auto& m = st.st_mtim;
  const auto& c = st.st_ctim;
#endif
  return FileId{true,
                static_cast<std::uint64_t>(st.st_dev),
                static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::int64_t>(st.st_size),
                static_cast<std::int64_t>(m.tv_sec),
                static_cast<std::int64_t>(m.tv_nsec),
                static_cast<std::int64_t>(c.tv_sec),
                static_cast<std::int64_t>(c.tv_nsec)};
}

FileId file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return file_id(st);
}

}  // namespace kv::platform
