// The dashboard as a LaunchAgent: ~/Library/LaunchAgents/com.kestoravin.dashboard.plist, loaded
// by launchd now and at every login, its output in dashboard.log in the data folder.
#include <cstdlib>
#include <filesystem>

#include "platform/paths.hpp"
#include "platform/service.hpp"
#include "platform/service_managers.hpp"
#include "util/exec.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

namespace kv::platform {
namespace {

std::string file_in_home() { return "Library/LaunchAgents/com.kestoravin.dashboard.plist"; }

std::filesystem::path file_path() {
  const auto home = home_dir();
  return (home ? std::filesystem::path(*home) : std::filesystem::path(".")) / file_in_home();
}

std::string manager_pages() { return "launchctl(1)"; }

Result<std::string> build_file(const DashboardService& s) {
  DashboardService with_path = s;
  const char* path = std::getenv("PATH");
  with_path.path = launch_agent_path(home_dir().value_or(""), path ? path : "");
  return build_launchd_plist(with_path);
}

std::string log_hint(const std::string& log_path) { return log_path; }

Status install(const std::string& plist_text) {
  const auto path = file_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Error{"Failed to create " + path.parent_path().string() + ": " + ec.message()};
  // launchd opens the log but does not create its folder.
  std::filesystem::create_directories(store::data_dir(), ec);
  if (ec) return Error{"Failed to create config dir: " + ec.message()};
  // An earlier version of the job is unloaded first; an error only means there was none.
  const auto before = store::read_file(path);
  (void)exec::capture({"launchctl", "unload", path.string()});
  if (auto st = store::write_file_atomic(path, plist_text, 0644); !st) return Error{"Failed to write " + path.string() + ": " + st.error()};
  auto loaded = exec::capture({"launchctl", "load", path.string()});
  Status st = ok_status();
  if (!loaded)
    st = Error{"Failed to run launchctl: " + loaded.error()};
  else if (!loaded->exit.success())
    st = Error{"Failed to load the dashboard service: " + std::string(text::trim(loaded->err))};
  if (st) return st;
  // Nothing half-installed: the earlier job comes back, or none is left.
  if (before) {
    (void)store::write_file_atomic(path, *before, 0644);
    (void)exec::capture({"launchctl", "load", path.string()});
  } else {
    std::filesystem::remove(path, ec);
  }
  return st;
}

Status uninstall() {
  const auto path = file_path();
  std::error_code ec;
  const bool installed = std::filesystem::exists(path, ec);
  const auto unloaded = exec::capture({"launchctl", "unload", path.string()});
  std::filesystem::remove(path, ec);
  if (ec) return Error{"Failed to remove " + path.string() + ": " + ec.message()};
  // Without launchctl the job may still run: said, though its file is gone.
  if (installed && !unloaded) return Error{"Failed to run launchctl: " + unloaded.error() + " (the service file was removed)"};
  return ok_status();
}

ServiceState state() {
  ServiceState s;
  if (auto text = store::read_file(file_path())) {
    s.installed = true;
    s.port = service_file_port(*text);
  }
  // `launchctl list LABEL` prints the job's dictionary, with a "PID" entry while it runs.
  auto r = exec::capture({"launchctl", "list", "com.kestoravin.dashboard"});
  if (!r)
    s.manager_error = "Failed to run launchctl: " + r.error();
  else
    s.running = r->exit.success() && text::contains(r->out, "\"PID\" = ");
  return s;
}

}  // namespace

const ServiceManagerOps kLaunchd = {file_in_home, file_path, manager_pages, build_file, log_hint, install, uninstall, state};

}  // namespace kv::platform
