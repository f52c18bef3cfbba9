/*
 * Checks how read_sysfs_thermal turns sysfs files into a temperature, a speed limit and a state,
 * using a fake tree in the temp folder. The tests write files below a root and pass that root to
 * the reader. The events variable carries the throttle count from one reading to the next, so the
 * order of writes and reads decides the outcome.
 */
#include "platform/linux/sysfs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace kv::platform;
namespace fs = std::filesystem;

namespace {
// Removes its tree when it goes out of scope. The pid and a running counter keep the roots apart,
// also between several objects in one process. The root folder appears only with the first write,
// so a reading before that meets no tree at all.
class FakeSysfs {
 public:
  FakeSysfs() : root_(fs::temp_directory_path() / ("kv-sysfs-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {}
  ~FakeSysfs() { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::trunc) << text;
  }
  std::string root() const { return root_.string(); }

 private:
  static inline int n_ = 0;
  fs::path root_;
};
}  // namespace

TEST(SysfsThermal, HottestSensorAndThrottling) {
  FakeSysfs sys;
  // Empty means no earlier reading; the same variable goes into every call of this test.
  std::optional<std::uint64_t> events;
  // Nothing there: unknown, and no temperature made up.
  auto t = read_sysfs_thermal(sys.root(), events);
  EXPECT_EQ(t.state, "unknown");
  EXPECT_EQ(t.max_temperature_c, std::nullopt);

  sys.write("sys/class/thermal/thermal_zone0/temp", "45000\n");
  sys.write("sys/class/thermal/thermal_zone1/temp", "-273000\n");  // a sensor not wired up
  // This value and the crit file below would read as 99 degrees if taken for temperatures; the
  // expected 71.5 shows that neither is.
  sys.write("sys/class/thermal/cooling_device0/cur_state", "99000\n");
  sys.write("sys/class/hwmon/hwmon2/temp3_input", "71500\n");
  sys.write("sys/class/hwmon/hwmon2/temp3_crit", "99000\n");
  t = read_sysfs_thermal(sys.root(), events);
  EXPECT_EQ(t.max_temperature_c, 71.5f);
  EXPECT_EQ(t.state, "unknown");  // a temperature alone says nothing about being held back

  sys.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", "3000000\n");
  sys.write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3000000\n");
  sys.write("sys/devices/system/cpu/cpu0/thermal_throttle/core_throttle_count", "4\n");
  t = read_sysfs_thermal(sys.root(), events);
  EXPECT_EQ(t.state, "nominal");  // events since boot, none since the last reading
  EXPECT_EQ(t.cpu_speed_limit, 100.0f);
  // The count goes from 4 to 5, so the next reading reports throttling. The one after it finds 5
  // again and is back to nominal.
  sys.write("sys/devices/system/cpu/cpu0/thermal_throttle/core_throttle_count", "5\n");
  EXPECT_EQ(read_sysfs_thermal(sys.root(), events).state, "throttled");
  EXPECT_EQ(read_sysfs_thermal(sys.root(), events).state, "nominal");

  // A lower scaling_max_freq with cold zones and quiet counters is a setting, not heat.
  sys.write("sys/devices/system/cpu/cpu1/cpufreq/scaling_max_freq", "1500000\n");
  // cpu1 may run at 1500000 of 3000000, which is 50 percent, while cpu0 stays at 100. The slowest
  // core sets the reported limit; an average would give 75.
  sys.write("sys/devices/system/cpu/cpu1/cpufreq/cpuinfo_max_freq", "3000000\n");
  t = read_sysfs_thermal(sys.root(), events);
  EXPECT_EQ(t.state, "capped");
  EXPECT_EQ(t.cpu_speed_limit, 50.0f);
  // A rising counter outranks the lowered limit; once it stands still, the state falls back to
  // capped.
  sys.write("sys/devices/system/cpu/cpu0/thermal_throttle/package_throttle_count", "1\n");  // rising again
  EXPECT_EQ(read_sysfs_thermal(sys.root(), events).state, "throttled");
  EXPECT_EQ(read_sysfs_thermal(sys.root(), events).state, "capped");
}

TEST(SysfsThermal, TripPointsSayWhenAZoneIsCooledBySlowingTheCpu) {
  struct Case {
    const char* type;
    const char* trip;
    const char* want;
  } cases[] = {
      {"passive", "95000", "nominal"},   // 45 °C, far below
      {"passive", "45000", "throttled"},  // at the trip
      {"critical", "40000", "throttled"},
      {"active", "40000", "nominal"},     // a fan's trip: cooling without slowing the CPU
  };
  for (const auto& c : cases) {
    // A new tree and an empty events value for each case keep one trip point from affecting the
    // next.
    FakeSysfs sys;
    sys.write("sys/class/thermal/thermal_zone0/temp", "45000\n");
    sys.write("sys/class/thermal/thermal_zone0/trip_point_0_type", std::string(c.type) + "\n");
    sys.write("sys/class/thermal/thermal_zone0/trip_point_0_temp", std::string(c.trip) + "\n");
    // Equal frequencies rule out capped, and no throttle counters are written, so the trip point
    // alone separates the cases.
    sys.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", "3000000\n");
    sys.write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3000000\n");
    std::optional<std::uint64_t> events;
    EXPECT_EQ(read_sysfs_thermal(sys.root(), events).state, c.want) << c.type << " " << c.trip;
  }
}
