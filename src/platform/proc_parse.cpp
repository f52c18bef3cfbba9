/*
 * Turns text printed by the kernel into typed readings, and pairs of readings into rates and
 * shares. Nothing here opens a file or keeps state: the caller passes the text in and holds on to
 * the earlier reading when it wants a difference. Integer fields go through one strict helper, so
 * a half-numeric field is refused instead of being cut short. The CPU ticks read from the host
 * table feed the usage and wait functions, which pair CPUs by their position in the list and give
 * no figures when the two lists differ in length.
 */
#include "platform/proc_parse.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "util/text.hpp"

namespace kv::platform {
namespace {

constexpr std::string_view kSpaces = " \t\n\r\f\v";

// True only when the number fills the whole of s, so "12kB" and an empty field fail. On failure
// out may already hold the leading digits and must not be used unless that is acceptable. Signed
// types work too, and then a leading minus is read, which nice and rss need.
template <class T>
bool to_uint(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// The comm of the result is a view into line, so the caller's buffer must outlive it.
std::optional<PidStat> parse_pid_stat(std::string_view line) {
  // With the first '(' and the last ')', "7 (a) b) S 1 ..." gives the name "a) b"; splitting at
  // spaces first would shift every later field.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  PidStat st;
  if (!to_uint(text::trim(line.substr(0, open)), st.pid)) return std::nullopt;  // (1) pid
  st.comm = line.substr(open + 1, close - open - 1);                             // (2) comm
  // f[0] is field (3); field n is f[n - 3]. Read in place: this runs for every process at every
  // sample, and the fields past (24) are not needed.
  std::array<std::string_view, 22> f;
  std::size_t n = 0;
  for (std::string_view rest = line.substr(close + 1); n < f.size();) {
    const auto start = rest.find_first_not_of(kSpaces);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // The last field may have no space after it; find_first_of then gives npos, and the minimum
    // turns that into the rest of the line.
    const auto end = std::min(rest.find_first_of(kSpaces), rest.size());
    f[n++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (n < f.size()) return std::nullopt;
  if (f[0].size() != 1) return std::nullopt;
  st.state = f[0][0];  // (3) state
  // Read as signed, because an unsigned read would fail on -1 and discard the whole process; a
  // negative count becomes 0 below.
  std::int64_t rss = 0;
  if (!to_uint(f[1], st.ppid) ||       // (4) ppid
      !to_uint(f[6], st.flags) ||      // (9) flags
      !to_uint(f[16], st.nice) ||      // (19) nice, -20..19
      !to_uint(f[17], st.threads) ||   // (20) num_threads
      !to_uint(f[11], st.utime) ||     // (14) utime
      !to_uint(f[12], st.stime) ||     // (15) stime
      !to_uint(f[19], st.starttime) || // (22) starttime
      !to_uint(f[20], st.vsize) ||     // (23) vsize
      !to_uint(f[21], rss))            // (24) rss, may read -1 briefly for exiting tasks
    return std::nullopt;
  st.rss_pages = rss > 0 ? static_cast<std::uint64_t>(rss) : 0;
  return st;
}

std::optional<std::uint64_t> parse_pid_schedstat(std::string_view line) {
  // The newline counts as a space here, so a lone number followed by a line end is accepted as
  // well.
  const auto end = line.find_first_of(kSpaces);
  if (end == 0 || end == std::string_view::npos) return std::nullopt;  // three fields, the first at the start
  std::uint64_t ns = 0;
  if (!to_uint(line.substr(0, end), ns) || ns == 0) return std::nullopt;
  return ns;
}

MemInfo parse_meminfo(std::string_view text) {
  // Optionals keep a missing line apart from one that reads 0: only a missing MemAvailable brings
  // in the estimate below.
  std::optional<std::uint64_t> total, free, available, buffers, cached, swap_total, swap_free;
  for (auto line : text::lines(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    const auto parts = text::split_whitespace(line.substr(colon + 1));
    std::uint64_t kb = 0;
    if (parts.empty() || !to_uint(parts[0], kb)) continue;
    // The kernel's "kB" here means 1024 bytes, so "MemTotal: 16 kB" becomes 16384.
    const std::uint64_t bytes = kb * 1024;
    if (key == "MemTotal") total = bytes;
    else if (key == "MemFree") free = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "Buffers") buffers = bytes;
    else if (key == "Cached") cached = bytes;
    else if (key == "SwapTotal") swap_total = bytes;
    else if (key == "SwapFree") swap_free = bytes;
  }
  MemInfo m;
  m.total = total.value_or(0);
  m.available = available ? *available : free.value_or(0) + buffers.value_or(0) + cached.value_or(0);
  // Keeps available within total, so that total - available cannot wrap below zero; the estimate
  // or odd input could otherwise exceed it.
  if (m.available > m.total) m.available = m.total;
  m.swap_total = swap_total.value_or(0);
  m.swap_free = swap_free.value_or(0);
  return m;
}

ProcStat parse_proc_stat(std::string_view text) {
  ProcStat out;
  for (auto line : text::lines(text)) {
    // The digit after "cpu" leaves out the summary line "cpu ...", which would count all the CPUs
    // a second time.
    if (line.size() > 3 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9') {
      const auto f = text::split_whitespace(line);
      // user nice system idle iowait irq softirq steal (guest time is already inside user)
      std::uint64_t v[8] = {};
      // Columns that an older kernel does not print stay 0, and the guest columns after the eighth
      // are not read.
      for (std::size_t i = 1; i < f.size() && i <= 8; ++i) to_uint(f[i], v[i - 1]);
      CpuTicks t;
      for (auto x : v) t.total += x;
      // Idle and iowait are taken off, so steal counts as busy. "cpu0 100 0 50 800 50 0 0 0" gives
      // total 1000 and busy 150.
      t.busy = t.total - v[3] - v[4];
      t.iowait = v[4];
      t.steal = v[7];
      out.cpus.push_back(t);
    } else if (line.substr(0, 6) == "btime ") {
      std::uint64_t b = 0;
      if (to_uint(text::trim(line.substr(6)), b)) out.btime = b;
    }
  }
  return out;
}

float cpu_usage_percent(const std::vector<CpuTicks>& prev, const std::vector<CpuTicks>& cur) {
  if (cur.empty() || prev.size() != cur.size()) return 0.0f;
  double sum = 0;
  for (std::size_t i = 0; i < cur.size(); ++i) {
    // Checked before subtracting, since the unsigned differences would wrap to huge values. A
    // skipped CPU adds 0 to the sum but still counts in the divisor: one CPU at 25 % beside one
    // skipped gives 12.5 %.
    if (cur[i].total <= prev[i].total || cur[i].busy < prev[i].busy) continue;
    const double dt = static_cast<double>(cur[i].total - prev[i].total);
    const double db = static_cast<double>(cur[i].busy - prev[i].busy);
    // Busy can grow by more than total when the idle or iowait counter steps back, hence the cap
    // at 100.
    sum += db > dt ? 100.0 : db / dt * 100.0;
  }
  return static_cast<float>(sum / static_cast<double>(cur.size()));
}

std::vector<float> cpu_core_percents(const std::vector<CpuTicks>& prev, const std::vector<CpuTicks>& cur) {
  std::vector<float> out;
  if (cur.empty() || prev.size() != cur.size()) return out;
  out.reserve(cur.size());
  // Each CPU goes through the average as a list of one, so the rules for stalled and backward
  // counters stay the same in both functions.
  for (std::size_t i = 0; i < cur.size(); ++i) out.push_back(cpu_usage_percent({prev[i]}, {cur[i]}));
  return out;
}

// Ticks are added up over the CPUs before dividing. If two CPUs each advance 100 ticks, with 30
// and 10 of them iowait, the share is 40 / 200 = 20 %.
CpuWaitShares cpu_wait_shares(const std::vector<CpuTicks>& prev, const std::vector<CpuTicks>& cur) {
  if (cur.empty() || prev.size() != cur.size()) return {};
  std::uint64_t total = 0, iowait = 0, steal = 0;
  for (std::size_t i = 0; i < cur.size(); ++i) {
    // A CPU whose counters went back (taken offline and on again) says nothing about the interval.
    if (cur[i].total <= prev[i].total || cur[i].iowait < prev[i].iowait || cur[i].steal < prev[i].steal) continue;
    total += cur[i].total - prev[i].total;
    iowait += cur[i].iowait - prev[i].iowait;
    steal += cur[i].steal - prev[i].steal;
  }
  // No usable CPU leaves both shares empty, which differs from a measured 0 %.
  if (total == 0) return {};
  const auto share = [&](std::uint64_t part) {
    return static_cast<float>(std::min(100.0, static_cast<double>(part) / static_cast<double>(total) * 100.0));
  };
  return {share(iowait), share(steal)};
}

std::optional<PidIo> parse_pid_io(std::string_view text) {
  std::optional<std::uint64_t> rd, wr;
  for (auto line : text::lines(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    std::uint64_t v = 0;
    if (!to_uint(text::trim(line.substr(colon + 1)), v)) continue;
    // Keys are compared whole, so "cancelled_write_bytes" is not taken for write_bytes.
    if (key == "read_bytes") rd = v;
    else if (key == "write_bytes") wr = v;
  }
  // Both counters are required; one alone would make the other look like a true 0.
  if (!rd || !wr) return std::nullopt;
  return PidIo{*rd, *wr};
}

std::vector<InterfaceCounters> parse_proc_net_dev(std::string_view text) {
  std::vector<InterfaceCounters> out;
  for (auto line : text::lines(text)) {
    // "  eth0: rx_bytes packets errs drop fifo frame compressed multicast tx_bytes ..."
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two heading lines
    const auto name = text::trim(line.substr(0, colon));
    // Split only after the colon, because the first number may stand right against it, as in
    // "eth0:123". Received bytes are then f[0] and sent bytes f[8].
    const auto f = text::split_whitespace(line.substr(colon + 1));
    InterfaceCounters c;
    if (name.empty() || f.size() < 9 || !to_uint(f[0], c.received) || !to_uint(f[8], c.sent)) continue;
    c.name = std::string(name);
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::array<double, 3>> parse_loadavg(std::string_view text) {
  const auto f = text::split_whitespace(text);
  if (f.size() < 3) return std::nullopt;
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto v = text::parse_f64(f[i]);
    // Written as a negated >= so that NaN is refused along with negative values.
    if (!v || !(*v >= 0)) return std::nullopt;
    out[i] = *v;
  }
  return out;
}

std::optional<double> counter_rate(std::uint64_t before, std::uint64_t after, double seconds) {
  // The negated test also refuses a NaN duration. Equal counters pass and give a rate of 0: only a
  // counter that went back has none.
  if (!(seconds > 0) || after < before) return std::nullopt;
  return static_cast<double>(after - before) / seconds;
}

std::string linux_state_name(char state) {
  switch (state) {
    case 'R': return "Run";
    case 'S': return "Sleep";
    case 'D': return "UninterruptibleDiskSleep";
    case 'T': return "Stop";
    case 't': return "Tracing";
    case 'Z': return "Zombie";
    case 'X': case 'x': return "Dead";
    case 'I': return "Idle";
    case 'W': return "Waking";
    case 'K': return "Wakekill";
    case 'P': return "Parked";
    // The cast keeps bytes above 127 from printing as negative numbers; '?' gives "Unknown(63)".
    default: return "Unknown(" + std::to_string(static_cast<unsigned char>(state)) + ")";
  }
}

std::string resolve_process_name(std::string_view comm, std::string_view cmdline) {
  if (comm_may_be_cut(comm)) {
    // Arguments are separated by NUL bytes; without one, the whole text is argv[0].
    std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (const auto slash = argv0.rfind('/'); slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
    // "gnome-session-b" with "/usr/libexec/gnome-session-binary" gives "gnome-session-binary". An
    // argv[0] that does not extend comm, such as a script's interpreter or a rewritten title, is
    // ignored and comm stands.
    if (argv0.size() > comm.size() && argv0.substr(0, comm.size()) == comm) return text::sanitize_utf8(argv0);
  }
  return text::sanitize_utf8(comm);
}

}  // namespace kv::platform
