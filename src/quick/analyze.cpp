#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "containers/containers.hpp"
#include "collector/tree.hpp"
#include "platform/os.hpp"
#include "platform/sysinfo.hpp"
#include "quick/quick.hpp"
#include "util/fail.hpp"
#include "util/term.hpp"
#include "util/text.hpp"
#include "util/units.hpp"

namespace kv::quick {
namespace {
// The text report's rows (the busiest processes) when it lists no tree.
constexpr std::size_t kTextRows = 30;
}  // namespace

std::string memory_text(std::uint64_t rss) {
  // Below 1 GiB the shift drops the fraction: 1073741823 bytes show as "1023 MiB", while
  // 1610612736 show as "1.5 GiB".
  if (rss >= (1ULL << 30)) return fmt::format("{:.1f} GiB", gib(rss));
  return fmt::format("{} MiB", rss >> 20);
}

namespace {

// RFC 4180: a field is quoted only when it holds a comma, a quote or a control character (line
// breaks among them), and a quote inside is doubled, so ordinary rows stay as they always were.
std::string csv_field(std::string_view v) {
  const bool plain = std::none_of(v.begin(), v.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII letters are negative and would pass as control
    // characters, so names with an accent would be quoted for no reason.
    const auto u = static_cast<unsigned char>(c);
    return c == ',' || c == '"' || u < 0x20 || u == 0x7f;
  });
  if (plain) return std::string(v);
  std::string out = "\"";
  // For example, say "hi" becomes "say ""hi""" with the outer quotes added.
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    // The separator depends on the text so far, not on the position, so an empty first part would
    // get none after it. The parts passed in here are not empty.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string optional_field(const std::optional<double>& v) { return v ? fmt::format("{:.1f}", *v) : std::string(); }
std::string optional_field(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string(); }

std::optional<double> sum(const std::optional<double>& a, const std::optional<double>& b) {
  // Half of a total would read as the whole, so one unknown side makes the sum unknown.
  if (!a || !b) return std::nullopt;
  return *a + *b;
}

// The machine's lines under the first: only what the system told; nothing at all when it told none.
std::string machine_lines(const collector::SystemSnapshot& s) {
  std::vector<std::string> parts;
  if (s.load_average)
    parts.push_back(fmt::format("Load {:.2f} {:.2f} {:.2f}", (*s.load_average)[0], (*s.load_average)[1], (*s.load_average)[2]));
  if (!s.cpu_per_core.empty()) {
    const auto [lo, hi] = std::minmax_element(s.cpu_per_core.begin(), s.cpu_per_core.end());
    parts.push_back(fmt::format("{} cores {:.0f}-{:.0f}%", s.cpu_per_core.size(), *lo, *hi));
  }
  if (s.iowait_percent) parts.push_back(fmt::format("I/O wait {:.1f}%", *s.iowait_percent));
  if (s.steal_percent && *s.steal_percent > 0) parts.push_back(fmt::format("Steal {:.1f}%", *s.steal_percent));
  if (s.disk_read_rate && s.disk_write_rate)
    parts.push_back(fmt::format("Disk read {} write {}", units::rate(*s.disk_read_rate), units::rate(*s.disk_write_rate)));
  if (!s.network.empty()) {
    double in = 0, out = 0;
    for (const auto& n : s.network) {
      in += n.receive_rate;
      out += n.send_rate;
    }
    parts.push_back(fmt::format("Network in {} out {}", units::rate(in), units::rate(out)));
  }
  if (s.loopback_rate) parts.push_back(fmt::format("Loopback {}", units::rate(*s.loopback_rate)));
  std::string text;
  if (!parts.empty()) text = join(parts, " | ") + "\n";
  parts.clear();
  for (const auto& v : s.volumes)
    parts.push_back(fmt::format("{} {:.1f} of {:.1f} GiB free", text::printable(v.path), gib(v.free), gib(v.total)));
  const auto& t = s.thermal;
  if (t.state != "unknown" || t.max_temperature_c) {
    std::string heat = "Heat: " + t.state;
    if (t.max_temperature_c) heat += fmt::format(", {:.0f}°C", *t.max_temperature_c);
    if (t.cpu_speed_limit && *t.cpu_speed_limit < 100) heat += fmt::format(", CPU speed limit {:.0f}%", *t.cpu_speed_limit);
    if (t.warning_level && *t.warning_level > 0) heat += fmt::format(", warning level {}", *t.warning_level);
    parts.push_back(std::move(heat));
  }
  if (!parts.empty()) text += join(parts, " | ") + "\n";
  if (const auto gpu = gpu_line(s); !gpu.empty()) text += gpu + "\n";
  return text;
}

// A per-process GPU column only where the system tells it and there is a GPU to tell of.
bool gpu_column(const collector::SystemSnapshot& s) { return !s.gpus.empty() && collector::per_process_gpu_known(); }

// The engine's containers, busiest first; nothing where there is no engine and none were found.
std::string containers_section(const collector::SystemSnapshot& s) {
  if (s.containers.empty() && s.containers_note.empty()) return {};
  std::string out = "\nContainers:\n";
  if (!s.containers_note.empty()) out += text::printable(s.containers_note) + "\n";
  if (s.containers.empty()) return out;
  out += fmt::format("{:<20} {:<24} {:>7} {:>10} {:<8}\n", "Name", "Image", "CPU%", "MEM", "State");
  out += std::string(73, '-') + "\n";
  const std::size_t n = std::min<std::size_t>(10, s.containers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = s.containers[i];
    out += fmt::format("{} {} {:>6.1f}% {} {}\n", text::cell(c.name, 20), text::cell(c.image.empty() ? units::kUnknown : std::string_view(c.image), 24),
                       c.cpu_percent, text::pad_left(c.memory_bytes ? memory_text(*c.memory_bytes) : std::string(units::kUnknown), 10),
                       text::printable(c.state));
  }
  return out;
}

}  // namespace

std::string gpu_text(const collector::GpuDevice& g) {
  std::string out = fmt::format("GPU {}: {}", text::printable(g.name),
                                g.utilization_percent ? fmt::format("{:.0f}%", *g.utilization_percent) : "Unknown");
  if (g.memory_used && g.memory_total)
    out += fmt::format(", memory {:.1f}/{:.1f} GiB", gib(*g.memory_used), gib(*g.memory_total));
  else if (g.memory_used)
    out += ", memory " + memory_text(*g.memory_used);
  if (g.frequency_mhz) out += fmt::format(", {:.0f} MHz", *g.frequency_mhz);
  if (g.temperature_c) out += fmt::format(", {:.0f}°C", *g.temperature_c);
  return out;
}

std::string gpu_line(const collector::SystemSnapshot& s) {
  if (s.gpus.empty()) return {};
  std::vector<std::string> parts;
  for (const auto& g : s.gpus) parts.push_back(gpu_text(g));
  if (!collector::per_process_gpu_known()) parts.emplace_back(collector::kNoPerProcessGpu);
  return join(parts, " | ");
}

std::string command_cell(const collector::ProcessInfo& p) {
  // ps's convention: a kernel thread, which has no command line, by its name in brackets.
  if (p.command.empty() && p.kernel_thread) return "[" + p.name + "]";
  return p.command;
}

std::string format_analyze(collector::SystemSnapshot s, std::string_view format, bool terminal, bool tree,
                           std::optional<std::size_t> columns) {
  std::stable_sort(s.processes.begin(), s.processes.end(),
                   [](const auto& a, const auto& b) { return collector::busier_first(a, b); });
  std::string out;
  if (format == "csv") {
    out = "name,pid,cpu_percent,memory_rss,status,disk_read_rate,disk_write_rate,disk_read_total,disk_write_total,"
          "net_receive_rate,net_send_rate,command,user,threads,nice,start_time,project\n";
    // On a terminal a name's escape codes would act on the screen; a file gets the real bytes.
    const auto field = [&](const std::string& v) { return csv_field(terminal ? text::printable(v) : v); };
    for (const auto& p : s.processes)
      out += fmt::format("{},{},{:.1f},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", field(p.name), p.pid, p.cpu_percent,
                         p.memory_rss, field(p.status), optional_field(p.disk_read_rate), optional_field(p.disk_write_rate),
                         optional_field(p.disk_read_total), optional_field(p.disk_write_total),
                         optional_field(p.net_receive_rate), optional_field(p.net_send_rate), field(p.command),
                         field(p.user.value_or("")), p.threads ? std::to_string(*p.threads) : "",
                         p.nice ? std::to_string(*p.nice) : "", p.start_time, field(p.project.value_or("")));
    return out;
  }
  if (format == "json") return json::pretty(collector::to_json_value<json::Record>(s)) + "\n";

  out = fmt::format("System: CPU {:.1f}% | Memory {:.1f}/{:.1f} GiB ({:.0f}%) | {}\n\n", s.cpu_percent,
                    gib(s.memory_used), gib(s.memory_total), s.memory_percent,
                    text::count_noun(s.processes.size(), "process", "processes"));
  if (const auto machine = machine_lines(s); !machine.empty()) out.insert(out.size() - 1, machine);
  const bool gpu = gpu_column(s);
  // The command line takes what the window leaves beside the other columns (at least 20), or 60
  // columns when the report goes to a file or a pipe.
  const std::size_t fixed = gpu ? 98 : 91;
  const std::size_t command_w = columns ? std::max<std::size_t>(20, *columns > fixed + 1 ? *columns - fixed - 1 : 0) : 60;
  out += fmt::format("{:<30} {:>7} {:>7} {:>10} {:<10} {:>10} {:>10}", "Name", "PID", "CPU%", "MEM", "Status", "DISK", "NET");
  out += gpu ? fmt::format(" {:>6} Command\n", "GPU%") : " Command\n";
  out += std::string(fixed + 1 + command_w, '-') + "\n";
  // Unknown (another user's process, or a first reading) shows as a dash, never as 0.
  const auto rate_cell = [](const std::optional<double>& r) { return text::pad_left(r ? units::rate(*r) : units::kUnknown, 10); };
  const auto row = [&](const collector::ProcessInfo& p, unsigned depth) {
    // The tree indents names two columns a level, up to twelve levels.
    const std::string name = std::string(2 * std::min(depth, 12u), ' ') + text::printable(p.name);
    std::string line = fmt::format("{} {:>7} {:>6.1f}% {} {} {} {}", text::cell(name, 30), p.pid, p.cpu_percent,
                                   text::pad_left(memory_text(p.memory_rss), 10), text::pad_right(p.status, 10),
                                   rate_cell(sum(p.disk_read_rate, p.disk_write_rate)),
                                   rate_cell(sum(p.net_receive_rate, p.net_send_rate)));
    if (gpu) line += p.gpu_percent ? fmt::format(" {:>5.1f}%", *p.gpu_percent) : " " + text::pad_left(units::kUnknown, 6);
    line += " " + text::cut_width(command_cell(p), command_w);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  };
  if (tree) {
    std::vector<const collector::ProcessInfo*> all;
    for (const auto& p : s.processes) all.push_back(&p);
    for (const auto& r : collector::tree_rows(all)) row(*r.process, r.depth);
  } else {
    const std::size_t n = std::min(kTextRows, s.processes.size());
    for (std::size_t i = 0; i < n; ++i) row(s.processes[i], 0);
  }
  // One reading is two samples half a second apart (take_snapshot): with CPU time counted in
  // clock ticks, a process's figure can only be a multiple of one tick over that half second.
  if (const auto step = platform::cpu_time_step_s())
    out += fmt::format("\nCPU% is measured over 0.5 s, in steps of {:.1f}% (the system counts CPU time in {:.0f} ms ticks).\n",
                       *step / 0.5 * 100.0, *step * 1000.0);
  return out + containers_section(s);
}

int run_analyze(const std::string& format, bool tree) {
  if (tree && (format == "json" || format == "csv"))
    return fail("--tree lists the text report; JSON and CSV give every process's ppid instead");
  const bool terminal = term::stdout_is_terminal();
  std::optional<std::size_t> columns;
  winsize ws{};
  if (terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  // The text report shows the command lines of its rows alone, and no user or folder: those are
  // read for the rows it shows, not for every process (JSON, CSV and the tree show them all).
  const bool rows_only = format != "json" && format != "csv" && !tree;
  auto snap = containers::take_snapshot_with_containers(!rows_only);
  if (rows_only) {
    std::stable_sort(snap.processes.begin(), snap.processes.end(),
                     [](const auto& a, const auto& b) { return collector::busier_first(a, b); });
    for (std::size_t i = 0; i < std::min(kTextRows, snap.processes.size()); ++i)
      if (!snap.processes[i].kernel_thread) snap.processes[i].command = platform::read_command_line(snap.processes[i].pid);
  }
  const std::string out = format_analyze(std::move(snap), format, terminal, tree, columns);
  if (format == "csv")
    term::write_exact(out);
  else
    std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::quick
