// Linux side of the small host queries: disk I/O reading, OS name, browser opener, and the
// Linux answers of os.hpp, the data folder, battery and memory pressure.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/data_dir.hpp"
#include "platform/disk_io.hpp"
#include "platform/os.hpp"
#include "platform/opener.hpp"
#include "platform/os_name.hpp"
#include "platform/paths.hpp"
#include "platform/power_supply.hpp"
#include "platform/pressure.hpp"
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

std::optional<float> read_disk_io_mbps() {
  auto stats = store::read_file("/proc/diskstats");
  auto uptime = store::read_file("/proc/uptime");
  if (!stats || !uptime) return std::nullopt;
  const auto parts = text::split_whitespace(*uptime);
  if (parts.empty()) return std::nullopt;
  const auto up = text::parse_f32(parts[0]);
  if (!up) return std::nullopt;
  return parse_diskstats_mbps(*stats, whole_disks(), *up);
}

OsName os_name() {
  auto text = store::read_file("/etc/os-release");
  if (!text) text = store::read_file("/usr/lib/os-release");
  std::optional<std::string> pretty = text ? os_release_pretty_name(*text) : std::nullopt;
  return OsName{"Linux", pretty.value_or("Linux")};
}

// xdg-open where a desktop provides it. Debian's `open` is openvt, never a browser opener.
void open_in_browser(const std::string& url, std::function<void()> on_failure) {
  (void)exec::spawn_quiet({"xdg-open", url}, std::move(on_failure));
}

std::optional<std::string> executable_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

Os current_os() { return Os::Linux; }
ServiceManager service_manager() { return ServiceManager::Systemd; }

const MachineWords& machine_words() {
  static constexpr MachineWords w{"your system", "Your system", "this machine", "This machine"};
  return w;
}

// kthreadd is pid 2 and the parent of every other kernel thread.
bool is_kernel_thread(std::uint32_t pid, std::optional<std::uint32_t> ppid) { return pid == 2 || (ppid && *ppid == 2); }

std::optional<std::string> systemd_user_unit_dir() {
  if (auto cfg = env("XDG_CONFIG_HOME"); cfg && cfg->front() == '/') return *cfg + "/systemd/user";
  if (auto home = home_dir()) return *home + "/.config/systemd/user";
  return std::nullopt;
}

DataDirChoice data_dir_choice() {
  return xdg_data_dir(home_dir(), env("XDG_DATA_HOME"), [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
  });
}

std::optional<PowerReading> read_power_supply() { return read_sysfs_power("/"); }
std::optional<std::string> read_memory_pressure_level() { return read_psi_memory_pressure("/"); }

int accept_cloexec(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

}  // namespace kv::platform
