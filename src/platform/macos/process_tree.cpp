// macOS: the process tree from the kernel's process table.
#include <libproc.h>
#include <sys/sysctl.h>

#include <cstring>

#include "platform/darwin_convert.hpp"
#include "platform/process_tree.hpp"
#include "util/text.hpp"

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

std::optional<std::string> working_folder(std::uint32_t pid) {
  proc_vnodepathinfo vpi{};
  if (proc_pidinfo(static_cast<int>(pid), PROC_PIDVNODEPATHINFO, 0, &vpi, sizeof vpi) != static_cast<int>(sizeof vpi))
    return std::nullopt;
  const std::size_t n = strnlen(vpi.pvi_cdir.vip_path, sizeof vpi.pvi_cdir.vip_path);
  if (n == 0) return std::nullopt;
  return std::string(vpi.pvi_cdir.vip_path, n);
}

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

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
  const auto info = process_info(pid);
  if (!info) return std::nullopt;
  const timeval t = info->kp_proc.p_starttime;
  ProcessIdentity id;
  id.pid = pid;
  id.start_mark = static_cast<std::uint64_t>(t.tv_sec) * 1000000u + static_cast<std::uint64_t>(t.tv_usec);
  id.short_name.assign(info->kp_proc.p_comm, strnlen(info->kp_proc.p_comm, sizeof info->kp_proc.p_comm));
  // As the sampler names it: proc_name for what it may read, else the executable's file name
  // when p_comm was cut.
  char name[2 * MAXCOMLEN + 1] = {};
  char path[PROC_PIDPATHINFO_MAXSIZE] = {};
  if (const int n = proc_name(static_cast<pid_t>(pid), name, sizeof name); n > 0)
    id.name.assign(name, static_cast<std::size_t>(n));
  else if (const int m = proc_pidpath(static_cast<pid_t>(pid), path, sizeof path); m > 0 && id.short_name.size() >= MAXCOMLEN - 1)
    id.name = darwin::long_name_from_path(id.short_name, std::string_view(path, static_cast<std::size_t>(m)));
  else
    id.name = id.short_name;
  id.name = text::sanitize_utf8(id.name);
  return id;
}

// The kernel is one process on macOS: kernel_task, pid 0.
bool is_kernel_thread(std::uint32_t pid) { return pid == 0; }

// <sys/proc.h> keeps PID_MAX to the kernel; pids stay below 100000.
std::uint32_t pid_limit() { return 99999; }

// The installers hold no lock a program can read; updater_names() covers them.
bool holds_package_lock(std::uint32_t) { return false; }

// No such line on macOS; kept so the declaration holds on every system.
bool stat_line_is_kernel_thread(std::string_view) { return false; }

}  // namespace kv::platform
