// The answers of os.hpp that follow from which system's paths the program takes (current_os(),
// answered by each system's host file).
#include <cstdlib>

#include "platform/os.hpp"
#include "platform/paths.hpp"

namespace kv::platform {

ServiceManager service_manager() {
  return current_os() == Os::MacOS ? ServiceManager::Launchd : ServiceManager::Systemd;
}

const MachineWords& machine_words() {
  static constexpr MachineWords mac{"your Mac", "Your Mac", "this Mac", "This Mac"};
  static constexpr MachineWords other{"your system", "Your system", "this machine", "This machine"};
  return current_os() == Os::MacOS ? mac : other;
}

std::optional<std::string> systemd_user_unit_dir() {
  if (current_os() == Os::MacOS) return std::nullopt;
  if (const char* cfg = std::getenv("XDG_CONFIG_HOME"); cfg && cfg[0] == '/') return std::string(cfg) + "/systemd/user";
  if (auto home = home_dir()) return *home + "/.config/systemd/user";
  return std::nullopt;
}

}  // namespace kv::platform
