// Drawing one frame of the terminal monitor.
#include <fmt/format.h>

#include <algorithm>

#include "quick/quick.hpp"
#include "top/view.hpp"
#include "util/text.hpp"
#include "util/units.hpp"

namespace kv::top {
namespace {

using collector::ProcessInfo;
using collector::SystemSnapshot;

constexpr std::size_t kNameColumns = 30;
constexpr std::size_t kMinNameColumns = 12;
constexpr std::size_t kMinCommandColumns = 10;
constexpr std::size_t kMaxMeterLines = 4;
constexpr unsigned kUnknownColumns = 80;  // meters are laid out for this width when the size is unknown
// Summary, load, status, column header and rule.
constexpr std::size_t kHeadingLines = 5;

enum class Column { Pid, Cpu, Mem, Disk, Net, Gpu, Status };
struct ColumnSpec {
  Column column;
  std::string_view title;
  std::size_t width;
  bool left;  // left-aligned (text), else right-aligned (numbers)
};
constexpr ColumnSpec kColumns[] = {
    {Column::Pid, "PID", 7, false},   {Column::Cpu, "CPU%", 7, false},  {Column::Mem, "MEM", 10, false},
    {Column::Disk, "DISK", 10, false}, {Column::Net, "NET", 10, false}, {Column::Gpu, "GPU%", 6, false},
    {Column::Status, "Status", 10, true},
};

std::optional<Column> column_of(SortKey k) {
  switch (k) {
    case SortKey::Cpu: return Column::Cpu;
    case SortKey::Memory: return Column::Mem;
    case SortKey::Disk: return Column::Disk;
    case SortKey::Network: return Column::Net;
    case SortKey::Gpu: return Column::Gpu;
  }
  return std::nullopt;
}

// Narrow windows give up whole columns before the name goes below 12: Status, then GPU, then
// network, then disk, but never the column the table is sorted by. Then the name column shrinks.
// The GPU column is there only where per-process use is known.
std::vector<ColumnSpec> columns_for(std::optional<TermSize> size, SortKey sort, bool gpu) {
  std::vector<ColumnSpec> cols;
  for (const auto& c : kColumns)
    if (gpu || c.column != Column::Gpu) cols.push_back(c);
  if (!size) return cols;
  auto fixed = [&] {
    std::size_t w = 0;
    for (const auto& c : cols) w += 1 + c.width;
    return w;
  };
  for (Column drop : {Column::Status, Column::Gpu, Column::Net, Column::Disk}) {
    if (size->columns >= fixed() + kMinNameColumns) break;
    if (column_of(sort) == drop) continue;
    cols.erase(std::remove_if(cols.begin(), cols.end(), [&](const ColumnSpec& c) { return c.column == drop; }), cols.end());
  }
  return cols;
}

std::string rate_cell(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a && !b) return std::string(units::kUnknown);
  return units::rate(a.value_or(0) + b.value_or(0));
}

std::string cell_text(Column c, const ProcessInfo& p) {
  switch (c) {
    case Column::Pid: return std::to_string(p.pid);
    case Column::Cpu: return fmt::format("{:.1f}%", p.cpu_percent);
    case Column::Mem: return quick::memory_text(p.memory_rss);
    case Column::Disk: return rate_cell(p.disk_read_rate, p.disk_write_rate);
    case Column::Net: return rate_cell(p.net_receive_rate, p.net_send_rate);
    case Column::Gpu: return p.gpu_percent ? fmt::format("{:.1f}%", *p.gpu_percent) : "—";
    case Column::Status: return p.status;
  }
  return {};
}

// The heading and the process rows both come through here, so they line up. The space before each
// column is the 1 that the width sums in columns_for and render_frame add; change them together.
std::string table_line(const std::vector<ColumnSpec>& cols, std::string_view name, std::size_t name_w,
                       const std::function<std::string(const ColumnSpec&)>& text_of) {
  std::string out = text::cell(name, name_w);
  for (const auto& c : cols) {
    out += ' ';
    const std::string t = text_of(c);
    out += c.left ? text::cell(t, c.width) : text::pad_left(t, c.width);
  }
  return out;
}

std::string load_line(const SystemSnapshot& s) {
  std::string out = "Load: ";
  if (s.load_average)
    out += fmt::format("{:.2f} {:.2f} {:.2f}", (*s.load_average)[0], (*s.load_average)[1], (*s.load_average)[2]);
  else
    out += "—";
  out += fmt::format(" ({})", text::count_noun(s.cpu_count, "core", "cores"));
  if (s.iowait_percent) out += fmt::format("  I/O wait: {:.1f}%", *s.iowait_percent);
  if (s.disk_read_rate || s.disk_write_rate)
    out += fmt::format("  Disk: {} read, {} written", s.disk_read_rate ? units::rate(*s.disk_read_rate) : "—",
                       s.disk_write_rate ? units::rate(*s.disk_write_rate) : "—");
  if (!s.network.empty()) {
    double in = 0, out_rate = 0;
    for (const auto& i : s.network) {
      in += i.receive_rate;
      out_rate += i.send_rate;
    }
    out += fmt::format("  Net: {} in, {} out", units::rate(in), units::rate(out_rate));
  }
  if (s.loopback_rate) out += fmt::format("  Loopback: {}", units::rate(*s.loopback_rate));
  if (s.thermal.state != "unknown") {
    out += "  Heat: " + s.thermal.state;
    if (s.thermal.cpu_speed_limit) out += fmt::format(" (speed limit {:.0f}%)", *s.thermal.cpu_speed_limit);
    if (s.thermal.max_temperature_c) out += fmt::format(" {:.0f}°C", *s.thermal.max_temperature_c);
  }
  return out;
}

// Per-core meters, as many to a line as the width takes: bars of 10, else of 5, else one
// shaded character a core (any number of cores in a few lines). Empty when the cores are
// unknown or no layout fits in max_lines.
std::vector<std::string> meter_lines(const std::vector<float>& cores, unsigned columns, std::size_t max_lines) {
  std::vector<std::string> out;
  if (cores.empty() || max_lines == 0) return out;
  // Digits of the highest core index, not of the count: 10 cores end at index 9 and need one.
  const std::size_t label = std::to_string(cores.size() - 1).size();
  for (std::size_t bar : {10u, 5u}) {
    const std::size_t cell = label + bar + 8;  // "NN [bar] 100%"
    // The last meter on a line has no gap after it, hence the + 2 on the columns. With 16 cores on
    // 80 columns, bars of 10 make cells of 20, so 82 / 22 = 3 a line and 6 lines, too many for 4;
    // bars of 5 give 82 / 17 = 4 a line and 4 lines.
    const std::size_t per_line = std::max<std::size_t>(1, (columns + 2) / (cell + 2));
    if ((cores.size() + per_line - 1) / per_line > max_lines) continue;
    for (std::size_t i = 0; i < cores.size(); i += per_line) {
      std::string line;
      for (std::size_t j = i; j < std::min(cores.size(), i + per_line); ++j) {
        // A reading above 100 would make filled larger than bar, and the unsigned bar - filled
        // below would wrap around.
        const float pct = std::clamp(cores[j], 0.0f, 100.0f);
        const auto filled = static_cast<std::size_t>(pct / 100.0f * static_cast<float>(bar) + 0.5f);
        if (j > i) line += "  ";
        line += fmt::format("{:>{}} [{}{}]{:>4.0f}%", j, label, std::string(filled, '|'), std::string(bar - filled, ' '), pct);
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  static constexpr std::string_view kShades[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  constexpr std::string_view kPrefix = "Cores ";
  const std::size_t per_line = columns > kPrefix.size() ? columns - kPrefix.size() : 1;
  if ((cores.size() + per_line - 1) / per_line > max_lines) return out;
  for (std::size_t i = 0; i < cores.size(); i += per_line) {
    std::string line(kPrefix);
    for (std::size_t j = i; j < std::min(cores.size(), i + per_line); ++j) {
      const float pct = std::clamp(cores[j], 0.0f, 100.0f);
      // Eight steps of 12.5 points: 50% gives index 4, and 100% gives 8, which min brings back to
      // the last shade.
      line += kShades[std::min<std::size_t>(7, static_cast<std::size_t>(pct / 12.5f))];
    }
    out.push_back(std::move(line));
  }
  return out;
}

// A meter per GPU: "GPU Apple M2 Pro [||||      ]  42%  memory 512 MiB"; "Unknown" where the device
// does not say its use. macOS says once that per-process use is not available.
std::vector<std::string> gpu_lines(const SystemSnapshot& s, std::size_t max_lines) {
  std::vector<std::string> out;
  for (const auto& g : s.gpus) {
    if (out.size() == max_lines) break;
    std::string line = "GPU " + text::cut_width(text::printable(g.name), 24) + " ";
    if (g.utilization_percent) {
      const float pct = std::clamp(*g.utilization_percent, 0.0f, 100.0f);
      const auto filled = static_cast<std::size_t>(pct / 10.0f + 0.5f);
      line += fmt::format("[{}{}]{:>4.0f}%", std::string(filled, '|'), std::string(10 - filled, ' '), pct);
    } else {
      line += "Unknown";
    }
    if (g.memory_used && g.memory_total)
      line += fmt::format("  memory {:.1f}/{:.1f} GiB", quick::gib(*g.memory_used), quick::gib(*g.memory_total));
    else if (g.memory_used)
      line += "  memory " + quick::memory_text(*g.memory_used);
    if (g.temperature_c) line += fmt::format("  {:.0f}°C", *g.temperature_c);
    out.push_back(std::move(line));
  }
  if (!out.empty() && !collector::per_process_gpu_known()) out.back() += "  (" + std::string(collector::kNoPerProcessGpu) + ")";
  return out;
}

std::string status_line(const View& view, bool gpu) {
  if (view.typing) return (view.typing_user ? "User: " : "Filter: ") + *view.typing + "_   Enter applies, Esc clears";
  if (view.confirming)
    return fmt::format("End pid {} ({}) with SIGTERM? y ends it, any other key keeps it", *view.confirming,
                       view.confirming_name);
  if (!view.message.empty()) return view.message;
  std::string out = fmt::format("Sort: {}", sort_name(view.sort));
  if (!view.filter.empty()) out += "  Filter: " + view.filter;
  if (!view.user.empty()) out += "  User: " + view.user;
  return out + (gpu ? "   c/m/d/n/g sort" : "   c/m/d/n sort") + "  / filter  u user  a command  t tree" +
         (view.tree ? "  +/- fold" : "") + "  Up/Down select  k end  C containers  q quit";
}

// The containers view: the engine's containers, busiest first, with what each costs.
void container_rows(const SystemSnapshot& snap, std::size_t shown, const std::function<void(const std::string&)>& line) {
  if (!snap.containers_note.empty()) {
    line(text::printable(snap.containers_note));
    if (shown > 0) --shown;
  }
  if (snap.containers.empty()) {
    line(snap.container_engine.empty() && snap.containers_note.empty() ? "No container engine found." : "No running containers.");
    return;
  }
  for (std::size_t i = 0; i < snap.containers.size() && i < shown; ++i) {
    const auto& c = snap.containers[i];
    const auto pair = [](const std::optional<double>& a, const std::optional<double>& b) {
      return a || b ? units::rate(a.value_or(0) + b.value_or(0)) : std::string(units::kUnknown);
    };
    line(fmt::format("{} {} {} {:>6.1f} {} {} {}", text::cell(c.name, 20), text::cell(c.image.empty() ? units::kUnknown : std::string_view(c.image), 22),
                     text::cell(c.state, 8), c.cpu_percent,
                     text::pad_left(c.memory_bytes ? units::size(static_cast<double>(*c.memory_bytes)) : std::string(units::kUnknown), 10),
                     text::pad_left(pair(c.disk_read_rate, c.disk_write_rate), 10), text::pad_left(pair(c.net_receive_rate, c.net_send_rate), 10)));
  }
}

}  // namespace

std::string render_frame(const SystemSnapshot& snap, const View& view, std::optional<TermSize> size) {
  std::string out = fmt::format("\x1b[{};{}H\x1b[2J", 1, 1);
  if (size && (size->columns < kMinColumns || size->rows < kMinRows))
    return out + text::cut_width("window too small", size->columns) + (size->rows > 1 ? "\r\n" : "");

  const bool gpu = gpu_column(snap);
  const auto cols = columns_for(size, view.sort, gpu);
  std::size_t fixed = 0;
  for (const auto& c : cols) fixed += 1 + c.width;
  const std::size_t name_w = size ? std::min(kNameColumns, size->columns - fixed) : kNameColumns;
  auto line = [&](const std::string& s) { out += (size ? text::cut_width(s, size->columns) : s) + "\r\n"; };

  // Meters take rows only while at least three process rows stay beside them.
  const std::size_t spare = size ? size->rows - 1 - kHeadingLines : kMaxMeterLines + 21;
  const std::size_t meter_budget = std::min(kMaxMeterLines, spare > 3 ? spare - 3 : 0);
  // The GPUs' meters first, the cores' with the rows left (cores shrink to shades, a GPU cannot).
  const auto gpus = gpu_lines(snap, meter_budget);
  auto meters = meter_lines(snap.cpu_per_core, size ? size->columns : kUnknownColumns, meter_budget - gpus.size());
  meters.insert(meters.end(), gpus.begin(), gpus.end());

  line(fmt::format("Kestoravin — CPU: {:.1f}%  Memory: {:.0f}%  ({:.1f} / {:.1f} GiB)", snap.cpu_percent,
                   snap.memory_percent, quick::gib(snap.memory_used), quick::gib(snap.memory_total)));
  line(load_line(snap));
  for (const auto& m : meters) line(m);
  if (view.containers) {
    line("Containers   C processes  q quit");
    line(fmt::format("{} {} {} {:>6} {} {} {}", text::cell("Name", 20), text::cell("Image", 22), text::cell("State", 8), "CPU%",
                     text::pad_left("MEM", 10), text::pad_left("DISK", 10), text::pad_left("NET", 10)));
    line(std::string(92, '-'));
    container_rows(snap, size ? size->rows - 1 - kHeadingLines - meters.size() : 21, line);
    return out;
  }
  line(status_line(view, gpu));
  const auto sorted_col = column_of(view.sort);
  // The command line follows the columns where at least kMinCommandColumns of it fit.
  const std::size_t width = size ? size->columns : kUnknownColumns;
  const bool command = view.show_command && width >= name_w + fixed + 1 + kMinCommandColumns;
  line(table_line(cols, "Name", name_w, [&](const ColumnSpec& c) {
    return std::string(c.title) + (c.column == sorted_col ? "*" : "");
  }) + (command ? " Command" : ""));
  line(std::string(name_w + fixed, '-'));

  const auto tree = visible_tree(snap, view);
  std::vector<const ProcessInfo*> rows;
  for (const auto& r : tree) rows.push_back(r.process);
  const std::size_t shown = size ? size->rows - 1 - kHeadingLines - meters.size() : 21;
  std::size_t selected = 0;
  if (view.selected)
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i]->pid == *view.selected) selected = i;
  // The selection stays on screen: the list scrolls under it.
  const std::size_t first = selected >= shown ? selected - shown + 1 : 0;
  for (std::size_t i = first; i < rows.size() && i < first + shown; ++i) {
    const auto& p = *rows[i];
    std::string name = p.name;
    if (view.tree) {
      const auto& r = tree[i];
      name = std::string(2 * std::min(r.depth, 12u), ' ') +
             (r.children == 0 ? "" : view.folded.count(p.pid) ? "+ " : "- ") + name;
    }
    std::string text = table_line(cols, name, name_w, [&](const ColumnSpec& c) { return cell_text(c.column, p); });
    const std::string cmd = p.command.empty() && p.kernel_thread ? "[" + p.name + "]" : p.command;
    if (command && !cmd.empty()) text += " " + cmd;
    text = text::cut_width(text, width);
    // Reverse video for the selected row, put around the cut text so it never counts as width.
    out += (i == selected ? "\x1b[7m" + text + "\x1b[0m" : text) + "\r\n";
  }
  return out;
}

}  // namespace kv::top
