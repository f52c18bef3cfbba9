// Linux side of the small host queries: disk I/O reading, OS name, browser opener, executable path
// and which system's paths the program takes.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/disk_io.hpp"
#include "platform/folder.hpp"
#include "platform/paths.hpp"
#include "platform/power_supply.hpp"
#include "platform/os.hpp"
#include "platform/background.hpp"
#include "platform/opener.hpp"
#include "platform/output_stream.hpp"
#include "platform/os_name.hpp"
#include "platform/socket_accept.hpp"
#include "util/exec.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

namespace kv::platform {
namespace {

// Whole physical disks: entries of /sys/block backed by a device (loop, ram, dm and md are
// virtual and would count the same bytes twice).
std::set<std::string> whole_disks() {
  std::set<std::string> out;
  DIR* d = opendir("/sys/block");
  if (!d) return out;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dev = std::string("/sys/block/") + e->d_name + "/device";
    struct stat st {};
    if (stat(dev.c_str(), &st) == 0) out.insert(e->d_name);
  }
  closedir(d);
  return out;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

void note_disk_counters() {
  // Disks come and go rarely; the list is looked up again once a minute.
  static std::mutex disks_mutex;
  static std::set<std::string> disks;
  static std::chrono::steady_clock::time_point disks_at{};
  const auto now = std::chrono::steady_clock::now();
  std::set<std::string> whole;
  {
    std::lock_guard lock(disks_mutex);
    if (disks_at == std::chrono::steady_clock::time_point{} || now - disks_at > std::chrono::minutes(1)) {
      disks = whole_disks();
      disks_at = now;
    }
    whole = disks;
  }
  auto stats = store::read_file("/proc/diskstats", 1 << 20);
  keep_disk_reading(stats ? parse_diskstats_split(*stats, whole) : std::nullopt);
}

std::optional<DiskRates> read_disk_rates() {
  if (current_os() == Os::MacOS) return std::nullopt;
  return kept_disk_rates();
}

std::optional<float> read_disk_io_mbps() {
  if (current_os() == Os::MacOS) return iostat_mbps_for_caller();
  return kept_disk_mbps();
}

OsName os_name() {
  if (current_os() == Os::MacOS) return OsName{"macOS", macos_long_name(std::nullopt)};  // no macOS to ask
  auto text = store::read_file("/etc/os-release");
  if (!text) text = store::read_file("/usr/lib/os-release");
  std::optional<std::string> pretty = text ? os_release_pretty_name(*text) : std::nullopt;
  return OsName{"Linux", pretty.value_or("Linux")};
}

// xdg-open where a desktop provides it. Debian's `open` is openvt, never a browser opener.
void open_in_browser(const std::string& url, std::function<void()> on_failure) {
  if (current_os() == Os::MacOS) {
    (void)exec::spawn_quiet({"open", url}, std::move(on_failure));
    return;
  }
  (void)exec::spawn_quiet({"xdg-open", url}, std::move(on_failure));
}

std::optional<std::string> executable_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

Os built_os() { return Os::Linux; }

// kthreadd is pid 2 and the parent of every other kernel thread.
bool is_kernel_thread(std::uint32_t pid, std::optional<std::uint32_t> ppid) { return pid == 2 || (ppid && *ppid == 2); }

std::optional<int> thermal_pressure_level() { return std::nullopt; }

std::optional<double> cpu_time_step_s() {
  const long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? std::optional<double>(1.0 / static_cast<double>(hz)) : std::nullopt;
}

}  // namespace kv::platform

namespace kv::platform {

std::FILE* open_output_stream(void* cookie, StreamWrite write) {
  struct Shim {
    static ssize_t call(void* c, const char* data, size_t size) {
      auto* self = static_cast<std::pair<void*, StreamWrite>*>(c);
      const long n = self->second(self->first, data, size);
      return n < 0 ? 0 : static_cast<ssize_t>(n);  // this stream's error is 0 with errno set
    }
  };
  // Made once per standard stream and kept for the life of the process, in a list of our own: the
  // C library's stream table is no place a leak check looks.
  auto* bound = &kept_stream_cookies().emplace_back(cookie, write);
  cookie_io_functions_t io{};
  io.write = &Shim::call;
  return fopencookie(bound, "w", io);
}

}  // namespace kv::platform

namespace kv::platform {

std::optional<int> run_outside_starter_service(const std::vector<std::string>& argv) {
  const auto cgroup = store::read_file("/proc/self/cgroup", 1 << 16);
  if (!cgroup || !service_of_cgroup(*cgroup)) return std::nullopt;
  // systemd-run --scope puts itself into a new scope of the user manager and then becomes the
  // program; its environment (HOME, data folder, PATH) is this process's own.
  std::vector<std::string> run{"systemd-run", "--user", "--scope", "--quiet", "--collect", "--"};
  run.insert(run.end(), argv.begin(), argv.end());
  // Not startable at all: nothing ran. A failure to make the scope (no user manager to ask)
  // cannot be told from the program's own failure; either way the caller takes over, which
  // for the program's failure means one more try.
  const auto r = exec::inherit(run);
  if (!r) return std::nullopt;
  return r->success() ? 0 : 1;
}

int accept_cloexec(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

std::optional<std::string> systemd_user_data_unit_dir() {
  if (current_os() == Os::MacOS) return std::nullopt;
  if (auto data = env("XDG_DATA_HOME"); data && data->front() == '/') return *data + "/systemd/user";
  if (auto home = home_dir()) return *home + "/.local/share/systemd/user";
  return std::nullopt;
}

namespace {
std::vector<std::string> colon_list(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == ':') {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}
}  // namespace

std::vector<AutostartDir> autostart_dirs() {
  std::vector<AutostartDir> out;
  if (current_os() == Os::MacOS) return out;
  if (auto cfg = env("XDG_CONFIG_HOME"); cfg && cfg->front() == '/') out.push_back({*cfg + "/autostart", true});
  else if (auto home = home_dir()) out.push_back({*home + "/.config/autostart", true});
  // Relative entries are ignored, as the base-directory rules say.
  for (const auto& d : colon_list(env("XDG_CONFIG_DIRS").value_or("/etc/xdg")))
    if (d.front() == '/') out.push_back({d + "/autostart", false});
  return out;
}

std::vector<std::string> current_desktops() { return colon_list(env("XDG_CURRENT_DESKTOP").value_or("")); }

std::optional<std::set<std::uint32_t>> sleep_inhibitor_pids() {
  if (current_os() == Os::MacOS) return std::nullopt;
  auto r = exec::capture({"systemd-inhibit", "--list", "--no-legend", "--no-pager"}, exec::CaptureOptions{std::chrono::seconds(5)});
  // No logind to ask (a container, no bus): nothing is known to hold the machine awake.
  if (!r || !r->exit.success()) return std::set<std::uint32_t>{};
  return parse_sleep_inhibitors(r->out);
}

}  // namespace kv::platform
