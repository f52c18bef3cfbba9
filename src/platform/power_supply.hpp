#pragma once
// Battery and mains state as the kernel publishes it under /sys/class/power_supply.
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

// Reads {root}/sys/class/power_supply. Batteries of attached devices (a mouse, a headset) are
// left out; several system batteries are added up.
PowerReading read_sysfs_power(const std::filesystem::path& root);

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
