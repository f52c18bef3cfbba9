// macOS: the process tree from the kernel's process table.
#include <sys/sysctl.h>

#include <cstring>

#include "platform/process_tree.hpp"

namespace kv::platform {

namespace {
std::optional<kinfo_proc> process_info(std::uint32_t pid) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info;
  std::memset(&info, 0, sizeof info);
  size_t size = sizeof info;
  if (sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  return info;
}
}  // namespace

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
  const auto info = process_info(pid);
  if (!info) return std::nullopt;
  const pid_t parent = info->kp_eproc.e_ppid;
  if (parent <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(parent);
}

std::optional<std::uint64_t> process_start_mark(std::uint32_t pid) {
  const auto info = process_info(pid);
  if (!info) return std::nullopt;
  const timeval t = info->kp_proc.p_starttime;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000u + static_cast<std::uint64_t>(t.tv_usec);
}

// The kernel is one process on macOS: kernel_task, pid 0.
bool is_kernel_thread(std::uint32_t pid) { return pid == 0; }

// No such line on macOS; kept so the declaration holds on every system.
bool stat_line_is_kernel_thread(std::string_view) { return false; }

}  // namespace kv::platform
