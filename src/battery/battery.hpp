#pragma once
// Battery state, energy impact per process, and pausing background services on battery.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/snapshot.hpp"
#include "platform/process_tree.hpp"
#include "platform/power_supply.hpp"
#include "platform/sysinfo.hpp"

namespace kv::battery {

struct BatteryStatus {
  bool is_present = false;
  double percent = 0;
  bool is_charging = false;
  std::string power_source = "Unknown";
  std::optional<std::uint32_t> time_remaining_minutes;
  std::optional<double> health_percent;
  std::optional<std::uint32_t> cycle_count;
  // The OS's own word for the state where it gives one ("Full", "Not charging", ...).
  std::optional<std::string> charge_state;
};

enum class ImpactLevel { Low, Medium, High, VeryHigh };

struct EnergyImpact {
  std::string name;
  std::uint32_t pid = 0;
  double cpu_percent = 0;
  double energy_impact = 0;
  ImpactLevel level = ImpactLevel::Low;
  bool prevents_sleep = false;
};

struct BatteryReport {
  BatteryStatus status;
  std::vector<EnergyImpact> high_impact_processes;
  std::uint32_t estimated_battery_gain_minutes = 0;
  std::vector<std::string> recommendations;
};

struct BatteryOptimizeResult {
  bool success = false;
  std::string message;
  std::vector<std::string> throttled;
  std::uint32_t estimated_gain_minutes = 0;
};

// Parsers of the two tools' output, applied in order to one status.
void apply_pmset(std::string_view output, BatteryStatus& s);
void apply_ioreg(std::string_view output, BatteryStatus& s);
// The OS's own reading where it has one (Linux: /sys/class/power_supply), else pmset and ioreg.
BatteryStatus read_battery_status();
BatteryStatus status_from(const platform::PowerReading& r);

// What a process of this name is, when it is one of the services paused on battery.
std::optional<std::string_view> throttle_description(std::string_view name,
                                                     platform::ListMatching how = platform::list_matching());

std::vector<EnergyImpact> list_energy_impact(const std::vector<collector::ProcessInfo>& processes);
// Where the OS lists what holds the machine awake, that list (by pid) decides prevents_sleep.
void mark_sleep_preventers(std::vector<EnergyImpact>& impact);
// The words in brackets after the charge: "Charging", "On Battery", or the OS's own state.
std::string charge_words(const BatteryStatus& s);
BatteryOptimizeResult optimize_battery();
// The stopped processes that battery optimize or optimize paused, found by the rule that paused
// them: the throttle table's in table order, then the optimizer's pause list's.
std::vector<std::uint32_t> pids_to_resume(const std::vector<platform::ProcessSample>& processes,
                                          platform::ListMatching how = platform::list_matching());
// Resumes them by pid, through the process guard.
void restore_throttled();
BatteryReport report_from(const BatteryStatus& status, const std::vector<EnergyImpact>& impact);
BatteryReport build_battery_report();

std::string format_battery_status(const BatteryStatus& s);
std::string format_energy_line(const EnergyImpact& e);

// The `battery` command; action is "status", "impact", "optimize", "restore" or "report".
int run_battery_command(std::string_view action, bool all);

}  // namespace kv::battery
