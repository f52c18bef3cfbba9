// Linux backend of the system-information facility, over /proc.
// Each process costs one small read per refresh: /proc/<pid>/stat holds pid, name, state,
// parent, CPU time, start time and memory. Its descriptor stays open between refreshes and is
// re-read with pread, which is far cheaper than open/read/close every time.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <cerrno>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/command_line.hpp"
#include "platform/disk_io.hpp"
#include "platform/linux/sysfs.hpp"
#include "platform/linux/gpu.hpp"
#include "platform/machine.hpp"
#include "platform/os.hpp"
#include "platform/proc_parse.hpp"
#include "platform/sock_traffic.hpp"
#include "platform/sysinfo.hpp"

namespace kv::platform {
namespace {

double monotonic_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads a whole small file relative to dirfd into buf; false when it cannot be read.
bool read_at(int dirfd, const char* rel, std::string& buf) {
  const int fd = openat(dirfd, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  buf.clear();
  char tmp[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, tmp, sizeof tmp);
    if (n > 0) {
      buf.append(tmp, static_cast<std::size_t>(n));
    } else {
      ok = (n == 0);
      break;
    }
  }
  close(fd);
  return ok;
}

// pread of a kept /proc file; fails with ESRCH once the process is gone.
bool pread_all(int fd, std::string& buf) {
  buf.resize(1024);
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = pread(fd, buf.data() + have, buf.size() - have, static_cast<off_t>(have));
    if (n < 0) return false;
    have += static_cast<std::size_t>(n);
    if (n == 0 || have < buf.size()) break;
    buf.resize(buf.size() * 2);
  }
  buf.resize(have);
  return have > 0;
}

// The limit on open descriptors is raised to its hard ceiling once, so that a descriptor can be
// kept for every process; a reserve stays free for everything else the program opens.
std::size_t kept_fd_budget() {
  static const std::size_t budget = [] {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::size_t{0};
    if (rl.rlim_cur < rl.rlim_max) {
      rlimit want = rl;
      want.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
      if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
    }
    const std::size_t reserve = 256;
    return rl.rlim_cur > reserve * 2 ? static_cast<std::size_t>(rl.rlim_cur) - reserve : std::size_t{0};
  }();
  return budget;
}

struct Entry {
  int fd = -1;
  int io_fd = -1;         // /proc/<pid>/io, kept like stat
  bool io_denied = false;  // another user's process: its disk figures stay unknown
  std::optional<PidIo> io;    // the counters as last read,
  double io_at = 0;           // when (monotonic seconds),
  std::uint64_t io_ticks = 0;  // the process's CPU ticks then,
  bool io_still = false;       // and whether they had not moved since the reading before
  std::uint64_t start_ticks = 0;
  std::uint64_t cpu_ticks = 0;
  std::string comm;  // the kernel's short name the name was resolved from
  // The stat line as last read (its name is `comm`) and when; for a single-threaded process also
  // its schedstat, kept open, and the time it had run when that line was read.
  PidStat last;
  double stat_at = 0;
  unsigned sightings = 0;  // refreshes that found the same process again
  int sched_fd = -1;
  bool sched_refused = false;  // no schedstat (a kernel without it), or one that tells nothing
  std::uint64_t ran_ns = 0;    // 0: not known
  std::string name;
  std::string command, cwd;
  std::optional<std::uint32_t> uid;
  unsigned generation = 0;
};

}  // namespace

struct SystemInfo::Impl {
  int root_fd = -1;
  DIR* dir = nullptr;
  long clk_tck = 100;
  long page_size = 4096;
  std::optional<std::uint64_t> btime;

  HostSample host;
  std::vector<CpuTicks> prev_cpu;
  std::vector<ProcessSample> procs;
  std::unordered_map<std::uint32_t, Entry> entries;
  std::size_t kept_fds = 0;
  unsigned generation = 0;
  double prev_proc_time = 0;
  std::string buf, io_buf;
  std::array<char, kCommandLineBytes> cmdline_buf;
  bool identity = identity_reads();
  const std::uint32_t own_uid = static_cast<std::uint32_t>(geteuid());
  std::optional<SocketTraffic> traffic;
  std::unordered_set<std::uint32_t> fresh_pids;
  // Processes that ended in this refresh and the one before: their children have a new parent.
  std::unordered_set<std::uint32_t> ended, ended_before;
  // Machine readings that need the previous one.
  std::vector<InterfaceCounters> prev_net;
  double prev_net_time = 0;
  std::optional<std::uint64_t> throttle_events;
  double thermal_at = 0;
  // The GPU: cards as last read, per-process use from their clients, and NVIDIA's own figures.
  std::vector<DrmCard> drm_cards;
  std::optional<DrmUsage> drm;
  std::map<std::string, float> client_busy;
  std::optional<NvmlReading> nvml;

  bool is_running_system = false;
  explicit Impl(const std::string& root) : is_running_system(root.empty()) {
    const std::string path = root.empty() ? "/proc" : root;
    root_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd >= 0) {
      const int dfd = dup(root_fd);
      if (dfd >= 0) {
        dir = fdopendir(dfd);
        if (!dir) close(dfd);
      }
    }
    clk_tck = std::max(1L, sysconf(_SC_CLK_TCK));
    page_size = std::max(1L, sysconf(_SC_PAGESIZE));
  }

  ~Impl() {
    for (auto& [pid, e] : entries)
      for (int fd : {e.fd, e.io_fd, e.sched_fd})
        if (fd >= 0) close(fd);
    if (dir) closedir(dir);
    if (root_fd >= 0) close(root_fd);
  }

  void forget(Entry& e) {
    for (int* fd : {&e.fd, &e.io_fd, &e.sched_fd})
      if (*fd >= 0) {
        close(*fd);
        --kept_fds;
        *fd = -1;
      }
    e.io_denied = false;
    e.io.reset();
  }

  // /proc/<pid>/io through a kept descriptor; none when it cannot be read. Other users' processes
  // refuse it (EACCES), and are not asked again while they live.
  std::optional<PidIo> read_io(std::uint32_t pid, Entry& e) {
    if (e.io_denied) return std::nullopt;
    if (e.io_fd < 0) {
      char rel[32];
      snprintf(rel, sizeof rel, "%u/io", pid);
      const int fd = openat(root_fd, rel, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        e.io_denied = errno == EACCES || errno == EPERM;
        return std::nullopt;
      }
      if (kept_fds < kept_fd_budget()) {
        e.io_fd = fd;
        ++kept_fds;
      } else {
        const bool ok = pread_all(fd, io_buf);
        close(fd);
        return ok ? parse_pid_io(io_buf) : std::nullopt;
      }
    }
    if (!pread_all(e.io_fd, io_buf)) {
      // The kernel checks the right to read at each read, not only at open.
      e.io_denied = errno == EACCES || errno == EPERM;
      return std::nullopt;
    }
    return parse_pid_io(io_buf);
  }

  // A read or a write is work done on the process's own CPU time. So a process whose counters had
  // not moved at their last reading, and that has used no CPU since, is not asked again until it
  // runs, or for kIoRecheckS: whatever it did meanwhile then counts in full, over the longer
  // interval, and from then on it is read every time while its counters move. Most of a machine's
  // processes are idle at any moment, and this spares most of the io rows.
  static constexpr double kIoRecheckS = 30;

  void fill_io(std::uint32_t pid, Entry& e, bool same, std::uint64_t ticks, double now, ProcessSample& s) {
    if (same && e.io && e.io_still && ticks == e.io_ticks && now - e.io_at < kIoRecheckS) {
      s.disk_read_bytes = e.io->read_bytes;
      s.disk_write_bytes = e.io->write_bytes;
      s.disk_read_rate = s.disk_write_rate = 0.0;
      return;
    }
    const auto io = read_io(pid, e);
    if (io) {
      s.disk_read_bytes = io->read_bytes;
      s.disk_write_bytes = io->write_bytes;
      if (same && e.io && now > e.io_at) {
        s.disk_read_rate = counter_rate(e.io->read_bytes, io->read_bytes, now - e.io_at);
        s.disk_write_rate = counter_rate(e.io->write_bytes, io->write_bytes, now - e.io_at);
      }
    }
    e.io_still = same && io && e.io && io->read_bytes == e.io->read_bytes && io->write_bytes == e.io->write_bytes;
    e.io = io;
    e.io_at = now;
    e.io_ticks = ticks;
  }

  // The stat line is the costliest read of a sample (the kernel formats 52 fields and walks the
  // process's threads and memory map for it); schedstat costs a fifth of it. A single-threaded
  // process whose run time has not moved since its stat line was read has not run since, and
  // what it alone changes (state, CPU time, name, threads, memory map) is as it was. Its parent
  // changes when that one ends: read again then. What others change otherwise (memory the kernel
  // reclaims from it, its nice) is read again after kStatRecheckS, two samples apart at the
  // slowest cadence. Multi-threaded processes always read stat: schedstat speaks for one thread
  // only. A one-shot command's two readings never open schedstat.
  static constexpr double kStatRecheckS = 60;

  // Whether the stat line must be read again; keeps the schedstat reading for the next time.
  bool stat_needed(std::uint32_t pid, Entry& e, double now) {
    if (e.fd < 0 || e.last.threads != 1 || e.sightings < 2 || e.sched_refused) return true;
    if (ended.count(e.last.ppid) || ended_before.count(e.last.ppid)) return true;
    const bool first = e.sched_fd < 0;
    if (first) {
      if (kept_fds >= kept_fd_budget()) return true;
      char rel[32];
      snprintf(rel, sizeof rel, "%u/schedstat", pid);
      e.sched_fd = openat(root_fd, rel, O_RDONLY | O_CLOEXEC);
      if (e.sched_fd < 0) {
        e.sched_refused = true;
        return true;
      }
      ++kept_fds;
      e.ran_ns = 0;
    }
    const std::uint64_t was = e.ran_ns;
    char line[96];
    const ssize_t n = pread(e.sched_fd, line, sizeof line, 0);
    e.ran_ns = n > 0 ? parse_pid_schedstat(std::string_view(line, static_cast<std::size_t>(n))).value_or(0) : 0;
    if (first && e.ran_ns == 0) {
      forget_sched(e);
      e.sched_refused = true;
    }
    return was == 0 || e.ran_ns != was || now - e.stat_at >= kStatRecheckS;
  }

  // Reads /proc/<pid>/stat into buf, through the kept descriptor when there is one.
  bool read_stat(std::uint32_t pid, Entry* known, bool* reopened) {
    *reopened = false;
    if (known && known->fd >= 0) {
      if (pread_all(known->fd, buf)) return true;
      forget(*known);  // gone, or the pid now names a new process
    }
    *reopened = true;
    char rel[32];
    snprintf(rel, sizeof rel, "%u/stat", pid);
    const int fd = openat(root_fd, rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (!pread_all(fd, buf)) {
      close(fd);
      return false;
    }
    if (known && kept_fds < kept_fd_budget()) {
      known->fd = fd;
      ++kept_fds;
    } else {
      close(fd);
    }
    return true;
  }

  // At most the first kCommandLineBytes of /proc/<pid>/cmdline, in `block`. One read: the kernel
  // fills the whole request from the process's memory unless the arguments end first (a title
  // set over them is read from one page), so a short read is the end, and a second read, which
  // locks the process's memory map again only to find that, is spared.
  std::string_view read_cmdline(std::uint32_t pid, std::array<char, kCommandLineBytes>& block) {
    char rel[32];
    snprintf(rel, sizeof rel, "%u/cmdline", pid);
    const int fd = openat(root_fd, rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = read(fd, block.data(), block.size());
    close(fd);
    return {block.data(), n > 0 ? static_cast<std::size_t>(n) : 0};
  }

  // Name, command line, user and working folder: once per process, and again after exec.
  void read_details(std::uint32_t pid, const PidStat& st, Entry& e) {
    e.command.clear();
    e.cwd.clear();
    e.uid.reset();
    // A kernel thread is root's, has no command line and works in no folder of anyone's.
    if (st.flags & kPfKthread) {
      e.uid = 0;
      e.name = resolve_process_name(st.comm, {});
      return;
    }
    if (!identity) {
      // The name alone: the command line only where the kernel cut the short name.
      e.name = resolve_process_name(st.comm, comm_may_be_cut(st.comm) ? read_cmdline(pid, cmdline_buf) : std::string_view());
      return;
    }
    // The owner of /proc/<pid> (and of its stat file, held open) is the process's effective user.
    char rel[32];
    struct stat sb{};
    snprintf(rel, sizeof rel, "%u", pid);
    if ((e.fd >= 0 ? fstat(e.fd, &sb) : fstatat(root_fd, rel, &sb, 0)) == 0) e.uid = sb.st_uid;
    const std::string_view block = read_cmdline(pid, cmdline_buf);
    e.name = resolve_process_name(st.comm, block);
    e.command = command_line_text(block);
    // Another user's process refuses its folder (EACCES) unless we are root: not asked.
    if (e.uid && *e.uid != own_uid && own_uid != 0) return;
    snprintf(rel, sizeof rel, "%u/cwd", pid);
    char link[PATH_MAX];
    if (const ssize_t n = readlinkat(root_fd, rel, link, sizeof link); n > 0 && static_cast<std::size_t>(n) < sizeof link)
      e.cwd.assign(link, static_cast<std::size_t>(n));
  }

  void refresh_processes() {
    procs.clear();
    if (!dir) return;
    const double now = monotonic_s();
    const double dt = prev_proc_time > 0 ? now - prev_proc_time : 0;
    prev_proc_time = now;
    ++generation;
    fresh_pids.clear();
    ended_before.swap(ended);
    ended.clear();
    rewinddir(dir);
    while (const dirent* d = readdir(dir)) {
      std::uint32_t pid = 0;
      const char* p = d->d_name;
      if (*p < '1' || *p > '9') continue;
      for (; *p >= '0' && *p <= '9'; ++p) pid = pid * 10 + static_cast<std::uint32_t>(*p - '0');
      if (*p) continue;

      auto [it, fresh] = entries.try_emplace(pid);
      Entry& e = it->second;
      const bool read_line = fresh || stat_needed(pid, e, now);
      std::optional<PidStat> st = e.last;
      if (read_line) {
        bool reopened = false;
        if (!read_stat(pid, &e, &reopened)) {
          forget(e);
          entries.erase(it);  // vanished between listing and reading
          ended.insert(pid);
          continue;
        }
        st = parse_pid_stat(buf);
        if (!st) {
          forget(e);
          entries.erase(it);
          continue;
        }
      } else {
        st->comm = e.comm;
      }
      const bool same = !fresh && e.start_ticks == st->starttime;
      const std::uint64_t ticks = st->utime + st->stime;
      float cpu = 0;
      if (same && dt > 0 && ticks >= e.cpu_ticks)
        cpu = static_cast<float>(static_cast<double>(ticks - e.cpu_ticks) / static_cast<double>(clk_tck) / dt * 100.0);
      // exec and renames change the kernel's short name without a new process: name it again then,
      // or a script that became java would stay "bash" for as long as it runs.
      if (!same) {
        fresh_pids.insert(pid);
        forget_io(e);
        forget_sched(e);
      }
      if (!same || e.comm != st->comm) {
        e.start_ticks = st->starttime;
        e.comm.assign(st->comm);
        read_details(pid, *st, e);
      }
      if (read_line) {
        e.last = *st;
        e.last.comm = {};  // a view of buf, which the next read overwrites
        e.stat_at = now;
      }
      if (same) ++e.sightings;
      e.cpu_ticks = ticks;
      e.generation = generation;

      ProcessSample s;
      s.pid = pid;
      if (st->ppid != 0) s.ppid = st->ppid;
      s.name = e.name;
      s.status = linux_state_name(st->state);
      s.cpu_percent = cpu;
      s.rss_bytes = st->rss_pages * static_cast<std::uint64_t>(page_size);
      s.vms_bytes = st->vsize;
      s.start_time_s = btime.value_or(0) + st->starttime / static_cast<std::uint64_t>(clk_tck);
      s.command = e.command;
      s.cwd = e.cwd;
      s.uid = e.uid;
      s.threads = st->threads;
      s.nice = st->nice;
      s.kernel_thread = (st->flags & kPfKthread) != 0 || pid == 2 || st->ppid == 2;
      fill_io(pid, e, same, ticks, now, s);
      procs.push_back(std::move(s));
    }
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.generation != generation) {
        forget(it->second);
        ended.insert(it->first);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    refresh_network(now);
    refresh_gpu_processes(now);
  }

  // Devices whose busy figure is the sum of their clients' (Intel): idle when every process was
  // measured and none used it, unknown when some could not be.
  void apply_client_busy() {
    for (std::size_t i = 0; i < drm_cards.size() && i < host.gpus.size(); ++i) {
      if (!drm_usage_from_clients(drm_cards[i].driver)) continue;
      const auto it = client_busy.find(drm_cards[i].pdev);
      if (it != client_busy.end()) host.gpus[i].utilization_percent = it->second;
      else if (drm && drm->complete()) host.gpus[i].utilization_percent = 0.0f;
    }
  }

  void refresh_gpus() {
    host.gpus.clear();
    if (current_os() == Os::MacOS) {
      host.gpus = tool_gpus();
      return;
    }
    drm_cards = read_drm_cards(sysfs_root());
    for (const auto& c : drm_cards) host.gpus.push_back(c.sample);
    apply_client_busy();
    nvml = read_nvml();
    if (nvml) host.gpus.insert(host.gpus.end(), nvml->devices.begin(), nvml->devices.end());
  }

  // Per-process GPU: DRM clients' fdinfo (walked only where cards exist) and NVML's samples. Each
  // source that sees every process makes "no use" a known 0; the macOS paths have none to give.
  void refresh_gpu_processes(double now) {
    if (current_os() == Os::MacOS) return;
    if (!drm_cards.empty() && root_fd >= 0) {
      if (!drm) drm.emplace(root_fd);
      client_busy = drm->refresh(procs, fresh_pids, now);
      apply_client_busy();
    }
    if (!nvml) return;
    for (auto& p : procs) {
      const auto it = nvml->process_percent.find(p.pid);
      if (it != nvml->process_percent.end()) p.gpu_percent = p.gpu_percent.value_or(0.0f) + it->second;
      else if (drm_cards.empty()) p.gpu_percent = 0.0f;
    }
  }

  void forget_sched(Entry& e) {
    if (e.sched_fd >= 0) {
      close(e.sched_fd);
      --kept_fds;
      e.sched_fd = -1;
    }
    e.sightings = 0;
    e.sched_refused = false;
    e.ran_ns = 0;
  }

  // A reused pid names another process: what was kept about the old one's I/O goes.
  void forget_io(Entry& e) {
    if (e.io_fd >= 0) {
      close(e.io_fd);
      --kept_fds;
      e.io_fd = -1;
    }
    e.io_denied = false;
    e.io.reset();
  }

  // Per-process network: the kernel's socket table on this system; macOS's tool under the test
  // switch; nothing for a test's fake tree, whose processes hold none of this system's sockets.
  void refresh_network(double now) {
    if (current_os() == Os::MacOS) {
      if (const auto rates = tool_network_rates())
        for (auto& p : procs)
          if (const auto it = rates->find(p.pid); it != rates->end()) {
            p.net_receive_rate = it->second.receive;
            p.net_send_rate = it->second.send;
          }
      return;
    }
    if (!is_running_system) return;
    if (!traffic) traffic.emplace(root_fd, static_cast<std::uint32_t>(getpid()));
    traffic->refresh(procs, fresh_pids, now);
  }

  void refresh_cpu() {
    if (root_fd < 0 || !read_at(root_fd, "stat", buf)) return;
    ProcStat ps = parse_proc_stat(buf);
    if (ps.btime) btime = ps.btime;
    host.cpu_count = static_cast<std::uint32_t>(ps.cpus.size());
    host.cpu_percent = cpu_usage_percent(prev_cpu, ps.cpus);
    host.cpu_per_core = cpu_core_percents(prev_cpu, ps.cpus);
    const auto waits = cpu_wait_shares(prev_cpu, ps.cpus);
    host.iowait_percent = waits.iowait;
    host.steal_percent = waits.steal;
    prev_cpu = std::move(ps.cpus);
  }

  void refresh_machine() {
    const double now = monotonic_s();
    host.load_average = root_fd >= 0 && read_at(root_fd, "loadavg", buf) ? parse_loadavg(buf) : std::nullopt;
    host.network.clear();
    host.loopback_rate.reset();
    if (root_fd >= 0 && read_at(root_fd, "net/dev", buf)) {
      auto cur = parse_proc_net_dev(buf);
      const double dt = prev_net_time > 0 ? now - prev_net_time : 0;
      for (const auto& c : cur) {
        const auto was = std::find_if(prev_net.begin(), prev_net.end(), [&](const auto& p) { return p.name == c.name; });
        if (was == prev_net.end()) continue;
        const auto rx = counter_rate(was->received, c.received, dt);
        const auto tx = counter_rate(was->sent, c.sent, dt);
        if (c.name == "lo") host.loopback_rate = rx;
        else if (rx && tx) host.network.push_back(InterfaceSample{c.name, *rx, *tx});
      }
      prev_net = std::move(cur);
      prev_net_time = now;
    }
    host.disk_read_rate = host.disk_write_rate = std::nullopt;
    if (is_running_system)
      if (const auto disks = read_disk_rates()) {
        host.disk_read_rate = disks->read;
        host.disk_write_rate = disks->write;
      }
    host.volumes = read_developer_volumes();
    refresh_gpus();
    if (current_os() == Os::MacOS) {
      host.thermal = tool_thermal().value_or(ThermalSample{});
    } else if (thermal_at == 0 || now - thermal_at >= 10) {
      // Some sensors sit behind slow buses: the tree is read again every 10 s, not every refresh.
      host.thermal = read_sysfs_thermal(sysfs_root(), throttle_events);
      thermal_at = now;
    }
  }

  void refresh_memory() {
    if (root_fd < 0 || !read_at(root_fd, "meminfo", buf)) return;
    const MemInfo m = parse_meminfo(buf);
    host.memory_total = m.total;
    host.memory_available = m.available;
    host.memory_used = m.total - m.available;
    host.swap_total = m.swap_total;
    host.swap_free = std::min(m.swap_free, m.swap_total);
  }
};

std::string read_command_line(std::uint32_t pid) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, kCommandLineBytes> block;
  const ssize_t n = read(fd, block.data(), block.size());  // one read is the whole of it, as above
  close(fd);
  return command_line_text(std::string_view(block.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
}

SystemInfo::SystemInfo(std::string root) : impl_(std::make_unique<Impl>(root)) {
  // The boot time is needed for process start times before the first CPU refresh.
  if (impl_->root_fd >= 0 && read_at(impl_->root_fd, "stat", impl_->buf)) impl_->btime = parse_proc_stat(impl_->buf).btime;
}
SystemInfo::~SystemInfo() = default;
SystemInfo::SystemInfo(SystemInfo&&) noexcept = default;
SystemInfo& SystemInfo::operator=(SystemInfo&&) noexcept = default;

void SystemInfo::refresh_memory() { impl_->refresh_memory(); }
void SystemInfo::refresh_cpu() {
  impl_->refresh_cpu();
  // The disks' counters are read with the CPU's, so that the score's I/O figure covers the same
  // interval as its CPU figure; a fake root is a test's tables, not this machine's disks.
  if (impl_->is_running_system) note_disk_counters();
}
void SystemInfo::refresh_processes() { impl_->refresh_processes(); }
void SystemInfo::read_identity(bool on) { impl_->identity = on; }
void SystemInfo::refresh_machine() { impl_->refresh_machine(); }
const HostSample& SystemInfo::host() const { return impl_->host; }
const std::vector<ProcessSample>& SystemInfo::processes() const { return impl_->procs; }
std::optional<std::uint64_t> SystemInfo::boot_time_s() const { return impl_->btime; }

}  // namespace kv::platform
