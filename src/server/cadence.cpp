/*
 * Turns the time of the last request and the power state into the sampler's next pause. note_watch
 * moves one atomic timestamp forward, and current reads it beside the battery flag; relaxed
 * ordering is enough there because neither value guards other data.
 */
#include "server/cadence.hpp"

namespace kv::server {

CadencePeriods CadencePeriods::scaled(std::chrono::milliseconds watched) {
  return CadencePeriods{watched, watched * 5, watched * 10, watched * 10};
}

std::string_view reason_name(CadenceReason r) {
  switch (r) {
    case CadenceReason::Watched: return "watched";
    case CadenceReason::Unwatched: return "unwatched";
    case CadenceReason::OnBattery: return "on battery";
  }
  return "watched";
}

Cadence::Cadence(CadencePeriods p, Clock::time_point start) : p_(p), last_watch_(start.time_since_epoch().count()) {}

void Cadence::reset(CadencePeriods p, Clock::time_point start) {
  p_ = p;
  last_watch_.store(start.time_since_epoch().count());
}

void Cadence::note_watch(Clock::time_point now) {
  // Only forward: a request that read the clock earlier must not take back a later watch.
  const Clock::rep t = now.time_since_epoch().count();
  Clock::rep seen = last_watch_.load(std::memory_order_relaxed);
  while (seen < t && !last_watch_.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
  }
}

Cadence::Current Cadence::current(Clock::time_point now) const {
  const Clock::time_point last{Clock::duration(last_watch_.load(std::memory_order_relaxed))};
  // A recent watch outranks the battery. With the defaults, a watch 29 s ago gives 3 s; at exactly
  // 30 s the pause becomes 15 s, or 30 s on battery.
  if (now - last < p_.watch_window) return {p_.watched, CadenceReason::Watched};
  if (on_battery_.load(std::memory_order_relaxed)) return {p_.battery, CadenceReason::OnBattery};
  return {p_.unwatched, CadenceReason::Unwatched};
}

// The default limit is 3000 * 3 / 2 = 4500 ms, and a sample exactly that old still passes.
bool Cadence::stale(Clock::time_point sampled, Clock::time_point now) const { return now - sampled > p_.watched * 3 / 2; }

}  // namespace kv::server
