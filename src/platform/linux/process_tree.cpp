// Linux: the process tree from /proc.
#include <limits.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <string>

#include "platform/proc_parse.hpp"
#include "platform/process_tree.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

namespace kv::platform {

namespace {
std::optional<std::string> stat_line(std::uint32_t pid) {
  auto text = store::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return std::move(*text);
}
}  // namespace

bool stat_line_is_kernel_thread(std::string_view line) {
  constexpr std::uint64_t kPfKthread = 0x00200000;
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  // After the name: (3) state (4) ppid (5) pgrp (6) session (7) tty_nr (8) tpgid (9) flags.
  const auto fields = text::split_whitespace(line.substr(close + 1));
  if (fields.size() < 7) return false;
  std::uint64_t flags = 0;
  for (char c : fields[6]) {
    if (c < '0' || c > '9') return false;
    flags = flags * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return (flags & kPfKthread) != 0;
}

std::optional<std::string> working_folder(std::uint32_t pid) {
  char link[PATH_MAX];
  const std::string path = "/proc/" + std::to_string(pid) + "/cwd";
  const ssize_t n = readlink(path.c_str(), link, sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return std::nullopt;
  return std::string(link, static_cast<std::size_t>(n));
}

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
  const auto line = stat_line(pid);
  if (!line) return std::nullopt;
  const auto st = parse_pid_stat(*line);
  if (!st || st->ppid == 0) return std::nullopt;
  return st->ppid;
}

std::optional<std::uint64_t> process_start_mark(std::uint32_t pid) {
  const auto line = stat_line(pid);
  if (!line) return std::nullopt;
  const auto st = parse_pid_stat(*line);
  if (!st) return std::nullopt;
  return st->starttime;
}

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
  const auto line = stat_line(pid);
  if (!line) return std::nullopt;
  const auto st = parse_pid_stat(*line);
  if (!st) return std::nullopt;
  std::string cmdline;
  if (comm_may_be_cut(st->comm))
    if (auto text = store::read_file("/proc/" + std::to_string(pid) + "/cmdline", 65536)) cmdline = std::move(*text);
  return ProcessIdentity{pid, st->starttime, resolve_process_name(st->comm, cmdline), std::string(st->comm)};
}

std::uint32_t pid_limit() {
  // The kernel's own ceiling (PID_MAX_LIMIT, 2^22) when pid_max cannot be read; pid_max can be
  // raised at run time but never above that.
  constexpr std::uint32_t kCeiling = 4194304;
  static const std::uint32_t limit = [] {
    const auto text = store::read_file("/proc/sys/kernel/pid_max", 64);
    if (!text) return kCeiling;
    const auto t = text::trim(*text);
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // pid_max is one above the largest pid.
    return ec == std::errc() && end == t.data() + t.size() && v > 2 && v <= kCeiling ? v - 1 : kCeiling;
  }();
  return limit;
}

bool holds_package_lock(std::uint32_t pid) {
  // dpkg's and apt's locks (PackageKit's apt backend and unattended-upgrade take them too) and
  // rpm's, by device and inode: the same files whatever the process holding them is called.
  static constexpr const char* kLockFiles[] = {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock",
                                               "/var/lib/apt/lists/lock",     "/var/cache/apt/archives/lock",
                                               "/var/lib/rpm/.rpm.lock",      "/usr/lib/sysimage/rpm/.rpm.lock"};
  const auto text = store::read_file("/proc/locks", 4u << 20);
  if (!text) return false;
  const auto held = parse_proc_locks(*text);
  for (const char* path : kLockFiles) {
    struct stat st {};
    if (::stat(path, &st) != 0) continue;
    for (const auto& l : held)
      if (l.pid == pid && l.inode == st.st_ino && l.dev_major == major(st.st_dev) && l.dev_minor == minor(st.st_dev)) return true;
  }
  return false;
}

bool is_kernel_thread(std::uint32_t pid) {
  if (pid == 2) return true;  // kthreadd, the parent of every kernel thread
  const auto line = stat_line(pid);
  return line && stat_line_is_kernel_thread(*line);
}

}  // namespace kv::platform
