#pragma once
// The dashboard's history queries: range names, replies over buckets, and the live series.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "history/history.hpp"
#include "util/json.hpp"

namespace kv::history {

// Bytes as GiB, the unit of the replies' memory figures.
inline float gib(std::uint64_t bytes) { return static_cast<float>(bytes) * (1.0f / 1073741824.0f); }

struct RangeSpec {
  std::uint64_t window_secs = 86400;
  double bucket_secs = 60;
  bool memory_first = true;  // answer from the server's recent history when it covers the window
};
// "1d", "3d", "7d", "14d", "30d"; anything else is one day.
RangeSpec window_for_range(std::string_view range);

struct LiveSample {
  double ts = 0;
  float cpu = 0;
  float mem = 0;
  std::optional<float> gpu{};  // the busiest GPU's use, where a GPU says it
};
json::Generic live_reply(const std::vector<LiveSample>& ring);

// CPU time in hours from a sum of CPU percentages taken once a minute: each minute at p percent
// is p / 100 of a CPU for 1/60 of an hour.
float cpu_hours(double cpu_percent_minutes);

// {"points": [...], "summary": {...}, "top_apps": [...]} over already bucketed points.
json::Generic history_reply(const std::vector<AggPoint>& buckets);
// One process's series: a point per bucket, 0 where the name is absent (matched case-insensitively).
json::Generic process_history_reply(std::string_view requested_name, const std::vector<AggPoint>& buckets);

}  // namespace kv::history
