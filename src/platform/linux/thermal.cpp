// Heat as a Linux kernel publishes it under sysfs: thermal zones with their trip points, hwmon
// sensors, cpufreq limits and the CPUs' thermal throttle counters.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "platform/folder.hpp"
#include "platform/linux/sysfs.hpp"
#include "util/text.hpp"

namespace kv::platform {
namespace fs = std::filesystem;
namespace {

std::optional<std::int64_t> read_number(const fs::path& file) {
  const auto text = read_file_head(file, 64);
  if (!text) return std::nullopt;
  const auto s = text::trim(*text);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Folders of `dir` whose names start with `prefix`.
std::vector<fs::path> entries_named(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  for (const auto& e : read_folder(dir))
    if (e.name.compare(0, prefix.size(), prefix) == 0) out.push_back(e.path);
  return out;
}

}  // namespace

std::string sysfs_root() {
  const char* root = std::getenv("KESTORAVIN_TEST_SYSFS_ROOT");
  return root && *root ? root : "/";
}

ThermalSample read_sysfs_thermal(const std::string& sysfs_root, std::optional<std::uint64_t>& throttle_events) {
  ThermalSample t;
  const fs::path root(sysfs_root);
  std::optional<std::int64_t> hottest;  // millidegrees
  const auto consider = [&](const fs::path& file) {
    // Sensors that are not wired up read 0 or far below freezing; none is believed.
    if (auto v = read_number(file); v && *v > 0 && *v < 200'000 && (!hottest || *v > *hottest)) hottest = v;
  };
  // A zone at or above one of its passive (or hot, critical) trip points is one the kernel cools
  // by slowing the CPU; active trips only start fans.
  bool over_trip = false;
  for (const auto& zone : entries_named(root / "sys/class/thermal", "thermal_zone")) {
    consider(zone / "temp");
    const auto temp = read_number(zone / "temp");
    if (!temp || *temp <= 0 || *temp >= 200'000) continue;
    for (int i = 0; i < 32 && !over_trip; ++i) {
      const auto type = read_file_head(zone / ("trip_point_" + std::to_string(i) + "_type"), 32);
      if (!type) break;
      const auto kind = text::trim(*type);
      if (kind != "passive" && kind != "hot" && kind != "critical") continue;
      const auto trip = read_number(zone / ("trip_point_" + std::to_string(i) + "_temp"));
      over_trip = trip && *trip > 0 && *temp >= *trip;
    }
  }
  for (const auto& mon : entries_named(root / "sys/class/hwmon", "hwmon"))
    for (const auto& e : read_folder(mon))
      if (e.name.size() > 10 && e.name.compare(0, 4, "temp") == 0 && e.name.ends_with("_input")) consider(e.path);
  if (hottest) t.max_temperature_c = static_cast<float>(static_cast<double>(*hottest) / 1000.0);

  bool any_cpu_reading = false;
  std::optional<double> limit;
  std::optional<std::uint64_t> events;
  for (const auto& cpu : entries_named(root / "sys/devices/system/cpu", "cpu")) {
    // cpu0, cpu1, ...: the folder also holds cpufreq, cpuidle and the like, which have neither.
    const std::string name = cpu.filename().string();
    if (name.size() == 3 || !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto policy_max = read_number(cpu / "cpufreq/scaling_max_freq");
    const auto hardware_max = read_number(cpu / "cpufreq/cpuinfo_max_freq");
    if (policy_max && hardware_max && *hardware_max > 0) {
      any_cpu_reading = true;
      const double pct = std::min(100.0, static_cast<double>(*policy_max) / static_cast<double>(*hardware_max) * 100.0);
      limit = limit ? std::min(*limit, pct) : pct;
    }
    for (const char* counter : {"thermal_throttle/core_throttle_count", "thermal_throttle/package_throttle_count"})
      if (auto n = read_number(cpu / counter); n && *n >= 0) {
        any_cpu_reading = true;
        events = events.value_or(0) + static_cast<std::uint64_t>(*n);
      }
  }
  if (limit) t.cpu_speed_limit = static_cast<float>(*limit);
  const bool new_events = events && throttle_events && *events > *throttle_events;
  throttle_events = events;
  // Heat is what the throttle counters and the trip points say. A lower scaling_max_freq alone is
  // a setting (a power profile, cpupower, TLP), not heat.
  if (new_events || over_trip) t.state = "throttled";
  else if (limit && *limit < 99.5) t.state = "capped";
  else if (any_cpu_reading) t.state = "nominal";
  return t;
}

}  // namespace kv::platform
