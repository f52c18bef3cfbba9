/*
 * Turns the host and process figures held by a SystemHandle into one SystemSnapshot value, and
 * turns that value into JSON. Data flows one way: a refresh fills the handle, build_snapshot
 * copies and derives from it, and the to_json_value templates write the result out. Battery and
 * memory pressure do not come from the handle; they are read through function-level caches that
 * outlive a snapshot, so successive snapshots can share one reading. The container fields are not
 * filled here, only serialised as found.
 */
#include "collector/snapshot.hpp"

#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "collector/project.hpp"
#include "platform/os.hpp"
#include "platform/power_supply.hpp"
#include "platform/pressure.hpp"
#include "platform/users.hpp"
#include "util/exec.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::collector {

// Critical is looked for before warn, so text holding both words gives "critical". No output and
// text with neither word both count as "normal".
std::string parse_memory_pressure(std::optional<std::string_view> output) {
  if (!output) return "normal";
  const std::string lower = text::to_lower_ascii(*output);
  if (text::contains(lower, "critical")) return "critical";
  if (text::contains(lower, "warn")) return "warn";
  return "normal";
}

// A line such as "-InternalBattery-0 85%; discharging" gives {85, false}, and "charged" also gives
// false, since it does not contain "charging". A battery line without a percent sign or a number
// that parses is passed over, so a later one can still answer. With none left, both halves stay
// empty.
std::pair<std::optional<float>, std::optional<bool>> parse_battery_charge(std::optional<std::string_view> output) {
  if (!output) return {};
  for (auto line : text::lines(*output)) {
    if (!text::contains(line, "InternalBattery")) continue;
    // "discharging" holds the word "charging" too; a battery that is running down is not charging.
    const bool charging = text::contains(line, "charging") && !text::contains(line, "not charging") &&
                          !text::contains(line, "discharging");
    const auto pct = line.find('%');
    if (pct == std::string_view::npos) continue;
    // Step back from the percent sign over the digits only: in "-0 85%" the walk stops at the
    // space, so the 0 of the name is not taken in and "85" is parsed.
    std::size_t start = pct;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
    const auto percent = text::parse_f32(line.substr(start, pct - start));
    if (!percent) continue;
    return {percent, charging};
  }
  return {};
}

// The quotes are part of the match: "Now drawing from 'AC Power'" gives false. A source that is
// neither of the two named gives none rather than a guess.
std::optional<bool> parse_on_battery_power(std::optional<std::string_view> output) {
  if (!output) return std::nullopt;
  for (auto line : text::lines(*output)) {
    if (!text::contains(line, "drawing from")) continue;
    if (text::contains(line, "'Battery Power'")) return true;
    if (text::contains(line, "'AC Power'")) return false;
  }
  return std::nullopt;
}

namespace {

// Charge and power source are kept together so that one read answers both questions. The pair
// holds the percentage first, then whether it is charging.
struct PowerNow {
  std::pair<std::optional<float>, std::optional<bool>> charge;
  std::optional<bool> on_battery;
};

// Both public battery readers go through this one cache, so asking for the charge and then the
// source does not start pmset twice within the 30 seconds.
PowerNow read_power_now() {
  static TimedCache<PowerNow> cache(std::chrono::seconds(30));
  return cache.get(TimedCache<PowerNow>::Clock::now(), [] {
    PowerNow p;
    // An answer from the platform reader is final: pmset is not run even when that answer has no
    // battery or an "Unknown" source. Those fields then stay empty, which means not known rather
    // than zero or false.
    if (auto own = platform::read_power_supply()) {
      if (own->battery_present) p.charge = {static_cast<float>(own->percent), own->charging};
      if (own->power_source != "Unknown") p.on_battery = own->power_source == "Battery";
      return p;
    }
    auto r = exec::capture({"pmset", "-g", "batt"});
    // The view points into r's text, so r has to stay alive until both parsers have run. A failed
    // command gives no view, and both parsers then return nothing.
    const auto out = r ? std::optional<std::string_view>(r->out) : std::nullopt;
    p.charge = parse_battery_charge(out);
    p.on_battery = parse_on_battery_power(out);
    return p;
  });
}

}  // namespace

// The platform's own level is returned as it is; only the command's output goes through
// parse_memory_pressure. If both sources fail, the result is "normal".
std::string read_memory_pressure() {
  static TimedCache<std::string> cache(std::chrono::seconds(10));
  return cache.get(TimedCache<std::string>::Clock::now(), [] {
    if (auto own = platform::read_memory_pressure_level()) return *own;
    auto r = exec::capture({"/usr/bin/memory_pressure"});
    return parse_memory_pressure(r ? std::optional<std::string_view>(r->out) : std::nullopt);
  });
}

std::pair<std::optional<float>, std::optional<bool>> read_battery_charge() { return read_power_now().charge; }

std::optional<bool> read_on_battery_power() { return read_power_now().on_battery; }

// Reads the handle without refreshing it, so the caller must have refreshed it first;
// refresh_snapshot and take_snapshot both do.
SystemSnapshot build_snapshot(const SystemHandle& handle) {
  const auto& h = handle.host();
  SystemSnapshot s;
  s.cpu_percent = h.cpu_percent;
  s.cpu_count = h.cpu_count;
  s.memory_total = h.memory_total;
  s.memory_available = h.memory_available;
  s.memory_used = h.memory_used;
  // The casts come before the division because whole-number division would give 0 for anything
  // below full: 8 of 16 GB gives 0.5, then 50. A total of 0 gives 0 instead of a division by zero.
  s.memory_percent =
      h.memory_total == 0 ? 0.0f : static_cast<float>(h.memory_used) / static_cast<float>(h.memory_total) * 100.0f;
  s.swap_total = h.swap_total;
  // Free swap equal to or above the total gives 0, so the subtraction cannot go below zero. A
  // total of 4096 with 1024 free gives 3072.
  s.swap_used = h.swap_total > h.swap_free ? h.swap_total - h.swap_free : 0;
  s.memory_pressure = read_memory_pressure();
  std::tie(s.battery_percent, s.battery_charging) = read_battery_charge();
  const std::uint64_t now_s = timeutil::now_epoch_s();
  const std::uint64_t boot = handle.boot_time_s().value_or(0);
  // These are unsigned seconds: a boot time ahead of the clock would wrap to a huge number, so it
  // gives 0.
  s.uptime = now_s > boot ? now_s - boot : 0;

  const auto& procs = handle.processes();
  // Children are counted in a pass of their own because a parent may stand before its children in
  // the list. Three processes with ppid 500 leave children[500] at 3, which the second loop looks
  // up when it reaches pid 500.
  std::unordered_map<std::uint32_t, std::uint32_t> children;
  children.reserve(procs.size());
  for (const auto& p : procs)
    if (p.ppid) ++children[*p.ppid];
  s.processes.reserve(procs.size());
  const char* home_env = std::getenv("HOME");
  // Without HOME this is empty, and project_of then returns none for every process. It is read
  // once here and passed along, so the whole list is judged against the same home.
  const std::string home = home_env ? home_env : "";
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
    info.disk_read_rate = p.disk_read_rate;
    info.disk_write_rate = p.disk_write_rate;
    info.disk_read_total = p.disk_read_bytes;
    info.disk_write_total = p.disk_write_bytes;
    info.net_receive_rate = p.net_receive_rate;
    info.net_send_rate = p.net_send_rate;
    info.gpu_percent = p.gpu_percent;
    info.command = p.command;
    if (p.uid) info.user = platform::user_name(*p.uid);
    info.threads = p.threads;
    info.nice = p.nice;
    info.start_time = p.start_time_s;
    if (!p.cwd.empty()) info.project = project_of(p.cwd, home);
    info.kernel_thread = p.kernel_thread;
    s.processes.push_back(std::move(info));
  }
  s.cpu_per_core = h.cpu_per_core;
  s.load_average = h.load_average;
  s.iowait_percent = h.iowait_percent;
  s.steal_percent = h.steal_percent;
  s.disk_read_rate = h.disk_read_rate;
  s.disk_write_rate = h.disk_write_rate;
  for (const auto& n : h.network) s.network.push_back(InterfaceRate{n.name, n.receive_rate, n.send_rate});
  s.loopback_rate = h.loopback_rate;
  for (const auto& v : h.volumes) s.volumes.push_back(VolumeSpace{v.path, v.total_bytes, v.free_bytes});
  // The values are matched to the fields by position, so this list has to follow any change in the
  // order of ThermalState's fields.
  s.thermal = ThermalState{h.thermal.state, h.thermal.cpu_speed_limit, h.thermal.warning_level, h.thermal.max_temperature_c};
  for (const auto& g : h.gpus)
    s.gpus.push_back(GpuDevice{g.device, g.name, g.utilization_percent, g.memory_used, g.memory_total, g.frequency_mhz, g.temperature_c});
  // Container uptimes in the JSON are measured against this stamp.
  s.timestamp = timeutil::now_epoch();
  return s;
}

// Decided by the platform alone, not by whether any process in a snapshot carries a gpu_percent.
bool per_process_gpu_known() { return platform::current_os() != platform::Os::MacOS; }

// Devices without a reading are skipped: none, 12 and 40 give 40. If no device has one the result
// is none, which keeps "not measured" apart from an idle 0.
std::optional<float> busiest_gpu_percent(const SystemSnapshot& s) {
  std::optional<float> out;
  for (const auto& g : s.gpus)
    if (g.utilization_percent && (!out || *g.utilization_percent > *out)) out = g.utilization_percent;
  return out;
}

// Refreshes once and does not wait, so it suits a caller that keeps one handle across calls and
// has its earlier refresh to compare with.
SystemSnapshot refresh_snapshot(SystemHandle& handle) {
  handle.refresh_all();
  return build_snapshot(handle);
}

// For a caller without a handle. Usage and rates need two samples, so the new handle is refreshed
// twice with half a second between; the call blocks for at least that long.
SystemSnapshot take_snapshot() {
  SystemHandle handle;
  handle.refresh_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  handle.refresh_all();
  return build_snapshot(handle);
}

// Only gathers the arguments for the overload on plain values, which decides the order. A process
// counts as a kernel thread by its own flag or by its pid and ppid, the same test the JSON uses.
bool busier_first(const ProcessInfo& a, const ProcessInfo& b) {
  return busier_first(a.cpu_percent, a.memory_rss, a.kernel_thread || platform::is_kernel_thread(a.pid, a.ppid),
                      b.cpu_percent, b.memory_rss, b.kernel_thread || platform::is_kernel_thread(b.pid, b.ppid));
}

std::uint32_t count_zombies(const std::vector<ProcessInfo>& processes) {
  std::uint32_t n = 0;
  for (const auto& p : processes)
    if (text::contains(text::to_lower_ascii(p.status), "zombie")) ++n;
  return n;
}

namespace {
// An empty optional becomes null, so a reader can tell a missing value from a real 0.
template <class J, class T>
J opt_number(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}
}  // namespace

// Every key is written on each call, with null for what is not known, so a reader can rely on the
// same set of keys. An empty container or command string also becomes null.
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
  j["disk_read_rate"] = opt_number<J>(p.disk_read_rate);
  j["disk_write_rate"] = opt_number<J>(p.disk_write_rate);
  j["disk_read_total"] = opt_number<J>(p.disk_read_total);
  j["disk_write_total"] = opt_number<J>(p.disk_write_total);
  j["net_receive_rate"] = opt_number<J>(p.net_receive_rate);
  j["net_send_rate"] = opt_number<J>(p.net_send_rate);
  j["gpu_percent"] = json::opt_f32<J>(p.gpu_percent);
  // The page offers no command and no button for these.
  j["kernel_thread"] = p.kernel_thread || platform::is_kernel_thread(p.pid, p.ppid);
  j["container"] = p.container.empty() ? J(nullptr) : J(p.container);
  j["command"] = p.command.empty() ? J(nullptr) : J(p.command);
  j["user"] = p.user ? J(*p.user) : J(nullptr);
  j["threads"] = opt_number<J>(p.threads);
  j["nice"] = opt_number<J>(p.nice);
  j["start_time"] = p.start_time;
  j["project"] = p.project ? J(*p.project) : J(nullptr);
  return j;
}

template <class J>
J to_json_value(const ContainerInfo& c, double now) {
  J j;
  j["id"] = c.id;
  j["name"] = c.name;
  j["image"] = c.image;
  j["state"] = c.state;
  j["cpu_percent"] = json::f32<J>(c.cpu_percent);
  j["memory_bytes"] = opt_number<J>(c.memory_bytes);
  j["memory_limit_bytes"] = opt_number<J>(c.memory_limit_bytes);
  j["disk_read_rate"] = opt_number<J>(c.disk_read_rate);
  j["disk_write_rate"] = opt_number<J>(c.disk_write_rate);
  j["net_receive_rate"] = opt_number<J>(c.net_receive_rate);
  j["net_send_rate"] = opt_number<J>(c.net_send_rate);
  j["started_at"] = opt_number<J>(c.started_at);
  // Null when the start is unknown or later than now. The comparison must come before the cast,
  // since converting a negative double to an unsigned type is undefined. The fraction is dropped:
  // 1000.9 less 900.0 gives 100.
  j["uptime"] = c.started_at && now >= *c.started_at ? J(static_cast<std::uint64_t>(now - *c.started_at)) : J(nullptr);
  j["ports"] = c.ports;
  j["pids"] = c.pids;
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
  // Starting from an array makes an empty list come out as [] and not null; the other lists below
  // do the same.
  J procs = J::array();
  for (const auto& p : s.processes) procs.push_back(to_json_value<J>(p));
  j["processes"] = std::move(procs);
  J cores = J::array();
  for (float c : s.cpu_per_core) cores.push_back(json::f32<J>(c));
  j["cpu_per_core"] = std::move(cores);
  j["load_average"] = s.load_average ? J::array({(*s.load_average)[0], (*s.load_average)[1], (*s.load_average)[2]}) : J(nullptr);
  j["iowait_percent"] = json::opt_f32<J>(s.iowait_percent);
  j["steal_percent"] = json::opt_f32<J>(s.steal_percent);
  j["disk_read_rate"] = opt_number<J>(s.disk_read_rate);
  j["disk_write_rate"] = opt_number<J>(s.disk_write_rate);
  J network = J::array();
  for (const auto& n : s.network) {
    J e;
    e["name"] = n.name;
    e["receive_rate"] = n.receive_rate;
    e["send_rate"] = n.send_rate;
    network.push_back(std::move(e));
  }
  j["network"] = std::move(network);
  j["loopback_rate"] = opt_number<J>(s.loopback_rate);
  J volumes = J::array();
  for (const auto& v : s.volumes) {
    J e;
    e["path"] = v.path;
    e["total"] = v.total;
    e["free"] = v.free;
    volumes.push_back(std::move(e));
  }
  j["volumes"] = std::move(volumes);
  J thermal;
  thermal["state"] = s.thermal.state;
  thermal["cpu_speed_limit"] = json::opt_f32<J>(s.thermal.cpu_speed_limit);
  thermal["warning_level"] = s.thermal.warning_level ? J(*s.thermal.warning_level) : J(nullptr);
  thermal["max_temperature_c"] = json::opt_f32<J>(s.thermal.max_temperature_c);
  j["thermal"] = std::move(thermal);
  J gpus = J::array();
  for (const auto& g : s.gpus) {
    J e;
    e["device"] = g.device;
    e["name"] = g.name;
    e["utilization_percent"] = json::opt_f32<J>(g.utilization_percent);
    e["memory_used"] = opt_number<J>(g.memory_used);
    e["memory_total"] = opt_number<J>(g.memory_total);
    e["frequency_mhz"] = json::opt_f32<J>(g.frequency_mhz);
    e["temperature_c"] = json::opt_f32<J>(g.temperature_c);
    gpus.push_back(std::move(e));
  }
  j["gpus"] = std::move(gpus);
  J containers = J::array();
  // Passing the snapshot's own time keeps container uptimes the same however late the snapshot is
  // serialised.
  for (const auto& c : s.containers) containers.push_back(to_json_value<J>(c, s.timestamp));
  j["containers"] = std::move(containers);
  j["containers_note"] = s.containers_note.empty() ? J(nullptr) : J(s.containers_note);
  j["container_engine"] = s.container_engine.empty() ? J(nullptr) : J(s.container_engine);
  return j;
}

// The template bodies live in this source file, so other files can link only to the versions
// instantiated here. Another JSON type needs its own line for each of the three overloads.
template json::Record to_json_value<json::Record>(const ProcessInfo&);
template json::Generic to_json_value<json::Generic>(const ProcessInfo&);
template json::Record to_json_value<json::Record>(const SystemSnapshot&);
template json::Generic to_json_value<json::Generic>(const SystemSnapshot&);
template json::Record to_json_value<json::Record>(const ContainerInfo&, double);
template json::Generic to_json_value<json::Generic>(const ContainerInfo&, double);

}  // namespace kv::collector
