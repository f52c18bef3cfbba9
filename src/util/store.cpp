#include "util/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/data_dir.hpp"

namespace kv::store {

std::filesystem::path data_dir() { return platform::data_dir_choice().path; }

std::filesystem::path store_path(std::string_view file_name) { return data_dir() / file_name; }

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error{std::strerror(errno)};
  auto fail = [fd](std::string message) -> Result<std::string> {
    ::close(fd);
    return Error{std::move(message)};
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Kernel tables (/proc) report size 0, so the size is only a first check; the read counts too.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(std::string(kTooLarge));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > max_bytes) return fail(std::string(kTooLarge));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return fail(std::strerror(errno));
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> read_store_text(const std::filesystem::path& path) {
  auto text = read_file(path, kStoreLimit);
  // A command may read a store more than once (to show it, then to change it): one warning.
  static std::mutex warned_mu;
  static std::set<std::string> warned;
  const auto first_time = [&] {
    std::lock_guard lock(warned_mu);
    return warned.insert(path.string()).second;
  };
  if (!text && text.error() == kTooLarge && first_time())
    std::fprintf(stderr, "  \x1b[33m⚠\x1b[0m %s is larger than %llu MiB; using defaults\n", path.c_str(),
                 static_cast<unsigned long long>(kStoreLimit >> 20));
  return text;
}

namespace {

// Where a write to path really lands: symbolic links followed, also dangling ones (their target
// is created). A loop of links stops after a bounded number of steps and is written as the link.
std::filesystem::path resolve_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    const auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

}  // namespace

Status append_line(const std::filesystem::path& path, std::string line, unsigned mode) {
  // O_NONBLOCK and a regular file only: a FIFO under the file's name must not hold the writer.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return Error{std::strerror(errno)};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{"not a regular file"};
  }
  line.push_back('\n');
  // A line cut short by a crash would swallow this one: start on a fresh line.
  char last = '\n';
  if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    line.insert(line.begin(), '\n');
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  ::close(fd);
  if (n < 0) return Error{std::strerror(saved)};
  if (static_cast<std::size_t>(n) != line.size()) return Error{"short write"};
  return ok_status();
}

Status write_file_atomic(const std::filesystem::path& link, std::string_view text, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path path = resolve_links(link);
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // The rename below would replace a file the user made read-only (and keep its bits): refused,
  // as writing to it in place would be. No write bit at all counts for root too.
  if (existed && ((old.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0)) {
    const int e = (old.st_mode & 0222) == 0 ? EACCES : errno;
    return Error{std::strerror(e)};
  }
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error{std::strerror(errno)};
  auto fail = [&](int e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error{std::strerror(e)};
  };
  // The user's own choice of permissions (a store narrowed to 0600, or widened) survives a save.
  if (existed && ::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Error{std::strerror(e)};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Error{std::strerror(e)};
  }
  return ok_status();
}

}  // namespace kv::store
