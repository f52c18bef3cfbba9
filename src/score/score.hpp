#pragma once
// The 0-100 performance score: five weighted components, a grade and its terminal output.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collector/snapshot.hpp"
#include "util/json.hpp"

namespace kv::score {

struct ScoreComponent {
  std::string name;
  float score = 0;
  float weight = 0;
  float weighted_score = 0;
  std::string details;
};

struct PerformanceScore {
  float overall = 0;
  std::string grade;
  std::string trend = "stable";
  std::vector<ScoreComponent> components;
  double timestamp = 0;
};

struct ScoreInputs {
  std::string memory_pressure;
  std::uint64_t swap_used = 0;
  std::uint32_t process_count = 0;
  std::uint32_t zombie_count = 0;
  std::vector<float> recent_cpu;  // oldest first; may be empty
  float cpu_percent = 0;
  float memory_percent = 0;
  // The disks' current rate in MB/s (read and write, over the sampler's latest interval) when the
  // snapshot carries it; otherwise compute_score asks the platform for one.
  std::optional<float> disk_io_mbps;
};

ScoreInputs inputs_from(const collector::SystemSnapshot& snap, std::vector<float> recent_cpu = {});

// Takes the Disk I/O reading from the inputs, else from the platform (an interval of `iostat` on
// macOS, the sampler's latest interval of /proc/diskstats on Linux), and computes. The reading is
// always a current rate, never the average since boot.
PerformanceScore compute_score(const ScoreInputs& in);
// The calculation itself, with the Disk I/O reading in MB/s (none when unavailable).
PerformanceScore compute_score_with_io(const ScoreInputs& in, std::optional<float> disk_io_mbps);

std::string grade_for(float overall);
std::string format_score_line(const PerformanceScore& s);
std::string score_bar(float component_score);

json::Record to_json(const PerformanceScore& s);

// The `score` command: the current score (text or JSON), the watch screen, or with a history
// period (1d, 7d, 30d) the score history from the dashboard's minute samples.
int run_score_command(bool watch, const std::optional<std::string>& history, const std::string& format = "text");

}  // namespace kv::score
