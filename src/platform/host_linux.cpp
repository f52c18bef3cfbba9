// Linux side of the small host queries: disk I/O reading and the OS name.
#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "platform/disk_io.hpp"
#include "platform/os_name.hpp"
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

}  // namespace kv::platform

#include "platform/opener.hpp"
#include "util/exec.hpp"

namespace kv::platform {

// xdg-open where a desktop provides it. Debian's `open` is openvt, never a browser opener.
void open_in_browser(const std::string& url, std::function<void()> on_failure) {
  (void)exec::spawn_quiet({"xdg-open", url}, std::move(on_failure));
}

}  // namespace kv::platform

#include <unistd.h>

#include "platform/paths.hpp"

namespace kv::platform {

std::optional<std::string> executable_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace kv::platform
