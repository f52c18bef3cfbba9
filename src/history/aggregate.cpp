#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "history/history.hpp"
#include "history/names.hpp"
#include "util/json.hpp"

namespace kv::history {
namespace {

// Ids index a table of fixed chunks, so a reader finds an entry without taking the lock: an
// entry is complete before its id is handed out, and chunks never move.
constexpr std::size_t kChunkBits = 12, kChunkSize = std::size_t{1} << kChunkBits, kChunks = 4096;

struct NameTable {
  std::mutex mu;
  std::unordered_map<std::string_view, std::uint32_t> index;  // views into the entries' own text
  std::array<std::atomic<NameEntry*>, kChunks> chunks{};
  std::uint32_t count = 0;
};

NameTable& table() {
  static NameTable* t = new NameTable;  // lives until exit; names are read from detached threads too
  return *t;
}

struct Group {
  float cpu_sum = 0;
  std::uint64_t mem_sum = 0;
  std::uint64_t entries = 0;
  double cpu_minutes = 0;
};

std::vector<ProcPoint> top_groups(const std::vector<std::pair<Name, Group>>& groups) {
  std::vector<ProcPoint> out;
  out.reserve(groups.size());
  for (const auto& [name, g] : groups)
    out.push_back(ProcPoint{name, g.cpu_sum / static_cast<float>(g.entries), g.mem_sum / g.entries, g.cpu_minutes});
  std::stable_sort(out.begin(), out.end(), [](const ProcPoint& a, const ProcPoint& b) { return a.cpu > b.cpu; });
  if (out.size() > 10) out.resize(10);
  return out;
}

}  // namespace

Name Name::of(std::string_view text) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  if (const auto it = t.index.find(text); it != t.index.end()) return from_id(it->second);
  if (t.count == kChunks * kChunkSize) throw std::length_error("too many distinct process names");
  const std::uint32_t id = t.count;
  auto& chunk = t.chunks[id >> kChunkBits];
  if (!chunk.load(std::memory_order_relaxed)) chunk.store(new NameEntry[kChunkSize], std::memory_order_release);
  NameEntry& e = chunk.load(std::memory_order_relaxed)[id & (kChunkSize - 1)];
  e.text.assign(text);
  e.json = kv::json::compact(kv::json::Generic(e.text));
  e.id = id;
  t.index.emplace(std::string_view(e.text), id);
  ++t.count;
  return Name(&e);
}

Name Name::from_id(std::uint32_t id) {
  return Name(&table().chunks[id >> kChunkBits].load(std::memory_order_acquire)[id & (kChunkSize - 1)]);
}

std::string_view Name::view() const { return p_ ? std::string_view(p_->text) : std::string_view(); }

const std::string& Name::str() const {
  static const std::string empty;
  return p_ ? p_->text : empty;
}

std::uint32_t Name::id() const { return p_ ? p_->id : std::numeric_limits<std::uint32_t>::max(); }

const std::string& Name::json() const {
  static const std::string empty = "\"\"";
  return p_ ? p_->json : empty;
}

void MinuteAccumulator::add(const collector::SystemSnapshot& s) {
  ++count_;
  cpu_sum_ += s.cpu_percent;
  mem_sum_ += s.memory_percent;
  used_sum_ += static_cast<double>(s.memory_used);
  last_ts_ = s.timestamp;
  last_total_ = s.memory_total;
  for (const auto& proc : s.processes) {
    auto it = groups_.find(proc.name);
    if (it == groups_.end()) it = groups_.emplace(proc.name, Group{}).first;
    it->second.cpu_sum += proc.cpu_percent;
    it->second.mem_sum += proc.memory_rss;
    ++it->second.entries;
  }
}

AggPoint MinuteAccumulator::finish() const {
  AggPoint p;
  if (count_ == 0) return p;
  const float n = static_cast<float>(count_);
  p.cpu = cpu_sum_ / n;
  p.mem = mem_sum_ / n;
  p.mem_used = static_cast<std::uint64_t>(used_sum_ / static_cast<double>(count_));
  p.mem_total = last_total_;
  p.ts = last_ts_;
  std::vector<ProcPoint> procs;
  procs.reserve(groups_.size());
  for (const auto& [name, g] : groups_)
    procs.push_back(ProcPoint{Name(), g.cpu_sum / static_cast<float>(g.entries), g.mem_sum / g.entries});
  // Names are interned only for the ten that are kept.
  std::vector<std::size_t> order(procs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return procs[a].cpu > procs[b].cpu; });
  if (order.size() > 10) order.resize(10);
  std::vector<const std::string*> names;
  for (const auto& [name, g] : groups_) names.push_back(&name);
  for (std::size_t i : order) {
    ProcPoint pp = procs[i];
    pp.n = Name::of(*names[i]);
    p.procs.push_back(pp);
  }
  return p;
}

AggPoint aggregate_minute(const std::vector<collector::SystemSnapshot>& snaps) {
  MinuteAccumulator acc;
  for (const auto& s : snaps) acc.add(s);
  return acc.finish();
}

AggPoint merge_points(std::span<const AggPoint> points) {
  AggPoint p;
  if (points.empty()) return p;
  const float n = static_cast<float>(points.size());
  float cpu = 0, mem = 0;
  double used = 0, cpu_minutes = 0;
  std::vector<std::pair<Name, Group>> groups;  // few distinct names per bucket: a linear scan wins
  for (const auto& pt : points) {
    cpu += pt.cpu;
    mem += pt.mem;
    used += static_cast<double>(pt.mem_used);
    cpu_minutes += pt.cpu_sum();
    for (const auto& proc : pt.procs) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == proc.n; });
      if (it == groups.end()) it = groups.insert(groups.end(), {proc.n, Group{}});
      it->second.cpu_sum += proc.cpu;
      it->second.mem_sum += proc.mem;
      ++it->second.entries;
      it->second.cpu_minutes += proc.cpu_sum();
    }
  }
  p.cpu = cpu / n;
  p.mem = mem / n;
  p.mem_used = static_cast<std::uint64_t>(used / static_cast<double>(points.size()));
  p.mem_total = points.back().mem_total;
  p.ts = points.back().ts;
  p.procs = top_groups(groups);
  p.cpu_minutes = cpu_minutes;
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
