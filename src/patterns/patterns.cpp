/*
 * Turns recorded performance samples into findings about when and why the machine slows down.
 * Samples are picked out of the history day files, sorted by time and passed to four independent
 * detectors, which yield at most one pattern apiece. Patterns found are saved to patterns.json,
 * can be loaded back from there, and feed the predictions of coming slowdowns. The sort matters:
 * the memory detector and the statistics both rely on time order. Predictions read the trigger
 * text the detectors wrote, so the wording of triggers is a contract between the two.
 */
#include "patterns/patterns.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "history/day_reader.hpp"
#include "history/history.hpp"
#include "platform/os.hpp"
#include "util/store.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::patterns {
namespace {

// Indexed by the enum value, so the order must follow PatternType. The names are also written to
// patterns.json and matched on loading, so renaming one makes saved files with the old name load
// as empty.
constexpr std::string_view kTypeNames[] = {"TimeBasedSlowdown", "ProcessBottleneck", "MemoryLeak",
                                           "DayOfWeekPattern",  "PeriodicSpike",     "LongTermTrend"};
constexpr std::string_view kIcons[] = {"⏰", "🔥", "💧", "📅", "📈", "📊"};
// Sunday is 0, as in tm_wday. predict_slowdowns searches triggers for these exact spellings.
constexpr std::string_view kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// A sample's weekday may be anything up to 255, hence the range check. "Unknown" contains no
// weekday name, so a pattern with that trigger gives no prediction.
std::string weekday_name(int d) { return d >= 0 && d < 7 ? std::string(kWeekdays[d]) : "Unknown"; }

std::string local_date(const timespec& ts) { return timeutil::format_local(ts.tv_sec, "%Y-%m-%d"); }

// The caller passes the time in, so patterns from one detect_patterns run carry the same
// detected_at.
Pattern make(PatternType type, std::string description, float confidence, std::string trigger, std::string rec,
             const timespec& now) {
  return Pattern{type, std::move(description), confidence, std::move(trigger), std::move(rec), timeutil::rfc3339_local(now)};
}

// Running total for one group. Dividing is left to the detectors, which first check that the group
// has enough samples.
struct Mean {
  float sum = 0;
  std::size_t count = 0;
};

// Finds the hour whose mean score lies furthest below the overall mean. With an overall mean of 80
// and a 14:00 mean of 56, the drop is 24 and the confidence 24 / 30 = 0.8.
std::optional<Pattern> time_of_day(const std::vector<DataPoint>& s, float overall, const timespec& now) {
  std::map<int, Mean> by_hour;
  for (const auto& p : s) {
    by_hour[p.hour].sum += p.performance_score;
    ++by_hour[p.hour].count;
  }
  std::optional<std::pair<int, float>> worst;
  for (const auto& [hour, m] : by_hour) {
    // An hour needs at least five samples before its mean is considered.
    if (m.count <= 4) continue;
    const float drop = overall - m.sum / static_cast<float>(m.count);
    // The strict comparison over an ordered map means that equal drops go to the earlier hour.
    if (drop > 10.0f && (!worst || drop > worst->second)) worst = {hour, drop};
  }
  if (!worst) return std::nullopt;
  const auto [hour, drop] = *worst;
  const float confidence = std::min(drop / 30.0f, 1.0f);
  // The 0.6 floor asks for a drop of about 18 points, so passing the 10-point test above is not
  // enough by itself.
  if (confidence < 0.6f) return std::nullopt;
  const std::string label = time_label(hour);
  // The trigger ends in " daily", which predict_slowdowns strips again. The suggested schedule is
  // one hour earlier, and midnight wraps to 23: hour 14 gives "2:00 PM daily" and "13:00".
  return make(PatternType::TimeBasedSlowdown,
              fmt::format("{} typically slows down around {}. Average score drops by {:.0f} points.", platform::machine_words().Your, label, drop),
              confidence, label + " daily",
              fmt::format("Consider scheduling optimization to run before {}. Use 'kestoravin schedule set {}:00'", label,
                          hour == 0 ? 23 : hour - 1),
              now);
}

// Matches by substring and returns at the first hit, so the order of the tests decides for a name
// that fits several. The words tested must be lower case, because the name is lowered first; the
// fallback sentence keeps the original spelling.
std::string bottleneck_advice(const std::string& name) {
  const std::string l = text::to_lower_unicode(name);
  auto has = [&](std::string_view w) { return text::contains(l, w); };
  if (has("chrome"))
    return "Chrome is a common culprit. Close unused tabs, use Safari for non-dev browsing, or try Chrome's Task Manager "
           "(Shift+Esc) to find heavy tabs.";
  if (has("docker"))
    return "Docker can be resource-intensive. Try: 1) Pause unused containers, 2) Reduce Docker memory limit in "
           "settings, 3) Use Meeting Mode during calls.";
  if (has("xcode") || has("sourcekit"))
    return "Xcode is heavy. Close unused projects, reduce Simulator count, and consider using the iOS/Xcode profile.";
  if (has("node") || has("npm"))
    return "Node processes can multiply. Kill unused dev servers, use a single project at a time, or try the React/Node "
           "profile.";
  if (has("mds") || has("spotlight"))
    return "Spotlight indexing is running. Add large folders (node_modules, build) to Privacy in Spotlight settings.";
  if (has("slack")) return "Slack can use excessive memory. Reduce open workspaces, or use the web version instead.";
  return fmt::format("Consider closing {} when not in use, or investigate why it's using so much CPU.", name);
}

// Looks at samples scoring below 70 and picks the process that most often led the CPU list there.
// Confidence is its share of those samples: leading in 14 of 20 gives 0.7.
std::optional<Pattern> bottleneck(const std::vector<DataPoint>& s, const timespec& now) {
  std::map<std::string, Mean> groups;
  std::size_t low = 0;
  for (const auto& p : s) {
    if (p.performance_score >= 70.0f) continue;
    // Counted before the CPU test, so slow samples without a busy top process still lower the
    // confidence.
    ++low;
    if (p.top_process_cpu > 20.0f) {
      groups[p.top_process].sum += p.top_process_cpu;
      ++groups[p.top_process].count;
    }
  }
  // Points into groups, which must not be changed while best is in use.
  const std::pair<const std::string, Mean>* best = nullptr;
  for (const auto& g : groups)
    if (g.second.count > 9 && (!best || g.second.count > best->second.count)) best = &g;
  // Past this check the winner has at least ten samples, so neither low nor its count can be zero
  // in the divisions below.
  if (!best) return std::nullopt;
  const float confidence = std::min(static_cast<float>(best->second.count) / static_cast<float>(low), 1.0f);
  if (confidence < 0.6f) return std::nullopt;
  const float average = best->second.sum / static_cast<float>(best->second.count);
  return make(PatternType::ProcessBottleneck,
              fmt::format("{} is frequently the top CPU consumer ({:.0f}% avg) when performance drops.", best->first,
                          average),
              confidence, best->first + " high CPU usage", bottleneck_advice(best->first), now);
}

// Walks the samples one local day at a time and compares memory use early and late in the day. The
// share of rising days is both the test and the confidence: 7 of 10 gives 0.7. Samples must be in
// time order, or one date would be split into several runs and counted as several days.
std::optional<Pattern> memory_climb(const std::vector<DataPoint>& s, const timespec& now) {
  std::size_t days = 0, rising = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::string date = local_date(s[i].timestamp);
    // The first sample always matches its own date, so j ends beyond i and the outer loop
    // advances.
    std::size_t j = i;
    while (j < s.size() && local_date(s[j].timestamp) == date) ++j;
    // Days with fewer than three samples count here too, though they can never be rising, so
    // sparse days pull the ratio down.
    ++days;
    const std::size_t m = j - i;
    if (m >= 3) {
      // With nine samples k is 3: samples 0 to 2 are set against samples 6 to 8, and the middle
      // third is ignored.
      const std::size_t k = m / 3;
      float start = 0, end = 0;
      for (std::size_t a = 0; a < k; ++a) start += s[i + a].memory_percent;
      for (std::size_t a = 2 * m / 3; a < m; ++a) end += s[i + a].memory_percent;
      start /= static_cast<float>(k);
      end /= static_cast<float>(k);  // k even when the tail holds k + 1 values
      if (end > start + 5.0f) ++rising;
    }
    i = j;
  }
  if (days == 0) return std::nullopt;
  const float ratio = static_cast<float>(rising) / static_cast<float>(days);
  if (ratio < 0.6f) return std::nullopt;
  return make(PatternType::MemoryLeak,
              fmt::format("Memory usage tends to increase throughout the day ({:.0f}% of days).", ratio * 100.0f), ratio,
              "Extended uptime",
              "Consider restarting memory-heavy apps periodically. Check for memory leaks in Chrome, Slack, or Docker.", now);
}

std::optional<Pattern> weekday(const std::vector<DataPoint>& s, float overall, const timespec& now) {
  std::map<int, Mean> by_day;
  for (const auto& p : s) {
    by_day[p.weekday].sum += p.performance_score;
    ++by_day[p.weekday].count;
  }
  std::optional<std::pair<int, float>> worst;
  for (const auto& [day, m] : by_day) {
    if (m.count <= 9) continue;
    const float drop = overall - m.sum / static_cast<float>(m.count);
    if (drop > 8.0f && (!worst || drop > worst->second)) worst = {day, drop};
  }
  if (!worst) return std::nullopt;
  const float confidence = std::min(worst->second / 25.0f, 1.0f);
  if (confidence < 0.6f) return std::nullopt;
  // The bare weekday name becomes the trigger, from which predict_slowdowns recovers the day.
  const std::string name = weekday_name(worst->first);
  return make(PatternType::DayOfWeekPattern,
              fmt::format("Performance is typically lower on {}s (avg {:.0f} points below normal).", name, worst->second),
              confidence, name,
              fmt::format("Review what runs on {}s - CI builds, backups, or meetings may be affecting performance.", name),
              now);
}

std::filesystem::path patterns_path() { return store::store_path("patterns.json"); }

}  // namespace

std::string_view type_name(PatternType t) { return kTypeNames[static_cast<int>(t)]; }
std::string_view icon(PatternType t) { return kIcons[static_cast<int>(t)]; }
// Exact, case-sensitive inverse of type_name. The loop bound must match the length of kTypeNames.
std::optional<PatternType> parse_type(std::string_view name) {
  for (int i = 0; i < 6; ++i)
    if (kTypeNames[i] == name) return static_cast<PatternType>(i);
  return std::nullopt;
}

// Twelve-hour label for an hour from 0 to 23: 0 becomes "12:00 AM", 12 becomes "12:00 PM" and 15
// becomes "3:00 PM".
std::string time_label(int hour) {
  const int shown = (hour == 0 || hour == 12) ? 12 : hour > 12 ? hour - 12 : hour;
  return fmt::format("{}:00 {}", shown, hour < 12 ? "AM" : "PM");
}

// Writes the keys parse_data_point requires. "top_process_cpu" also serves as its quick filter, so
// renaming that key would make the reader skip the line.
std::string serialize_data_point(const DataPoint& p) {
  using J = json::Record;
  J j;
  j["timestamp"] = timeutil::rfc3339_local(p.timestamp);
  j["hour"] = p.hour;
  j["weekday"] = p.weekday;
  j["performance_score"] = json::f32<J>(p.performance_score);
  j["cpu_percent"] = json::f32<J>(p.cpu_percent);
  j["memory_percent"] = json::f32<J>(p.memory_percent);
  j["top_process"] = p.top_process;
  j["top_process_cpu"] = json::f32<J>(p.top_process_cpu);
  return json::compact(j);
}

// Gives none for any line that is not a complete sample: a missing key, a wrong type or a failed
// helper check throws, and the catch below turns that into none.
std::optional<DataPoint> parse_data_point(std::string_view line) {
  // Most lines of a day file are minute points of the other kind: skip them before parsing.
  if (!text::contains(line, "\"top_process_cpu\"")) return std::nullopt;
  try {
    const auto j = json::Generic::parse(line);
    auto f32 = [&](const char* key) {
      const auto& v = j.at(key);
      if (!v.is_number()) throw std::runtime_error("not a number");
      return static_cast<float>(v.get<double>());
    };
    // The limit is tested before the cast, since 256 would otherwise wrap to 0 and pass for
    // midnight or Sunday.
    auto u8 = [&](const char* key) {
      const auto& v = j.at(key);
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) throw std::runtime_error("not a u8");
      return static_cast<std::uint8_t>(v.get<std::uint64_t>());
    };
    DataPoint p;
    const auto ts = timeutil::parse_rfc3339(j.at("timestamp").get<std::string>());
    if (!ts) return std::nullopt;
    p.timestamp = *ts;
    p.hour = u8("hour");
    p.weekday = u8("weekday");
    p.performance_score = f32("performance_score");
    p.cpu_percent = f32("cpu_percent");
    p.memory_percent = f32("memory_percent");
    p.top_process = j.at("top_process").get<std::string>();
    p.top_process_cpu = f32("top_process_cpu");
    // A figure outside its range (an infinity from 1e300 included) makes the line no sample.
    const auto percent = [](float v) { return v >= 0.0f && v <= 100.0f; };
    if (!percent(p.performance_score) || !percent(p.cpu_percent) || !percent(p.memory_percent) ||
        !(p.top_process_cpu >= 0.0f && p.top_process_cpu <= 102'400.0f))
      return std::nullopt;
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<DataPoint> load_data_points(const std::filesystem::path& dir) {
  std::vector<DataPoint> out;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".jsonl") continue;
    struct stat st {};
    const int fd = history::open_day_file(entry.path().string(), st);
    if (fd < 0) continue;
    // The descriptor stays owned by this function and is closed once the lines are read. Lines
    // that do not parse as samples are dropped silently.
    history::read_day_lines(fd, st.st_size, 0, [&](const char* data, std::size_t len, std::size_t) {
      if (auto p = parse_data_point(std::string_view(data, len))) out.push_back(std::move(*p));
    });
    ::close(fd);
  }
  // Directory order is unspecified, so time order is established here. Samples with equal
  // timestamps keep the order in which they were read.
  std::stable_sort(out.begin(), out.end(), [](const DataPoint& a, const DataPoint& b) {
    return a.timestamp.tv_sec != b.timestamp.tv_sec ? a.timestamp.tv_sec < b.timestamp.tv_sec
                                                    : a.timestamp.tv_nsec < b.timestamp.tv_nsec;
  });
  return out;
}

std::vector<Pattern> detect_patterns(const std::vector<DataPoint>& s, const timespec& now) {
  std::vector<Pattern> out;
  // Below 100 samples nothing is reported; this also keeps the division for the overall mean away
  // from zero.
  if (s.size() < 100) return out;
  float sum = 0;
  for (const auto& p : s) sum += p.performance_score;
  const float overall = sum / static_cast<float>(s.size());
  if (auto p = time_of_day(s, overall, now)) out.push_back(std::move(*p));
  if (auto p = bottleneck(s, now)) out.push_back(std::move(*p));
  if (auto p = memory_climb(s, now)) out.push_back(std::move(*p));
  if (auto p = weekday(s, overall, now)) out.push_back(std::move(*p));
  return out;
}

// load_patterns requires all six keys, so a change here must be made there as well.
json::Record to_record(const Pattern& p) {
  using J = json::Record;
  J j;
  j["pattern_type"] = std::string(type_name(p.pattern_type));
  j["description"] = p.description;
  j["confidence"] = json::f32<J>(p.confidence);
  j["trigger"] = p.trigger;
  j["recommendation"] = p.recommendation;
  j["detected_at"] = p.detected_at;
  return j;
}

namespace {
// Too few samples return before the write, leaving an earlier patterns.json untouched. With enough
// samples the file is replaced even when nothing was found, by an empty array.
std::vector<Pattern> analyze_samples(const std::vector<DataPoint>& samples) {
  if (samples.size() < 100) return {};
  auto found = detect_patterns(samples, timeutil::now_timespec());
  json::Record arr = json::Record::array();
  for (const auto& p : found) arr.push_back(to_record(p));
  std::error_code ec;
  std::filesystem::create_directories(store::data_dir(), ec);
  (void)store::write_file_atomic(patterns_path(), json::pretty(arr));  // a failed save is not reported
  return found;
}
}  // namespace

std::vector<Pattern> analyze_patterns() { return analyze_samples(load_data_points(history::history_dir())); }

// All or nothing: a single entry with an unknown type, bad date or confidence outside 0 to 1
// discards the whole list. A file that cannot be read or parsed also gives an empty list.
std::vector<Pattern> load_patterns() {
  auto text = store::read_store_text(patterns_path());
  if (!text) return {};
  try {
    const auto j = json::Generic::parse(*text);
    if (!j.is_array()) return {};
    std::vector<Pattern> out;
    for (const auto& e : j) {
      const auto type = parse_type(e.at("pattern_type").get<std::string>());
      const std::string detected = e.at("detected_at").get<std::string>();
      const auto& confidence = e.at("confidence");
      if (!type || !timeutil::parse_rfc3339(detected) || !confidence.is_number() || !(confidence.get<double>() >= 0.0) ||
          confidence.get<double>() > 1.0)
        return {};
      out.push_back(Pattern{*type, e.at("description").get<std::string>(),
                            static_cast<float>(e.at("confidence").get<double>()), e.at("trigger").get<std::string>(),
                            e.at("recommendation").get<std::string>(), detected});
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// Only time-of-day and weekday patterns yield predictions, with fixed expected drops of 15 and 10
// points. today counts from Sunday as 0.
std::vector<Prediction> predict_slowdowns(const std::vector<Pattern>& patterns, int today) {
  std::vector<Prediction> out;
  for (const auto& p : patterns) {
    if (p.pattern_type == PatternType::TimeBasedSlowdown) {
      if (text::trim(p.trigger).empty()) continue;
      std::string when = p.trigger;
      // Removes the suffix added by time_of_day; 6 is the length of " daily", so "2:00 PM daily"
      // becomes "2:00 PM".
      for (std::size_t at; (at = when.find(" daily")) != std::string::npos;) when.erase(at, 6);
      out.push_back(Prediction{when, "Historical pattern", p.recommendation, p.confidence, 15.0f});
    } else if (p.pattern_type == PatternType::DayOfWeekPattern) {
      int target = -1;
      for (int d = 0; d < 7 && target < 0; ++d)
        if (text::contains(p.trigger, kWeekdays[d])) target = d;
      if (target < 0) continue;
      // The remainder of a negative number is negative in C++, hence the added 7. From Friday (5)
      // to Monday (1): -4 % 7 is -4, plus 7 is 3, giving "In 3 days (Monday)".
      const int days = ((target - today) % 7 + 7) % 7;
      const std::string when = days == 0   ? "Today"
                               : days == 1 ? "Tomorrow"
                                           : fmt::format("In {} days ({})", days, kWeekdays[target]);
      out.push_back(Prediction{when, p.description, p.recommendation, p.confidence, 10.0f});
    }
  }
  return out;
}

// Expects samples in time order, because the first and last dates come from the ends of the
// vector. No samples gives a default PatternStats.
PatternStats compute_stats(const std::vector<DataPoint>& s) {
  PatternStats st;
  if (s.empty()) return st;
  float sum = 0;
  st.min_performance_score = s.front().performance_score;
  st.max_performance_score = s.front().performance_score;
  for (const auto& p : s) {
    sum += p.performance_score;
    st.min_performance_score = std::min(st.min_performance_score, p.performance_score);
    st.max_performance_score = std::max(st.max_performance_score, p.performance_score);
  }
  st.total_data_points = s.size();
  st.avg_performance_score = sum / static_cast<float>(s.size());
  st.first_recorded = local_date(s.front().timestamp);
  st.last_recorded = local_date(s.back().timestamp);
  const auto span = s.back().timestamp.tv_sec - s.front().timestamp.tv_sec;
  // Counts full 24-hour spans plus one, not calendar dates: 50 hours between first and last sample
  // gives 2 + 1 = 3.
  st.days_analyzed = static_cast<std::int32_t>(span / 86400) + 1;
  return st;
}

PatternStats pattern_stats() { return compute_stats(load_data_points(history::history_dir())); }

std::string format_pattern(const Pattern& p) {
  return fmt::format("  {} {} ({:.0f}% confidence)\n     Trigger: {}\n     \x1b[33mRecommendation:\x1b[0m {}",
                     icon(p.pattern_type), text::printable(p.description), p.confidence * 100.0f, text::printable(p.trigger),
                     text::printable(p.recommendation));
}

json::Generic learned_json(const std::optional<LearnedPatterns>& learned) {
  using J = json::Generic;
  // Before anything is learned the same four top-level keys are still present, but stats holds
  // just a zero sample count.
  if (!learned)
    return J{{"generated_at_epoch", 0}, {"patterns", J::array()}, {"predictions", J::array()}, {"stats", {{"total_data_points", 0}}}};
  J patterns = J::array();
  for (const auto& p : learned->patterns)
    patterns.push_back(J{{"pattern_type", type_name(p.pattern_type)},
                         {"description", p.description},
                         {"confidence", json::f32<J>(p.confidence)},
                         {"trigger", p.trigger},
                         {"recommendation", p.recommendation},
                         {"detected_at", p.detected_at}});
  J predictions = J::array();
  for (const auto& p : learned->predictions)
    predictions.push_back(J{{"expected_score_drop", json::f32<J>(p.expected_score_drop)},
                            {"expected_time", p.expected_time},
                            {"likely_cause", p.likely_cause},
                            {"preventive_action", p.preventive_action},
                            {"probability", json::f32<J>(p.probability)}});
  const auto& s = learned->stats;
  J stats{{"total_data_points", s.total_data_points},
          {"first_recorded", s.first_recorded},
          {"last_recorded", s.last_recorded},
          {"avg_performance_score", json::f32<J>(s.avg_performance_score)},
          {"min_performance_score", json::f32<J>(s.min_performance_score)},
          {"max_performance_score", json::f32<J>(s.max_performance_score)},
          {"days_analyzed", s.days_analyzed}};
  return J{{"generated_at_epoch", learned->generated_at_epoch},
           {"patterns", std::move(patterns)},
           {"predictions", std::move(predictions)},
           {"stats", std::move(stats)}};
}

// Patterns come first because the predictions are derived from them. Statistics are computed even
// when there are too few samples for patterns.
LearnedPatterns run_pattern_job() {
  LearnedPatterns out;
  const auto samples = load_data_points(history::history_dir());  // read once for both results
  out.patterns = analyze_samples(samples);
  out.predictions = predict_slowdowns(out.patterns, timeutil::local_tm(std::time(nullptr)).tm_wday);
  out.stats = compute_stats(samples);
  out.generated_at_epoch = timeutil::now_epoch();
  return out;
}

}  // namespace kv::patterns
