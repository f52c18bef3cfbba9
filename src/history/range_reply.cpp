#include "history/range_reply.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "history/queries.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kv::history {
namespace {

// Numbers exactly as the JSON library writes a double: shortest round trip, "61.0" for whole
// numbers, null when not finite.
void put(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void put(std::string& out, std::uint64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

struct Ref {
  double ts;
  std::uint32_t table;
  std::uint32_t index;
};

// Per name id, which slot of the current group list it occupies; stamps save clearing it.
class NameSlots {
 public:
  std::uint32_t* find(std::uint32_t id, std::uint32_t stamp) {
    grow(id);
    return stamp_[id] == stamp ? &slot_[id] : nullptr;
  }
  void set(std::uint32_t id, std::uint32_t stamp, std::uint32_t slot) {
    grow(id);
    stamp_[id] = stamp;
    slot_[id] = slot;
  }

 private:
  void grow(std::uint32_t id) {
    if (id >= stamp_.size()) {
      stamp_.resize(id + 64, 0);
      slot_.resize(id + 64, 0);
    }
  }
  std::vector<std::uint32_t> stamp_, slot_;
};

struct Group {
  std::uint32_t name;
  float cpu_sum;
  std::uint64_t mem_sum;
  std::uint64_t entries;
  double cpu_minutes;
  std::array<double, kIoRates> io_sum;
  unsigned io_known;
};

// The process entry's disk and network members where known, in the reply's key order (they
// fall between "cpu" and "mem_gib", and after "name" for the network pair).
void put_io(std::string& out, const IoRates& io, std::size_t first, std::size_t last) {
  for (std::size_t k = first; k < last; ++k) {
    if (std::isnan(io[k])) continue;
    out += ",\"";
    out += kIoReplyKeys[k];
    out += "\":";
    put(out, static_cast<double>(io[k]));
  }
}

struct Merger {
  NameSlots slots;
  std::uint32_t stamp = 0;
  std::vector<Group> groups;
  struct Entry {
    CompactProc proc;
    IoRates io;
    double cpu_minutes;
  };
  std::vector<Entry> all;
  std::vector<GroupRank> ranks;
  // Per table, its name numbers in the buckets' own names (out.names), found as they are met.
  static constexpr std::uint32_t kUnmet = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::vector<std::uint32_t>> renumber;

  std::uint32_t name_in(const PointTable& t, std::uint32_t table, std::uint32_t name, PointTable& out) {
    auto& r = renumber[table];
    if (r.empty()) r.assign(t.names.size(), kUnmet);
    if (r[name] == kUnmet) r[name] = out.names.intern(t.names[name]);
    return r[name];
  }

  // merge_points over refs[first, last), names compared by their text across tables
  void merge(std::span<const PointTable* const> tables, const std::vector<Ref>& refs, std::size_t first, std::size_t last,
             PointTable& out) {
    ++stamp;
    groups.clear();
    float cpu = 0, mem = 0;
    double used = 0, cpu_minutes = 0, gpu = 0;
    std::size_t gpu_points = 0;
    const std::size_t n = last - first;
    for (std::size_t i = first; i < last; ++i) {
      const PointTable& t = *tables[refs[i].table];
      const CompactPoint& p = t.points[refs[i].index];
      if (!std::isnan(p.gpu)) gpu += static_cast<double>(p.gpu), ++gpu_points;
      cpu += p.cpu;
      mem += p.mem;
      used += static_cast<double>(p.mem_used);
      cpu_minutes += static_cast<double>(p.cpu);
      for (std::uint32_t k = 0; k < p.proc_count; ++k) {
        const CompactProc& pp = t.procs[p.first_proc + k];
        const std::uint32_t name = name_in(t, refs[i].table, pp.name, out);
        std::uint32_t* slot = slots.find(name, stamp);
        if (!slot) {
          slots.set(name, stamp, static_cast<std::uint32_t>(groups.size()));
          groups.push_back(Group{name, 0.0f, 0, 0, 0.0, {}, 0});
          slot = slots.find(name, stamp);
        }
        Group& g = groups[*slot];
        g.cpu_sum += pp.cpu;
        g.mem_sum += pp.mem;
        ++g.entries;
        g.cpu_minutes += static_cast<double>(pp.cpu);
        if (t.io.empty()) continue;
        const IoRates& io = t.io[p.first_proc + k];
        for (std::size_t r = 0; r < kIoRates; ++r)
          if (!std::isnan(io[r])) {
            g.io_sum[r] += static_cast<double>(io[r]);
            g.io_known |= 1u << r;
          }
      }
    }
    const CompactPoint& lastp = tables[refs[last - 1].table]->points[refs[last - 1].index];
    CompactPoint b;
    b.cpu = cpu / static_cast<float>(n);
    b.mem = mem / static_cast<float>(n);
    b.mem_used = static_cast<std::uint64_t>(used / static_cast<double>(n));
    b.mem_total = lastp.mem_total;
    b.ts = lastp.ts;
    if (gpu_points) b.gpu = static_cast<float>(gpu / static_cast<double>(gpu_points));  // as merge_points
    all.clear();
    ranks.clear();
    for (const Group& g : groups) {
      Entry e{CompactProc{g.name, g.cpu_sum / static_cast<float>(g.entries), g.mem_sum / g.entries}, kUnknownIo,
              g.cpu_minutes};
      // As merge_points: the mean over the bucket's points, a point without the rate counting 0.
      for (std::size_t k = 0; k < kIoRates; ++k)
        if (g.io_known & (1u << k)) e.io[k] = static_cast<float>(g.io_sum[k] / static_cast<double>(n));
      ranks.push_back(rank_of(e.proc.cpu, e.io));
      all.push_back(e);
    }
    const std::vector<std::size_t> keep = groups_to_keep(ranks);
    b.first_proc = static_cast<std::uint32_t>(out.procs.size());
    b.proc_count = static_cast<std::uint32_t>(keep.size());
    for (std::size_t i : keep) {
      out.add_proc(all[i].proc, all[i].io);
      out.proc_cpu_minutes.push_back(all[i].cpu_minutes);
    }
    out.points.push_back(b);
    out.point_cpu_minutes.push_back(cpu_minutes);
  }
};

}  // namespace

PointTable bucket_tables(std::span<const PointTable* const> tables, double oldest, double width, WindowEdge& edge) {
  edge = {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  std::vector<Ref> refs;
  std::size_t total = 0;
  for (const PointTable* t : tables) total += t->points.size();
  refs.reserve(total);
  // Points in time order, ties in table order and then line order. Callers pass the newest day
  // first and each day's lines ascend, so taken oldest table first they are usually in order already.
  const auto before = [](const Ref& a, const Ref& b) {
    return a.ts != b.ts ? a.ts < b.ts : a.table != b.table ? a.table < b.table : a.index < b.index;
  };
  for (std::uint32_t ti = static_cast<std::uint32_t>(tables.size()); ti-- > 0;) {
    const auto& pts = tables[ti]->points;
    for (std::uint32_t i = 0; i < pts.size(); ++i) {
      const double ts = pts[i].ts;
      if (ts >= oldest) {
        refs.push_back(Ref{ts, ti, i});
        edge.until = std::min(edge.until, ts);
      } else {
        edge.after = std::max(edge.after, ts);
      }
    }
  }
  if (!std::is_sorted(refs.begin(), refs.end(), before)) std::sort(refs.begin(), refs.end(), before);

  // Room for every bucket the window's span can hold, each with as many entries as a point keeps.
  PointTable out;
  if (!refs.empty()) {
    const double span = (refs.back().ts - refs.front().ts) / std::max(width, 1.0);
    const auto buckets = static_cast<std::size_t>(std::min(static_cast<double>(refs.size()), std::max(span, 0.0) + 1));
    out.points.reserve(buckets);
    out.point_cpu_minutes.reserve(buckets);
    out.procs.reserve(buckets * kMaxPointProcs);
    out.proc_cpu_minutes.reserve(buckets * kMaxPointProcs);
  }
  Merger m;
  m.renumber.resize(tables.size());
  std::size_t first = 0;
  for (std::size_t i = 1; i <= refs.size(); ++i) {
    if (i == refs.size() || refs[i].ts - refs[first].ts >= width) {
      m.merge(tables, refs, first, i, out);
      first = i;
    }
  }
  out.shrink_to_fit();  // kept with the reply for as long as it is current
  return out;
}

std::string history_json(const PointTable& buckets) {
  // Room for the whole reply at once (a reply of 30 days is over a MiB): a point's members and an
  // entry's numbers at their usual widths, and each entry's name.
  std::size_t room = 256 + buckets.points.size() * 96 + buckets.procs.size() * 64;
  for (const CompactProc& p : buckets.procs) room += buckets.names[p.name].size();
  if (!buckets.io.empty()) room += buckets.procs.size() * 4 * 24;
  std::string out;
  out.reserve(room);
  NameSlots slots;
  std::vector<std::pair<std::uint32_t, float>> apps;  // per name, the sum of its cpu over all buckets
  std::vector<std::string> quoted(buckets.names.size());  // the names as JSON strings, as they are met
  const auto json_name = [&](std::uint32_t name) -> const std::string& {
    std::string& q = quoted[name];
    if (q.empty()) q = json::compact(json::Generic(std::string(buckets.names[name])));
    return q;
  };
  double cpu_minutes = 0;
  double peak = 0;
  out += "{\"points\":[";
  for (std::size_t bi = 0; bi < buckets.points.size(); ++bi) {
    const CompactPoint& b = buckets.points[bi];
    if (bi) out += ',';
    out += "{\"cpu\":";
    put(out, static_cast<double>(b.cpu));
    if (!std::isnan(b.gpu)) {
      out += ",\"gpu\":";
      put(out, static_cast<double>(b.gpu));
    }
    out += ",\"mem\":";
    put(out, static_cast<double>(b.mem));
    out += ",\"procs\":[";
    for (std::uint32_t k = 0; k < b.proc_count; ++k) {
      const CompactProc& p = buckets.procs[b.first_proc + k];
      if (k) out += ',';
      out += "{\"cpu\":";
      put(out, static_cast<double>(p.cpu));
      const IoRates& io = buckets.io_of(b.first_proc + k);
      put_io(out, io, kDiskRead, kNetReceive);  // disk_read, disk_write, gpu
      out += ",\"mem_gib\":";
      put(out, static_cast<double>(gib(p.mem)));
      out += ",\"name\":";
      out += json_name(p.name);
      put_io(out, io, kNetReceive, kIoRates);
      out += '}';
      std::uint32_t* slot = slots.find(p.name, 1);
      if (!slot) {
        slots.set(p.name, 1, static_cast<std::uint32_t>(apps.size()));
        apps.emplace_back(p.name, 0.0f);
        slot = slots.find(p.name, 1);
      }
      apps[*slot].second += p.cpu;
    }
    out += "],\"ts\":";
    put(out, b.ts);
    out += '}';
    cpu_minutes += buckets.point_cpu_minutes[bi];
    peak = std::max(peak, static_cast<double>(b.mem_used) / 1073741824.0);
  }
  std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  out += "],\"summary\":{\"apps_tracked\":";
  put(out, static_cast<std::uint64_t>(apps.size()));
  out += ",\"peak_memory_gib\":";
  put(out, static_cast<double>(static_cast<float>(peak)));
  out += ",\"top_cpu_app\":";
  out += apps.empty() ? std::string("\"None\"") : json_name(apps.front().first);
  out += ",\"total_cpu_hours\":";
  put(out, static_cast<double>(cpu_hours(cpu_minutes)));
  out += "},\"top_apps\":[";
  for (std::size_t i = 0; i < apps.size() && i < 5; ++i) {
    if (i) out += ',';
    out += json_name(apps[i].first);
  }
  out += "]}";
  // Kept for as long as the data under it is unchanged, shared by every request: trimmed when the
  // room left is worth a copy.
  if (out.capacity() - out.size() > out.size() / 8) out.shrink_to_fit();
  return out;
}

std::string process_json(std::string_view requested, const PointTable& buckets) {
  const std::string target = text::to_lower_unicode(requested);
  std::vector<signed char> match;  // per name id: -1 not yet known, else whether it matches
  std::string points;
  points.reserve(buckets.points.size() * 60);
  float peak = 0;
  double cpu_minutes = 0;
  for (std::size_t bi = 0; bi < buckets.points.size(); ++bi) {
    const CompactPoint& b = buckets.points[bi];
    const CompactProc* found = nullptr;
    for (std::uint32_t k = 0; k < b.proc_count && !found; ++k) {
      const CompactProc& p = buckets.procs[b.first_proc + k];
      if (p.name >= match.size()) match.resize(p.name + 64, -1);
      if (match[p.name] < 0) match[p.name] = text::to_lower_unicode(buckets.names[p.name]) == target;
      if (match[p.name]) found = &p;
    }
    const float cpu = found ? found->cpu : 0.0f;
    const float mem = found ? gib(found->mem) : 0.0f;
    if (found) {
      cpu_minutes += buckets.proc_cpu_minutes[static_cast<std::size_t>(found - buckets.procs.data())];
      peak = std::max(peak, mem);
    }
    if (bi) points += ',';
    points += "{\"cpu\":";
    put(points, static_cast<double>(cpu));
    const IoRates& io = found ? buckets.io_of(static_cast<std::size_t>(found - buckets.procs.data())) : kUnknownIo;
    if (found) put_io(points, io, kDiskRead, kNetReceive);
    points += ",\"mem_gib\":";
    put(points, static_cast<double>(mem));
    if (found) put_io(points, io, kNetReceive, kIoRates);
    points += ",\"ts\":";
    put(points, b.ts);
    points += '}';
  }
  std::string out = "{\"name\":" + json::compact(json::Generic(std::string(requested))) + ",\"peak_memory_gib\":";
  put(out, static_cast<double>(peak));
  out += ",\"points\":[";
  out += points;
  out += "],\"total_cpu_hours\":";
  put(out, static_cast<double>(cpu_hours(cpu_minutes)));
  out += '}';
  return out;
}

}  // namespace kv::history
