#pragma once
// What the server itself costs: CPU time, resident memory and the samples it has taken,
// published by the sampler for the health and metrics endpoints (read without a lock).
#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>

#include "collector/snapshot.hpp"

namespace kv::server {

struct SelfCost {
  std::atomic<float> cpu_percent{0};  // of one core, over the last minute
  std::atomic<double> cpu_seconds{0};  // user + system since start
  std::atomic<std::uint64_t> resident_bytes{0};
  std::atomic<std::uint64_t> samples{0};  // sampler passes that published a snapshot
};

// CPU time readings over a sliding minute; the percent of one core they show.
class CpuWindow {
 public:
  explicit CpuWindow(double span_s = 60) : span_s_(span_s) {}
  // Adds a reading (wall clock and CPU time in seconds) and returns the percent since the oldest
  // reading still inside the span (0 until there are two readings).
  float add(double wall_s, double cpu_s);

 private:
  double span_s_;
  std::deque<std::pair<double, double>> readings_;
};

// This process's user + system CPU time in seconds.
double own_cpu_seconds();
// This process's resident bytes as the snapshot saw them (0 when it is not in the list).
std::uint64_t own_resident_bytes(const collector::SystemSnapshot& snap);

}  // namespace kv::server
