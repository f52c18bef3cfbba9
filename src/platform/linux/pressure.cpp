// Memory pressure from the kernel's pressure stall information.
#include "platform/pressure.hpp"

#include "platform/linux/sysfs.hpp"
#include "platform/os.hpp"
#include "util/store.hpp"

namespace kv::platform {

std::string read_psi_memory_pressure(const std::filesystem::path& root) {
  auto t = store::read_file(root / "proc/pressure/memory");
  return t ? memory_pressure_from_psi(*t) : std::string("unknown");
}

// macOS asks memory_pressure instead.
std::optional<std::string> read_memory_pressure_level() {
  if (current_os() == Os::MacOS) return std::nullopt;
  return read_psi_memory_pressure("/");
}

}  // namespace kv::platform
