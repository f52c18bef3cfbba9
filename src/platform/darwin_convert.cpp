#include "platform/darwin_convert.hpp"

#include "util/text.hpp"

namespace kv::platform::darwin {

std::uint64_t mach_to_ns(std::uint64_t ticks, Timebase tb) {
  // A zero denominator would divide by zero, so the ticks come back unscaled. With 125/3, 24 ticks
  // give 1000 ns.
  if (tb.denom == 0) return ticks;
  // 128-bit intermediate: ticks * 125 overflows 64 bits after a few years of CPU time.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ticks) * tb.numer / tb.denom);
}

Timebase task_timebase(std::optional<std::uint64_t> tb_frequency, Timebase mach_timebase) {
  // Nanoseconds per tick as an unreduced fraction: 1,000,000,000 / 24,000,000 equals 125/3. A
  // frequency of 0 counts as unknown, as it would become the denominator.
  if (tb_frequency && *tb_frequency > 0) return Timebase{1'000'000'000ULL, *tb_frequency};
  return mach_timebase;
}

MemoryBytes memory_from_pages(const VmPages& p, std::uint64_t page_size) {
  // The counts are unsigned, so a plain subtraction would wrap to a huge number if speculative
  // exceeded free.
  const std::uint64_t free = p.free > p.speculative ? p.free - p.speculative : 0;
  const std::uint64_t reclaimable = free + p.inactive + p.purgeable;
  MemoryBytes m;
  m.used = (p.active + p.wired + p.compressor + p.speculative) * page_size;
  // With free 100, speculative 20, inactive 50, purgeable 10 and compressor 30, reclaimable is 80
  // + 50 + 10 = 140 and available is 110 pages.
  m.available = (reclaimable > p.compressor ? reclaimable - p.compressor : 0) * page_size;
  return m;
}

int thread_state_from_running(std::uint32_t running_threads) {
  return running_threads > 0 ? kThreadRunning : kThreadWaiting;
}

std::string state_name(int p_stat, std::optional<int> thread_state) {
  switch (p_stat) {
    case kStateIdle: return "Idle";
    case kStateRun:
      if (!thread_state) return "Run";
      switch (*thread_state) {
        case kThreadRunning: return "Run";
        case kThreadStopped: return "Stop";
        case kThreadWaiting: return "Sleep";
        case kThreadUninterruptible: return "Dead";
        case kThreadHalted: return "Parked";
        default: return "Unknown(" + std::to_string(*thread_state) + ")";
      }
    case kStateSleep: return "Sleep";
    case kStateStop: return "Stop";
    case kStateZombie: return "Zombie";
    default: return "Unknown(" + std::to_string(p_stat) + ")";
  }
}

CpuTicks cpu_ticks(std::uint64_t user, std::uint64_t system, std::uint64_t idle, std::uint64_t nice) {
  CpuTicks t;
  // Low-priority (nice) time counts as busy, so total covers all four counters.
  t.busy = user + system + nice;
  t.total = t.busy + idle;
  return t;
}

float process_cpu_percent(std::uint64_t prev_cpu_ns, std::uint64_t cur_cpu_ns, std::uint64_t wall_ns) {
  // The subtraction below is unsigned and would wrap if the counter went backwards. The result is
  // not capped at 100: 2 s of CPU time in 1 s of wall time gives 200.
  if (wall_ns == 0 || cur_cpu_ns < prev_cpu_ns) return 0.0f;
  return static_cast<float>(static_cast<double>(cur_cpu_ns - prev_cpu_ns) / static_cast<double>(wall_ns) * 100.0);
}

std::string long_name_from_path(const std::string& comm, std::string_view executable_path) {
  const auto slash = executable_path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? executable_path : executable_path.substr(slash + 1);
  // An empty short name is a prefix of everything, so it is ruled out; otherwise any path would
  // supply a name.
  if (!comm.empty() && base.size() > comm.size() && base.substr(0, comm.size()) == comm) return std::string(base);
  return comm;
}

// 31 characters plus the terminator fill the 32 bytes and may be cut; 30 characters are sure to be
// whole.
bool proc_name_may_be_cut(std::string_view name) { return name.size() + 1 >= kProcNameBuffer; }

std::optional<std::string> long_name_from(const std::string& comm, const std::optional<std::string>& proc_name,
                                          const std::optional<std::string>& executable_path) {
  const bool answered = proc_name && !proc_name->empty();
  if (answered && !proc_name_may_be_cut(*proc_name)) return proc_name;
  // A possibly cut proc_name still beats comm as the prefix to match, being the longer of the two
  // in the usual case.
  const std::string& known = answered ? *proc_name : comm;
  // When the known name is empty this yields an empty string rather than none; make_process_sample
  // falls back to comm for both.
  if (executable_path) return long_name_from_path(known, *executable_path);
  if (known.empty()) return std::nullopt;
  return known;
}

bool same_process(const KeptProcess& kept, const KinfoFields& now) { return kept.start_time_s == now.start_time_s; }

bool kept_name_holds(const KeptProcess& kept, const KinfoFields& now) { return same_process(kept, now) && kept.comm == now.comm; }

ProcessSample make_process_sample(const KinfoFields& k, const std::optional<TaskFields>& task,
                                  const std::optional<std::string>& long_name, Timebase tb,
                                  std::optional<std::uint64_t> prev_cpu_ns, std::uint64_t wall_ns, std::uint64_t& cpu_ns) {
  ProcessSample s;
  s.pid = k.pid;
  if (k.ppid != 0) s.ppid = k.ppid;
  s.name = text::sanitize_utf8(long_name && !long_name->empty() ? *long_name : k.comm);
  s.start_time_s = k.start_time_s;
  s.uid = k.uid;
  s.nice = k.nice;
  cpu_ns = 0;
  std::optional<int> thread_state;
  if (task) {
    cpu_ns = mach_to_ns(task->total_user + task->total_system, tb);
    s.rss_bytes = task->resident_bytes;
    s.vms_bytes = task->virtual_bytes;
    s.threads = task->threads;
    thread_state = thread_state_from_running(task->running_threads);
    if (prev_cpu_ns) s.cpu_percent = process_cpu_percent(*prev_cpu_ns, cpu_ns, wall_ns);
  }
  s.status = state_name(k.p_stat, thread_state);
  return s;
}

}  // namespace kv::platform::darwin
