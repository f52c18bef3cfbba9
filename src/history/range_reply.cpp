#include "history/range_reply.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include "history/parallel.hpp"
#include "history/queries.hpp"
#include "util/gzip.hpp"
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

// merge_points over points handed over in time order, one bucket at a time, names compared by
// their text across tables: each table's name numbers are turned into the buckets' own
// (out.names) as they are met.
class Bucketer {
 public:
  static constexpr std::uint32_t kUnmet = std::numeric_limits<std::uint32_t>::max();

  Bucketer(double width, std::size_t room) : width_(width) {
    out_.points.reserve(room);
    out_.point_cpu_minutes.reserve(room);
    out_.procs.reserve(room * kMaxPointProcs);
    out_.proc_cpu_minutes.reserve(room * kMaxPointProcs);
  }

  // The point `index` of t; `renumber` is t's own (empty the first time).
  void add(const PointTable& t, std::vector<std::uint32_t>& renumber, std::uint32_t index) {
    const CompactPoint& p = t.points[index];
    if (n_ > 0 && p.ts - start_ >= width_) close();
    if (n_ == 0) start_ = p.ts;
    ++n_;
    last_ts_ = p.ts;
    last_total_ = p.mem_total;
    if (!std::isnan(p.gpu)) gpu_ += static_cast<double>(p.gpu), ++gpu_points_;
    cpu_ += p.cpu;
    mem_ += p.mem;
    used_ += static_cast<double>(p.mem_used);
    cpu_minutes_ += static_cast<double>(p.cpu);
    if (renumber.empty()) renumber.assign(t.names.size(), kUnmet);
    const CompactProc* procs = t.procs.data() + p.first_proc;
    const IoRates* io = t.io.empty() ? nullptr : t.io.data() + p.first_proc;
    for (std::uint32_t k = 0; k < p.proc_count; ++k) {
      const CompactProc& pp = procs[k];
      std::uint32_t& name = renumber[pp.name];
      if (name == kUnmet) {
        name = out_.names.intern(t.names[pp.name]);
        if (name >= slot_of_.size()) slot_of_.resize(name + 64, Slot{0, 0});
      }
      Slot& slot = slot_of_[name];
      if (slot.stamp != stamp_) {
        slot = Slot{stamp_, static_cast<std::uint32_t>(groups_.size())};
        groups_.emplace_back().name = name;  // zeroed in place: a copy from the stack stalls on its stores
      }
      Group& g = groups_[slot.group];
      g.cpu_sum += pp.cpu;
      g.mem_sum += pp.mem;
      ++g.entries;
      g.cpu_minutes += static_cast<double>(pp.cpu);
      if (!io) continue;
      for (std::size_t r = 0; r < kIoRates; ++r)
        if (!std::isnan(io[k][r])) {
          g.io_sum[r] += static_cast<double>(io[k][r]);
          g.io_known |= 1u << r;
        }
    }
  }

  PointTable finish() {
    if (n_ > 0) close();
    out_.shrink_to_fit();  // kept with the reply for as long as it is current
    return std::move(out_);
  }

 private:
  struct Slot {
    std::uint32_t stamp, group;
  };

  void close() {
    CompactPoint b;
    const float n = static_cast<float>(n_);
    b.cpu = cpu_ / n;
    b.mem = mem_ / n;
    b.mem_used = static_cast<std::uint64_t>(used_ / static_cast<double>(n_));
    b.mem_total = last_total_;
    b.ts = last_ts_;
    if (gpu_points_) b.gpu = static_cast<float>(gpu_ / static_cast<double>(gpu_points_));  // as merge_points
    all_.clear();
    ranks_.clear();
    for (const Group& g : groups_) {
      Entry e{CompactProc{g.name, g.cpu_sum / static_cast<float>(g.entries), g.mem_sum / g.entries}, kUnknownIo,
              g.cpu_minutes};
      // As merge_points: the mean over the bucket's points, a point without the rate counting 0.
      for (std::size_t k = 0; k < kIoRates; ++k)
        if (g.io_known & (1u << k)) e.io[k] = static_cast<float>(g.io_sum[k] / static_cast<double>(n_));
      ranks_.push_back(rank_of(e.proc.cpu, e.io));
      all_.push_back(e);
    }
    const std::vector<std::size_t> keep = groups_to_keep(ranks_);
    b.first_proc = static_cast<std::uint32_t>(out_.procs.size());
    b.proc_count = static_cast<std::uint32_t>(keep.size());
    for (std::size_t i : keep) {
      out_.add_proc(all_[i].proc, all_[i].io);
      out_.proc_cpu_minutes.push_back(all_[i].cpu_minutes);
    }
    out_.points.push_back(b);
    out_.point_cpu_minutes.push_back(cpu_minutes_);

    ++stamp_;
    groups_.clear();
    n_ = 0;
    cpu_ = mem_ = 0;
    used_ = cpu_minutes_ = gpu_ = 0;
    gpu_points_ = 0;
  }

  struct Entry {
    CompactProc proc;
    IoRates io;
    double cpu_minutes;
  };
  double width_;
  PointTable out_;
  std::vector<Slot> slot_of_;  // per name of out_, its group in the open bucket (when stamped with stamp_)
  std::uint32_t stamp_ = 1;
  std::vector<Group> groups_;
  std::vector<Entry> all_;
  std::vector<GroupRank> ranks_;
  // The open bucket.
  std::size_t n_ = 0;
  double start_ = 0;
  double last_ts_ = 0;  // copied: a streamed table may be gone when its bucket closes
  std::uint64_t last_total_ = 0;
  float cpu_ = 0, mem_ = 0;
  double used_ = 0, cpu_minutes_ = 0, gpu_ = 0;
  std::size_t gpu_points_ = 0;
};

}  // namespace

namespace {

// Buckets made apart, in order, as one table: names numbered again, entries placed after the ones
// before. The io column is there when some part has one, unknown for the entries of the others.
PointTable join(std::vector<PointTable>& parts) {
  if (parts.size() == 1) return std::move(parts.front());
  PointTable out;
  std::size_t points = 0, procs = 0;
  bool io = false;
  for (const auto& t : parts) points += t.points.size(), procs += t.procs.size(), io |= !t.io.empty();
  out.points.reserve(points);
  out.point_cpu_minutes.reserve(points);
  out.procs.reserve(procs);
  out.proc_cpu_minutes.reserve(procs);
  if (io) out.io.reserve(procs);
  for (const auto& t : parts) {
    std::vector<std::uint32_t> name(t.names.size());
    for (std::uint32_t i = 0; i < name.size(); ++i) name[i] = out.names.intern(t.names[i]);
    const auto base = static_cast<std::uint32_t>(out.procs.size());
    for (CompactPoint p : t.points) {
      p.first_proc += base;
      out.points.push_back(p);
    }
    for (std::size_t k = 0; k < t.procs.size(); ++k) {
      CompactProc pp = t.procs[k];
      pp.name = name[pp.name];
      out.procs.push_back(pp);
      if (io) out.io.push_back(t.io_of(k));
    }
    out.point_cpu_minutes.insert(out.point_cpu_minutes.end(), t.point_cpu_minutes.begin(), t.point_cpu_minutes.end());
    out.proc_cpu_minutes.insert(out.proc_cpu_minutes.end(), t.proc_cpu_minutes.begin(), t.proc_cpu_minutes.end());
  }
  out.names.shrink_to_fit();
  return out;
}

}  // namespace

bool bucket_days(const RangeDays& days, double oldest, double width, WindowEdge& edge, std::size_t parts, PointTable& out) {
  edge = {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  std::vector<Ref> refs;
  std::size_t total = 0;
  for (const auto& pts : days.points) total += pts.size();
  refs.reserve(total);
  // Points in time order, ties in table order and then line order. Callers pass the newest day
  // first and each day's lines ascend, so taken oldest table first they are usually in order already.
  const auto before = [](const Ref& a, const Ref& b) {
    return a.ts != b.ts ? a.ts < b.ts : a.table != b.table ? a.table < b.table : a.index < b.index;
  };
  for (std::uint32_t ti = static_cast<std::uint32_t>(days.points.size()); ti-- > 0;) {
    const auto& pts = days.points[ti];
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

  // Where the buckets start follows from the times alone, so runs of whole buckets can be merged
  // apart, each part by a Bucketer of its own, and joined in order.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0, first = 0; i < refs.size(); ++i)
    if (i == 0 || refs[i].ts - refs[first].ts >= width) starts.push_back(first = i);
  parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(starts.size(), 1));
  std::vector<PointTable> made(parts);
  std::atomic<bool> changed{false};
  in_parallel(parts, [&](std::size_t part) {
    const std::size_t b0 = starts.size() * part / parts, b1 = starts.size() * (part + 1) / parts;
    const std::size_t r0 = b0 < starts.size() ? starts[b0] : refs.size(), r1 = b1 < starts.size() ? starts[b1] : refs.size();
    Bucketer b(width, b1 - b0);
    std::vector<std::vector<std::uint32_t>> renumber(days.points.size());
    const PointTable* table = nullptr;
    std::uint32_t current = Bucketer::kUnmet;
    for (std::size_t i = r0; i < r1 && !changed; ++i) {
      if (refs[i].table != current) {
        current = refs[i].table;
        table = days.table(current, part);
        if (!table) {
          changed = true;
          break;
        }
      }
      b.add(*table, renumber[current], refs[i].index);
    }
    made[part] = b.finish();
  });
  if (changed) return false;
  out = join(made);
  return true;
}

PointTable bucket_tables(std::span<const PointTable* const> tables, double oldest, double width, WindowEdge& edge,
                         std::size_t parts) {
  RangeDays days;
  for (const PointTable* t : tables) days.points.emplace_back(t->points.data(), t->points.size());
  days.table = [&](std::size_t day, std::size_t) { return tables[day]; };
  PointTable out;
  bucket_days(days, oldest, width, edge, parts, out);
  return out;
}

namespace {

// A name as a JSON string, made once per name id as it is met.
class QuotedNames {
 public:
  explicit QuotedNames(const NameList& names) : names_(names), quoted_(names.size()) {}
  const std::string& operator[](std::uint32_t name) {
    std::string& q = quoted_[name];
    if (q.empty()) {
      const std::string_view n = names_[name];
      // Most names need no escape: quoted as they are, as the JSON writer would.
      if (std::all_of(n.begin(), n.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }))
        q.append(1, '"').append(n).append(1, '"');
      else
        q = json::compact(json::Generic(std::string(n)));
    }
    return q;
  }

 private:
  const NameList& names_;
  std::vector<std::string> quoted_;
};

// The reply's points for buckets [first, last), each after a comma but the reply's first.
void put_points(std::string& out, const PointTable& buckets, std::size_t first, std::size_t last) {
  QuotedNames quoted(buckets.names);
  for (std::size_t bi = first; bi < last; ++bi) {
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
      out += quoted[p.name];
      put_io(out, io, kNetReceive, kIoRates);
      out += '}';
    }
    out += "],\"ts\":";
    put(out, b.ts);
    out += '}';
  }
}

}  // namespace

std::string history_json(const PointTable& buckets, std::size_t parts) {
  // Room for the whole reply at once (a reply of 30 days is over a MiB): a point's members and an
  // entry's numbers at their usual widths, and each entry's name.
  std::size_t room = 256 + buckets.points.size() * 96 + buckets.procs.size() * 64;
  for (const CompactProc& p : buckets.procs) room += buckets.names[p.name].size();
  if (!buckets.io.empty()) room += buckets.procs.size() * 4 * 24;

  // The points' text, in runs of buckets written apart and put together in order.
  parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(buckets.points.size(), 1));
  std::vector<std::string> texts(parts);
  texts[0].reserve(room);  // the others are put after the first
  in_parallel(parts, [&](std::size_t part) {
    const std::size_t first = buckets.points.size() * part / parts, last = buckets.points.size() * (part + 1) / parts;
    std::string& out = texts[part];
    if (part > 0) out.reserve(room / parts + 1024);
    if (part == 0) out += "{\"points\":[";
    put_points(out, buckets, first, last);
  });
  std::string out = std::move(texts.front());
  for (std::size_t i = 1; i < parts; ++i) {
    out += texts[i];
    std::string().swap(texts[i]);
  }
  // The summary, in bucket order: sums of floats depend on it.
  NameSlots slots;
  std::vector<std::pair<std::uint32_t, float>> apps;  // per name, the sum of its cpu over all buckets
  double cpu_minutes = 0;
  double peak = 0;
  for (std::size_t bi = 0; bi < buckets.points.size(); ++bi) {
    const CompactPoint& b = buckets.points[bi];
    for (std::uint32_t k = 0; k < b.proc_count; ++k) {
      const CompactProc& p = buckets.procs[b.first_proc + k];
      std::uint32_t* slot = slots.find(p.name, 1);
      if (!slot) {
        slots.set(p.name, 1, static_cast<std::uint32_t>(apps.size()));
        apps.emplace_back(p.name, 0.0f);
        slot = slots.find(p.name, 1);
      }
      apps[*slot].second += p.cpu;
    }
    cpu_minutes += buckets.point_cpu_minutes[bi];
    peak = std::max(peak, static_cast<double>(b.mem_used) / 1073741824.0);
  }
  std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  QuotedNames quoted(buckets.names);
  out += "],\"summary\":{\"apps_tracked\":";
  put(out, static_cast<std::uint64_t>(apps.size()));
  out += ",\"peak_memory_gib\":";
  put(out, static_cast<double>(static_cast<float>(peak)));
  out += ",\"top_cpu_app\":";
  out += apps.empty() ? std::string("\"None\"") : quoted[apps.front().first];
  out += ",\"total_cpu_hours\":";
  put(out, static_cast<double>(cpu_hours(cpu_minutes)));
  out += "},\"top_apps\":[";
  for (std::size_t i = 0; i < apps.size() && i < 5; ++i) {
    if (i) out += ',';
    out += quoted[apps[i].first];
  }
  out += "]}";
  // Kept for as long as the data under it is unchanged, shared by every request: trimmed when the
  // room left is worth a copy. A text of megabytes lies in pages mapped fresh for it, and those
  // never written are not resident: copying it whole would cost more than it saves.
  if (out.size() < (std::size_t{1} << 20) && out.capacity() - out.size() > out.size() / 8) out.shrink_to_fit();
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

std::optional<std::string> gzip_json(std::string_view text, std::size_t parts) {
  parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(text.size(), 1));
  std::vector<std::optional<gzip::Run>> runs(parts);
  in_parallel(parts, [&](std::size_t part) {
    const std::size_t first = text.size() * part / parts, last = text.size() * (part + 1) / parts;
    runs[part] = gzip::deflate_run(text.substr(first, last - first), part + 1 == parts);
  });
  std::vector<gzip::Run> made;
  made.reserve(parts);
  for (auto& r : runs) {
    if (!r) return std::nullopt;
    made.push_back(std::move(*r));
  }
  return gzip::join_runs(made);
}

}  // namespace kv::history
