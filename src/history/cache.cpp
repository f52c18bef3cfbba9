#include "history/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "history/day_binary.hpp"
#include "history/day_data.hpp"
#include "history/day_reader.hpp"
#include "history/parallel.hpp"
#include "history/queries.hpp"
#include "history/range_reply.hpp"
#include "platform/file_id.hpp"
#include "platform/memory.hpp"
#include "util/fd.hpp"

namespace kv::history {
namespace {

using platform::FileId;

FileId id_of(const struct stat& st) { return platform::file_id(st); }
// Only regular files are read, so only they have an id a reply can depend on.
FileId stat_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return id_of(st);
}

struct Day {
  FileId id;
  bool finished = false;  // dated before the day it was read on
  PointTable table;
};

// The recent history as a reply last saw it: it is only appended to and trimmed at the front.
struct RecentKey {
  std::size_t size = 0;
  double front = 0, back = 0;
  bool operator==(const RecentKey&) const = default;
};

struct RangeResult {
  bool from_memory = false;
  RecentKey recent;
  double floor = -std::numeric_limits<double>::infinity();  // memory replies need now - window >= the oldest point
  std::vector<std::string> files;
  std::vector<FileId> ids;
  WindowEdge edge{};
  PointTable buckets;
  std::shared_ptr<const std::string> body;

  bool covers(double oldest) const { return edge.after < oldest && oldest <= edge.until && oldest >= floor; }

  // The body's gzip member once it is made; none while it is being made or when zlib failed.
  std::shared_ptr<const std::string> made_gzip() const {
    std::lock_guard lock(gzip_mu);
    return gzip;
  }
  // Whether this call is the first to ask for the member (and so the one to make it).
  bool first_to_ask_gzip() const {
    std::lock_guard lock(gzip_mu);
    return !std::exchange(gzip_tried, true);
  }
  void make_gzip() const {
    auto z = gzip_json(*body, parts_for(body->size(), std::size_t{1} << 20));
    std::lock_guard lock(gzip_mu);
    if (z) gzip = std::make_shared<const std::string>(std::move(*z));
  }
  std::size_t gzip_bytes() const {
    std::lock_guard lock(gzip_mu);
    return gzip ? gzip->size() : 0;
  }

 private:
  mutable std::mutex gzip_mu;
  mutable bool gzip_tried = false;
  mutable std::shared_ptr<const std::string> gzip;
};

// Day files read for a window: today back to window / 86400 calendar days.
std::vector<std::string> window_files(const std::filesystem::path& dir, std::uint64_t window_secs, double now) {
  const std::time_t now_s = static_cast<std::time_t>(now);
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i <= window_secs / 86400; ++i)
    out.push_back((dir / day_file_name_back(now_s, static_cast<int>(i))).string());
  return out;
}

// Reads exactly the bytes the file held when it was identified, so the table matches its id.
void read_day(int fd, off_t size, PointTable& out) {
  read_day_lines(fd, size, day_parse_padding(),
                 [&](const char* data, std::size_t len, std::size_t readable) { parse_day_line(data, len, readable, out); });
  out.shrink_to_fit();
}

// Whether the days' points (newest day first) follow each other in time taken oldest day first,
// as bucket_days orders them: a later day's first point strictly after the day before.
bool in_day_order(const std::vector<std::span<const CompactPoint>>& days, double oldest) {
  bool any = false;
  double last = 0;
  for (std::size_t d = days.size(); d-- > 0;) {
    bool first = true;
    for (const CompactPoint& p : days[d]) {
      if (!(p.ts >= oldest)) continue;
      if (any && (p.ts < last || (first && p.ts == last))) return false;
      any = true;
      first = false;
      last = p.ts;
    }
  }
  return true;
}

}  // namespace

struct HistoryCache::Impl {
  explicit Impl(std::size_t held_finished_bytes) : held_finished_bytes(held_finished_bytes) {}
  const std::size_t held_finished_bytes;
  mutable std::mutex days_mu;  // held while day files are read, so one file is parsed once
  std::map<std::string, std::shared_ptr<const Day>> days;  // by full path
  std::uint64_t day_reads = 0, binary_reads = 0, binary_writes = 0;

  mutable std::mutex replies_mu;  // held only to look up or swap a finished reply
  std::map<std::string, std::shared_ptr<const RangeResult>> replies;  // by folder and window
  std::uint64_t computed = 0;

  std::mutex compute_mu;  // one reply is built at a time; the others wait for it and reuse it

  std::shared_ptr<const RangeResult> held(const std::string& key) const {
    std::lock_guard lock(replies_mu);
    const auto it = replies.find(key);
    return it == replies.end() ? nullptr : it->second;
  }
  void publish(const std::string& key, std::shared_ptr<const RangeResult> r) {
    std::lock_guard lock(replies_mu);
    replies[key] = std::move(r);
    ++computed;
  }

  // A day not held, read from its open file: a finished day (dated before `today`) from its
  // binary form when that form is current, which is made where it is not.
  std::shared_ptr<const Day> read(const std::string& path, int fd, const struct stat& st, const std::string& today,
                                  std::atomic<std::uint64_t>& from_binary, std::atomic<std::uint64_t>& to_binary) {
    auto fresh = std::make_shared<Day>();
    fresh->id = id_of(st);
    fresh->finished = std::filesystem::path(path).filename().string() < today;
    if (fresh->finished && read_day_binary(path, fresh->id, fresh->table)) {
      ++from_binary;
    } else {
      read_day(fd, st.st_size, fresh->table);
      if (fresh->finished && write_day_binary(path, fresh->id, fresh->table, false)) ++to_binary;
    }
    return fresh;
  }

  // Keeps the day unless it is a finished one past the budget, which older finished days make
  // room for first.
  void hold(const std::string& path, const std::shared_ptr<const Day>& d) {
    if (!d->finished) {
      days[path] = d;
      return;
    }
    const std::size_t bytes = d->table.bytes();
    std::size_t held = 0;
    for (const auto& [p, h] : days)
      if (h->finished) held += h->table.bytes();
    for (auto it = days.begin(); held + bytes > held_finished_bytes && it != days.end() && it->first < path;) {
      if (!it->second->finished) {
        ++it;
        continue;
      }
      held -= it->second->table.bytes();
      it = days.erase(it);
    }
    if (held + bytes <= held_finished_bytes) days[path] = d;
  }

  // Days older than any window can reach leave the cache.
  void age_out(double now) {
    const std::string horizon = day_file_name(static_cast<std::time_t>(now) - 31 * 86400);
    for (auto it = days.begin(); it != days.end();) {
      const std::string name = std::filesystem::path(it->first).filename().string();
      it = name < horizon ? days.erase(it) : std::next(it);
    }
  }

  // The days' tables, index by index, through the cache; none where a file cannot be opened. The
  // days not held are read by a few threads at once, outside the lock (two callers may then read
  // one file twice, never mix two states of it).
  std::vector<std::shared_ptr<const Day>> load(const std::vector<std::string>& files, double now, bool& read_cold) {
    const std::string today = day_file_name(static_cast<std::time_t>(now));
    std::vector<std::shared_ptr<const Day>> out(files.size());
    struct Pending {
      std::size_t index;
      Fd fd;
      struct stat st;
    };
    std::vector<Pending> pending;
    {
      std::lock_guard lock(days_mu);
      for (std::size_t i = 0; i < files.size(); ++i) {
        Pending p{i, Fd(), {}};
        p.fd.reset(open_day_file(files[i], p.st));
        const auto it = days.find(files[i]);
        if (p.fd.get() >= 0 && it != days.end() && it->second->id == id_of(p.st)) {
          out[i] = it->second;
          continue;
        }
        if (it != days.end()) days.erase(it);
        if (p.fd.get() >= 0) pending.push_back(std::move(p));
      }
    }
    std::atomic<std::uint64_t> from_binary{0}, to_binary{0};
    const std::size_t parts = std::min(pending.size(), parts_for(pending.size(), 1));
    in_parallel(std::max<std::size_t>(parts, 1), [&](std::size_t part) {
      for (std::size_t k = part; k < pending.size(); k += parts) {
        const Pending& p = pending[k];
        out[p.index] = read(files[p.index], p.fd.get(), p.st, today, from_binary, to_binary);
      }
    });
    if (to_binary > 0) sweep_day_binaries(std::filesystem::path(files.front()).parent_path());
    std::lock_guard lock(days_mu);
    day_reads += pending.size();
    binary_reads += from_binary;
    binary_writes += to_binary;
    // Oldest first, so that the newest finished days are the ones kept.
    for (std::size_t k = pending.size(); k-- > 0;) hold(files[pending[k].index], out[pending[k].index]);
    age_out(now);
    if (!pending.empty()) read_cold = true;
    return out;
  }

  // The range's buckets with its finished days read whole only while their points are bucketed,
  // each part (thread) reading into one buffer of its own: a month of tables is never resident,
  // and little of what is read lands in fresh memory. False when the days are out of time order
  // (a part would read days back and forth) or one changed meanwhile: the caller then holds them all.
  bool stream(RangeResult& r, double oldest, double width, double now, bool& read_cold) {
    const std::string today = day_file_name(static_cast<std::time_t>(now));
    struct Entry {
      std::shared_ptr<const Day> day;   // held, or read whole here
      FileId id;                        // present: a finished day read from its form when bucketed
      std::vector<CompactPoint> points;  // its points meanwhile
    };
    std::vector<Entry> entries(r.files.size());
    std::vector<std::string> whole;
    std::vector<std::size_t> whole_index;
    {
      std::lock_guard lock(days_mu);
      for (std::size_t i = 0; i < r.files.size(); ++i) {
        const std::string& path = r.files[i];
        struct stat st {};
        Fd fd(open_day_file(path, st));
        if (fd.get() < 0) {
          days.erase(path);
          continue;
        }
        const FileId id = id_of(st);
        if (const auto it = days.find(path); it != days.end() && it->second->id == id) {
          entries[i].day = it->second;
        } else if (std::filesystem::path(path).filename().string() < today && read_day_binary_points(path, id, entries[i].points)) {
          entries[i].id = id;
        } else {
          whole.push_back(path);
          whole_index.push_back(i);
        }
      }
      age_out(now);
    }
    if (!whole.empty()) {
      const auto got = load(whole, now, read_cold);
      for (std::size_t k = 0; k < got.size(); ++k) entries[whole_index[k]].day = got[k];
    }

    RangeDays days;
    std::vector<std::size_t> present;  // per day of `days`, its entry
    std::size_t points = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (!e.day && !e.id.present) continue;
      present.push_back(i);
      const auto& pts = e.day ? std::span<const CompactPoint>(e.day->table.points.data(), e.day->table.points.size())
                              : std::span<const CompactPoint>(e.points);
      days.points.push_back(pts);
      points += pts.size();
    }
    if (!in_day_order(days.points, oldest)) return false;

    const std::size_t parts = parts_for(points, 6000);
    struct Scratch {
      PointTable table;
      std::shared_ptr<FormBytes> buffer;
    };
    std::vector<Scratch> scratch(parts);
    std::atomic<std::uint64_t> reads{0}, from_binary{0}, to_binary{0};
    days.table = [&](std::size_t day, std::size_t part) -> const PointTable* {
      const Entry& e = entries[present[day]];
      if (e.day) return &e.day->table;
      Scratch& s = scratch[part];
      const std::string& path = r.files[present[day]];
      ++reads;
      if (read_day_binary(path, e.id, s.table, s.buffer)) {
        ++from_binary;
      } else {
        // A damaged form: the day's lines, as they were when the points were taken, make it again.
        struct stat st {};
        Fd fd(open_day_file(path, st));
        if (fd.get() < 0 || id_of(st) != e.id) return nullptr;
        s.table = PointTable{};
        read_day(fd.get(), st.st_size, s.table);
        if (write_day_binary(path, e.id, s.table, false)) ++to_binary;
      }
      const auto& got = s.table.points;
      if (got.size() != e.points.size() || std::memcmp(got.data(), e.points.data(), got.size() * sizeof(CompactPoint)) != 0)
        return nullptr;
      return &s.table;
    };
    const bool made = bucket_days(days, oldest, width, r.edge, parts, r.buckets);
    if (to_binary > 0) sweep_day_binaries(std::filesystem::path(r.files.front()).parent_path());
    {
      std::lock_guard lock(days_mu);
      day_reads += reads;
      binary_reads += from_binary;
      binary_writes += to_binary;
    }
    if (reads > 0) read_cold = true;
    if (!made) return false;
    r.ids.clear();
    for (const Entry& e : entries) r.ids.push_back(e.day ? e.day->id : e.id);
    return true;
  }

  std::shared_ptr<const RangeResult> range(const std::filesystem::path& dir, std::string_view range_name, double now,
                                           const RecentHistory* recent) {
    const RangeSpec spec = window_for_range(range_name);
    const double oldest = now - static_cast<double>(spec.window_secs);
    const std::string key = dir.string() + '\n' + std::to_string(spec.window_secs);

    if (spec.memory_first && recent) {
      // The list is only appended to and trimmed at its front: its size and end stamps tell
      // whether it changed. It is locked twice, briefly, never together with another lock.
      std::optional<RecentKey> rk;
      {
        std::lock_guard lock(recent->mu);
        const auto& pts = recent->points;
        if (!pts.empty() && pts.front().ts <= oldest) rk = RecentKey{pts.size(), pts.front().ts, pts.back().ts};
      }
      if (rk) {
        if (auto r = held(key); r && r->from_memory && r->recent == *rk && r->covers(oldest)) return r;
        auto r = std::make_shared<RangeResult>();
        r->from_memory = true;
        PointTable table;
        double left_out = -std::numeric_limits<double>::infinity();
        {
          std::lock_guard lock(recent->mu);
          const auto& pts = recent->points;
          if (!pts.empty() && pts.front().ts <= oldest) {
            r->recent = RecentKey{pts.size(), pts.front().ts, pts.back().ts};
            for (const auto& p : pts) {
              if (p.ts >= oldest)
                table.add(p);
              else
                left_out = std::max(left_out, p.ts);
            }
          } else {
            rk.reset();  // trimmed meanwhile: the day files answer
          }
        }
        if (rk) {
          r->floor = r->recent.front;
          const PointTable* tables[] = {&table};
          r->buckets = bucket_tables(tables, oldest, spec.bucket_secs, r->edge);
          r->edge.after = std::max(r->edge.after, left_out);
          r->body = std::make_shared<const std::string>(history_json(r->buckets));
          publish(key, r);
          return r;
        }
      }
    }

    std::vector<std::string> files = window_files(dir, spec.window_secs, now);
    auto fresh_enough = [&](const std::shared_ptr<const RangeResult>& r) {
      if (!r || r->from_memory || r->files != files || !r->covers(oldest)) return false;
      for (std::size_t i = 0; i < files.size(); ++i)
        if (stat_id(files[i]) != r->ids[i]) return false;
      return true;
    };
    if (auto r = held(key); fresh_enough(r)) return r;

    std::lock_guard single(compute_mu);
    if (auto r = held(key); fresh_enough(r)) return r;  // built while this one waited
    bool read_cold = false;
    auto r = std::make_shared<RangeResult>();
    r->files = std::move(files);
    if (!stream(*r, oldest, spec.bucket_secs, now, read_cold)) {
      const auto days_read = load(r->files, now, read_cold);
      std::vector<const PointTable*> tables;
      std::size_t points = 0;
      r->ids.clear();
      for (const auto& d : days_read) {
        r->ids.push_back(d ? d->id : FileId{});
        if (d) tables.push_back(&d->table), points += d->table.points.size();
      }
      r->buckets = bucket_tables(tables, oldest, spec.bucket_secs, r->edge, parts_for(points, 6000));
    }
    r->body = std::make_shared<const std::string>(history_json(r->buckets, parts_for(r->buckets.procs.size(), 4096)));
    publish(key, r);
    // The parse buffers and the reply's scratch are gone again: give the pages back.
    if (read_cold || r->body->size() > (256u << 10)) platform::release_free_memory();
    return r;
  }
};

HistoryCache::HistoryCache(std::size_t held_finished_bytes) : impl_(std::make_unique<Impl>(held_finished_bytes)) {}
HistoryCache::~HistoryCache() = default;

std::shared_ptr<const std::string> HistoryCache::history_body(const std::filesystem::path& dir, std::string_view range,
                                                              double now, const RecentHistory* recent) {
  return impl_->range(dir, range, now, recent)->body;
}

std::shared_ptr<const std::string> HistoryCache::history_body(const std::filesystem::path& dir, std::string_view range,
                                                              double now, const RecentHistory* recent, bool gzip,
                                                              bool& gzipped) {
  const auto r = impl_->range(dir, range, now, recent);
  // The gzip member is made once, for the first client that accepts one, on a thread of its own:
  // compressing a month's reply takes longer than sending it plain over loopback, so that client
  // and any asking before the member is ready are answered plain. Plain clients cost nothing.
  auto z = gzip ? r->made_gzip() : nullptr;
  if (gzip && !z && r->first_to_ask_gzip()) {
    try {
      std::thread([r] { r->make_gzip(); }).detach();
    } catch (const std::system_error&) {
      r->make_gzip();  // no thread to be had: made here, as the reply is needed anyway
      z = r->made_gzip();
    }
  }
  gzipped = z != nullptr;
  return gzipped ? std::move(z) : r->body;
}

std::string HistoryCache::process_body(const std::filesystem::path& dir, std::string_view name, std::string_view range,
                                       double now, const RecentHistory* recent) {
  return process_json(name, impl_->range(dir, range, now, recent)->buckets);
}

std::vector<AggPoint> HistoryCache::load_points(const std::filesystem::path& dir, std::uint64_t window_secs, double now) {
  const double oldest = now - static_cast<double>(window_secs);
  bool read_cold = false;
  const auto days = impl_->load(window_files(dir, window_secs, now), now, read_cold);
  std::vector<AggPoint> out;
  for (const auto& d : days) {
    if (!d) continue;
    std::vector<Name> shared;
    for (const auto& p : d->table.points)
      if (p.ts >= oldest) out.push_back(d->table.expand(p, shared));
  }
  std::stable_sort(out.begin(), out.end(), [](const AggPoint& a, const AggPoint& b) { return a.ts < b.ts; });
  return out;
}

HistoryCache::Stats HistoryCache::stats() const {
  Stats s;
  {
    std::lock_guard lock(impl_->days_mu);
    s.days = impl_->days.size();
    for (const auto& [path, d] : impl_->days) s.day_bytes += d->table.bytes();
    s.day_reads = impl_->day_reads;
    s.binary_reads = impl_->binary_reads;
    s.binary_writes = impl_->binary_writes;
  }
  std::vector<std::shared_ptr<const RangeResult>> replies;
  {
    std::lock_guard lock(impl_->replies_mu);
    for (const auto& [key, r] : impl_->replies) replies.push_back(r);
    s.computed = impl_->computed;
  }
  // Outside the lock: a member being compressed holds its own lock meanwhile.
  s.replies = replies.size();
  for (const auto& r : replies) s.reply_bytes += r->body->size() + r->gzip_bytes();
  return s;
}

std::vector<std::string> HistoryCache::cached_day_names() const {
  std::lock_guard lock(impl_->days_mu);
  std::vector<std::string> out;
  for (const auto& [path, d] : impl_->days) out.push_back(std::filesystem::path(path).filename().string());
  return out;
}

HistoryCache& shared_history_cache() {
  static HistoryCache* c = new HistoryCache;  // lives until exit; detached threads query it
  return *c;
}

}  // namespace kv::history
