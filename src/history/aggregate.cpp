#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "history/history.hpp"

namespace kv::history {
namespace {

struct NameTable {
  std::mutex mu;
  std::unordered_set<std::string> names;  // nodes never move, so pointers into it stay valid
};

NameTable& table() {
  static NameTable* t = new NameTable;  // lives until exit; names are read from detached threads too
  return *t;
}

struct Group {
  float cpu_sum = 0;
  std::uint64_t mem_sum = 0;
  std::uint64_t entries = 0;
};

template <class Key>
std::vector<ProcPoint> top_groups(const std::vector<std::pair<Key, Group>>& groups, Name (*name_of)(const Key&)) {
  std::vector<ProcPoint> out;
  out.reserve(groups.size());
  for (const auto& [key, g] : groups)
    out.push_back(ProcPoint{name_of(key), g.cpu_sum / static_cast<float>(g.entries),
                            g.mem_sum / g.entries});
  std::stable_sort(out.begin(), out.end(), [](const ProcPoint& a, const ProcPoint& b) { return a.cpu > b.cpu; });
  if (out.size() > 10) out.resize(10);
  return out;
}

}  // namespace

Name Name::of(std::string_view text) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  return Name(&*t.names.emplace(text).first);
}

const std::string& Name::str() const {
  static const std::string empty;
  return p_ ? *p_ : empty;
}

AggPoint aggregate_minute(const std::vector<collector::SystemSnapshot>& snaps) {
  AggPoint p;
  if (snaps.empty()) return p;
  const float n = static_cast<float>(snaps.size());
  float cpu = 0, mem = 0;
  double used = 0;
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<std::pair<std::string_view, Group>> groups;
  for (const auto& s : snaps) {
    cpu += s.cpu_percent;
    mem += s.memory_percent;
    used += static_cast<double>(s.memory_used);
    for (const auto& proc : s.processes) {
      auto [it, fresh] = index.try_emplace(proc.name, groups.size());
      if (fresh) groups.emplace_back(proc.name, Group{});
      Group& g = groups[it->second].second;
      g.cpu_sum += proc.cpu_percent;
      g.mem_sum += proc.memory_rss;
      ++g.entries;
    }
  }
  p.cpu = cpu / n;
  p.mem = mem / n;
  p.mem_used = static_cast<std::uint64_t>(used / static_cast<double>(snaps.size()));
  p.mem_total = snaps.back().memory_total;
  p.ts = snaps.back().timestamp;
  p.procs = top_groups<std::string_view>(groups, [](const std::string_view& s) { return Name::of(s); });
  return p;
}

AggPoint merge_points(std::span<const AggPoint> points) {
  AggPoint p;
  if (points.empty()) return p;
  const float n = static_cast<float>(points.size());
  float cpu = 0, mem = 0;
  double used = 0;
  std::vector<std::pair<Name, Group>> groups;  // few distinct names per bucket: a linear scan wins
  for (const auto& pt : points) {
    cpu += pt.cpu;
    mem += pt.mem;
    used += static_cast<double>(pt.mem_used);
    for (const auto& proc : pt.procs) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == proc.n; });
      if (it == groups.end()) it = groups.insert(groups.end(), {proc.n, Group{}});
      it->second.cpu_sum += proc.cpu;
      it->second.mem_sum += proc.mem;
      ++it->second.entries;
    }
  }
  p.cpu = cpu / n;
  p.mem = mem / n;
  p.mem_used = static_cast<std::uint64_t>(used / static_cast<double>(points.size()));
  p.mem_total = points.back().mem_total;
  p.ts = points.back().ts;
  p.procs = top_groups<Name>(groups, [](const Name& k) { return k; });
  return p;
}

std::vector<AggPoint> bucket_points(const std::vector<AggPoint>& points, double width) {
  std::vector<AggPoint> out;
  std::size_t first = 0;
  for (std::size_t i = 1; i <= points.size(); ++i) {
    if (i == points.size() || points[i].ts - points[first].ts >= width) {
      out.push_back(merge_points(std::span(points).subspan(first, i - first)));
      first = i;
    }
  }
  return out;
}

}  // namespace kv::history
