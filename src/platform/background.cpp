#include "platform/background.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace kv::platform {
namespace {

// /dev/fd lists this process's open descriptors on both Linux and macOS; walking every number up
// to the limit instead could mean a million close() calls where the limit was raised.
void close_descriptors_from(int first) {
  std::vector<int> open;
  if (DIR* d = ::opendir("/dev/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd >= first && fd != own) open.push_back(static_cast<int>(fd));
    }
    ::closedir(d);
    for (int fd : open) ::close(fd);
    return;
  }
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

void detach_from_starter() {
  ::setsid();  // fails only for a group leader, which a freshly started child is not
  // Failing to leave the starting folder costs nothing but that folder staying pinned.
  [[maybe_unused]] const int in_root = ::chdir("/");
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) std::signal(sig, SIG_DFL);
  close_descriptors_from(3);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
}

void FileLock::write_holder(std::uint32_t pid) {
  const std::string text = std::to_string(pid) + "\n";
  if (::ftruncate(fd_, 0) != 0) return;
  [[maybe_unused]] const ssize_t n = ::pwrite(fd_, text.data(), text.size(), 0);  // the lock holds either way
}

std::optional<FileLock> try_lock_file(const std::filesystem::path& path, bool create) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(fd);
}

}  // namespace kv::platform
