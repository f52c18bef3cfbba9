/*
 * Turns history points and live samples into the JSON replies for charts and summaries. The two
 * history replies take points already merged into buckets, walk them once in the order given, and
 * gather totals and peaks on the way. CPU time comes from cpu_sum(), which keeps the real minutes
 * behind a merged bucket, and becomes hours through cpu_hours(). Nothing is kept between calls.
 */
#include "history/queries.hpp"

#include <algorithm>
#include <cmath>

#include "util/text.hpp"

namespace kv::history {
namespace {

// Disk and network in bytes/s, each only where known.
void add_io(json::Generic& entry, const IoRates& io) {
  for (std::size_t k = 0; k < kIoRates; ++k)
    if (!std::isnan(io[k])) entry[kIoReplyKeys[k]] = json::f32<json::Generic>(io[k]);
}

}  // namespace

// Percent times minutes, to hours at 100 percent: 50 percent for 120 minutes is 6000, which gives
// 1 hour.
float cpu_hours(double cpu_percent_minutes) { return static_cast<float>(cpu_percent_minutes / 100.0 / 60.0); }

namespace {

}  // namespace

// The first figure is the range in seconds (3 x 86400 = 259200 for "3d"). Any text not listed, the
// empty one included, gets the one-day window rather than an error.
RangeSpec window_for_range(std::string_view range) {
  if (range == "3d") return {259200, 180, false};
  if (range == "7d") return {604800, 300, false};
  if (range == "14d") return {1209600, 900, false};
  if (range == "30d") return {2592000, 1800, false};
  return {86400, 60, true};
}

json::Generic live_reply(const std::vector<LiveSample>& ring) {
  using J = json::Generic;
  J out = J::array();
  for (const auto& s : ring) {
    J e{{"cpu", json::f32<J>(s.cpu)}, {"mem", json::f32<J>(s.mem)}, {"ts", s.ts}};
    if (s.gpu) e["gpu"] = json::f32<J>(*s.gpu);  // only where a GPU said it
    out.push_back(std::move(e));
  }
  return out;
}

json::Generic history_reply(const std::vector<AggPoint>& buckets) {
  using J = json::Generic;
  J points = J::array();
  double cpu_minutes = 0;
  double peak = 0;
  // Names compare by identity, so the linear search below costs no text comparison.
  std::vector<std::pair<Name, float>> apps;  // per name, the sum of its cpu over all buckets
  for (const auto& b : buckets) {
    J procs = J::array();
    for (const auto& p : b.procs) {
      J e{{"cpu", json::f32<J>(p.cpu)}, {"mem_gib", json::f32<J>(gib(p.mem))}, {"name", p.n.str()}};
      add_io(e, p.io);
      procs.push_back(std::move(e));
      auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.first == p.n; });
      // insert may move the vector's storage, so its returned iterator replaces the old one.
      if (it == apps.end()) it = apps.insert(apps.end(), {p.n, 0.0f});
      it->second += p.cpu;
    }
    J point{{"cpu", json::f32<J>(b.cpu)}, {"mem", json::f32<J>(b.mem)}, {"procs", std::move(procs)}, {"ts", b.ts}};
    if (!std::isnan(b.gpu)) point["gpu"] = json::f32<J>(b.gpu);
    points.push_back(std::move(point));
    cpu_minutes += b.cpu_sum();
    peak = std::max(peak, static_cast<double>(b.mem_used) / 1073741824.0);
  }
  // Stable, so names with equal sums stay in the order they first appeared.
  std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  J top = J::array();
  for (std::size_t i = 0; i < apps.size() && i < 5; ++i) top.push_back(apps[i].first.str());
  // With no buckets the reply is still complete: empty lists, zero figures and "None" as the top
  // app.
  J summary{{"apps_tracked", apps.size()},
            {"peak_memory_gib", json::f32<J>(static_cast<float>(peak))},
            {"top_cpu_app", apps.empty() ? std::string("None") : apps.front().first.str()},
            {"total_cpu_hours", json::f32<J>(cpu_hours(cpu_minutes))}};
  return J{{"points", std::move(points)}, {"summary", std::move(summary)}, {"top_apps", std::move(top)}};
}

// Matches the name without regard to case, and echoes it as it was asked for. Within a bucket the
// first match wins, which is the busiest one, as procs runs from highest cpu down.
json::Generic process_history_reply(std::string_view requested, const std::vector<AggPoint>& buckets) {
  using J = json::Generic;
  const std::string target = text::to_lower_unicode(requested);
  J points = J::array();
  float peak = 0;
  double cpu_minutes = 0;
  std::vector<std::pair<Name, bool>> matches;  // lower-casing each distinct name once
  for (const auto& b : buckets) {
    const ProcPoint* found = nullptr;
    for (const auto& p : b.procs) {
      auto it = std::find_if(matches.begin(), matches.end(), [&](const auto& m) { return m.first == p.n; });
      if (it == matches.end()) it = matches.insert(matches.end(), {p.n, text::to_lower_unicode(p.n.view()) == target});
      if (it->second) {
        found = &p;
        break;
      }
    }
    // A bucket without the process still yields a point, with zero cpu and memory, so the series
    // keeps every bucket's time. Its disk, network and GPU keys are left out.
    const float cpu = found ? found->cpu : 0.0f;
    const float mem = found ? gib(found->mem) : 0.0f;
    if (found) {
      cpu_minutes += found->cpu_sum();
      peak = std::max(peak, mem);
    }
    J point{{"cpu", json::f32<J>(cpu)}, {"mem_gib", json::f32<J>(mem)}, {"ts", b.ts}};
    if (found) add_io(point, found->io);
    points.push_back(std::move(point));
  }
  return J{{"name", std::string(requested)},
           {"peak_memory_gib", json::f32<J>(peak)},
           {"points", std::move(points)},
           {"total_cpu_hours", json::f32<J>(cpu_hours(cpu_minutes))}};
}

}  // namespace kv::history
