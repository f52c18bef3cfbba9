// `kestoravin containers`: the engine's containers with what each costs the machine.
#include <fmt/format.h>

#include <cstdio>

#include "containers/containers.hpp"
#include "util/units.hpp"
#include "util/fail.hpp"
#include "util/text.hpp"

namespace kv::containers {
namespace {

// Shows at most two units and rounds down: 90000 s is "1d 1h", 3599 s is "59m". The modulo is
// taken before the division, so the second figure is what the first unit left over.
std::string uptime_text(std::uint64_t s) {
  if (s >= 86400) return fmt::format("{}d {}h", s / 86400, s % 86400 / 3600);
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
  if (s >= 60) return fmt::format("{}m", s / 60);
  return fmt::format("{}s", s);
}

// A single missing side counts as 0; only when both are missing is the sum unknown, which keeps an
// idle container apart from an unmeasured one.
std::string rate_pair(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a && !b) return std::string(units::kUnknown);
  return units::rate(a.value_or(0) + b.value_or(0));
}

// Without a usage figure the cell is unknown even if a limit is known; without a limit the usage
// stands alone.
std::string memory_cell(const collector::ContainerInfo& c) {
  if (!c.memory_bytes) return std::string(units::kUnknown);
  std::string t = units::size(static_cast<double>(*c.memory_bytes));
  if (c.memory_limit_bytes) t += " / " + units::size(static_cast<double>(*c.memory_limit_bytes));
  return t;
}

}  // namespace

// Anything but "json" is rendered as text, so run_containers_command rejects other words before
// calling this.
std::string format_containers(const collector::SystemSnapshot& snap, std::string_view format) {
  if (format == "json") {
    json::Record list = json::Record::array();
    for (const auto& c : snap.containers) list.push_back(collector::to_json_value<json::Record>(c, snap.timestamp));
    json::Record j;
    j["containers"] = std::move(list);
    // An empty engine or note becomes null rather than "", so a reader of the JSON can test for
    // absence.
    j["engine"] = snap.container_engine.empty() ? json::Record(nullptr) : json::Record(snap.container_engine);
    j["note"] = snap.containers_note.empty() ? json::Record(nullptr) : json::Record(snap.containers_note);
    return json::pretty(j) + "\n";
  }
  std::string out = "\n  Containers\n  " + text::repeat("─", 10) + "\n";
  if (!snap.containers_note.empty()) out += fmt::format("  \x1b[33m⚠\x1b[0m {}\n", text::printable(snap.containers_note));
  if (snap.containers.empty()) {
    // Only when both the engine and the note are empty was there nothing to ask. With a note, the
    // warning above has already given the reason, and the second sentence follows it.
    out += snap.container_engine.empty() && snap.containers_note.empty() ? "  No container engine found.\n"
                                                                         : "  No running containers.\n";
    return out + "\n";
  }
  // The widths must stay equal to those of the rows below. CPU% takes 7 columns here, which the
  // rows fill with a 6-wide number and a percent sign.
  out += fmt::format("  {} {} {} {:>7} {} {} {} {} {}\n", text::cell("NAME", 20), text::cell("IMAGE", 24),
                     text::cell("STATE", 8), "CPU%", text::pad_left("MEMORY (LIMIT)", 20), text::pad_left("DISK", 10),
                     text::pad_left("NET", 10), text::pad_left("UPTIME", 8), "PORTS");
  for (const auto& c : snap.containers) {
    std::string ports;
    for (const auto& p : c.ports) ports += (ports.empty() ? "" : ", ") + p;
    // The comparison comes before the subtraction because a start time ahead of the snapshot would
    // give a negative difference, which has no valid unsigned value. Such a container shows an
    // unknown uptime.
    const std::string up = c.started_at && snap.timestamp >= *c.started_at
                               ? uptime_text(static_cast<std::uint64_t>(snap.timestamp - *c.started_at))
                               : std::string(units::kUnknown);
    // Ports come last and unpadded, since their length varies and nothing has to line up after
    // them.
    out += fmt::format("  {} {} {} {:>6.1f}% {} {} {} {} {}\n", text::cell(c.name, 20),
                       text::cell(c.image.empty() ? units::kUnknown : std::string_view(c.image), 24), text::cell(c.state, 8), c.cpu_percent,
                       text::pad_left(memory_cell(c), 20), text::pad_left(rate_pair(c.disk_read_rate, c.disk_write_rate), 10),
                       text::pad_left(rate_pair(c.net_receive_rate, c.net_send_rate), 10), text::pad_left(up, 8),
                       text::printable(ports));
  }
  return out + "\n";
}

int run_containers_command(std::string_view format) {
  // Checked before the snapshot, which takes two readings half a second apart, so a mistyped
  // format fails at once.
  if (format != "text" && format != "json") return fail(fmt::format("Unknown format '{}': use text or json", text::printable(format)));
  const std::string out = format_containers(take_snapshot_with_containers(), format);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::containers
