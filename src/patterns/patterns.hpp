#pragma once
// Usage patterns learned from history samples, and the forecasts drawn from them.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace kv::patterns {

// One sample of the machine, written once a minute by the dashboard into the history day files.
struct DataPoint {
  timespec timestamp{};  // the instant; written as RFC 3339 with the local offset
  std::uint8_t hour = 0;     // local hour, 0-23
  std::uint8_t weekday = 0;  // 0 = Sunday
  float performance_score = 0;
  float cpu_percent = 0;
  float memory_percent = 0;
  std::string top_process;
  float top_process_cpu = 0;
};

enum class PatternType { TimeBasedSlowdown, ProcessBottleneck, MemoryLeak, DayOfWeekPattern, PeriodicSpike, LongTermTrend };
std::string_view type_name(PatternType t);
std::optional<PatternType> parse_type(std::string_view name);
std::string_view icon(PatternType t);

struct Pattern {
  PatternType pattern_type = PatternType::TimeBasedSlowdown;
  std::string description;
  float confidence = 0;
  std::string trigger;
  std::string recommendation;
  std::string detected_at;  // RFC 3339 with the local offset
};

struct Prediction {
  std::string expected_time;
  std::string likely_cause;
  std::string preventive_action;
  float probability = 0;
  float expected_score_drop = 0;
};

struct PatternStats {
  std::uint64_t total_data_points = 0;
  std::string first_recorded, last_recorded;  // local dates "%Y-%m-%d"
  float avg_performance_score = 0, min_performance_score = 0, max_performance_score = 0;
  std::int32_t days_analyzed = 0;
};

// The latest background results the dashboard serves.
struct LearnedPatterns {
  std::vector<Pattern> patterns;
  std::vector<Prediction> predictions;
  PatternStats stats;
  double generated_at_epoch = 0;
};

std::string serialize_data_point(const DataPoint& p);
std::optional<DataPoint> parse_data_point(std::string_view line);

// Samples of every day file in dir, oldest first.
std::vector<DataPoint> load_data_points(const std::filesystem::path& dir);

// The four detectors over samples in time order (at least 100 for any result); `now` stamps them.
std::vector<Pattern> detect_patterns(const std::vector<DataPoint>& samples, const timespec& now);
// Loads the samples, detects, writes patterns.json when there were at least 100 samples.
std::vector<Pattern> analyze_patterns();
std::vector<Pattern> load_patterns();
// today: the local weekday, 0 = Sunday.
std::vector<Prediction> predict_slowdowns(const std::vector<Pattern>& patterns, int today);
PatternStats compute_stats(const std::vector<DataPoint>& samples);
PatternStats pattern_stats();
std::string format_pattern(const Pattern& p);
std::string time_label(int hour);  // 14 -> "2:00 PM", 0 -> "12:00 AM"

json::Record to_record(const Pattern& p);
json::Generic learned_json(const std::optional<LearnedPatterns>& learned);

// One background run: analysis, predictions, statistics and the time.
LearnedPatterns run_pattern_job();

// The `patterns` command; action is one of "analyze", "show", "predict", "stats".
int run_patterns_command(std::string_view action);

}  // namespace kv::patterns
