/*
 * Condenses the minute score samples into hourly or daily averages with a trend, and renders the
 * result as JSON or terminal text. Samples come out of the day files through a cache kept for the
 * life of the process, are sorted into periods, and the filled structure then goes to one of the
 * two renderers. Callers check the range first, because the code behind that check treats an
 * unknown one as 30 days. They also pass the same range and time to loading and condensing, so
 * that the files read match the periods built.
 */
#include "score/score_history.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

#include "history/day_reader.hpp"
#include "history/history.hpp"
#include "patterns/patterns.hpp"
#include "platform/file_id.hpp"
#include "score/score.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::score {
namespace {

struct RangeShape {
  int count;
  bool by_hour;
};

RangeShape shape_of(std::string_view range) {
  if (range == "1d") return {24, true};
  if (range == "7d") return {7, false};
  return {30, false};
}

// The start of the local hour or day that lies `back` periods before the one holding now.
double period_start(std::time_t now, bool by_hour, int back) {
  std::tm tm = timeutil::local_tm(now);
  tm.tm_sec = 0;
  tm.tm_min = 0;
  if (by_hour) {
    // The hour may go below zero, which mktime carries into the day before: at 02:40 with back = 5
    // the hour is -3, giving 21:00 yesterday.
    tm.tm_hour -= back;
  } else {
    tm.tm_hour = 0;
    tm.tm_mday -= back;
  }
  // Makes mktime work out daylight saving for the target date. With the flag of today, a midnight
  // on the other side of a clock change would come out an hour off.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

// The parsed samples of one day file, with the identity the file had when they were read.
struct CachedSamples {
  platform::FileId key;
  std::vector<ScoreSample> samples;
};

// Parses the whole file from offset 0; a line that is no data point is skipped.
std::vector<ScoreSample> read_samples(int fd, off_t size) {
  std::vector<ScoreSample> out;
  history::read_day_lines(fd, size, 0, [&](const char* data, std::size_t len, std::size_t) {
    if (auto p = patterns::parse_data_point(std::string_view(data, len)))
      out.push_back(ScoreSample{static_cast<double>(p->timestamp.tv_sec) + static_cast<double>(p->timestamp.tv_nsec) / 1e9,
                                p->performance_score});
  });
  return out;
}

// The score is cut to a whole number before the bands apply, so 89.9 is still yellow and 90 is
// green.
std::string coloured(float v, std::string_view text) {
  const int n = static_cast<int>(v);
  const char* c = n >= 90 ? "\x1b[32m" : n >= 70 ? "\x1b[33m" : "\x1b[31m";
  return fmt::format("{}{}\x1b[0m", c, text);
}

}  // namespace

bool valid_history_range(std::string_view range) { return range == "1d" || range == "7d" || range == "30d"; }

ScoreHistory score_history(const std::vector<ScoreSample>& samples, std::string_view range, double now) {
  const RangeShape shape = shape_of(range);
  const std::time_t now_s = static_cast<std::time_t>(now);
  ScoreHistory h;
  h.range = std::string(range);
  h.period = shape.by_hour ? "hour" : "day";
  // Counting down puts the oldest period first, the order the binary search below relies on. The
  // last period is the running one: at 14:20, "1d" starts at 15:00 yesterday.
  for (int back = shape.count - 1; back >= 0; --back) {
    ScorePeriod p;
    p.start = period_start(now_s, shape.by_hour, back);
    p.label = timeutil::format_local(static_cast<std::time_t>(p.start), shape.by_hour ? "%H:00" : "%a %m-%d");
    h.periods.push_back(std::move(p));
  }
  std::vector<double> sums(h.periods.size(), 0.0);
  double total = 0;
  for (const auto& s : samples) {
    // Dropping samples before the first period also guarantees that the search below never returns
    // begin(), so std::prev stays valid.
    if (s.ts < h.periods.front().start || s.ts > now) continue;
    // Finds the first period starting after the sample and steps back one: a sample at exactly
    // 14:00:00 counts for 14:00, not 13:00.
    const auto it = std::upper_bound(h.periods.begin(), h.periods.end(), s.ts,
                                     [](double ts, const ScorePeriod& p) { return ts < p.start; });
    ScorePeriod& p = *std::prev(it);
    // The first sample sets both bounds; compared with the initial 0, the minimum would stay 0.
    p.min = p.samples ? std::min(p.min, s.score) : s.score;
    p.max = p.samples ? std::max(p.max, s.score) : s.score;
    ++p.samples;
    sums[static_cast<std::size_t>(&p - h.periods.data())] += s.score;
    h.min = h.samples ? std::min(h.min, s.score) : s.score;
    h.max = h.samples ? std::max(h.max, s.score) : s.score;
    ++h.samples;
    total += s.score;
  }
  std::vector<float> filled;
  for (std::size_t i = 0; i < h.periods.size(); ++i) {
    auto& p = h.periods[i];
    if (!p.samples) continue;
    p.average = static_cast<float>(sums[i] / p.samples);
    filled.push_back(p.average);
  }
  // Weighs samples, not periods: 60 samples at 90 and 20 at 50 give 80, not 70.
  if (h.samples) h.average = static_cast<float>(total / h.samples);
  // Trend: the later half of the periods with samples against the earlier half.
  const std::size_t half = filled.size() / 2;
  // With an odd count the middle period is left out. Averages 80, 82, 70, 85, 87 give half = 2 and
  // (172 - 162) / 2 = +5, so "rising". Fewer than two filled periods stay "stable".
  if (half > 0) {
    double early = 0, late = 0;
    for (std::size_t i = 0; i < half; ++i) {
      early += filled[i];
      late += filled[filled.size() - half + i];
    }
    h.change = static_cast<float>((late - early) / static_cast<double>(half));
    h.trend = h.change >= 2.0f ? "rising" : h.change <= -2.0f ? "falling" : "stable";
  }
  return h;
}

std::vector<ScoreSample> load_score_samples(const std::filesystem::path& dir, std::string_view range, double now) {
  static std::mutex mu;
  // Never deleted, so the map is not destroyed at exit under a thread still using it.
  static auto* cache = new std::map<std::string, CachedSamples>;  // by path; detached threads read it
  const RangeShape shape = shape_of(range);
  const int days = shape.by_hour ? 1 : shape.count;
  const std::time_t now_s = static_cast<std::time_t>(now);
  std::vector<ScoreSample> out;
  std::lock_guard lock(mu);
  // Reads one file more than the day count, since the last 24 hours reach into yesterday. Surplus
  // samples are dropped when condensing.
  for (int i = 0; i <= days; ++i) {
    const std::string path = (dir / history::day_file_name_back(now_s, i)).string();
    struct stat st {};
    const int fd = history::open_day_file(path, st);
    if (fd < 0) {
      // A day file that can't be opened must not live on through its cached samples.
      cache->erase(path);
      continue;
    }
    const platform::FileId key = platform::file_id(st);
    auto& c = (*cache)[path];
    if (!(c.key == key)) c = CachedSamples{key, read_samples(fd, st.st_size)};
    ::close(fd);
    out.insert(out.end(), c.samples.begin(), c.samples.end());
  }
  // Keeps a long-running server from holding ever more days. The longest range goes back 30 days,
  // so nothing still needed is evicted.
  const std::string horizon = history::day_file_name(now_s - 31 * 86400);
  std::erase_if(*cache, [&](const auto& e) { return std::filesystem::path(e.first).filename().string() < horizon; });
  return out;
}

json::Record score_history_json(const ScoreHistory& h) {
  using J = json::Record;
  // Without samples the figures are null, so a reader can tell "no data" from a score of 0.
  auto stats = [](J& j, std::uint32_t n, float avg, float lo, float hi) {
    j["samples"] = n;
    j["average"] = n ? J(json::f32<J>(avg)) : J(nullptr);
    j["min"] = n ? J(json::f32<J>(lo)) : J(nullptr);
    j["max"] = n ? J(json::f32<J>(hi)) : J(nullptr);
    j["grade"] = n ? J(grade_for(avg)) : J(nullptr);
  };
  J periods = J::array();
  for (const auto& p : h.periods) {
    J e;
    e["start"] = p.start;
    e["label"] = p.label;
    stats(e, p.samples, p.average, p.min, p.max);
    periods.push_back(std::move(e));
  }
  J j;
  j["range"] = h.range;
  j["period"] = h.period;
  stats(j, h.samples, h.average, h.min, h.max);
  j["trend"] = h.trend;
  j["change"] = json::f32<J>(h.change);
  j["periods"] = std::move(periods);
  return j;
}

std::string format_score_history(const ScoreHistory& h) {
  if (!h.samples)
    return "\n  No score history yet: the dashboard records a score sample every minute while it runs "
           "(kestoravin serve).\n\n";
  const std::string title =
      fmt::format("Score History · last {}", h.range == "1d" ? std::string("24 hours") : h.range.substr(0, h.range.size() - 1) + " days");
  // Counts characters, not bytes, because the "·" in the title takes more than one byte and the
  // rule would come out too long.
  std::string out = fmt::format("\n  {}\n  {}\n\n", title, text::repeat("─", text::char_count(title)));
  for (const auto& p : h.periods) {
    if (!p.samples) {
      out += fmt::format("  {:<10} \x1b[90m{:>5}  no samples\x1b[0m\n", p.label, "—");
      continue;
    }
    // The average is padded before it is coloured; otherwise the escape codes would count towards
    // the width.
    out += fmt::format("  {:<10} {}  {}  {:<2} min {:5.1f}  max {:5.1f}  ({})\n", p.label,
                       coloured(p.average, fmt::format("{:5.1f}", p.average)), score_bar(p.average), grade_for(p.average),
                       p.min, p.max, text::count_noun(p.samples, "sample", "samples"));
  }
  const char* arrow = h.trend == "rising" ? "\x1b[32m↗\x1b[0m" : h.trend == "falling" ? "\x1b[31m↘\x1b[0m" : "→";
  out += fmt::format("\n  Overall  {} ({})  min {:.1f}  max {:.1f}  ·  {}\n",
                     coloured(h.average, fmt::format("{:.1f}", h.average)), grade_for(h.average), h.min, h.max,
                     text::count_noun(h.samples, "sample", "samples"));
  out += fmt::format("  Trend    {} {} ({:+.1f} points, later half against earlier half)\n\n", arrow, h.trend, h.change);
  return out;
}

}  // namespace kv::score
