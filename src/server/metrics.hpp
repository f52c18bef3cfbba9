#pragma once
// The latest snapshot in the Prometheus text exposition format (version 0.0.4), so that any
// existing scraper can watch this machine next to others.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/snapshot.hpp"
#include "score/score.hpp"
#include "server/http.hpp"
#include "server/state.hpp"

namespace kv::server {

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::size_t kMetricsTopProcesses = 20;
constexpr std::size_t kMetricsTopContainers = 20;

struct SelfFigures {
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t samples = 0;
};

// One sample of a family: its own labels (values unescaped) and its value.
struct MetricLabel {
  std::string name;
  std::string value;
};
struct MetricSample {
  std::vector<MetricLabel> labels;
  double value = 0;
};
struct MetricFamily {
  std::string name;
  const char* type = "gauge";
  const char* help = "";
  std::vector<MetricSample> samples;
};

// The series of one snapshot, read by both the text exposition and the push to a team's
// receiver, so that the two never differ. Per-process series are by name: the processes of one
// name are summed, the heaviest kMetricsTopProcesses names by each of CPU, memory, disk and
// network kept, each with all its figures (a pid label would start a new
// series for every restart). An unknown memory pressure is left out rather than reported as 0.
std::vector<MetricFamily> metric_families(const collector::SystemSnapshot& snap, const std::optional<score::PerformanceScore>& score,
                                          const SelfFigures& self, const std::optional<RemoteWriteCounts>& remote = std::nullopt);
std::string render_metrics(const std::vector<MetricFamily>& families);
std::string render_metrics(const collector::SystemSnapshot& snap, const std::optional<score::PerformanceScore>& score,
                           const SelfFigures& self);
// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view v);

// The series of the latest snapshot with its time; none before the first snapshot.
struct CurrentSeries {
  double timestamp = 0;
  std::vector<MetricFamily> families;
};
std::optional<CurrentSeries> current_series(ServerState& st);

// GET /metrics: from the latest snapshot, never a new sample.
Response api_metrics(ServerState& st);

}  // namespace kv::server
