// The `patterns` command: analyze, show, predict, stats.
#include <fmt/format.h>

#include <cstdio>

#include "patterns/patterns.hpp"
#include "platform/os.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::patterns {
namespace {

// The rule repeats once per counted character, so "Detected Patterns" gets 17 dashes and the
// underline matches the title.
std::string heading(std::string_view title) {
  return fmt::format("\n  {}\n  {}\n\n", title, text::repeat("─", text::char_count(title)));
}

std::string list(const std::vector<Pattern>& patterns) {
  std::string out;
  for (const auto& p : patterns) out += format_pattern(p) + "\n\n";
  return out;
}

std::string analyze() {
  std::string out = "\n  \x1b[34m🔍\x1b[0m Analyzing performance patterns...\n\n";
  // Runs the full analysis, which also rewrites patterns.json given at least 100 samples, so a
  // later show or predict can work from stored results.
  const auto found = analyze_patterns();
  if (!found.empty()) return out + fmt::format("  \x1b[32m✓\x1b[0m Detected {} pattern(s):\n\n", found.size()) + list(found) + "\n";
  // Statistics are loaded only when nothing was found, to tell a steady machine from too short a
  // history.
  const auto stats = pattern_stats();
  // Must agree with the detectors' minimum of 100: 99 samples report too little data, 100 report
  // no significant patterns.
  if (stats.total_data_points > 99)
    return out + fmt::format("  No significant patterns detected in your usage.\n  This is good - {}'s performance is consistent!\n\n",
                             platform::machine_words().your);
  return out + "  Not enough data for pattern analysis.\n" +
         fmt::format("  Need at least 100 data points (currently have {}).\n", stats.total_data_points) +
         "\n  Keep Kestoravin running to collect more data.\n\n";
}

std::string show() {
  // Runs no detector itself; an empty result leads to the hint to run analyze first.
  const auto patterns = load_patterns();
  std::string out = heading("Detected Patterns");
  if (patterns.empty())
    out += "  No patterns detected yet.\n  Run 'kestoravin patterns analyze' to detect patterns.\n";
  else
    out += list(patterns);
  return out + "\n";
}

std::string predict() {
  const auto patterns = load_patterns();
  // tm_wday counts from 0 = Sunday in local time, the same numbering predict_slowdowns expects.
  const auto predictions = predict_slowdowns(patterns, timeutil::local_tm(std::time(nullptr)).tm_wday);
  std::string out = heading("Performance Predictions");
  // Probability is held as a fraction, so 0.85 prints as 85%. The text fields go through printable
  // before they reach the terminal.
  for (const auto& p : predictions)
    out += fmt::format("  \x1b[33m⚠\x1b[0m Expected slowdown: {}\n    Probability: {:.0f}%\n    Cause: {}\n    Action: {}\n\n",
                       text::printable(p.expected_time), p.probability * 100.0f, text::printable(p.likely_cause),
                       text::printable(p.preventive_action));
  // No predictions has two causes: no patterns at all, which calls for an analysis, or patterns
  // that forecast nothing now.
  if (predictions.empty())
    out += patterns.empty() ? "  No patterns detected yet. Run 'kestoravin patterns analyze' first.\n"
                            : "  No immediate predictions based on current patterns.\n";
  return out + "\n";
}

std::string stats() {
  const auto s = pattern_stats();
  std::string out = heading("Data Collection Statistics");
  // Returns before the figures, since with no samples the dates and scores would have nothing
  // behind them.
  if (s.total_data_points == 0)
    return out + "  No data collected yet.\n  Data is collected automatically when the dashboard is running.\n\n";
  out += fmt::format("  Total data points: {}\n  First recorded:    {}\n  Last recorded:     {}\n  Days analyzed:     {}\n\n",
                     s.total_data_points, s.first_recorded, s.last_recorded, s.days_analyzed);
  out += fmt::format("  Performance Score:\n    Average: {:.1f}\n    Minimum: {:.1f}\n    Maximum: {:.1f}\n\n",
                     s.avg_performance_score, s.min_performance_score, s.max_performance_score);
  return out;
}

}  // namespace

int run_patterns_command(std::string_view action) {
  // Any action other than the first three ends up in stats, so an unknown word must be rejected
  // before this call.
  const std::string out = action == "analyze" ? analyze() : action == "show" ? show() : action == "predict" ? predict() : stats();
  std::fwrite(out.data(), 1, out.size(), stdout);
  // The status is 0 even when there is no data or no pattern to report.
  return 0;
}

}  // namespace kv::patterns
