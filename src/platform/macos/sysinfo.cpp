// macOS backend of the system-information facility. Only the system calls live here; every
// conversion of their raw figures is in darwin_convert, which is tested on every platform.
#include <errno.h>
#include <libproc.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <net/if_var.h>
#include <net/route.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <mach/mach.h>
#include <mach/mach_host.h>
#include <mach/mach_time.h>
#include <sys/sysctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/os.hpp"
#include "platform/darwin_convert.hpp"
#include "platform/gpu.hpp"
#include "platform/machine.hpp"
#include "platform/disk_io.hpp"
#include "platform/sysinfo.hpp"

namespace kv::platform {
namespace {

// The portable conversions use their own names for the kernel's state numbers, because these
// headers define the originals as macros.
static_assert(darwin::kStateIdle == SIDL && darwin::kStateRun == SRUN && darwin::kStateSleep == SSLEEP &&
              darwin::kStateStop == SSTOP && darwin::kStateZombie == SZOMB);
static_assert(darwin::kThreadRunning == TH_STATE_RUNNING && darwin::kThreadStopped == TH_STATE_STOPPED &&
              darwin::kThreadWaiting == TH_STATE_WAITING && darwin::kThreadUninterruptible == TH_STATE_UNINTERRUPTIBLE &&
              darwin::kThreadHalted == TH_STATE_HALTED);

// The host port is a counted send right: released when the handle goes.
class HostPort {
 public:
  HostPort() : port_(mach_host_self()) {}
  ~HostPort() { mach_port_deallocate(mach_task_self(), port_); }
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;
  host_t get() const { return port_; }

 private:
  host_t port_;
};

// The per-CPU load array that host_processor_info allocates in our address space.
class CpuLoadInfo {
 public:
  explicit CpuLoadInfo(host_t host) {
    if (host_processor_info(host, PROCESSOR_CPU_LOAD_INFO, &cpus_, &info_, &count_) != KERN_SUCCESS) info_ = nullptr;
  }
  ~CpuLoadInfo() {
    if (info_) vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(info_), count_ * sizeof(integer_t));
  }
  CpuLoadInfo(const CpuLoadInfo&) = delete;
  CpuLoadInfo& operator=(const CpuLoadInfo&) = delete;
  bool ok() const { return info_ != nullptr; }
  natural_t cpus() const { return cpus_; }
  const processor_cpu_load_info& cpu(natural_t i) const { return reinterpret_cast<processor_cpu_load_info_t>(info_)[i]; }

 private:
  natural_t cpus_ = 0;
  processor_info_array_t info_ = nullptr;
  mach_msg_type_number_t count_ = 0;
};

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The whole process table; the table can grow between sizing and reading, so retry on ENOMEM.
std::vector<kinfo_proc> process_table() {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t size = 0;
    if (sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) return {};
    std::vector<kinfo_proc> table(size / sizeof(kinfo_proc) + 16);
    size = table.size() * sizeof(kinfo_proc);
    if (sysctl(mib, 4, table.data(), &size, nullptr, 0) == 0) {
      table.resize(size / sizeof(kinfo_proc));
      return table;
    }
    if (errno != ENOMEM) return {};
  }
  return {};
}

// proc_name gives up to 32 bytes but only for our own processes (or as root); proc_pidpath is
// allowed for every process, and its file name holds the full name when either was cut.
std::optional<std::string> lookup_long_name(pid_t pid, const std::string& comm) {
  char name[darwin::kProcNameBuffer + 1] = {};
  std::optional<std::string> short_answer;
  if (const int n = proc_name(pid, name, darwin::kProcNameBuffer); n > 0)
    short_answer = std::string(name, strnlen(name, darwin::kProcNameBuffer));
  const bool may_be_cut = short_answer ? darwin::proc_name_may_be_cut(*short_answer) : comm.size() >= MAXCOMLEN - 1;
  std::optional<std::string> executable;
  char path[PROC_PIDPATHINFO_MAXSIZE] = {};
  if (may_be_cut)
    if (const int n = proc_pidpath(pid, path, sizeof path); n > 0) executable = std::string(path, static_cast<std::size_t>(n));
  return darwin::long_name_from(comm, short_answer, executable);
}

// The command line through KERN_PROCARGS2 (same user or root only; empty otherwise). The answer
// holds the environment after the arguments, which is never looked at; the buffer is the
// system's argument limit, since a smaller one fails rather than cuts.
std::string command_of(pid_t pid, std::vector<char>& buf) {
  static const std::size_t argmax = [] {
    int mib[2] = {CTL_KERN, KERN_ARGMAX};
    int value = 0;
    size_t len = sizeof value;
    return sysctl(mib, 2, &value, &len, nullptr, 0) == 0 && value > 0 ? static_cast<std::size_t>(value) : std::size_t{262144};
  }();
  buf.resize(argmax);
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size_t size = buf.size();
  if (sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0) return {};
  const auto block = procargs2_arguments(std::string_view(buf.data(), std::min(size, buf.size())));
  if (!block) return {};
  return command_line_text(std::string_view(*block).substr(0, kCommandLineBytes));
}

// The working folder; the system tells it for the user's own processes only.
std::string cwd_of(pid_t pid) {
  proc_vnodepathinfo vpi{};
  if (proc_pidinfo(pid, PROC_PIDVNODEPATHINFO, 0, &vpi, sizeof vpi) != static_cast<int>(sizeof vpi)) return {};
  return std::string(vpi.pvi_cdir.vip_path, strnlen(vpi.pvi_cdir.vip_path, sizeof vpi.pvi_cdir.vip_path));
}

// Ticks per second of the clock that task times count in; none when the system does not say.
std::optional<std::uint64_t> tick_frequency() {
  std::uint64_t hz = 0;
  size_t len = sizeof hz;
  if (sysctlbyname("hw.tbfrequency", &hz, &len, nullptr, 0) != 0 || len == 0 || len > sizeof hz) return std::nullopt;
  if (len == sizeof(std::uint32_t)) {  // an int on some releases
    std::uint32_t narrow = 0;
    std::memcpy(&narrow, &hz, sizeof narrow);
    hz = narrow;
  }
  return hz > 0 ? std::optional<std::uint64_t>(hz) : std::nullopt;
}

// Bytes each interface received and sent since it came up, loopback marked, from the routing
// table's interface list in its second form, whose counters are 64 bits wide (getifaddrs' if_data
// wraps at 4 GiB).
std::vector<InterfaceCounters> interface_counters() {
  std::vector<InterfaceCounters> out;
  int mib[6] = {CTL_NET, PF_ROUTE, 0, 0, NET_RT_IFLIST2, 0};
  size_t size = 0;
  if (sysctl(mib, 6, nullptr, &size, nullptr, 0) != 0 || size == 0) return out;
  std::vector<char> buf(size + size / 8);  // room for interfaces that appear between the calls
  size = buf.size();
  if (sysctl(mib, 6, buf.data(), &size, nullptr, 0) != 0) return out;
  for (std::size_t at = 0; at + sizeof(if_msghdr) <= size;) {
    if_msghdr head{};
    std::memcpy(&head, buf.data() + at, sizeof head);
    if (head.ifm_msglen == 0 || at + head.ifm_msglen > size) break;
    if (head.ifm_type == RTM_IFINFO2 && head.ifm_msglen >= sizeof(if_msghdr2) + sizeof(sockaddr_dl)) {
      if_msghdr2 info{};
      std::memcpy(&info, buf.data() + at, sizeof info);
      sockaddr_dl link{};
      std::memcpy(&link, buf.data() + at + sizeof(if_msghdr2), sizeof link);
      // The link address is variable in length: its name may run past sdl_data's nominal 12 bytes.
      const std::size_t name_at = sizeof(if_msghdr2) + offsetof(sockaddr_dl, sdl_data);
      const std::size_t name_len = std::min<std::size_t>(link.sdl_nlen, head.ifm_msglen - name_at);
      if (name_len > 0)
        out.push_back(InterfaceCounters{std::string(buf.data() + at + name_at, name_len), info.ifm_data.ifi_ibytes,
                                        info.ifm_data.ifi_obytes, (info.ifm_flags & IFF_LOOPBACK) != 0});
    }
    at += head.ifm_msglen;
  }
  return out;
}

}  // namespace

struct SystemInfo::Impl {
  HostPort host_port;
  darwin::Timebase timebase;
  HostSample host;
  std::vector<CpuTicks> prev_cpu;
  std::vector<ProcessSample> procs;
  std::map<std::uint32_t, darwin::KeptProcess> known;  // by pid, checked against the start time
  std::uint64_t prev_proc_ns = 0;
  std::optional<std::uint64_t> boot_time;
  std::vector<InterfaceCounters> prev_net;
  std::uint64_t prev_net_ns = 0;
  const std::uint32_t own_uid = static_cast<std::uint32_t>(getuid());
  bool identity = identity_reads();
  std::vector<char> args_buf;  // KERN_PROCARGS2 answers, kern.argmax bytes

  Impl() {
    mach_timebase_info_data_t tb{};
    darwin::Timebase mach;
    if (mach_timebase_info(&tb) == KERN_SUCCESS) mach = {tb.numer, tb.denom};
    timebase = darwin::task_timebase(tick_frequency(), mach);
    int mib[2] = {CTL_KERN, KERN_BOOTTIME};
    timeval boot{};
    size_t len = sizeof boot;
    if (sysctl(mib, 2, &boot, &len, nullptr, 0) == 0 && boot.tv_sec > 0) boot_time = static_cast<std::uint64_t>(boot.tv_sec);
  }

  void refresh_memory() {
    vm_size_t page_size = 0;
    vm_statistics64_data_t vm{};
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    if (host_page_size(host_port.get(), &page_size) == KERN_SUCCESS &&
        host_statistics64(host_port.get(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count) == KERN_SUCCESS) {
      const darwin::VmPages pages{vm.free_count,        vm.active_count,    vm.inactive_count,     vm.wire_count,
                                  vm.speculative_count, vm.purgeable_count, vm.compressor_page_count};
      const auto bytes = darwin::memory_from_pages(pages, page_size);
      host.memory_used = bytes.used;
      host.memory_available = bytes.available;
    }
    std::uint64_t memsize = 0;
    size_t len = sizeof memsize;
    if (sysctlbyname("hw.memsize", &memsize, &len, nullptr, 0) == 0) host.memory_total = memsize;
    xsw_usage swap{};
    len = sizeof swap;
    if (sysctlbyname("vm.swapusage", &swap, &len, nullptr, 0) == 0) {
      host.swap_total = swap.xsu_total;
      host.swap_free = swap.xsu_avail;
    }
  }

  void refresh_cpu() {
    CpuLoadInfo load(host_port.get());
    if (!load.ok()) return;
    std::vector<CpuTicks> cur;
    cur.reserve(load.cpus());
    for (natural_t i = 0; i < load.cpus(); ++i) {
      const auto& t = load.cpu(i).cpu_ticks;
      cur.push_back(darwin::cpu_ticks(t[CPU_STATE_USER], t[CPU_STATE_SYSTEM], t[CPU_STATE_IDLE], t[CPU_STATE_NICE]));
    }
    host.cpu_count = static_cast<std::uint32_t>(cur.size());
    host.cpu_percent = cpu_usage_percent(prev_cpu, cur);
    host.cpu_per_core = cpu_core_percents(prev_cpu, cur);
    prev_cpu = std::move(cur);
  }

  void refresh_machine() {
    double load[3] = {};
    host.load_average = std::nullopt;
    if (getloadavg(load, 3) == 3) host.load_average = std::array<double, 3>{load[0], load[1], load[2]};
    const std::uint64_t now = monotonic_ns();
    auto cur = interface_counters();
    const double dt = prev_net_ns ? static_cast<double>(now - prev_net_ns) / 1e9 : 0;
    host.network.clear();
    host.loopback_rate.reset();
    for (const auto& c : cur)
      for (const auto& p : prev_net)
        if (p.name == c.name) {
          const auto rx = counter_rate(p.received, c.received, dt);
          const auto tx = counter_rate(p.sent, c.sent, dt);
          if (c.loopback) {
            if (rx) host.loopback_rate = host.loopback_rate.value_or(0) + *rx;
          } else if (rx && tx) {
            host.network.push_back(InterfaceSample{c.name, *rx, *tx});
          }
          break;
        }
    prev_net = std::move(cur);
    prev_net_ns = now;
    host.disk_read_rate = host.disk_write_rate = std::nullopt;
    if (const auto disks = read_disk_rates()) {
      host.disk_read_rate = disks->read;
      host.disk_write_rate = disks->write;
    }
    host.volumes = read_developer_volumes();
    host.thermal = tool_thermal().value_or(ThermalSample{});
    host.gpus = read_accelerators();
  }

  void refresh_processes() {
    const std::uint64_t now = monotonic_ns();
    const std::uint64_t wall = prev_proc_ns ? now - prev_proc_ns : 0;
    prev_proc_ns = now;
    procs.clear();
    std::map<std::uint32_t, darwin::KeptProcess> seen;
    for (const kinfo_proc& kp : process_table()) {
      darwin::KinfoFields k;
      k.pid = static_cast<std::uint32_t>(kp.kp_proc.p_pid);
      k.ppid = static_cast<std::uint32_t>(kp.kp_eproc.e_ppid);
      k.p_stat = kp.kp_proc.p_stat;
      k.comm = std::string(kp.kp_proc.p_comm, strnlen(kp.kp_proc.p_comm, sizeof kp.kp_proc.p_comm));
      k.start_time_s = static_cast<std::uint64_t>(kp.kp_proc.p_starttime.tv_sec);
      k.uid = static_cast<std::uint32_t>(kp.kp_eproc.e_ucred.cr_uid);
      k.nice = kp.kp_proc.p_nice;

      std::optional<darwin::TaskFields> task;
      proc_taskinfo ti{};
      // Succeeds only when the whole record comes back; other users' processes need privileges.
      if (proc_pidinfo(kp.kp_proc.p_pid, PROC_PIDTASKINFO, 0, &ti, sizeof ti) == static_cast<int>(sizeof ti))
        task = darwin::TaskFields{ti.pti_total_user, ti.pti_total_system, ti.pti_resident_size, ti.pti_virtual_size,
                                  static_cast<std::uint32_t>(ti.pti_numrunning), static_cast<std::uint32_t>(ti.pti_threadnum)};
      std::optional<std::uint64_t> prev;
      std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> prev_disk;
      std::optional<std::string> long_name;
      std::string command, cwd;
      bool name_known = false;
      if (const auto it = known.find(k.pid); it != known.end() && darwin::same_process(it->second, k)) {
        prev = it->second.cpu_ns;
        prev_disk = {it->second.disk_read_bytes, it->second.disk_write_bytes};
        if ((name_known = darwin::kept_name_holds(it->second, k))) {
          long_name = std::move(it->second.long_name);
          command = std::move(it->second.command);
          cwd = std::move(it->second.cwd);
        }
      }
      if (!name_known) {
        long_name = lookup_long_name(kp.kp_proc.p_pid, k.comm);
        // Others' processes refuse both; they are not asked.
        if (identity && (k.uid == own_uid || own_uid == 0)) {
          command = command_of(kp.kp_proc.p_pid, args_buf);
          cwd = cwd_of(kp.kp_proc.p_pid);
        }
      }
      std::uint64_t cpu_ns = 0;
      ProcessSample sample = darwin::make_process_sample(k, task, long_name, timebase, prev, wall, cpu_ns);
      sample.command = command;
      sample.cwd = cwd;
      darwin::KeptProcess keep{k.start_time_s, k.comm, cpu_ns, std::move(long_name), std::nullopt, std::nullopt,
                               std::move(command), std::move(cwd)};
      // Like the task info, refused for other users' processes without privileges: unknown then.
      rusage_info_v2 ru{};
      if (proc_pid_rusage(kp.kp_proc.p_pid, RUSAGE_INFO_V2, reinterpret_cast<rusage_info_t*>(&ru)) == 0) {
        sample.disk_read_bytes = keep.disk_read_bytes = ru.ri_diskio_bytesread;
        sample.disk_write_bytes = keep.disk_write_bytes = ru.ri_diskio_byteswritten;
        const double seconds = static_cast<double>(wall) / 1e9;
        if (prev && prev_disk.first && prev_disk.second) {
          sample.disk_read_rate = counter_rate(*prev_disk.first, ru.ri_diskio_bytesread, seconds);
          sample.disk_write_rate = counter_rate(*prev_disk.second, ru.ri_diskio_byteswritten, seconds);
        }
      }
      procs.push_back(std::move(sample));
      seen[k.pid] = std::move(keep);
    }
    known = std::move(seen);  // ended processes leave the handle
    if (const auto rates = tool_network_rates())
      for (auto& p : procs)
        if (const auto it = rates->find(p.pid); it != rates->end()) {
          p.net_receive_rate = it->second.receive;
          p.net_send_rate = it->second.send;
        }
  }
};

// The root argument names a /proc-style tree elsewhere; macOS has none, so it is not used.
SystemInfo::SystemInfo(std::string) : impl_(std::make_unique<Impl>()) {}
SystemInfo::~SystemInfo() = default;
SystemInfo::SystemInfo(SystemInfo&&) noexcept = default;
SystemInfo& SystemInfo::operator=(SystemInfo&&) noexcept = default;

void SystemInfo::refresh_memory() { impl_->refresh_memory(); }
void SystemInfo::refresh_cpu() {
  impl_->refresh_cpu();
  // The disks' counters are read with the CPU's, as on Linux, so both figures cover one interval.
  note_disk_counters();
}
void SystemInfo::refresh_processes() { impl_->refresh_processes(); }
void SystemInfo::refresh_machine() { impl_->refresh_machine(); }
void SystemInfo::read_identity(bool on) { impl_->identity = on; }

std::string read_command_line(std::uint32_t pid) {
  std::vector<char> buf;
  return command_of(static_cast<pid_t>(pid), buf);
}
const HostSample& SystemInfo::host() const { return impl_->host; }
const std::vector<ProcessSample>& SystemInfo::processes() const { return impl_->procs; }
std::optional<std::uint64_t> SystemInfo::boot_time_s() const { return impl_->boot_time; }

}  // namespace kv::platform
