// macOS side of the small host queries: disk I/O, OS name, browser opener, executable path.
#include <mach-o/dyld.h>
#include <sys/sysctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/disk_io.hpp"
#include "platform/opener.hpp"
#include "platform/os_name.hpp"
#include "platform/paths.hpp"
#include "util/exec.hpp"

namespace kv::platform {

// Nothing to note here: read_disk_io_mbps takes its figure from a single iostat run and keeps no
// counters between calls.
void note_disk_counters() {}

std::optional<float> read_disk_io_mbps() {
  // The first report iostat prints covers the time since boot, so one report gives a long-run
  // average, not the rate of the moment.
  auto r = exec::capture({"iostat", "-d", "-c", "1"});
  if (!r) return std::nullopt;
  return parse_iostat_mbps(r->out);
}

OsName os_name() {
  char buf[64] = {};
  size_t len = sizeof buf;
  // len goes in as the buffer's capacity and comes back as the bytes written, which can include
  // the terminating NUL; strnlen below cuts the version there. On failure the name is built
  // without a version.
  if (sysctlbyname("kern.osproductversion", buf, &len, nullptr, 0) != 0 || len == 0) return OsName{"macOS", macos_long_name(std::nullopt)};
  const std::string version(buf, strnlen(buf, len));
  return OsName{"macOS", macos_long_name(version)};
}

void open_in_browser(const std::string& url, std::function<void()> on_failure) {
  (void)exec::spawn_quiet({"open", url}, std::move(on_failure));
}

std::optional<std::string> executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // asks for the size
  // The first call fails on purpose and leaves the needed length in size, so the buffer has to be
  // made after it and before the second call.
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return std::string(buf.data());
}

}  // namespace kv::platform

// The macOS answers of os.hpp and the other OS-owned readings: macOS keeps the features' own
// paths (launchd, pmset, memory_pressure, lsof and the built-in lists).
#include "platform/data_dir.hpp"
#include "platform/listeners.hpp"
#include "platform/os.hpp"
#include "platform/power_supply.hpp"
#include "platform/pressure.hpp"

namespace kv::platform {

Os current_os() { return Os::MacOS; }
ServiceManager service_manager() { return ServiceManager::Launchd; }

const MachineWords& machine_words() {
  // Static storage keeps the returned reference valid for the life of the process.
  static constexpr MachineWords w{"your Mac", "Your Mac", "this Mac", "This Mac"};
  return w;
}

bool is_kernel_thread(std::uint32_t, std::optional<std::uint32_t>) { return false; }

// No value is not the same as an empty list: it tells the caller that the system supplies no list
// of its own, so the feature's built-in one applies.
std::optional<std::span<const std::string_view>> optimize_stop_list() { return std::nullopt; }
std::optional<std::span<const std::string_view>> optimize_pause_list() { return std::nullopt; }
std::optional<std::span<const ThrottleEntry>> battery_throttle_list() { return std::nullopt; }
std::optional<std::span<const std::string_view>> meeting_mode_targets() { return std::nullopt; }
std::optional<std::string> systemd_user_unit_dir() { return std::nullopt; }
std::optional<std::string> systemd_user_data_unit_dir() { return std::nullopt; }
std::vector<AutostartDir> autostart_dirs() { return {}; }
std::vector<std::string> current_desktops() { return {}; }

DataDirChoice data_dir_choice() {
  const auto home = home_dir();
  // Without a home folder the path is relative, so it depends on the working directory of the
  // process.
  if (!home) return DataDirChoice{std::filesystem::path("kestoravin"), std::nullopt};
  return DataDirChoice{macos_data_dir(*home), std::nullopt};
}

std::optional<PowerReading> read_power_supply() { return std::nullopt; }
std::optional<std::set<std::uint32_t>> sleep_inhibitor_pids() { return std::nullopt; }
std::optional<std::string> read_memory_pressure_level() { return std::nullopt; }
std::optional<ListenerScan> list_tcp_listeners() { return std::nullopt; }

}  // namespace kv::platform
