#pragma once
// The two service managers behind service.hpp, each a table of the functions declared there (with
// the same meanings): linux/service_systemd.cpp and service_launchd.cpp. service.cpp picks one by
// service_manager(). launchd's is built everywhere, as it only writes files and runs launchctl,
// so the macOS paths take it on Linux under the test switch; systemd's exists on Linux only.
#include "platform/service.hpp"

namespace kv::platform {

struct ServiceManagerOps {
  std::string (*service_file_in_home)();
  std::filesystem::path (*service_file_path)();
  std::string (*service_manager_pages)();
  Result<std::string> (*build_service_file)(const DashboardService& s);
  std::string (*service_log_hint)(const std::string& log_path);
  Status (*install_service)(const std::string& text);
  Status (*uninstall_service)();
  ServiceState (*service_state)();
};
extern const ServiceManagerOps kLaunchd;
// The manager of the system the binary was built for: systemd's on Linux, launchd's on macOS.
const ServiceManagerOps& native_service_manager();

}  // namespace kv::platform
