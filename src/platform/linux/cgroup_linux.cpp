// The cgroup files of a container. Each is a few hundred bytes of kernel text, read into one
// stack buffer: a sample reads about six of them per container.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/cgroup.hpp"

namespace kv::platform {
namespace {

std::optional<std::string> read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[8192];
  std::string out;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > 65536) break;  // no cgroup file is this long; a fake one is not read on
    } else if (n == 0 || errno != EINTR) {
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      break;
    }
  }
  ::close(fd);
  return out;
}

std::string join(const std::string& root, std::string_view rest) {
  std::string p = root;
  if (!p.empty() && p.back() == '/') p.pop_back();
  p += rest;
  return p;
}

}  // namespace

std::optional<std::string> read_process_cgroup(const std::string& proc_root, std::uint32_t pid) {
  return read_small(join(proc_root, "/proc/" + std::to_string(pid) + "/cgroup"));
}

std::optional<CgroupUsage> read_cgroup_usage(const std::string& sys_root, const ContainerCgroup& g) {
  const std::string mount = join(sys_root, "/sys/fs/cgroup/");
  // Pure v2 mounts the unified tree itself at /sys/fs/cgroup; hybrid systems below it. Asked once
  // per root: the layout is the boot's.
  static std::mutex mu;
  static std::map<std::string, bool> layouts;
  bool pure_v2 = false;
  {
    std::lock_guard lock(mu);
    auto it = layouts.find(mount);
    if (it == layouts.end()) it = layouts.emplace(mount, ::access((mount + "cgroup.controllers").c_str(), F_OK) == 0).first;
    pure_v2 = it->second;
  }
  const std::string v2 = g.unified.empty() ? std::string() : mount + (pure_v2 ? "" : "unified") + g.unified;
  const auto v2_file = [&](const char* name) { return v2.empty() ? std::nullopt : read_small(v2 + "/" + name); };
  const auto v1_file = [&](const std::string& dir, const char* name) {
    return dir.empty() ? std::nullopt : read_small(mount + dir + "/" + name);
  };
  CgroupUsage u;
  bool any = false;
  if (auto t = v1_file(g.cpuacct, "cpuacct.usage")) {
    u.cpu_ns = parse_cgroup_number(*t);
  } else if (auto cs = v2_file("cpu.stat")) {
    u.cpu_ns = parse_cpu_stat_usage_ns(*cs);
  }
  any = any || u.cpu_ns;

  const auto memory = [&](std::optional<std::string> usage, std::optional<std::string> stat, const char* inactive,
                          std::optional<std::string> limit) {
    if (!usage) return false;
    const auto in_use = parse_cgroup_number(*usage);
    if (!in_use) return false;
    const auto cache = stat ? parse_stat_field(*stat, inactive) : std::nullopt;
    u.memory_bytes = cache && *cache <= *in_use ? *in_use - *cache : *in_use;
    if (limit) u.memory_limit_bytes = parse_memory_limit(*limit);
    return true;
  };
  if (!memory(v1_file(g.memory, "memory.usage_in_bytes"), v1_file(g.memory, "memory.stat"), "total_inactive_file",
              v1_file(g.memory, "memory.limit_in_bytes")))
    (void)memory(v2_file("memory.current"), v2_file("memory.stat"), "inactive_file", v2_file("memory.max"));
  any = any || u.memory_bytes;

  if (auto b = v1_file(g.blkio, "blkio.throttle.io_service_bytes_recursive"); b && !b->empty()) {
    u.io = parse_blkio_bytes(*b);
  } else if (auto b1 = v1_file(g.blkio, "blkio.throttle.io_service_bytes")) {
    u.io = parse_blkio_bytes(*b1);
  } else if (auto io = v2_file("io.stat")) {
    u.io = parse_io_stat(*io);
  }

  if (auto f = v1_file(g.freezer, "freezer.state")) {
    u.frozen = f->starts_with("FROZEN") || f->starts_with("FREEZING");
  } else if (auto ev = v2_file("cgroup.events")) {
    u.frozen = parse_stat_field(*ev, "frozen").value_or(0) == 1;
  }
  if (!any) return std::nullopt;  // the group is gone: the container stopped
  return u;
}

}  // namespace kv::platform
