/*
 * Takes system samples, shares them with the request handlers and condenses them once a minute.
 * sample_once reads the system and hands the snapshot to publish_sample, which feeds the ring, the
 * minute accumulator and the latest slot. record_minute empties that accumulator into the history
 * and adds a data point built by minute_sample. Scores are computed from copies, after the locks
 * are released.
 */
#include "server/state.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "score/score.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::server {

void sample_once(ServerState& st) {
  const auto started = std::chrono::steady_clock::now();
  // Stored before the system is read, whereas sample_started follows only after publishing. A
  // reader who sees the new sample_started and then fetches the latest snapshot gets that sample
  // or a later one.
  st.sample_begun.store(started.time_since_epoch().count());
  collector::SystemSnapshot snap;
  {
    std::lock_guard lock(st.handle_mu);
    snap = collector::refresh_snapshot(st.handle);
  }
  if (st.containers) {
    st.containers->sample(snap);
    // Said once, not every sample: a socket the user may not open is not an error.
    if (snap.containers_note != st.containers_note && !snap.containers_note.empty())
      std::fputs(fmt::format("  {}\n", text::printable(snap.containers_note)).c_str(), stderr);
    // Stored even when empty, so a note that goes away and comes back is printed again.
    st.containers_note = snap.containers_note;
  }
  // Read here, with the timestamp, because snap is moved away by the publish below.
  const std::uint64_t rss = own_resident_bytes(snap);
  const double wall = snap.timestamp;
  st.project_activity.note(snap);
  publish_sample(st, std::move(snap));
  st.sample_started.store(started.time_since_epoch().count());
  // An unknown power state leaves the previous setting in place.
  if (const auto battery = collector::read_on_battery_power()) st.cadence.set_on_battery(*battery);
  const double cpu = own_cpu_seconds();
  // Relaxed is enough: these are separate figures, and no other data is published through them.
  st.self.cpu_percent.store(st.cpu_window.add(wall, cpu), std::memory_order_relaxed);
  st.self.cpu_seconds.store(cpu, std::memory_order_relaxed);
  st.self.resident_bytes.store(rss, std::memory_order_relaxed);
  st.self.samples.fetch_add(1, std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point latest_sample_start(const ServerState& st) {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(st.sample_started.load()));
}

std::chrono::steady_clock::time_point latest_sample_begun(const ServerState& st) {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(st.sample_begun.load()));
}

std::optional<score::PerformanceScore> current_score(ServerState& st) {
  std::vector<float> cpu;
  std::shared_ptr<const collector::SystemSnapshot> snap;
  {
    // The snapshot first, then the sample ring: the one place two of these locks are nested.
    std::lock_guard snap_lock(st.latest_mu);
    snap = st.latest;
    if (!snap) return std::nullopt;
    // Safe to nest because publish_sample lets go of ring_mu before it takes latest_mu. Since the
    // ring is filled first, it may already hold a reading newer than snap.
    std::lock_guard ring_lock(st.ring_mu);
    cpu.reserve(st.ring.size());
    for (const auto& s : st.ring) cpu.push_back(s.cpu);
  }
  return score::compute_score(score::inputs_from(*snap, std::move(cpu)));
}

void publish_sample(ServerState& st, collector::SystemSnapshot snap) {
  {
    std::lock_guard lock(st.ring_mu);
    st.ring.push_back({snap.timestamp, snap.cpu_percent, snap.memory_percent, collector::busiest_gpu_percent(snap)});
    while (st.ring.size() > kRecentSamples) st.ring.erase(st.ring.begin());
  }
  {
    std::lock_guard lock(st.minute_mu);
    st.minute.add(snap);
  }
  // The move comes last, after the ring and the minute have read snap. Building the shared copy
  // before locking keeps latest_mu held only for the pointer change.
  auto shared = std::make_shared<const collector::SystemSnapshot>(std::move(snap));
  std::lock_guard lock(st.latest_mu);
  st.latest = std::move(shared);
}

void add_recent_point(ServerState& st, history::AggPoint point, double now) {
  std::lock_guard lock(st.recent_mu);
  st.recent.push_back(std::move(point));
  // Points older than 86,400 seconds may stay until the list passes 2000. At one point a minute a
  // day has 1440, so the trim runs only now and then.
  if (st.recent.size() > kRecentHistoryTrim)
    std::erase_if(st.recent, [&](const history::AggPoint& p) { return p.ts < now - 86400; });
}

patterns::DataPoint minute_sample(ServerState& st, const collector::SystemSnapshot& last, const timespec& now) {
  std::vector<float> cpu;
  {
    std::lock_guard lock(st.ring_mu);
    for (const auto& s : st.ring) cpu.push_back(s.cpu);
  }
  patterns::DataPoint p;
  p.timestamp = now;
  const std::tm tm = timeutil::local_tm(now.tv_sec);
  p.hour = static_cast<std::uint8_t>(tm.tm_hour);
  p.weekday = static_cast<std::uint8_t>(tm.tm_wday);
  p.performance_score = score::compute_score(score::inputs_from(last, std::move(cpu))).overall;
  p.cpu_percent = last.cpu_percent;
  p.memory_percent = last.memory_percent;
  const collector::ProcessInfo* top = nullptr;
  for (const auto& proc : last.processes)
    if (!top || proc.cpu_percent > top->cpu_percent) top = &proc;
  if (top) {
    p.top_process = top->name;
    p.top_process_cpu = top->cpu_percent;
  }
  return p;
}

void record_minute(ServerState& st) {
  history::MinuteAccumulator taken;
  {
    std::lock_guard lock(st.minute_mu);
    // Swapping in an empty accumulator frees the sampler at once, and the file writes below run
    // without the lock.
    std::swap(taken, st.minute);
  }
  if (!taken.empty()) {
    history::AggPoint point = taken.finish();
    // Written before the point is moved into the recent list.
    history::append_point(st.history_dir, point);
    add_recent_point(st, std::move(point), timeutil::now_epoch());
    // The same minute as a sample for pattern learning, in the same day file.
    if (const auto last = st.latest_snapshot())
      history::append_line(st.history_dir, patterns::serialize_data_point(minute_sample(st, *last, timeutil::now_timespec())));
  }
  bool dirty;
  {
    std::lock_guard lock(st.explanations.mu);
    dirty = st.explanations.dirty;
  }
  // Checked even when the minute had no samples. The flag is copied so that its lock is free
  // before the save starts.
  if (dirty) claude_explain::save_explanation_cache(st.explanations);
}

}  // namespace kv::server
