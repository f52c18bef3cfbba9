#pragma once
// The latest snapshot in the Prometheus text exposition format (version 0.0.4), so that any
// existing scraper can watch this machine next to others.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collector/snapshot.hpp"
#include "score/score.hpp"
#include "server/http.hpp"
#include "server/state.hpp"

namespace kv::server {

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::size_t kMetricsTopProcesses = 20;

struct SelfFigures {
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t samples = 0;
};

std::string render_metrics(const collector::SystemSnapshot& snap, const std::optional<score::PerformanceScore>& score,
                           const SelfFigures& self);
// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view v);

// GET /metrics: from the latest snapshot, never a new sample.
Response api_metrics(ServerState& st);

}  // namespace kv::server
