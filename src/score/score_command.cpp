// The `score` command: one report, or a screen refreshed every 3 seconds.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "history/history.hpp"
#include "recommend/recommend.hpp"
#include "score/score.hpp"
#include "score/score_history.hpp"
#include "util/fail.hpp"
#include "util/term.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::score {
namespace {

PerformanceScore score_of(const collector::SystemSnapshot& snap) { return compute_score(inputs_from(snap)); }

// The GPU is no part of the score, but a busy one slows and heats the machine: the report says so.
void print_report(const PerformanceScore& s, const std::optional<std::string>& gpu_note) {
  std::string out = fmt::format("\n  Performance Score: {}\n\n  Components:\n", format_score_line(s));
  for (const auto& c : s.components) {
    out += fmt::format("    {} {} {:5.1f}\n", text::pad_right(c.name, 20), score_bar(c.score), c.score);
    out += fmt::format("    {} {}\n", text::pad_right("", 20), c.details);
  }
  if (gpu_note) out += fmt::format("\n  \x1b[33m⚠\x1b[0m {}\n", text::printable(*gpu_note));
  out += "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

void print_watch_screen(const PerformanceScore& s) {
  // Where the screen cannot be cleared, each screen follows the last.
  std::string out = (term::screen_redraws() ? "\x1b[2J\x1b[H" : "") + std::string("\n  Performance Score\n  ") +
                    text::repeat("─", 17) + "\n\n";
  out += fmt::format("  Score: {}\n\n  Components:\n", format_score_line(s));
  for (const auto& c : s.components)
    out += fmt::format("  {} {} {:5.1f} ({:.1f}%)\n", text::pad_right(c.name, 20), score_bar(c.score), c.score, c.weight);
  out += "\n  Press Ctrl+C to exit\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

int print_history(const std::string& range, const std::string& format) {
  if (!valid_history_range(range)) {
    std::fflush(stdout);
    std::fputs(fmt::format("  \x1b[31m✗\x1b[0m Unknown history period '{}': use 1d, 7d or 30d\n", range).c_str(), stderr);
    return 1;
  }
  const double now = timeutil::now_epoch();
  const ScoreHistory h = score_history(load_score_samples(history::history_dir(), range, now), range, now);
  const std::string out = format == "json" ? json::pretty(score_history_json(h)) + "\n" : format_score_history(h);
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int run_score_command(bool watch, const std::optional<std::string>& history, const std::string& format) {
  if (history) return print_history(*history, format);
  if (!watch) {
    if (format == "json") {
      std::fputs((json::pretty(to_json(score_of(collector::take_snapshot()))) + "\n").c_str(), stdout);
      return 0;
    }
    const auto snap = collector::take_snapshot();
    print_report(score_of(snap), recommend::busy_gpu_text(snap));
    return 0;
  }
  // The first score is computed and thrown away, as a warm-up of the tools' caches.
  (void)score_of(collector::take_snapshot());
  collector::SystemHandle handle;
  handle.refresh_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  handle.refresh_all();
  // The first screen reads the primed handle as it is: refreshing it again at once would measure
  // CPU over a millisecond or so, which says nothing about the machine.
  print_watch_screen(score_of(collector::build_snapshot(handle)));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    print_watch_screen(score_of(collector::refresh_snapshot(handle)));
  }
}

}  // namespace kv::score
