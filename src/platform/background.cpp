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

void FileLock::clear_holder() {
  if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) return;  // the lock goes either way
}

std::optional<std::string> service_of_cgroup(std::string_view text) {
  // The unified hierarchy's line ("0::/path"), else the systemd one of the older layout.
  std::string_view path;
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.rfind("0::", 0) == 0 && line.size() > 4) path = line.substr(3);
    else if (path.empty() && line.find(":name=systemd:") != std::string_view::npos) path = line.substr(line.find(":name=systemd:") + 14);
  }
  const auto slash = path.rfind('/');
  const std::string_view unit = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kService = ".service";
  if (unit.size() <= kService.size() || unit.substr(unit.size() - kService.size()) != kService) return std::nullopt;
  if (unit.rfind("user@", 0) == 0) return std::nullopt;  // the user manager itself, not a service it runs
  return std::string(unit);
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
