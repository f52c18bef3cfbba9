#include "history/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>

#include "history/day_binary.hpp"
#include "history/day_data.hpp"
#include "history/day_reader.hpp"
#include "history/queries.hpp"
#include "history/range_reply.hpp"
#include "platform/file_id.hpp"
#include "platform/memory.hpp"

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

  // The day's table through the cache; none when the file cannot be opened. Needs days_mu.
  // A finished day (dated before `today`) is read from its binary form when that form is current.
  std::shared_ptr<const Day> day(const std::string& path, const std::string& today, bool& read_cold) {
    struct stat st {};
    const int fd = open_day_file(path, st);
    if (fd < 0) {
      days.erase(path);
      return nullptr;
    }
    const FileId id = id_of(st);
    if (const auto it = days.find(path); it != days.end()) {
      if (it->second->id == id) {
        ::close(fd);
        return it->second;
      }
      days.erase(it);
    }
    auto fresh = std::make_shared<Day>();
    fresh->id = id;
    fresh->finished = std::filesystem::path(path).filename().string() < today;
    if (fresh->finished && read_day_binary(path, id, fresh->table)) {
      ++binary_reads;
    } else {
      read_day(fd, st.st_size, fresh->table);
      if (fresh->finished && write_day_binary(path, id, fresh->table)) ++binary_writes;
    }
    ::close(fd);
    ++day_reads;
    read_cold = true;
    hold(path, fresh);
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

  std::vector<std::shared_ptr<const Day>> load(const std::vector<std::string>& files, double now, bool& read_cold) {
    std::lock_guard lock(days_mu);
    std::vector<std::shared_ptr<const Day>> out;
    const std::string today = day_file_name(static_cast<std::time_t>(now));
    for (const auto& f : files) out.push_back(day(f, today, read_cold));
    age_out(now);
    return out;
  }

  // The range's buckets from its days taken oldest first, each held only while it is bucketed
  // (unless the cache keeps it): false when the days' points are not in time order.
  bool stream_days(RangeResult& r, const RangeSpec& spec, double oldest, double now, bool& read_cold) {
    const std::string today = day_file_name(static_cast<std::time_t>(now));
    const double buckets = static_cast<double>(spec.window_secs) / std::max(spec.bucket_secs, 1.0) + 2;
    BucketStream stream(oldest, spec.bucket_secs, static_cast<std::size_t>(buckets));
    r.ids.assign(r.files.size(), FileId{});
    for (std::size_t i = r.files.size(); i-- > 0;) {
      std::shared_ptr<const Day> d;
      {
        std::lock_guard lock(days_mu);
        d = day(r.files[i], today, read_cold);
      }
      if (!d) continue;
      r.ids[i] = d->id;
      if (!stream.add(d->table)) return false;
    }
    {
      std::lock_guard lock(days_mu);
      age_out(now);
    }
    r.buckets = stream.finish(r.edge);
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
    if (!stream_days(*r, spec, oldest, now, read_cold)) {
      // Out of time order across the days (a clock set back): all at once, sorted.
      const auto days_read = load(r->files, now, read_cold);
      std::vector<const PointTable*> tables;
      r->ids.clear();
      for (const auto& d : days_read) {
        r->ids.push_back(d ? d->id : FileId{});
        if (d) tables.push_back(&d->table);
      }
      r->buckets = bucket_tables(tables, oldest, spec.bucket_secs, r->edge);
    }
    r->body = std::make_shared<const std::string>(history_json(r->buckets));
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
  std::lock_guard lock(impl_->replies_mu);
  s.replies = impl_->replies.size();
  for (const auto& [key, r] : impl_->replies) s.reply_bytes += r->body->size();
  s.computed = impl_->computed;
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
