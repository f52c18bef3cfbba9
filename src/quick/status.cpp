/*
 * Builds the short status text and prints it. format_status works from the values passed in, while
 * run_status reads the battery's own state, takes the snapshot, hands both over and writes the
 * result in one call. The battery line appears only when the snapshot has a battery percentage.
 */
#include <fmt/format.h>

#include <cstdio>

#include "quick/quick.hpp"
#include "platform/power_supply.hpp"
#include "util/text.hpp"

namespace kv::quick {

std::string format_status(const collector::SystemSnapshot& s, std::optional<std::string> battery_state) {
  std::string out;
  out += fmt::format("CPU:     {:.1f}%\n", s.cpu_percent);
  out += fmt::format("Memory:  {:.1f} / {:.1f} GiB ({:.0f}%)\n", gib(s.memory_used), gib(s.memory_total), s.memory_percent);
  out += fmt::format("Procs:   {}\n", s.processes.size());
  if (s.battery_percent)
    out += fmt::format("Battery: {:.0f}% ({})\n", *s.battery_percent,
                       battery_state ? *battery_state : s.battery_charging.value_or(false) ? "charging" : "discharging");
  // Whole units by division and remainder: 93784 seconds print as 1d 2h 3m.
  out += fmt::format("Uptime:  {}d {}h {}m\n", s.uptime / 86400, (s.uptime % 86400) / 3600, (s.uptime % 3600) / 60);
  return out;
}

int run_status() {
  // The kernel's word where it gives one: a battery held full on mains is not discharging.
  std::optional<std::string> state;
  if (auto own = platform::read_power_supply(); own && own->battery_present) state = text::to_lower_ascii(text::printable(own->state));
  const std::string out = format_status(collector::take_snapshot(), state);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::quick
