#pragma once
// Score history: the dashboard's minute score samples (in the day files) condensed per hour or
// per day, for `score --history` and GET /api/score/history.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace kv::score {

struct ScoreSample {
  double ts = 0;  // epoch seconds
  float score = 0;
};

struct ScorePeriod {
  double start = 0;   // the local hour or day it covers, epoch seconds
  std::string label;  // "14:00" or "Wed 03-25"
  std::uint32_t samples = 0;
  float average = 0, min = 0, max = 0;  // meaningful only with samples
};

struct ScoreHistory {
  std::string range;   // "1d", "7d" or "30d"
  std::string period;  // "hour" or "day"
  std::vector<ScorePeriod> periods;  // oldest first, every period of the range, with or without samples
  std::uint32_t samples = 0;
  float average = 0, min = 0, max = 0;
  std::string trend = "stable";  // "rising", "falling" or "stable"
  float change = 0;              // second half's average minus the first half's, over the periods with samples
};

// "1d" (24 hours by hour), "7d" and "30d" (by local day).
bool valid_history_range(std::string_view range);

ScoreHistory score_history(const std::vector<ScoreSample>& samples, std::string_view range, double now);
// The score samples of the day files that can hold samples of the range; each file is read again
// only when it changed (device, inode, size, modification time).
std::vector<ScoreSample> load_score_samples(const std::filesystem::path& dir, std::string_view range, double now);

json::Record score_history_json(const ScoreHistory& h);
std::string format_score_history(const ScoreHistory& h);

}  // namespace kv::score
