#include "collector/snapshot.hpp"

#include <thread>
#include <unordered_map>

#include "platform/os.hpp"
#include "platform/power_supply.hpp"
#include "platform/pressure.hpp"
#include "util/exec.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::collector {

std::string parse_memory_pressure(std::optional<std::string_view> output) {
  if (!output) return "normal";
  const std::string lower = text::to_lower_ascii(*output);
  if (text::contains(lower, "critical")) return "critical";
  if (text::contains(lower, "warn")) return "warn";
  return "normal";
}

std::pair<std::optional<float>, std::optional<bool>> parse_battery_charge(std::optional<std::string_view> output) {
  if (!output) return {};
  for (auto line : text::lines(*output)) {
    if (!text::contains(line, "InternalBattery")) continue;
    // "discharging" holds the word "charging" too; a battery that is running down is not charging.
    const bool charging = text::contains(line, "charging") && !text::contains(line, "not charging") &&
                          !text::contains(line, "discharging");
    const auto pct = line.find('%');
    if (pct == std::string_view::npos) continue;
    std::size_t start = pct;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
    const auto percent = text::parse_f32(line.substr(start, pct - start));
    if (!percent) continue;
    return {percent, charging};
  }
  return {};
}

static std::pair<std::optional<float>, std::optional<bool>> charge_of(const platform::PowerReading& r) {
  if (!r.battery_present) return {};
  return {static_cast<float>(r.percent), r.charging};
}

std::string read_memory_pressure() {
  static TimedCache<std::string> cache(std::chrono::seconds(10));
  return cache.get(TimedCache<std::string>::Clock::now(), [] {
    if (auto own = platform::read_memory_pressure_level()) return *own;
    auto r = exec::capture({"/usr/bin/memory_pressure"});
    return parse_memory_pressure(r ? std::optional<std::string_view>(r->out) : std::nullopt);
  });
}

std::pair<std::optional<float>, std::optional<bool>> read_battery_charge() {
  using Charge = std::pair<std::optional<float>, std::optional<bool>>;
  static TimedCache<Charge> cache(std::chrono::seconds(30));
  return cache.get(TimedCache<Charge>::Clock::now(), [] {
    if (auto own = platform::read_power_supply()) return charge_of(*own);
    auto r = exec::capture({"pmset", "-g", "batt"});
    return parse_battery_charge(r ? std::optional<std::string_view>(r->out) : std::nullopt);
  });
}

SystemSnapshot build_snapshot(const SystemHandle& handle) {
  const auto& h = handle.host();
  SystemSnapshot s;
  s.cpu_percent = h.cpu_percent;
  s.cpu_count = h.cpu_count;
  s.memory_total = h.memory_total;
  s.memory_available = h.memory_available;
  s.memory_used = h.memory_used;
  s.memory_percent =
      h.memory_total == 0 ? 0.0f : static_cast<float>(h.memory_used) / static_cast<float>(h.memory_total) * 100.0f;
  s.swap_total = h.swap_total;
  s.swap_used = h.swap_total > h.swap_free ? h.swap_total - h.swap_free : 0;
  s.memory_pressure = read_memory_pressure();
  std::tie(s.battery_percent, s.battery_charging) = read_battery_charge();
  const std::uint64_t now_s = timeutil::now_epoch_s();
  const std::uint64_t boot = handle.boot_time_s().value_or(0);
  s.uptime = now_s > boot ? now_s - boot : 0;

  const auto& procs = handle.processes();
  std::unordered_map<std::uint32_t, std::uint32_t> children;
  children.reserve(procs.size());
  for (const auto& p : procs)
    if (p.ppid) ++children[*p.ppid];
  s.processes.reserve(procs.size());
  for (const auto& p : procs) {
    ProcessInfo info;
    info.pid = p.pid;
    info.name = p.name;
    info.cpu_percent = p.cpu_percent;
    info.memory_rss = p.rss_bytes;
    info.memory_vms = p.vms_bytes;
    info.status = p.status;
    info.ppid = p.ppid;
    if (auto it = children.find(p.pid); it != children.end()) info.children_count = it->second;
    s.processes.push_back(std::move(info));
  }
  s.timestamp = timeutil::now_epoch();
  return s;
}

SystemSnapshot refresh_snapshot(SystemHandle& handle) {
  handle.refresh_all();
  return build_snapshot(handle);
}

SystemSnapshot take_snapshot() {
  SystemHandle handle;
  handle.refresh_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  handle.refresh_all();
  return build_snapshot(handle);
}

bool busier_first(const ProcessInfo& a, const ProcessInfo& b) {
  return busier_first(a.cpu_percent, a.memory_rss, platform::is_kernel_thread(a.pid, a.ppid), b.cpu_percent, b.memory_rss,
                      platform::is_kernel_thread(b.pid, b.ppid));
}

std::uint32_t count_zombies(const std::vector<ProcessInfo>& processes) {
  std::uint32_t n = 0;
  for (const auto& p : processes)
    if (text::contains(text::to_lower_ascii(p.status), "zombie")) ++n;
  return n;
}

template <class J>
J to_json_value(const ProcessInfo& p) {
  J j;
  j["pid"] = p.pid;
  j["name"] = p.name;
  j["cpu_percent"] = json::f32<J>(p.cpu_percent);
  j["memory_rss"] = p.memory_rss;
  j["memory_vms"] = p.memory_vms;
  j["status"] = p.status;
  j["ppid"] = p.ppid ? J(*p.ppid) : J(nullptr);
  j["children_count"] = p.children_count;
  return j;
}

template <class J>
J to_json_value(const SystemSnapshot& s) {
  J j;
  j["timestamp"] = s.timestamp;
  j["cpu_percent"] = json::f32<J>(s.cpu_percent);
  j["cpu_count"] = s.cpu_count;
  j["memory_total"] = s.memory_total;
  j["memory_available"] = s.memory_available;
  j["memory_used"] = s.memory_used;
  j["memory_percent"] = json::f32<J>(s.memory_percent);
  j["memory_pressure"] = s.memory_pressure;
  j["swap_total"] = s.swap_total;
  j["swap_used"] = s.swap_used;
  j["battery_percent"] = json::opt_f32<J>(s.battery_percent);
  j["battery_charging"] = s.battery_charging ? J(*s.battery_charging) : J(nullptr);
  j["uptime"] = s.uptime;
  J procs = J::array();
  for (const auto& p : s.processes) procs.push_back(to_json_value<J>(p));
  j["processes"] = std::move(procs);
  return j;
}

template json::Record to_json_value<json::Record>(const ProcessInfo&);
template json::Generic to_json_value<json::Generic>(const ProcessInfo&);
template json::Record to_json_value<json::Record>(const SystemSnapshot&);
template json::Generic to_json_value<json::Generic>(const SystemSnapshot&);

}  // namespace kv::collector
