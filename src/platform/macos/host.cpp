// macOS side of the small host queries: the score's disk I/O, OS name, browser opener, executable path.
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <notify.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/sysctl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/background.hpp"
#include "platform/disk_io.hpp"
#include "platform/opener.hpp"
#include "platform/output_stream.hpp"
#include "platform/os_name.hpp"
#include "platform/paths.hpp"
#include "platform/socket_accept.hpp"
#include "util/exec.hpp"

namespace kv::platform {

// The score's figure stays iostat's, as its findings describe; the machine's read and write rates
// come from the block storage drivers (disk.cpp).
std::optional<float> read_disk_io_mbps() { return iostat_mbps_for_caller(); }

OsName os_name() {
  char buf[64] = {};
  size_t len = sizeof buf;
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
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return std::string(buf.data());
}

}  // namespace kv::platform

// The macOS answers of os.hpp: macOS keeps the features' own paths (launchd, pmset,
// memory_pressure, lsof and the built-in lists).
#include "platform/listeners.hpp"
#include "platform/os.hpp"
#include "platform/power_supply.hpp"
#include "platform/pressure.hpp"
#include "platform/service_managers.hpp"

namespace kv::platform {

Os built_os() { return Os::MacOS; }

bool is_kernel_thread(std::uint32_t, std::optional<std::uint32_t>) { return false; }

std::optional<double> cpu_time_step_s() { return std::nullopt; }

std::optional<int> thermal_pressure_level() {
  int token = 0;
  if (notify_register_check("com.apple.system.thermalpressurelevel", &token) != NOTIFY_STATUS_OK) return std::nullopt;
  std::uint64_t level = 0;
  const auto status = notify_get_state(token, &level);
  notify_cancel(token);
  if (status != NOTIFY_STATUS_OK || level > 4) return std::nullopt;
  return static_cast<int>(level);
}

std::optional<std::span<const std::string_view>> optimize_stop_list() { return std::nullopt; }
std::optional<std::span<const std::string_view>> optimize_pause_list() { return std::nullopt; }
std::optional<std::span<const std::string_view>> optimize_cache_folders() { return std::nullopt; }
std::optional<std::span<const ThrottleEntry>> battery_throttle_list() { return std::nullopt; }
std::optional<std::span<const std::string_view>> meeting_mode_targets() { return std::nullopt; }
std::optional<ProfileApps> builtin_profile_apps(std::string_view) { return std::nullopt; }
std::optional<std::string> systemd_user_data_unit_dir() { return std::nullopt; }
std::vector<AutostartDir> autostart_dirs() { return {}; }
std::vector<std::string> current_desktops() { return {}; }
std::optional<std::set<std::uint32_t>> sleep_inhibitor_pids() { return std::nullopt; }
// pmset and ioreg speak for the battery, memory_pressure for the pressure level.
std::optional<PowerReading> read_power_supply() { return std::nullopt; }
std::optional<std::string> read_memory_pressure_level() { return std::nullopt; }
const ServiceManagerOps& native_service_manager() { return kLaunchd; }

std::optional<ListenerScan> list_tcp_listeners() { return std::nullopt; }

// No accept4 here: no tool is started between the accept and the flag while the spawn lock is held.
int accept_cloexec(int listen_fd) {
  const auto no_spawns = exec::hold_spawns();
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // There is no MSG_NOSIGNAL here, and Asio sets this only on sockets it accepts itself: without
  // it a client that goes away mid-reply raises SIGPIPE on the next write.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kv::platform

namespace kv::platform {

std::FILE* open_output_stream(void* cookie, StreamWrite write) {
  struct Shim {
    static int call(void* c, const char* data, int size) {
      auto* self = static_cast<std::pair<void*, StreamWrite>*>(c);
      return static_cast<int>(self->second(self->first, data, static_cast<std::size_t>(size)));
    }
  };
  // Made once per standard stream and kept for the life of the process, in a list of our own: the
  // C library's stream table is no place a leak check looks.
  auto* bound = &kept_stream_cookies().emplace_back(cookie, write);
  return funopen(bound, nullptr, &Shim::call, nullptr, nullptr);
}

}  // namespace kv::platform

namespace kv::platform {

// launchd ends what is left of a job's process group when the job ends; a program that made a
// session of its own is no longer in it, so there is nothing to leave.
std::optional<int> run_outside_starter_service(const std::vector<std::string>&) { return std::nullopt; }

}  // namespace kv::platform
