#pragma once
// How often the server samples: every few seconds while someone watches (a page polling, an API
// client), slower when nobody has asked for a while, slower still on battery. The sampler asks it
// for the next pause; requests tell it they are watching. Lock-free: the network thread and the
// sampler share it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace kv::server {

struct CadencePeriods {
  std::chrono::milliseconds watched{3000};
  std::chrono::milliseconds unwatched{15000};
  std::chrono::milliseconds battery{30000};  // unwatched and on battery power
  std::chrono::milliseconds watch_window{30000};  // a request keeps the fast cadence this long
  // The test cadence: `watched` as given, the rest in the same proportions.
  static CadencePeriods scaled(std::chrono::milliseconds watched);
};

enum class CadenceReason { Watched, Unwatched, OnBattery };
std::string_view reason_name(CadenceReason r);  // "watched", "unwatched", "on battery"

class Cadence {
 public:
  using Clock = std::chrono::steady_clock;
  // The start counts as watched: whoever started the server is about to open the page.
  explicit Cadence(CadencePeriods p = {}, Clock::time_point start = Clock::now());
  // Before the server's threads start only.
  void reset(CadencePeriods p, Clock::time_point start);

  void note_watch(Clock::time_point now);
  void set_on_battery(bool on_battery) { on_battery_.store(on_battery, std::memory_order_relaxed); }

  struct Current {
    std::chrono::milliseconds period;
    CadenceReason reason;
  };
  Current current(Clock::time_point now) const;
  // Whether a sample that started at `sampled` is too old for someone watching at `now`: older than
  // one and a half watched periods, which the watched cadence never leaves.
  bool stale(Clock::time_point sampled, Clock::time_point now) const;
  const CadencePeriods& periods() const { return p_; }

 private:
  CadencePeriods p_;
  std::atomic<Clock::rep> last_watch_;
  std::atomic<bool> on_battery_{false};
};

}  // namespace kv::server
