#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "quick/quick.hpp"
#include "util/term.hpp"
#include "util/text.hpp"

namespace kv::quick {

std::string memory_text(std::uint64_t rss) {
  if (rss >= (1ULL << 30)) return fmt::format("{:.1f} GiB", gib(rss));
  return fmt::format("{} MiB", rss >> 20);
}

namespace {

// RFC 4180: a field is quoted only when it holds a comma, a quote or a control character (line
// breaks among them), and a quote inside is doubled, so ordinary rows stay as they always were.
std::string csv_field(std::string_view v) {
  const bool plain = std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == ',' || c == '"' || u < 0x20 || u == 0x7f;
  });
  if (plain) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string format_analyze(collector::SystemSnapshot s, std::string_view format, bool terminal) {
  std::stable_sort(s.processes.begin(), s.processes.end(),
                   [](const auto& a, const auto& b) { return collector::busier_first(a, b); });
  std::string out;
  if (format == "csv") {
    out = "name,pid,cpu_percent,memory_rss,status\n";
    // On a terminal a name's escape codes would act on the screen; a file gets the real bytes.
    const auto field = [&](const std::string& v) { return csv_field(terminal ? text::printable(v) : v); };
    for (const auto& p : s.processes)
      out += fmt::format("{},{},{:.1f},{},{}\n", field(p.name), p.pid, p.cpu_percent, p.memory_rss, field(p.status));
    return out;
  }
  if (format == "json") return json::pretty(collector::to_json_value<json::Record>(s)) + "\n";

  out = fmt::format("System: CPU {:.1f}% | Memory {:.1f}/{:.1f} GiB ({:.0f}%) | {}\n\n", s.cpu_percent,
                    gib(s.memory_used), gib(s.memory_total), s.memory_percent,
                    text::count_noun(s.processes.size(), "process", "processes"));
  out += fmt::format("{:<30} {:>7} {:>7} {:>10} {:<10}\n", "Name", "PID", "CPU%", "MEM", "Status");
  out += std::string(68, '-') + "\n";
  const std::size_t n = std::min<std::size_t>(30, s.processes.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = s.processes[i];
    out += fmt::format("{} {:>7} {:>6.1f}% {} {}\n", text::cell(p.name, 30), p.pid,
                       p.cpu_percent, text::pad_left(memory_text(p.memory_rss), 10), text::pad_right(p.status, 10));
  }
  return out;
}

int run_analyze(const std::string& format) {
  const std::string out = format_analyze(collector::take_snapshot(), format, term::stdout_is_terminal());
  if (format == "csv")
    term::write_exact(out);
  else
    std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::quick
