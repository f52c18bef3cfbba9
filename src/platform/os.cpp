// The answers of os.hpp that follow from which system's paths the program takes: current_os()
// itself (with the test switch), and what follows from it.
#include <cstdlib>
#include <string_view>

#include "platform/os.hpp"
#include "platform/paths.hpp"

namespace kv::platform {

// KESTORAVIN_TEST_OS=macos takes the macOS paths on Linux (the tools they run, launchd, the macOS
// catalogue, lists and words), so that they run in tests without a Mac; the process table, memory
// and CPU readings stay this kernel's. A Mac has no other paths to take.
Os current_os() {
  static const Os os = [] {
    if (built_os() == Os::MacOS) return Os::MacOS;
    const char* v = std::getenv("KESTORAVIN_TEST_OS");
    return v && std::string_view(v) == "macos" ? Os::MacOS : Os::Linux;
  }();
  return os;
}

bool identity_reads() {
  static const bool on = [] {
    const char* v = std::getenv("KESTORAVIN_TEST_NAMES_ONLY");
    return !(v && std::string_view(v) == "1");
  }();
  return on;
}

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
