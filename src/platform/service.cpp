// The dashboard service of the service manager this system uses.
#include "platform/os.hpp"
#include "platform/service.hpp"
#include "platform/service_managers.hpp"

namespace kv::platform {
namespace {
// Forwards the calls of service.hpp that depend on the system to a table of function pointers.
// manager() chooses the table again on each call and nothing is kept between calls: launchd's when
// service_manager() answers Launchd, on whatever system this was built, and otherwise the one
// native_service_manager() returns.
const ServiceManagerOps& manager() { return service_manager() == ServiceManager::Launchd ? kLaunchd : native_service_manager(); }
}  // namespace

std::string service_file_in_home() { return manager().service_file_in_home(); }
std::filesystem::path service_file_path() { return manager().service_file_path(); }
std::string service_manager_pages() { return manager().service_manager_pages(); }
Result<std::string> build_service_file(const DashboardService& s) { return manager().build_service_file(s); }
std::string service_log_hint(const std::string& log_path) { return manager().service_log_hint(log_path); }
Status install_service(const std::string& text) { return manager().install_service(text); }
Status uninstall_service() { return manager().uninstall_service(); }
ServiceState service_state() { return manager().service_state(); }

}  // namespace kv::platform
