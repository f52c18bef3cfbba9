#pragma once
// Battery and mains state as the kernel publishes it under /sys/class/power_supply.
#include <cstdint>
#include <filesystem>
#include <optional>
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
};

// Reads {root}/sys/class/power_supply. Batteries of attached devices (a mouse, a headset) are
// left out; several system batteries are added up.
PowerReading read_sysfs_power(const std::filesystem::path& root);

// The OS's own battery reading; none where the battery tools speak for it (macOS: pmset, ioreg).
std::optional<PowerReading> read_power_supply();

}  // namespace kv::platform
