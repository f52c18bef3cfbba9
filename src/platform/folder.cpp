/*
 * Lists a folder and reads the start of a file, turning file system errors into a shorter list or
 * no value. The two functions are independent and keep no state between calls.
 */
#include "platform/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kv::platform {

std::vector<FolderEntry> read_folder(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<FolderEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    FolderEntry e{it->path().filename().string(), it->path(), FolderEntry::Kind::Other};
    // Its own error code: an entry that cannot be examined stays in the list as Other and does not
    // end the loop.
    std::error_code k;
    const auto st = it->symlink_status(k);
    if (!k) {
      if (fs::is_symlink(st)) e.kind = FolderEntry::Kind::Symlink;
      else if (fs::is_regular_file(st)) e.kind = FolderEntry::Kind::Regular;
      else if (fs::is_directory(st)) e.kind = FolderEntry::Kind::Directory;
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return out;
}

std::optional<std::string> read_file_head(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Tests the open descriptor, not the path, so the file checked is the one read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(max_bytes), '\0');
  std::size_t got = 0;
  // read may return less than asked, so it repeats until the buffer is full or the file ends.
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace kv::platform
