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

std::optional<float> read_disk_io_mbps() {
  auto r = exec::capture({"iostat", "-d", "-c", "1"});
  if (!r) return std::nullopt;
  return parse_iostat_mbps(r->out);
}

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
