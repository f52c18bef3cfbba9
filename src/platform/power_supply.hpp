#pragma once
// Battery and mains state as the OS reports it (Linux: /sys/class/power_supply; macOS: pmset and
// ioreg, read by the battery feature).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <string>

namespace kv::platform {

struct PowerReading {
  bool battery_present = false;
  double percent = 0;
  bool charging = false;
  std::string power_source = "Unknown";  // "AC", "Battery" or "Unknown"
  std::optional<std::uint32_t> time_remaining_minutes;  // to empty, while discharging
  std::optional<double> health_percent;                 // full charge against design, capped at 100
  std::optional<std::uint32_t> cycle_count;
  // The kernel's own word for the batteries' state: "Charging", "Discharging", "Full",
  // "Not charging" (on mains, held at a charge limit) or "Unknown".
  std::string state = "Unknown";
};

// The OS's own battery reading; none where the battery tools speak for it (macOS: pmset, ioreg).
// Tests point it at a fake root with KESTORAVIN_TEST_SYSFS_ROOT.
std::optional<PowerReading> read_power_supply();

// Pids holding a blocking sleep or idle inhibitor, from `systemd-inhibit --list` output (rows
// "WHO UID USER PID COMM WHAT WHY MODE", where WHO and WHY may hold spaces).
std::set<std::uint32_t> parse_sleep_inhibitors(std::string_view list_output);
// This OS's list of processes keeping the machine awake; none where it has no such list (the
// features then go by the names of known tools).
std::optional<std::set<std::uint32_t>> sleep_inhibitor_pids();

}  // namespace kv::platform
