/*
 * Rates the state of the machine from 0 to 100 and gives it a letter grade. A snapshot is first
 * reduced to the few inputs that count, five components each turn some of them into a score from 0
 * to 100, and their weighted sum becomes the overall score. The weights add up to 100, so the sum
 * stays on the same scale as the parts. The remaining functions render a finished score as a
 * coloured line, a bar or JSON.
 */
#include "score/score.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/disk_io.hpp"
#include "platform/os.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::score {
namespace {

// The weight is a percentage of the total: a score of 80 with weight 30 adds 24 points. Changing
// one weight means changing another, or the sum leaves the 0 to 100 scale.
ScoreComponent component(std::string name, float score, float weight, std::string details) {
  return ScoreComponent{std::move(name), score, weight, score * weight / 100.0f, std::move(details)};
}

ScoreComponent cpu_headroom(const ScoreInputs& in) {
  const std::size_t hot = static_cast<std::size_t>(
      std::count_if(in.recent_cpu.begin(), in.recent_cpu.end(), [](float c) { return c > 80.0f; }));
  // The penalty needs more than half of the recent samples above 80%: with 5 samples that is 3,
  // and with 4 it is also 3. At 85% now and a busy history the score is 15 - 10 = 5. An empty
  // history costs nothing.
  const float penalty = (!in.recent_cpu.empty() && hot > in.recent_cpu.size() / 2) ? 10.0f : 0.0f;
  const float score = std::max(std::max(100.0f - in.cpu_percent, 0.0f) - penalty, 0.0f);
  std::string details = in.cpu_percent > 80.0f ? fmt::format("High CPU usage: {:.1f}%", in.cpu_percent)
                                               : fmt::format("Healthy CPU: {:.1f}%", in.cpu_percent);
  return component("CPU Headroom", score, 30, std::move(details));
}

// A reported level of "warn" or "critical" sets the base itself; with other levels the base is the
// share of memory left. The penalty for high use comes on top, so "critical" at 95% gives 20 - 20
// = 0.
ScoreComponent memory_pressure(const ScoreInputs& in) {
  float base;
  if (in.memory_pressure == "warn")
    base = 50;
  else if (in.memory_pressure == "critical")
    base = 20;
  else
    base = std::max(100.0f - in.memory_percent, 0.0f);
  const float penalty = in.memory_percent > 90.0f ? 20.0f : in.memory_percent > 80.0f ? 10.0f : 0.0f;
  return component("Memory Pressure", std::max(base - penalty, 0.0f), 25,
                   fmt::format("Memory: {:.1f}% ({})", in.memory_percent, in.memory_pressure));
}

ScoreComponent disk_io(std::optional<float> mbps) {
  // A missing reading scores 90, so it costs 1.5 points of the total. With a reading, 5 MiB/s cost
  // one point: 100 MiB/s give 80, and 500 or more give 0.
  if (!mbps) return component("Disk I/O", 90, 15, "I/O metrics unavailable");
  return component("Disk I/O", std::max(100.0f - *mbps / 5.0f, 0.0f), 15, fmt::format("I/O: {:.1f} MiB/s now", *mbps));
}

ScoreComponent swap_usage(const ScoreInputs& in) {
  if (in.swap_used == 0) return component("Swap Usage", 100, 15, "No swap in use");
  const double g = static_cast<double>(in.swap_used) / 1073741824.0;
  // Each GiB of swap costs 50 points, so half a GiB scores 75 and 2 GiB or more score 0.
  const float score = static_cast<float>(std::max(100.0 - g * 0.5 * 100.0, 0.0));
  return component("Swap Usage", score, 15, fmt::format("Swap: {:.2f} GiB used", g));
}

ScoreComponent process_efficiency(const ScoreInputs& in) {
  // The comparison comes before the subtraction because the count is unsigned and would wrap below
  // 300. With 350 processes and 2 zombies the score is 100 - 5 - 20 = 75.
  const float over = in.process_count > 300 ? static_cast<float>(in.process_count - 300) : 0.0f;
  const float raw = 100.0f - over * 0.1f - static_cast<float>(in.zombie_count) * 10.0f;
  const float score = std::clamp(raw, 0.0f, 100.0f);
  std::string details = in.zombie_count > 0 ? fmt::format("{} ({})", text::count_noun(in.process_count, "process", "processes"),
                                                          text::count_noun(in.zombie_count, "zombie", "zombies"))
                                            : text::count_noun(in.process_count, "process", "processes");
  return component("Process Efficiency", score, 15, std::move(details));
}

// Cuts off the fraction instead of rounding. grade_for and format_score_line both use it, so the
// number shown and its letter agree: 89.9 is shown as 89 with a B.
int truncated(float overall) { return static_cast<int>(overall); }

}  // namespace

ScoreInputs inputs_from(const collector::SystemSnapshot& snap, std::vector<float> recent_cpu) {
  ScoreInputs in;
  in.memory_pressure = snap.memory_pressure;
  in.swap_used = snap.swap_used;
  // The limit suits a Mac, whose kernel is one process; Linux lists a hundred or more kernel
  // threads, which are no programs of the user's.
  in.process_count = static_cast<std::uint32_t>(std::count_if(snap.processes.begin(), snap.processes.end(), [](const auto& p) {
    return !platform::is_kernel_thread(p.pid, p.ppid);
  }));
  in.zombie_count = collector::count_zombies(snap.processes);
  in.recent_cpu = std::move(recent_cpu);
  in.cpu_percent = snap.cpu_percent;
  in.memory_percent = snap.memory_percent;
  // One known rate is enough, and the other then counts as 0. With neither, the field stays empty,
  // which tells compute_score to take a reading itself. The division turns bytes into MiB.
  if (snap.disk_read_rate || snap.disk_write_rate)
    in.disk_io_mbps = static_cast<float>((snap.disk_read_rate.value_or(0) + snap.disk_write_rate.value_or(0)) / 1048576.0);
  return in;
}

std::string grade_for(float overall) {
  const int n = truncated(overall);
  if (n >= 90 && n <= 100) return "A";
  if (n >= 80 && n <= 89) return "B";
  if (n >= 70 && n <= 79) return "C";
  if (n >= 60 && n <= 69) return "D";
  return "F";
}

PerformanceScore compute_score_with_io(const ScoreInputs& in, std::optional<float> disk_io_mbps) {
  PerformanceScore s;
  s.components = {cpu_headroom(in), memory_pressure(in), disk_io(disk_io_mbps), swap_usage(in),
                  process_efficiency(in)};
  // Negative zero is the exact neutral start for a float sum: adding a term to it gives that term
  // back, sign included.
  float overall = -0.0f;
  for (const auto& c : s.components) overall += c.weighted_score;
  s.overall = std::clamp(overall, 0.0f, 100.0f);
  s.grade = grade_for(s.overall);
  // One set of inputs holds no earlier score to compare with, so no direction can be worked out
  // here.
  s.trend = "stable";
  s.timestamp = timeutil::now_epoch();
  return s;
}

PerformanceScore compute_score(const ScoreInputs& in) {
  // The disk is read only when the inputs carry no rate, since the conditional evaluates just one
  // of its branches.
  return compute_score_with_io(in, in.disk_io_mbps ? in.disk_io_mbps : platform::read_disk_io_mbps());
}

std::string format_score_line(const PerformanceScore& s) {
  const int n = truncated(s.overall);
  // Green stands for grade A, yellow for B and C, and red for everything below 70.
  const char* colour = (n >= 90 && n <= 100) ? "\x1b[32m" : (n >= 70 && n <= 89) ? "\x1b[33m" : "\x1b[31m";
  const char* arrow = s.trend == "rising" ? "\x1b[32m↗\x1b[0m" : s.trend == "falling" ? "\x1b[31m↘\x1b[0m" : "→";
  return fmt::format("{}{}{}  {} {}  (Grade: {})", colour, n, "\x1b[0m", arrow, s.trend, s.grade);
}

std::string score_bar(float component_score) {
  // Each of the 20 cells stands for 5 points, cut off: 73 fills 14 and leaves 6 empty. The two
  // limits keep the bar at 20 cells even for a score out of range.
  const int f = std::min(static_cast<int>(component_score / 5.0f), 20);
  const int filled = std::max(f, 0);
  std::string bar;
  for (int i = 0; i < filled; ++i) bar += "█";
  for (int i = filled; i < 20; ++i) bar += "░";
  return bar;
}

json::Record to_json(const PerformanceScore& s) {
  using J = json::Record;
  // Created as an array explicitly, so that even an empty list is written as a list. The
  // components keep the order in which compute_score_with_io puts them.
  J comps = J::array();
  for (const auto& c : s.components) {
    J j;
    j["name"] = c.name;
    j["score"] = json::f32<J>(c.score);
    j["weight"] = json::f32<J>(c.weight);
    j["weighted_score"] = json::f32<J>(c.weighted_score);
    j["details"] = c.details;
    comps.push_back(std::move(j));
  }
  J j;
  j["overall"] = json::f32<J>(s.overall);
  j["grade"] = s.grade;
  j["trend"] = s.trend;
  j["components"] = std::move(comps);
  j["timestamp"] = s.timestamp;
  return j;
}

}  // namespace kv::score
