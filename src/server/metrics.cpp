#include "server/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "util/text.hpp"

namespace kv::server {
namespace {

// Sample values in the format's float syntax.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}
std::string number(float v) { return number(json::shortest_f32(v)); }
std::string number(std::uint64_t v) { return std::to_string(v); }

class Exposition {
 public:
  // Every family gets its HELP and TYPE line before its first sample.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  template <class V>
  void sample(std::string_view name, V value, std::string_view labels = {}) {
    out_ += name;
    if (!labels.empty()) out_ += fmt::format("{{{}}}", labels);
    out_ += ' ';
    out_ += number(value);
    out_ += '\n';
  }
  template <class V>
  void gauge(std::string_view name, std::string_view help, V value) {
    family(name, "gauge", help);
    sample(name, value);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// The score components by a stable machine name.
std::string component_label(std::string_view display) {
  std::string out;
  for (char c : text::to_lower_ascii(display)) {
    if (c == ' ') out += '_';
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// None when the system cannot tell ("unknown"): a 0 would read as "normal".
std::optional<double> pressure_level(std::string_view p) {
  if (p == "critical") return 2;
  if (p == "warn") return 1;
  if (p == "normal") return 0;
  return std::nullopt;
}

// Processes by name, summed over their pids: a series per program rather than per run of it, so
// restarts make no new series.
struct NamedLoad {
  std::string name;
  double cpu_percent = 0;
  std::uint64_t resident_bytes = 0;
};
std::vector<NamedLoad> busiest_by_name(const std::vector<collector::ProcessInfo>& procs, std::size_t limit) {
  std::map<std::string, NamedLoad> by_name;
  for (const auto& p : procs) {
    std::string name = text::sanitize_utf8(p.name);
    NamedLoad& n = by_name[name];
    if (n.name.empty()) n.name = std::move(name);
    n.cpu_percent += static_cast<double>(p.cpu_percent);
    n.resident_bytes += p.memory_rss;
  }
  std::vector<NamedLoad> out;
  out.reserve(by_name.size());
  for (auto& [_, n] : by_name) out.push_back(std::move(n));
  // Ties by name, so the label sets stay few and stable.
  const std::size_t top = std::min(limit, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(top), out.end(), [](const NamedLoad& a, const NamedLoad& b) {
    return a.cpu_percent != b.cpu_percent ? a.cpu_percent > b.cpu_percent : a.name < b.name;
  });
  out.resize(top);
  return out;
}

}  // namespace

std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string render_metrics(const collector::SystemSnapshot& s, const std::optional<score::PerformanceScore>& score,
                           const SelfFigures& self) {
  Exposition m;
  m.gauge("kestoravin_snapshot_timestamp_seconds", "When the latest sample was taken, in seconds since the Unix epoch.", s.timestamp);
  m.gauge("kestoravin_cpu_usage_percent", "Machine CPU use, averaged over all logical CPUs (0-100).", s.cpu_percent);
  m.gauge("kestoravin_logical_cpus", "Logical CPUs.", static_cast<std::uint64_t>(s.cpu_count));
  m.gauge("kestoravin_memory_total_bytes", "Physical memory.", s.memory_total);
  m.gauge("kestoravin_memory_used_bytes", "Memory in use.", s.memory_used);
  m.gauge("kestoravin_memory_available_bytes", "Memory available to new work.", s.memory_available);
  m.gauge("kestoravin_memory_usage_percent", "Memory in use as a percent of physical memory (0-100).", s.memory_percent);
  m.gauge("kestoravin_swap_total_bytes", "Swap space.", s.swap_total);
  m.gauge("kestoravin_swap_used_bytes", "Swap space in use.", s.swap_used);
  if (const auto level = pressure_level(s.memory_pressure))
    m.gauge("kestoravin_memory_pressure_level", "Memory pressure: 0 normal, 1 warn, 2 critical.", *level);
  if (s.battery_percent) {
    m.gauge("kestoravin_battery_percent", "Battery charge (0-100).", *s.battery_percent);
    if (s.battery_charging)
      m.gauge("kestoravin_battery_charging", "1 while the battery charges, else 0.", static_cast<std::uint64_t>(*s.battery_charging));
  }
  m.gauge("kestoravin_uptime_seconds", "Time since the machine started.", s.uptime);
  m.gauge("kestoravin_processes", "Processes running.", static_cast<std::uint64_t>(s.processes.size()));

  if (score) {
    m.gauge("kestoravin_score", "Performance score (0-100).", score->overall);
    m.family("kestoravin_score_component", "gauge", "Each weighted part of the performance score (0-100).");
    for (const auto& c : score->components)
      m.sample("kestoravin_score_component", c.score, fmt::format("component=\"{}\"", escape_label_value(component_label(c.name))));
  }

  const auto busiest = busiest_by_name(s.processes, kMetricsTopProcesses);
  std::vector<std::string> labels;
  for (const auto& n : busiest) labels.push_back(fmt::format("name=\"{}\"", escape_label_value(n.name)));
  m.family("kestoravin_process_cpu_percent", "gauge", "CPU use of the busiest programs (all processes of a name), percent of one core.");
  for (std::size_t i = 0; i < busiest.size(); ++i) m.sample("kestoravin_process_cpu_percent", busiest[i].cpu_percent, labels[i]);
  m.family("kestoravin_process_resident_bytes", "gauge", "Resident memory of the busiest programs (all processes of a name).");
  for (std::size_t i = 0; i < busiest.size(); ++i) m.sample("kestoravin_process_resident_bytes", busiest[i].resident_bytes, labels[i]);

  m.family("kestoravin_self_cpu_seconds_total", "counter", "CPU time this monitor has used (user and system).");
  m.sample("kestoravin_self_cpu_seconds_total", self.cpu_seconds);
  m.gauge("kestoravin_self_resident_bytes", "Resident memory of this monitor.", self.resident_bytes);
  m.family("kestoravin_self_samples_total", "counter", "Samples of the machine this monitor has taken.");
  m.sample("kestoravin_self_samples_total", self.samples);
  return m.take();
}

Response api_metrics(ServerState& st) {
  const auto snap = st.latest_snapshot();
  if (!snap) return text_reply(503, "Collecting initial data...");
  const SelfFigures self{st.self.cpu_seconds.load(std::memory_order_relaxed), st.self.resident_bytes.load(std::memory_order_relaxed),
                         st.self.samples.load(std::memory_order_relaxed)};
  return Response{200, kMetricsContentType, render_metrics(*snap, current_score(st), self), {}};
}

}  // namespace kv::server
