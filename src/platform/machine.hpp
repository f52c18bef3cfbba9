#pragma once
// Machine-wide readings besides CPU and memory: free space, heat, and the readings that come
// from outside tools (macOS), which run off the sampler's path and are kept between runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sysinfo.hpp"

namespace kv::platform {

// Space on the volume holding each path, each volume once (the first path that names it wins),
// reported under its mount point. Paths that cannot be read are left out.
std::vector<VolumeSample> read_volumes(const std::vector<std::string>& paths);
// The volumes a developer fills: the system's (on macOS its data volume) and the one holding home.
std::vector<VolumeSample> read_developer_volumes();

// `pmset -g therm`: the CPU speed limit and the thermal warning level.
ThermalSample parse_pmset_therm(std::string_view output);
// Where pmset tells nothing (Apple silicon), the kernel's thermal pressure level decides: 0 is
// nominal, anything higher throttled. pmset's own figures, where it has them, stand.
ThermalSample with_pressure_level(ThermalSample t, std::optional<int> level);

// One row of `nettop -P -L 1 -J bytes_in,bytes_out -x`: a process's bytes over its open
// connections, as "name.pid,bytes_in,bytes_out,".
struct NettopRow {
  std::uint32_t pid = 0;
  std::uint64_t bytes_in = 0, bytes_out = 0;
};
std::vector<NettopRow> parse_nettop(std::string_view output);

struct NetRate {
  std::optional<double> receive, send;  // bytes/s
};
// Per pid between two runs `seconds` apart; a process missing from the earlier run has no rate yet.
std::map<std::uint32_t, NetRate> nettop_rates(const std::vector<NettopRow>& before, const std::vector<NettopRow>& after,
                                              double seconds);

// Where the tools speak (macOS). Long-running callers (the server, top) call keep_tools_running:
// per-process network then comes from one long-lived `nettop -P -d -L 0 -s <interval>` that
// streams a block of per-process byte counts each interval, the disks' rate from one long-lived
// `iostat -d -w <interval>` (started by the first tool_disk_mbps, so a caller that never reads it
// starts none), both started again if they end and when the interval changes, and heat from
// `pmset -g therm` run at most once a minute on a thread of its own; all answer at once with
// their latest reading (none until a run has a real one), so a slow or hung tool never holds up
// the caller. One-shot commands never call it: they start no nettop (its rates need two readings
// they would not wait for), and read the disks and heat with one run of their own.
void keep_tools_running(std::chrono::seconds interval);
bool tools_kept_running();
std::shared_ptr<const std::map<std::uint32_t, NetRate>> tool_network_rates();
std::optional<float> tool_disk_mbps();
std::optional<ThermalSample> tool_thermal();
// One block of the stream (a heading and its rows) as rates over the interval.
std::map<std::uint32_t, NetRate> nettop_block_rates(std::string_view block, double seconds);

// A value read by a slow reader on a thread of its own: get() answers with the latest result at
// once, and starts one new read when the result is older than the period and none is running.
template <class T>
class BackgroundReading {
 public:
  using Clock = std::chrono::steady_clock;
  BackgroundReading(Clock::duration period, std::function<std::optional<T>()> read)
      : state_(std::make_shared<State>()), period_(period) {
    state_->read = std::move(read);
  }

  std::optional<T> get() {
    std::lock_guard lock(state_->mu);
    const auto now = Clock::now();
    if (!state_->running && (!state_->started || now - *state_->started >= period_)) {
      state_->running = true;
      state_->started = now;
      // The thread holds the state, so a read still running when the owner goes ends harmlessly.
      std::thread([s = state_] {
        std::optional<T> v;
        try {
          v = s->read();
        } catch (const std::exception&) {
          v.reset();
        }
        std::lock_guard lock(s->mu);
        s->value = std::move(v);
        s->running = false;
      }).detach();
    }
    return state_->value;
  }

 private:
  struct State {
    std::mutex mu;
    std::function<std::optional<T>()> read;
    std::optional<T> value;
    std::optional<Clock::time_point> started;
    bool running = false;
  };
  std::shared_ptr<State> state_;
  Clock::duration period_;
};

}  // namespace kv::platform
