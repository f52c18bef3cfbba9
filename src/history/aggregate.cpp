#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "history/history.hpp"
#include "history/names.hpp"

namespace kv::history {
namespace {

// Every name held anywhere, by its text, so that equal names are one record. A lookup adds its
// holder under the lock; a holder that may be the last gives its hold back under the same lock,
// so a record is never found and freed at once.
struct NameTable {
  std::mutex mu;
  std::unordered_map<std::string_view, NameEntry*> index;  // views into the entries' own text
};

NameTable& table() {
  static NameTable* t = new NameTable;  // lives until exit; names are released from detached threads too
  return *t;
}

struct Group {
  float cpu_sum = 0;
  std::uint64_t mem_sum = 0;
  std::uint64_t entries = 0;
  double cpu_minutes = 0;
  std::array<double, kIoRates> io_sum{};
  unsigned io_known = 0;
};

// A rate summed over `over` (snapshots or points): the mean, counting the times it was not seen
// as 0, so that mean × seconds stays the bytes moved; unknown when it was never known.
IoRates io_means(const std::array<double, kIoRates>& sum, unsigned known, double over) {
  IoRates out = kUnknownIo;
  for (std::size_t k = 0; k < kIoRates; ++k)
    if (known & (1u << k)) out[k] = static_cast<float>(sum[k] / over);
  return out;
}

void add_io(std::array<double, kIoRates>& sum, unsigned& known, const IoRates& io) {
  for (std::size_t k = 0; k < kIoRates; ++k)
    if (!std::isnan(io[k])) {
      sum[k] += static_cast<double>(io[k]);
      known |= 1u << k;
    }
}

std::vector<ProcPoint> top_groups(const std::vector<std::pair<Name, Group>>& groups, std::size_t points) {
  std::vector<ProcPoint> all;
  std::vector<GroupRank> ranks;
  all.reserve(groups.size());
  ranks.reserve(groups.size());
  for (const auto& [name, g] : groups) {
    ProcPoint pp{name, g.cpu_sum / static_cast<float>(g.entries), g.mem_sum / g.entries, g.cpu_minutes};
    pp.io = io_means(g.io_sum, g.io_known, static_cast<double>(points));
    ranks.push_back(rank_of(pp.cpu, pp.io));
    all.push_back(pp);
  }
  std::vector<ProcPoint> out;
  for (std::size_t i : groups_to_keep(ranks)) out.push_back(all[i]);
  return out;
}

float sum_known(float a, float b) { return (std::isnan(a) ? 0.0f : a) + (std::isnan(b) ? 0.0f : b); }

}  // namespace

GroupRank rank_of(float cpu, const IoRates& io) {
  GroupRank r{cpu, -1, -1};
  if (!std::isnan(io[kDiskRead]) || !std::isnan(io[kDiskWrite])) r.disk = sum_known(io[kDiskRead], io[kDiskWrite]);
  if (!std::isnan(io[kNetReceive]) || !std::isnan(io[kNetSend])) r.net = sum_known(io[kNetReceive], io[kNetSend]);
  if (!std::isnan(io[kGpu])) r.gpu = io[kGpu];
  return r;
}

namespace {

// Keeps `top` (ascending in `before`, at most `count` long) the first of the candidates seen so
// far: one pass instead of a sort, as a bucket of a busy machine holds hundreds of groups.
template <class Before>
void offer(std::vector<std::size_t>& top, std::size_t count, std::size_t i, Before before) {
  if (top.size() == count && !before(i, top.back())) return;
  if (top.size() == count) top.pop_back();
  top.insert(std::upper_bound(top.begin(), top.end(), i, before), i);
}

}  // namespace

std::vector<std::size_t> groups_to_keep(const std::vector<GroupRank>& ranks) {
  // The order of a stable sort by cpu, highest first: ties keep the list's order.
  const auto by_cpu = [&](std::size_t a, std::size_t b) { return ranks[a].cpu != ranks[b].cpu ? ranks[a].cpu > ranks[b].cpu : a < b; };
  std::vector<std::size_t> out;
  out.reserve(kMaxPointProcs);
  for (std::size_t i = 0; i < ranks.size(); ++i) offer(out, kKeepByCpu, i, by_cpu);
  std::vector<char> kept(ranks.size(), 0);
  for (std::size_t i : out) kept[i] = 1;
  // Only a known rate above 0 earns a place: an idle name is no heavier than an unknown one.
  std::vector<std::size_t> heavy;
  const auto heaviest = [&](float GroupRank::*key, std::size_t count) {
    const auto before = [&](std::size_t a, std::size_t b) { return ranks[a].*key != ranks[b].*key ? ranks[a].*key > ranks[b].*key : by_cpu(a, b); };
    heavy.clear();
    for (std::size_t i = 0; i < ranks.size(); ++i)
      if (!kept[i] && ranks[i].*key > 0) offer(heavy, count, i, before);
    for (std::size_t i : heavy) kept[i] = 1;
    out.insert(out.end(), heavy.begin(), heavy.end());
  };
  heaviest(&GroupRank::disk, kKeepByDisk);
  heaviest(&GroupRank::net, kKeepByNetwork);
  heaviest(&GroupRank::gpu, kKeepByGpu);
  std::sort(out.begin(), out.end(), by_cpu);
  return out;
}

Name Name::of(std::string_view text) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  if (const auto it = t.index.find(text); it != t.index.end()) {
    it->second->holders.fetch_add(1, std::memory_order_relaxed);
    return Name(it->second);
  }
  auto* e = new NameEntry;
  e->text.assign(text);
  e->holders.store(1, std::memory_order_relaxed);
  t.index.emplace(std::string_view(e->text), e);
  return Name(e);
}

Name::Name(const Name& o) noexcept : p_(o.p_) {
  if (p_) p_->holders.fetch_add(1, std::memory_order_relaxed);
}

void Name::release() noexcept {
  if (!p_) return;
  NameEntry* e = std::exchange(p_, nullptr);
  // While others hold it, giving this hold back needs no lock.
  for (std::size_t n = e->holders.load(std::memory_order_relaxed); n > 1;)
    if (e->holders.compare_exchange_weak(n, n - 1, std::memory_order_release, std::memory_order_relaxed)) return;
  auto& t = table();
  std::lock_guard lock(t.mu);
  if (e->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;  // found again meanwhile
  t.index.erase(std::string_view(e->text));
  delete e;
}

std::size_t live_names() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  return t.index.size();
}

std::string_view history_name(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return name;
  std::size_t n = kMaxNameBytes;
  // Back to the first byte of the character the cut would fall inside (at most three bytes back).
  for (int k = 0; k < 3 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80; ++k) --n;
  return name.substr(0, n);
}

std::string_view Name::view() const { return p_ ? std::string_view(p_->text) : std::string_view(); }

const std::string& Name::str() const {
  static const std::string empty;
  return p_ ? p_->text : empty;
}

void MinuteAccumulator::add(const collector::SystemSnapshot& s) {
  ++count_;
  cpu_sum_ += s.cpu_percent;
  mem_sum_ += s.memory_percent;
  used_sum_ += static_cast<double>(s.memory_used);
  last_ts_ = s.timestamp;
  last_total_ = s.memory_total;
  if (const auto gpu = collector::busiest_gpu_percent(s)) {
    gpu_sum_ += *gpu;
    ++gpu_count_;
  }
  for (const auto& proc : s.processes) {
    const std::string_view name = history_name(proc.name);
    auto it = groups_.find(name);
    if (it == groups_.end()) it = groups_.emplace(std::string(name), Group{}).first;
    it->second.cpu_sum += proc.cpu_percent;
    it->second.mem_sum += proc.memory_rss;
    ++it->second.entries;
    // A name's disk and network are its processes' together, unlike its cpu and memory (the mean
    // process): what a ranking of bytes written asks for.
    const IoRates io = {proc.disk_read_rate ? static_cast<float>(*proc.disk_read_rate) : kUnknownIo[0],
                        proc.disk_write_rate ? static_cast<float>(*proc.disk_write_rate) : kUnknownIo[0],
                        proc.gpu_percent ? *proc.gpu_percent : kUnknownFigure,
                        proc.net_receive_rate ? static_cast<float>(*proc.net_receive_rate) : kUnknownIo[0],
                        proc.net_send_rate ? static_cast<float>(*proc.net_send_rate) : kUnknownIo[0]};
    add_io(it->second.io_sum, it->second.io_known, io);
  }
  for (const auto& c : s.containers) {
    const std::string key = std::string(kContainerGroupPrefix) + std::string(history_name(c.name));
    auto& g = containers_[std::string(history_name(key))];
    g.cpu_sum += c.cpu_percent;
    g.mem_sum += c.memory_bytes.value_or(0);
    ++g.entries;
    const auto f = [](const std::optional<double>& v) { return v ? static_cast<float>(*v) : kUnknownFigure; };
    add_io(g.io_sum, g.io_known, {f(c.disk_read_rate), f(c.disk_write_rate), kUnknownFigure, f(c.net_receive_rate), f(c.net_send_rate)});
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
  // Over the snapshots that had a reading: a GPU that said nothing for a moment is not idle.
  if (gpu_count_) p.gpu = static_cast<float>(gpu_sum_ / static_cast<double>(gpu_count_));
  p.samples = static_cast<std::uint32_t>(count_);
  std::vector<ProcPoint> procs;
  std::vector<GroupRank> ranks;
  procs.reserve(groups_.size());
  ranks.reserve(groups_.size());
  for (const auto& [name, g] : groups_) {
    ProcPoint pp{Name(), g.cpu_sum / static_cast<float>(g.entries), g.mem_sum / g.entries};
    // Whole bytes per second: the line stays short, and the point read back is the point written.
    pp.io = io_means(g.io_sum, g.io_known, static_cast<double>(count_));
    for (float& r : pp.io) r = std::round(r);
    ranks.push_back(rank_of(pp.cpu, pp.io));
    procs.push_back(pp);
  }
  // Names are interned only for the groups that are kept.
  const std::vector<std::size_t> order = groups_to_keep(ranks);
  std::vector<const std::string*> names;
  for (const auto& [name, g] : groups_) names.push_back(&name);
  for (std::size_t i : order) {
    ProcPoint pp = procs[i];
    pp.n = Name::of(*names[i]);
    p.procs.push_back(pp);
  }
  // The busiest containers of the minute, then every group in CPU order again.
  std::vector<ProcPoint> boxes;
  for (const auto& [name, g] : containers_) {
    ProcPoint pp{Name::of(name), g.cpu_sum / static_cast<float>(g.entries), g.mem_sum / g.entries};
    pp.io = io_means(g.io_sum, g.io_known, static_cast<double>(count_));
    for (float& r : pp.io) r = std::round(r);
    boxes.push_back(std::move(pp));
  }
  std::stable_sort(boxes.begin(), boxes.end(), [](const ProcPoint& a, const ProcPoint& b) {
    return a.cpu != b.cpu ? a.cpu > b.cpu : a.mem > b.mem;
  });
  if (boxes.size() > kKeepContainers) boxes.resize(kKeepContainers);
  if (!boxes.empty()) {
    p.procs.insert(p.procs.end(), boxes.begin(), boxes.end());
    std::stable_sort(p.procs.begin(), p.procs.end(), [](const ProcPoint& a, const ProcPoint& b) { return a.cpu > b.cpu; });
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
  double used = 0, cpu_minutes = 0, gpu = 0;
  std::size_t gpu_points = 0;
  std::vector<std::pair<Name, Group>> groups;  // few distinct names per bucket: a linear scan wins
  for (const auto& pt : points) {
    if (!std::isnan(pt.gpu)) gpu += pt.gpu, ++gpu_points;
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
      add_io(it->second.io_sum, it->second.io_known, proc.io);
    }
  }
  p.cpu = cpu / n;
  p.mem = mem / n;
  p.mem_used = static_cast<std::uint64_t>(used / static_cast<double>(points.size()));
  p.mem_total = points.back().mem_total;
  p.ts = points.back().ts;
  if (gpu_points) p.gpu = static_cast<float>(gpu / static_cast<double>(gpu_points));
  p.procs = top_groups(groups, points.size());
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
