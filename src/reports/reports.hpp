#pragma once
// Before/after reports: two measurements around an optimization run, and their comparison.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/snapshot.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kv::reports {

constexpr std::size_t MAX_SAVED_REPORTS = 50;

struct ProcessSummary {
  std::string name;
  std::uint32_t pid = 0;
  float cpu_percent = 0;
  double memory_mb = 0;
};

struct StateSnapshot {
  std::string timestamp;  // RFC 3339, local offset
  float cpu_percent = 0;
  float memory_percent = 0;
  double memory_used_gb = 0;
  double memory_total_gb = 0;
  double swap_used_mb = 0;
  std::uint64_t process_count = 0;
  std::vector<ProcessSummary> top_cpu_processes;
  std::vector<ProcessSummary> top_memory_processes;
  float performance_score = 0;
  std::string score_grade;
};

struct Improvements {
  float cpu_freed_percent = 0;
  double memory_freed_mb = 0;
  float memory_freed_percent = 0;
  double swap_freed_mb = 0;
  std::int32_t processes_terminated = 0;
  float score_improvement = 0;
  std::optional<std::pair<std::string, std::string>> grade_change;
};

struct ComparisonReport {
  StateSnapshot before, after;
  Improvements improvements;
  std::string summary;
  std::string generated_at;
};

StateSnapshot state_from(const collector::SystemSnapshot& snap, float score, const std::string& grade, const timespec& now);
StateSnapshot capture_state_snapshot();
Improvements compute_improvements(const StateSnapshot& before, const StateSnapshot& after);
std::string build_report_summary(const StateSnapshot& before, const StateSnapshot& after, const Improvements& imp);
std::string format_report_text(const ComparisonReport& r);

// How far repeated readings of an idle moment differ: the largest max - min of CPU and of used
// memory within the samples taken before and within those taken after. A change inside it is noise.
struct Spread {
  float cpu_percent = 0;
  double memory_mb = 0;
  float score = 0;  // points
  std::size_t samples = 1;  // on each side
};
Spread spread_of(const std::vector<StateSnapshot>& before, const std::vector<StateSnapshot>& after);
// The summary, with CPU, memory and the score changed only where they exceed the spread (and the
// score only by a whole point as shown); a grade change rides on a measurable score change. What
// lies inside is taken out of `i` and said to be no measurable change. The process count is the
// caller's: only what the run itself ended.
std::string summary_within_noise(const StateSnapshot& b, const StateSnapshot& a, Improvements& i, const Spread& s);
std::string format_spread(const Spread& s);

json::Record to_record(const ComparisonReport& r);
std::vector<ComparisonReport> load_reports();
Status save_report(const ComparisonReport& r);

// The `report` command.
int run_report_snapshot();
int run_report_generate(const std::string& mode, const std::string& format);
int run_report_history(std::uint64_t count);

}  // namespace kv::reports
