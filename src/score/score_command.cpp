// The `score` command: one report, or a screen refreshed every 3 seconds.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "score/score.hpp"
#include "util/text.hpp"

namespace kv::score {
namespace {

PerformanceScore score_of(const collector::SystemSnapshot& snap) { return compute_score(inputs_from(snap)); }

void print_report(const PerformanceScore& s) {
  std::string out = fmt::format("\n  Performance Score: {}\n\n  Components:\n", format_score_line(s));
  for (const auto& c : s.components) {
    out += fmt::format("    {} {} {:5.1f}\n", text::pad_right(c.name, 20), score_bar(c.score), c.score);
    out += fmt::format("    {} {}\n", text::pad_right("", 20), c.details);
  }
  out += "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

void print_watch_screen(const PerformanceScore& s) {
  std::string out = "\x1b[2J\x1b[H\n  Performance Score\n  " + text::repeat("─", 17) + "\n\n";
  out += fmt::format("  Score: {}\n\n  Components:\n", format_score_line(s));
  for (const auto& c : s.components)
    out += fmt::format("  {} {} {:5.1f} ({:.1f}%)\n", text::pad_right(c.name, 20), score_bar(c.score), c.score, c.weight);
  out += "\n  Press Ctrl+C to exit\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int run_score_command(bool watch, const std::optional<std::string>& /*history*/) {
  if (!watch) {
    print_report(score_of(collector::take_snapshot()));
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
