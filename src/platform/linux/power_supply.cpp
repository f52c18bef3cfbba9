// Battery and mains state from /sys/class/power_supply.
#include "platform/power_supply.hpp"
#include "platform/linux/sysfs.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "platform/os.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> attr(const fs::path& dir, const char* name) {
  auto t = store::read_file(dir / name);
  if (!t) return std::nullopt;
  return std::string(text::trim(*t));
}

std::optional<std::uint64_t> number(const fs::path& dir, const char* name) {
  const auto t = attr(dir, name);
  if (!t || t->empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  if (ec != std::errc() || p != t->data() + t->size() || v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

struct Battery {
  std::string status;  // "Charging", "Discharging", "Full", "Not charging", "Unknown"
  std::optional<std::uint64_t> capacity, now, full, design, rate, cycles, time_to_empty_s;
};

// Energy (µWh, µW) when the driver gives it, else charge (µAh, µA): the same ratios either way.
Battery read_battery(const fs::path& dir) {
  Battery b;
  b.status = attr(dir, "status").value_or("Unknown");
  b.capacity = number(dir, "capacity");
  const bool energy = number(dir, "energy_now").has_value();
  b.now = number(dir, energy ? "energy_now" : "charge_now");
  b.full = number(dir, energy ? "energy_full" : "charge_full");
  b.design = number(dir, energy ? "energy_full_design" : "charge_full_design");
  b.rate = number(dir, energy ? "power_now" : "current_now");
  b.cycles = number(dir, "cycle_count");
  b.time_to_empty_s = number(dir, "time_to_empty_now");
  if (!b.time_to_empty_s) b.time_to_empty_s = number(dir, "time_to_empty_avg");
  return b;
}

}  // namespace

PowerReading read_sysfs_power(const fs::path& root) {
  PowerReading r;
  std::error_code ec;
  fs::directory_iterator it(root / "sys/class/power_supply", ec);
  if (ec) return r;
  std::vector<fs::path> dirs;
  for (const auto& e : it) dirs.push_back(e.path());
  std::sort(dirs.begin(), dirs.end());  // BAT0 before BAT1, whatever the directory order

  std::vector<Battery> batteries;
  bool mains_online = false, mains_seen = false;
  for (const auto& dir : dirs) {
    const std::string type = attr(dir, "type").value_or("");
    if (type == "Battery") {
      // A peripheral's battery says so in "scope"; it says nothing about this machine's power.
      if (attr(dir, "scope").value_or("") == "Device") continue;
      if (number(dir, "present").value_or(1) == 0) continue;
      batteries.push_back(read_battery(dir));
    } else if (type == "Mains" || type == "USB" || type == "USB_C" || type == "USB_PD") {
      mains_seen = true;
      mains_online = mains_online || number(dir, "online").value_or(0) == 1;
    }
  }
  if (batteries.empty()) {
    if (mains_seen) r.power_source = mains_online ? "AC" : "Unknown";
    return r;
  }
  r.battery_present = true;

  std::uint64_t now = 0, full = 0, design = 0, rate = 0;
  bool sums = true, have_design = true, any_discharging = false, any_charging = false;
  double capacity_sum = 0;
  std::size_t capacity_n = 0;
  for (const auto& b : batteries) {
    sums = sums && b.now && b.full && *b.full > 0;
    if (sums) now += *b.now, full += *b.full;
    have_design = have_design && b.design && *b.design > 0 && b.full;
    if (have_design) design += *b.design;
    if (b.rate) rate += *b.rate;
    if (b.capacity) capacity_sum += static_cast<double>(std::min<std::uint64_t>(*b.capacity, 100)), ++capacity_n;
    any_discharging = any_discharging || b.status == "Discharging";
    any_charging = any_charging || b.status == "Charging";
    if (b.cycles && *b.cycles > 0) r.cycle_count = static_cast<std::uint32_t>(std::max<std::uint64_t>(r.cycle_count.value_or(0), *b.cycles));
  }
  // The kernel's own percentage when there is one battery; a sum of charges across several.
  if (batteries.size() == 1 && batteries[0].capacity)
    r.percent = capacity_sum;
  else if (sums)
    r.percent = std::min(static_cast<double>(now) / static_cast<double>(full) * 100.0, 100.0);
  else if (capacity_n > 0)
    r.percent = capacity_sum / static_cast<double>(capacity_n);
  if (have_design && sums && design > 0)
    r.health_percent = std::min(static_cast<double>(full) / static_cast<double>(design) * 100.0, 100.0);

  r.charging = any_charging;
  r.state = any_charging ? "Charging" : any_discharging ? "Discharging" : batteries[0].status;
  // A battery that is full or held at a charge limit is not running down: something powers the
  // machine, even where no mains supply is listed.
  const bool held = r.state == "Full" || r.state == "Not charging";
  if (mains_seen)
    r.power_source = mains_online ? "AC" : "Battery";
  else if (any_discharging)
    r.power_source = "Battery";
  else if (any_charging || held)
    r.power_source = "AC";

  if (any_discharging) {
    if (batteries.size() == 1 && batteries[0].time_to_empty_s && *batteries[0].time_to_empty_s > 0)
      r.time_remaining_minutes = static_cast<std::uint32_t>(*batteries[0].time_to_empty_s / 60);
    else if (sums && rate > 0)
      r.time_remaining_minutes = static_cast<std::uint32_t>(static_cast<double>(now) / static_cast<double>(rate) * 60.0);
  }
  return r;
}

// macOS asks pmset and ioreg instead.
std::optional<PowerReading> read_power_supply() {
  if (current_os() == Os::MacOS) return std::nullopt;
  // Only tests set this: battery behaviour on a machine of every kind, without one.
  const char* root = std::getenv("KESTORAVIN_TEST_SYSFS_ROOT");
  return read_sysfs_power(root && *root ? root : "/");
}

}  // namespace kv::platform
