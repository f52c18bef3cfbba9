/*
 * Samples the machine before and after an optimization run, separates real changes from the
 * scatter between samples, and prints, stores and lists the results. The generate command drives
 * this: it takes several snapshots, runs the optimization, takes several more, then computes the
 * raw differences, the spread and the summary in that order. The order matters because the summary
 * step also edits the differences, and the stored report and the printed text both use the edited
 * values. Reports live in one JSON list, oldest first, whose keys are written by the to_json
 * templates and read back by the from_json functions, so the two sides must change together.
 */
#include "reports/reports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <thread>

#include "optimize/optimize.hpp"
#include "score/score.hpp"
#include "util/fail.hpp"
#include "util/store.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::reports {

// JSON forms: records in declared order, single-precision numbers in their shortest form.
template <class J>
void to_json(J& j, const ProcessSummary& p) {
  // The float goes through json::f32, since a plain widening to double would print 12.3f as
  // 12.300000190734863. memory_mb is a double already and needs no such step.
  j = J{{"name", p.name}, {"pid", p.pid}, {"cpu_percent", json::f32<J>(p.cpu_percent)}, {"memory_mb", p.memory_mb}};
}
template <class J>
void to_json(J& j, const StateSnapshot& s) {
  // The two process lists are converted element by element through the ProcessSummary overload
  // above.
  j = J{{"timestamp", s.timestamp},
        {"cpu_percent", json::f32<J>(s.cpu_percent)},
        {"memory_percent", json::f32<J>(s.memory_percent)},
        {"memory_used_gb", s.memory_used_gb},
        {"memory_total_gb", s.memory_total_gb},
        {"swap_used_mb", s.swap_used_mb},
        {"process_count", s.process_count},
        {"top_cpu_processes", s.top_cpu_processes},
        {"top_memory_processes", s.top_memory_processes},
        {"performance_score", json::f32<J>(s.performance_score)},
        {"score_grade", s.score_grade}};
}
template <class J>
void to_json(J& j, const Improvements& i) {
  // grade_change is a two-element array, old grade first, or an explicit null. The key is written
  // in both cases because the reader fetches it with at(), which throws on a missing key.
  j = J{{"cpu_freed_percent", json::f32<J>(i.cpu_freed_percent)},
        {"memory_freed_mb", i.memory_freed_mb},
        {"memory_freed_percent", json::f32<J>(i.memory_freed_percent)},
        {"swap_freed_mb", i.swap_freed_mb},
        {"processes_terminated", i.processes_terminated},
        {"score_improvement", json::f32<J>(i.score_improvement)},
        {"grade_change", i.grade_change ? J::array({i.grade_change->first, i.grade_change->second}) : J(nullptr)}};
}
template <class J>
void to_json(J& j, const ComparisonReport& r) {
  j = J{{"before", r.before}, {"after", r.after}, {"improvements", r.improvements}, {"summary", r.summary},
        {"generated_at", r.generated_at}};
}

// The readers use at(), so a missing key throws instead of leaving a default in the field. A field
// added to the writer and read this way makes files saved earlier fail to parse, unless its
// absence is handled.
void from_json(const json::Generic& j, ProcessSummary& p) {
  p.name = j.at("name").get<std::string>();
  p.pid = store::integer<std::uint32_t>(j.at("pid"));
  p.cpu_percent = static_cast<float>(store::number(j.at("cpu_percent")));
  p.memory_mb = store::number(j.at("memory_mb"));
}
void from_json(const json::Generic& j, StateSnapshot& s) {
  s.timestamp = j.at("timestamp").get<std::string>();
  // The text itself is kept as the timestamp; parsing here is a check that rejects a record whose
  // time could not be shown later.
  if (!timeutil::parse_rfc3339(s.timestamp)) throw std::runtime_error("bad timestamp");
  s.cpu_percent = static_cast<float>(store::number(j.at("cpu_percent")));
  s.memory_percent = static_cast<float>(store::number(j.at("memory_percent")));
  s.memory_used_gb = store::number(j.at("memory_used_gb"));
  s.memory_total_gb = store::number(j.at("memory_total_gb"));
  s.swap_used_mb = store::number(j.at("swap_used_mb"));
  s.process_count = store::integer<std::uint64_t>(j.at("process_count"));
  s.top_cpu_processes = j.at("top_cpu_processes").get<std::vector<ProcessSummary>>();
  s.top_memory_processes = j.at("top_memory_processes").get<std::vector<ProcessSummary>>();
  s.performance_score = static_cast<float>(store::number(j.at("performance_score")));
  s.score_grade = j.at("score_grade").get<std::string>();
}
void from_json(const json::Generic& j, Improvements& i) {
  i.cpu_freed_percent = static_cast<float>(store::number(j.at("cpu_freed_percent")));
  i.memory_freed_mb = store::number(j.at("memory_freed_mb"));
  i.memory_freed_percent = static_cast<float>(store::number(j.at("memory_freed_percent")));
  i.swap_freed_mb = store::number(j.at("swap_freed_mb"));
  i.processes_terminated = store::integer<std::int32_t>(j.at("processes_terminated"));
  i.score_improvement = static_cast<float>(store::number(j.at("score_improvement")));
  const auto& g = j.at("grade_change");
  // Null leaves the optional as it was, which is empty for a freshly built Improvements. Otherwise
  // elements 0 and 1 must both be strings, and a shorter array throws.
  if (!g.is_null()) i.grade_change = std::make_pair(g.at(0).get<std::string>(), g.at(1).get<std::string>());
}
void from_json(const json::Generic& j, ComparisonReport& r) {
  r.before = j.at("before").get<StateSnapshot>();
  r.after = j.at("after").get<StateSnapshot>();
  r.improvements = j.at("improvements").get<Improvements>();
  r.summary = j.at("summary").get<std::string>();
  r.generated_at = j.at("generated_at").get<std::string>();
  if (!timeutil::parse_rfc3339(r.generated_at)) throw std::runtime_error("bad generated_at");
}

namespace {

constexpr const char* kReportsFile = "reports.json";
// Snapshots taken on each side of the optimization, so one generated report costs six. With a
// single sample the spread would be 0 and no change could be called noise.
constexpr std::size_t kSamples = 3;

// What the run left behind that the user may need to undo, beside the saved measurements.
json::Record with_actions(json::Record rec, const optimize::OptimizationResult& acted, const Spread& s) {
  // rec is a copy, so the keys added here reach the printed JSON but not the reports file, which
  // save_report writes from the ComparisonReport alone.
  json::Record frozen = json::Record::array();
  // Names and pids are parallel lists paired by index; testing both lengths keeps the loop inside
  // the shorter one.
  for (std::size_t i = 0; i < acted.paused.size() && i < acted.paused_pids.size(); ++i)
    frozen.push_back(json::Record{{"name", acted.paused[i]}, {"pid", acted.paused_pids[i]}});
  rec["frozen"] = frozen;
  // The command is null when nothing was frozen, so a reader of the JSON can test for that instead
  // of meeting a command without pids. unpause_command below follows the same rule for containers.
  rec["thaw_command"] = acted.paused_pids.empty() ? json::Record(nullptr) : json::Record(optimize::thaw_command(acted.paused_pids));
  json::Record paused = json::Record::array();
  for (const auto& c : acted.containers) paused.push_back(json::Record{{"name", c.name}, {"id", c.id}, {"image", c.image}});
  rec["paused_containers"] = paused;
  rec["containers_unpaused_at"] = acted.containers_thaw_at ? json::Record(*acted.containers_thaw_at) : json::Record(nullptr);
  rec["unpause_command"] = acted.containers.empty() ? json::Record(nullptr) : json::Record(optimize::unpause_command(acted));
  rec["skipped"] = acted.skipped;
  rec["spread"] = json::Record{{"cpu_percent", json::f32<json::Record>(s.cpu_percent)}, {"memory_mb", s.memory_mb},
                             {"score", json::f32<json::Record>(s.score)}, {"samples", s.samples}};
  return rec;
}

// Gives an empty string when there is nothing to tell, so the report does not end in a stray blank
// line.
std::string actions_text(const optimize::OptimizationResult& acted) {
  const std::string lines = optimize::format_frozen_and_skipped(acted);
  return lines.empty() ? "" : lines + "\n";
}

// Text that does not parse is returned unchanged, so the caller still has something to print.
// Fractions of a second are dropped, as tv_sec alone is formatted.
std::string local_time(const std::string& rfc3339, const char* fmt) {
  const auto ts = timeutil::parse_rfc3339(rfc3339);
  return ts ? timeutil::format_local(ts->tv_sec, fmt) : rfc3339;
}

// The memory figure is in MiB despite the field's name: 524288000 bytes become 500.
ProcessSummary summary_of(const collector::ProcessInfo& p) {
  return ProcessSummary{p.name, p.pid, p.cpu_percent, static_cast<double>(p.memory_rss) / 1048576.0};
}

// Colour of a change: good (green) or bad (red) by direction; none when there is no change.
const char* change_colour(double change, bool up_is_good) {
  // The empty string leaves the terminal's colour alone; the reset code that the table rows append
  // afterwards is then harmless.
  if (change == 0) return "";
  // Compares the direction of the change with the wanted one. CPU falling by 5 with up_is_good
  // false gives false == false, hence green; a score falling by 5 gives false == true, hence red.
  return (change > 0) == up_is_good ? "\x1b[32m" : "\x1b[31m";
}

// The position in the string is the rank, from F at 0 to A at 4, so a higher number is a better
// grade. Text not found there, such as "A+", ranks -1, below F.
int grade_rank(const std::string& g) {
  static const std::string order = "FDCBA";
  const auto p = order.find(g);
  return p == std::string::npos ? -1 : static_cast<int>(p);
}

}  // namespace

// Score, grade and time come in as arguments, so the result depends on the inputs alone and no
// reading is taken here.
StateSnapshot state_from(const collector::SystemSnapshot& snap, float score, const std::string& grade, const timespec& now) {
  StateSnapshot s;
  s.cpu_percent = snap.cpu_percent;
  s.memory_percent = snap.memory_percent;
  s.memory_used_gb = static_cast<double>(snap.memory_used) / 1073741824.0;
  s.memory_total_gb = static_cast<double>(snap.memory_total) / 1073741824.0;
  s.swap_used_mb = static_cast<double>(snap.swap_used) / 1048576.0;
  s.process_count = snap.processes.size();
  // Two copies, because each list needs its own order and the snapshot is const.
  auto by_cpu = snap.processes, by_mem = snap.processes;
  // A stable sort keeps processes with equal CPU use in the snapshot's order, so ties are resolved
  // the same way for the same input.
  std::stable_sort(by_cpu.begin(), by_cpu.end(), [](const auto& a, const auto& b) { return a.cpu_percent > b.cpu_percent; });
  std::stable_sort(by_mem.begin(), by_mem.end(), [](const auto& a, const auto& b) { return a.memory_rss > b.memory_rss; });
  // Takes the first five, or all of them when there are fewer.
  for (std::size_t i = 0; i < 5 && i < by_cpu.size(); ++i) s.top_cpu_processes.push_back(summary_of(by_cpu[i]));
  for (std::size_t i = 0; i < 5 && i < by_mem.size(); ++i) s.top_memory_processes.push_back(summary_of(by_mem[i]));
  s.performance_score = score;
  s.score_grade = grade;
  s.timestamp = timeutil::rfc3339_local(now);
  return s;
}

// The score is computed from the same snapshot as the other figures, so they describe one moment
// and can be compared with each other.
StateSnapshot capture_state_snapshot() {
  const auto snap = collector::take_snapshot();
  const auto sc = score::compute_score(score::inputs_from(snap));
  return state_from(snap, sc.overall, sc.grade, timeutil::now_timespec());
}

// b is the state before and a the state after. The freed amounts are floored at zero, so CPU going
// from 40% to 55% counts as 0 freed, not -15. The score difference keeps its sign, because a fall
// matters to the noise test and to the saved report.
Improvements compute_improvements(const StateSnapshot& b, const StateSnapshot& a) {
  Improvements i;
  i.cpu_freed_percent = std::max(b.cpu_percent - a.cpu_percent, 0.0f);
  // GiB to MiB: going from 8.5 to 8.0 GiB frees 512.
  i.memory_freed_mb = std::max((b.memory_used_gb - a.memory_used_gb) * 1024.0, 0.0);
  i.memory_freed_percent = std::max(b.memory_percent - a.memory_percent, 0.0f);
  i.swap_freed_mb = std::max(b.swap_used_mb - a.swap_used_mb, 0.0);
  // The counts are unsigned, so they are made signed before subtracting: 300 before and 310 after
  // gives -10, then 0, where an unsigned subtraction would wrap to a huge number.
  const auto diff = static_cast<std::int64_t>(b.process_count) - static_cast<std::int64_t>(a.process_count);
  i.processes_terminated = static_cast<std::int32_t>(std::max<std::int64_t>(diff, 0));
  i.score_improvement = a.performance_score - b.performance_score;
  // Set for a fall as well as a rise; format_report_text decides which it was.
  if (b.score_grade != a.score_grade) i.grade_change = std::make_pair(b.score_grade, a.score_grade);
  return i;
}

// Builds one sentence from the changes large enough to mention: more than 1% CPU and more than 100
// MiB. A lower score gets no phrase of its own, though a changed grade does.
std::string build_report_summary(const StateSnapshot& b, const StateSnapshot& a, const Improvements& i) {
  std::vector<std::string> s;
  if (i.score_improvement > 0)
    s.push_back(fmt::format("Performance score improved from {:.0f} to {:.0f} (+{:.0f} points)", b.performance_score,
                            a.performance_score, i.score_improvement));
  if (i.cpu_freed_percent > 1.0f) s.push_back(fmt::format("Freed {:.1f}% CPU", i.cpu_freed_percent));
  if (i.memory_freed_mb > 100) s.push_back(fmt::format("Freed {:.0f} MiB memory", i.memory_freed_mb));
  if (i.processes_terminated > 0) s.push_back("Stopped " + text::count_noun(i.processes_terminated, "process", "processes"));
  if (i.grade_change) s.push_back(fmt::format("Grade: {} → {}", i.grade_change->first, i.grade_change->second));
  // summary_within_noise compares its result with this exact sentence, so the wording must be
  // changed in both places.
  if (s.empty()) return "No significant changes detected.";
  std::string out;
  for (std::size_t k = 0; k < s.size(); ++k) out += (k ? ". " : "") + s[k];
  return out + ".";
}

// Measures how far the samples of one side differ among themselves, and keeps the larger of the
// two sides for each figure. Before and after are not mixed, since the gap between them is the
// effect being measured: CPU of 20, 26, 22 before and 10, 12, 11 after gives 6, not 16.
Spread spread_of(const std::vector<StateSnapshot>& before, const std::vector<StateSnapshot>& after) {
  Spread s;
  s.samples = std::min(before.size(), after.size());
  for (const auto* side : {&before, &after}) {
    // An empty side would make minmax_element return end iterators, which must not be
    // dereferenced.
    if (side->empty()) continue;
    const auto [cmin, cmax] = std::minmax_element(side->begin(), side->end(), [](const auto& x, const auto& y) { return x.cpu_percent < y.cpu_percent; });
    const auto [mmin, mmax] =
        std::minmax_element(side->begin(), side->end(), [](const auto& x, const auto& y) { return x.memory_used_gb < y.memory_used_gb; });
    const auto [smin, smax] = std::minmax_element(side->begin(), side->end(),
                                                  [](const auto& x, const auto& y) { return x.performance_score < y.performance_score; });
    s.cpu_percent = std::max(s.cpu_percent, cmax->cpu_percent - cmin->cpu_percent);
    s.score = std::max(s.score, smax->performance_score - smin->performance_score);
    // Converted to MiB so it can be compared directly with memory_freed_mb.
    s.memory_mb = std::max(s.memory_mb, (mmax->memory_used_gb - mmin->memory_used_gb) * 1024.0);
  }
  return s;
}

// Sets to zero the changes that the samples' own scatter could explain, then builds the summary
// from what is left. It edits i in place, so it has to run after compute_improvements and before
// the report is saved.
std::string summary_within_noise(const StateSnapshot& b, const StateSnapshot& a, Improvements& i, const Spread& s) {
  std::vector<std::string> quiet;
  // The lower bound is the one build_report_summary uses, so a change too small to be announced
  // gets no note either. With samples differing by 6%, a drop of 4.5% is noted as unmeasurable and
  // cleared, while one of 7% stands.
  if (i.cpu_freed_percent > 1.0f && i.cpu_freed_percent <= s.cpu_percent) {
    quiet.push_back(fmt::format("CPU: no measurable change ({:.1f}% less, within the {:.1f}% the samples differ by)",
                                i.cpu_freed_percent, s.cpu_percent));
    i.cpu_freed_percent = 0;
  }
  if (i.memory_freed_mb > 100 && i.memory_freed_mb <= s.memory_mb) {
    quiet.push_back(fmt::format("Memory: no measurable change ({:.0f} MiB less, within the {:.0f} MiB the samples differ by)",
                                i.memory_freed_mb, s.memory_mb));
    i.memory_freed_mb = 0;
  }
  // The score is shown in whole points: 86 to 86 is no change, whatever the fraction.
  const bool score_moved = std::round(a.performance_score) != std::round(b.performance_score) &&
                           std::fabs(i.score_improvement) > s.score;
  // Scores of 85.6 and 86.4 both round to 86 and are dropped without a note. 84 to 87 with a
  // spread of 4 is dropped with a note, and with a spread of 2 it counts as moved. The test uses
  // the absolute value, so a fall is judged like a rise.
  if (!score_moved) {
    if (std::round(a.performance_score) != std::round(b.performance_score))
      quiet.push_back(fmt::format("Score: no measurable change ({:.0f} to {:.0f}, within the {:.0f} points the samples differ by)",
                                  b.performance_score, a.performance_score, s.score));
    i.score_improvement = 0;
    // A tiny score change can cross a grade boundary, so the grade change goes together with the
    // score it rests on.
    i.grade_change.reset();
  }
  // Has to come after the clearing above, or the summary would announce the very changes that the
  // notes call unmeasurable.
  std::string out = build_report_summary(b, a, i);
  if (quiet.empty()) return out;
  std::string tail;
  for (std::size_t k = 0; k < quiet.size(); ++k) tail += (k ? ". " : "") + quiet[k];
  // The "no changes" sentence is dropped when there are notes, as they already say so in more
  // detail.
  return (out == "No significant changes detected." ? "" : out + " ") + tail + ".";
}

std::string format_spread(const Spread& s) {
  return fmt::format("  Readings differ by up to {:.1f}% CPU, {:.0f} MiB memory and {:.0f} score points\n"
                     "  between {} taken on each side; a smaller change is noise.\n\n",
                     s.cpu_percent, s.memory_mb, s.score, text::count_noun(s.samples, "sample", "samples"));
}

std::string format_report_text(const ComparisonReport& r) {
  const auto& b = r.before;
  const auto& a = r.after;
  // Draws one horizontal line of the table from its left, middle and right characters. The widths
  // 21 and 13 must match the cells below, including the space on either side of their text.
  auto rule = [](const char* l, const char* m, const char* rr) {
    return fmt::format("  {}{}{}{}{}{}{}{}{}\n", l, text::repeat("─", 21), m, text::repeat("─", 13), m, text::repeat("─", 13), m,
                       text::repeat("─", 13), rr);
  };
  std::string out = "\n  ╔" + text::repeat("═", 64) + "╗\n";
  out += "  ║              KESTORAVIN OPTIMIZATION REPORT                   ║\n";
  out += "  ╚" + text::repeat("═", 64) + "╝\n\n";
  out += fmt::format("  Generated: {}\n\n", local_time(r.generated_at, "%Y-%m-%d %H:%M:%S"));
  out += rule("┌", "┬", "┐");
  out += "  │ Metric              │ Before      │ After       │ Change      │\n";
  out += rule("├", "┼", "┤");
  // The Change column is worked out afresh from the two states, so it shows rises and changes
  // within the noise too. That is why it can show a difference the summary calls unmeasurable.
  const float ds = a.performance_score - b.performance_score;
  out += fmt::format("  │ Performance Score   │ {:>11.0f} │ {:>11.0f} │ {}{:>+10.0f}\x1b[0m │\n", b.performance_score,
                     a.performance_score, change_colour(ds, true), ds);
  const float dc = a.cpu_percent - b.cpu_percent;
  // Ten characters and the percent sign fill 11, and the two spaces make 13. The colour codes
  // stand outside the padded field, as fmt would otherwise count them towards its width.
  out += fmt::format("  │ CPU Usage           │ {:>10.1f}% │ {:>10.1f}% │ {}{:>+10.1f}%\x1b[0m │\n", b.cpu_percent, a.cpu_percent,
                     change_colour(dc, false), dc);
  const float dm = a.memory_percent - b.memory_percent;
  out += fmt::format("  │ Memory Usage        │ {:>10.1f}% │ {:>10.1f}% │ {}{:>+10.1f}%\x1b[0m │\n", b.memory_percent,
                     a.memory_percent, change_colour(dm, false), dm);
  const double dw = a.swap_used_mb - b.swap_used_mb;
  out += fmt::format("  │ Swap Used           │ {:>7.0f} MiB │ {:>7.0f} MiB │ {}{:>+7.0f} MiB\x1b[0m │\n", b.swap_used_mb,
                     a.swap_used_mb, change_colour(dw, false), dw);
  // Signed for the same reason as in compute_improvements, but not floored, so added processes
  // show as a positive, red number.
  const auto dp = static_cast<std::int64_t>(a.process_count) - static_cast<std::int64_t>(b.process_count);
  out += fmt::format("  │ Process Count       │ {:>11} │ {:>11} │ {}{:>+11}\x1b[0m │\n", b.process_count, a.process_count,
                     change_colour(static_cast<double>(dp), false), dp);
  out += rule("└", "┴", "┘");
  out += fmt::format("\n  Summary:\n  {}\n\n", r.summary);
  // Present only if the grades differ and the score change outlasted the noise test. B to C
  // compares rank 2 with rank 3 and is reported as a drop.
  if (const auto& g = r.improvements.grade_change) {
    // A grade that fell is said so, in red, rather than announced as an improvement.
    if (grade_rank(g->second) < grade_rank(g->first))
      out += fmt::format("  \x1b[31m▼ Grade dropped: {} → {}\x1b[0m\n\n", g->first, g->second);
    else
      out += fmt::format("  \x1b[32m★ Grade improved: {} → {}\x1b[0m\n\n", g->first, g->second);
  }
  return out;
}

json::Record to_record(const ComparisonReport& r) { return json::Record(r); }

// The oldest report comes first, because save_report appends at the end.
std::vector<ComparisonReport> load_reports() { return store::load_store<std::vector<ComparisonReport>>(kReportsFile); }

// Reads the whole list, adds the report, drops the oldest beyond MAX_SAVED_REPORTS and writes
// everything back. Trimming in a loop also shortens a file that was over the limit by more than
// one.
Status save_report(const ComparisonReport& r) {
  auto all = load_reports();
  all.push_back(r);
  while (all.size() > MAX_SAVED_REPORTS) all.erase(all.begin());
  std::string text;
  try {
    // A failure to serialize becomes an Error instead of an exception, so the caller can warn and
    // still print the report it has just measured.
    text = json::pretty(json::Record(all));
  } catch (const std::exception& e) {
    return Error{std::string("Failed to serialize reports: ") + e.what()};
  }
  // The error_code overload does not throw on a filesystem error; ec is not read, and success is
  // judged by the write that follows.
  std::error_code ec;
  std::filesystem::create_directories(store::data_dir(), ec);
  if (auto st = store::write_file_atomic(store::store_path(kReportsFile), text); !st)
    return Error{"Failed to write reports: " + st.error()};
  return ok_status();
}

// Shows the current state and stores nothing, so it does not add to the history.
int run_report_snapshot() {
  const auto s = capture_state_snapshot();
  std::string out = "\n  System Snapshot\n  " + text::repeat("─", 15) + "\n\n";
  out += fmt::format("  Time:             {}\n", local_time(s.timestamp, "%Y-%m-%d %H:%M:%S"));
  out += fmt::format("  Performance Score: {:.0f} ({})\n", s.performance_score, s.score_grade);
  out += fmt::format("  CPU Usage:        {:.1f}%\n", s.cpu_percent);
  out += fmt::format("  Memory Usage:     {:.1f}% ({:.1f}/{:.1f} GiB)\n", s.memory_percent, s.memory_used_gb, s.memory_total_gb);
  out += fmt::format("  Swap Used:        {:.0f} MiB\n", s.swap_used_mb);
  out += fmt::format("  Process Count:    {}\n\n  Top CPU Processes:\n", s.process_count);
  for (const auto& p : s.top_cpu_processes)
    out += fmt::format("    • {} {:.1f}% CPU, {:.0f} MiB\n", text::pad_right(p.name, 25), p.cpu_percent, p.memory_mb);
  out += "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int run_report_generate(const std::string& mode_text, const std::string& format) {
  // Checked before anything is measured or optimized, so a mistyped mode leaves the machine
  // untouched.
  const auto mode = optimize::parse_mode(mode_text);
  if (!mode) return fail("Invalid mode. Use: conservative, balanced, or aggressive");
  // With JSON asked for, standard output carries the document alone, so it can be piped on.
  std::FILE* progress = format == "json" ? stderr : stdout;
  std::fputs("\n  \x1b[34m⚡\x1b[0m Generating before/after report...\n\n", progress);
  // Sampling and optimizing take a while; without the flush the message could sit in the buffer
  // until the end.
  std::fflush(progress);
  ComparisonReport r;
  // A busy machine moves by hundreds of MB between two readings: a few on each side show how much.
  std::vector<StateSnapshot> before, after;
  for (std::size_t k = 0; k < kSamples; ++k) before.push_back(capture_state_snapshot());
  const auto done = optimize::run_optimization(*mode);
  // Puts at least a second between the end of the optimization and the first reading after it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (std::size_t k = 0; k < kSamples; ++k) after.push_back(capture_state_snapshot());
  r.before = before.back();  // nearest to the optimization
  // The first sample of this side is the nearest to the run, mirroring the choice above, so other
  // programs have the least time to disturb the comparison.
  r.after = after.front();
  const Spread spread = spread_of(before, after);
  // The stopped count set next replaces the one computed here from process totals. If two
  // processes were stopped while five others exited on their own, the totals would say 7 and the
  // report says 2. Both steps must precede the summary, which prints that count.
  r.improvements = compute_improvements(r.before, r.after);
  // Other programs start and end processes meanwhile: the run ended only those it stopped.
  r.improvements.processes_terminated = done ? static_cast<std::int32_t>(done->stopped.size()) : 0;
  r.summary = summary_within_noise(r.before, r.after, r.improvements, spread);
  r.generated_at = timeutil::rfc3339_local(timeutil::now_timespec());
  // A failed save is a warning on standard error; the report is still printed and the command
  // still returns 0.
  if (auto saved = save_report(r); !saved) {
    // Pushes out buffered progress text first, so the warning appears after it on a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "  Warning: Failed to save report: %s\n", saved.error().c_str());
  }
  // Without a result, an empty one stands in, so the output code needs no special case: its lists
  // come out empty and its commands null.
  const optimize::OptimizationResult acted = done ? *done : optimize::OptimizationResult{};
  const std::string out = format == "json" ? json::pretty(with_actions(to_record(r), acted, spread)) + "\n"
                                           : format_report_text(r) + format_spread(spread) + actions_text(acted);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int run_report_history(std::uint64_t count) {
  const auto all = load_reports();
  std::string out = "\n";
  // The minimum is taken in 64 bits before narrowing, so a very large count cannot be cut short by
  // the cast. Asking for 10 with 4 stored gives 4.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, all.size()));
  if (n == 0) {
    out += "  No reports found.\n  Run 'kestoravin report generate' to create your first report.\n\n";
  } else {
    out += "  Recent Optimization Reports\n  " + text::repeat("─", 27) + "\n\n";
    for (std::size_t k = 0; k < n; ++k) {
      // Walks back from the end to list the newest first: with 4 reports, k = 0 reads index 3. As
      // n is at most the size, the index cannot go below 0.
      const auto& r = all[all.size() - 1 - k];
      const float change = r.after.performance_score - r.before.performance_score;
      const char* arrow = change > 0 ? "\x1b[32m↑\x1b[0m" : change < 0 ? "\x1b[31m↓\x1b[0m" : "→";
      out += fmt::format("  {}. {} - Score: {:.0f} → {:.0f} {} ({:+.0f})\n     {}\n\n", k + 1,
                         local_time(r.generated_at, "%Y-%m-%d %H:%M"), r.before.performance_score, r.after.performance_score,
                         arrow, change, r.summary);
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::reports
