#include "platform/machine.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/folder.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/proc_parse.hpp"
#include "util/exec.hpp"
#include "util/text.hpp"

namespace kv::platform {
namespace fs = std::filesystem;
namespace {

// The whole trimmed text must be one number: "42\n" passes, "42x" and "" fail. A failed call may
// already have written to out, so callers test the result before using it.
template <class T>
bool to_number(std::string_view s, T& out) {
  s = text::trim(s);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// The pieces are views into line, which parse_nettop relies on to rejoin a name. "a,b," gives "a",
// "b" and an empty piece; an empty line gives one empty piece.
std::vector<std::string_view> split_commas(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto comma = line.find(',', start);
    out.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// The folder a volume is mounted on: the highest ancestor still on the same device.
std::string mount_point(const fs::path& path, dev_t dev) {
  // The root is its own parent, which ends the climb. A parent that cannot be read ends it too,
  // leaving the last folder known to be on the device.
  fs::path at = path;
  while (at.has_parent_path() && at.parent_path() != at) {
    struct stat st {};
    if (::stat(at.parent_path().c_str(), &st) != 0 || st.st_dev != dev) break;
    at = at.parent_path();
  }
  return at.string();
}

}  // namespace

std::vector<VolumeSample> read_volumes(const std::vector<std::string>& paths) {
  std::vector<VolumeSample> out;
  std::set<dev_t> seen;
  for (const auto& p : paths) {
    struct stat st {};
    struct statvfs vfs {};
    if (p.empty() || ::stat(p.c_str(), &st) != 0 || ::statvfs(p.c_str(), &vfs) != 0) continue;
    // Comes after both calls have succeeded, so an unreadable path never claims a device that a
    // later path could still report.
    if (!seen.insert(st.st_dev).second) continue;
    std::error_code ec;
    // stat follows symlinks but parent_path only cuts text, so links are resolved before climbing;
    // otherwise the climb could follow folders of another volume.
    const fs::path real = fs::canonical(p, ec);
    VolumeSample v;
    v.path = mount_point(ec ? fs::path(p) : real, st.st_dev);
    // Block counts are in units of f_frsize. Widening before the multiplication keeps a narrower
    // block type from overflowing.
    v.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    v.free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;  // what the user may still write
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<VolumeSample> read_developer_volumes() {
  // Since macOS 10.15 the system volume is read-only and everything a user writes lands on the
  // data volume beside it.
  struct stat st {};
  std::vector<std::string> paths{::stat("/System/Volumes/Data", &st) == 0 ? "/System/Volumes/Data" : "/"};
  // When home lies on the volume already listed, read_volumes drops it as a duplicate.
  if (auto home = home_dir()) paths.push_back(*home);
  return read_volumes(paths);
}

ThermalSample parse_pmset_therm(std::string_view output) {
  // Only figures count. "Note: No thermal warning level has been recorded" (and its performance
  // and CPU-power siblings) is all Apple silicon ever prints, whatever the load, so it says
  // nothing; an "Error:" line says nothing either.
  ThermalSample t;
  std::optional<int> scheduler_limit, performance_level;
  bool any = false;
  for (auto raw : text::lines(output)) {
    const auto line = text::trim(raw);
    const std::string lower = text::to_lower_ascii(line);
    if (lower.starts_with("error") || text::contains(lower, "error:")) continue;
    const auto eq = line.rfind('=');
    int v = 0;
    if (eq == std::string_view::npos || !to_number(line.substr(eq + 1), v) || v < 0) continue;
    if (lower.starts_with("cpu_speed_limit")) {
      if (v <= 100) t.cpu_speed_limit = static_cast<float>(v);
    } else if (lower.starts_with("cpu_scheduler_limit")) {
      if (v <= 100) scheduler_limit = v;
    } else if (text::contains(lower, "thermal warning level")) {
      t.warning_level = v;
    } else if (text::contains(lower, "performance warning level")) {
      performance_level = v;
    } else {
      continue;
    }
    any = true;
  }
  any = any && (t.cpu_speed_limit || scheduler_limit || t.warning_level || performance_level);
  if (any)
    t.state = (t.cpu_speed_limit.value_or(100) < 100 || scheduler_limit.value_or(100) < 100 || t.warning_level.value_or(0) > 0 ||
               performance_level.value_or(0) > 0)
                  ? "throttled"
                  : "nominal";
  return t;
}

ThermalSample with_pressure_level(ThermalSample t, std::optional<int> level) {
  if (t.state == "unknown" && level) t.state = *level == 0 ? "nominal" : "throttled";
  return t;
}

std::vector<NettopRow> parse_nettop(std::string_view output) {
  // Rows that share a pid are added together, and the result comes out in ascending pid order.
  std::map<std::uint32_t, NettopRow> by_pid;
  // Used until a heading is seen: received bytes first and no time column.
  bool in_first = true, time_column = false;
  for (auto line : text::lines(output)) {
    auto f = split_commas(line);
    while (!f.empty() && text::trim(f.back()).empty()) f.pop_back();  // each row ends with a comma
    if (f.empty()) continue;
    const auto in_at = std::find(f.begin(), f.end(), "bytes_in");
    const auto out_at = std::find(f.begin(), f.end(), "bytes_out");
    if (in_at != f.end() && out_at != f.end()) {  // the heading: which of the two comes last
      in_first = in_at < out_at;
      time_column = text::trim(f.front()) == "time";
      continue;
    }
    const std::size_t first = time_column ? 1 : 0;
    // Name and two counters are the least a row can hold; this also keeps the name's last piece
    // from lying before its first.
    if (f.size() < first + 3) continue;
    // Counted from the right: a process name may itself hold commas.
    std::uint64_t a = 0, b = 0;
    if (!to_number(f[f.size() - 2], a) || !to_number(f[f.size() - 1], b)) continue;
    // The name is rejoined as one view across its commas: "a,b.42,10,20," splits into "a", "b.42",
    // "10", "20", and the view from the first to the third from the right is "a,b.42", pid 42.
    const auto name_end = f[f.size() - 3].data() + f[f.size() - 3].size();
    const std::string_view name(f[first].data(), static_cast<std::size_t>(name_end - f[first].data()));
    // The last dot, since names may hold dots themselves.
    const auto dot = name.rfind('.');
    std::uint32_t pid = 0;
    if (dot == std::string_view::npos || !to_number(name.substr(dot + 1), pid)) continue;
    auto& row = by_pid[pid];
    row.pid = pid;
    row.bytes_in += in_first ? a : b;
    row.bytes_out += in_first ? b : a;
  }
  std::vector<NettopRow> out;
  out.reserve(by_pid.size());
  for (auto& [pid, row] : by_pid) out.push_back(row);
  return out;
}

std::map<std::uint32_t, NetRate> nettop_rates(const std::vector<NettopRow>& before, const std::vector<NettopRow>& after,
                                              double seconds) {
  // Points into before, which outlives the map; should a pid repeat, its last row counts.
  std::map<std::uint32_t, const NettopRow*> prev;
  for (const auto& r : before) prev[r.pid] = &r;
  std::map<std::uint32_t, NetRate> out;
  for (const auto& r : after) {
    const auto it = prev.find(r.pid);
    if (it == prev.end()) continue;
    // A connection that closed takes its bytes out of the sum: that interval has no rate.
    out[r.pid] = NetRate{counter_rate(it->second->bytes_in, r.bytes_in, seconds),
                         counter_rate(it->second->bytes_out, r.bytes_out, seconds)};
  }
  return out;
}

}  // namespace kv::platform
