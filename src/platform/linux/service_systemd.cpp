// The dashboard as a systemd user unit: ~/.config/systemd/user/kestoravin-dashboard.service,
// enabled for default.target (the user's login session) and started at once.
#include <cstdlib>
#include <filesystem>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/service.hpp"
#include "platform/service_managers.hpp"
#include "util/exec.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

namespace kv::platform {
namespace {

constexpr const char* kUnit = "kestoravin-dashboard.service";

// One `systemctl --user` call; the error names what was being done.
Status systemctl(const std::vector<std::string>& args, const std::string& doing) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = exec::capture(argv);
  if (!r) return Error{"Failed to run systemctl: " + r.error()};
  if (!r->exit.success()) return Error{doing + ": " + std::string(text::trim(r->err))};
  return ok_status();
}

std::string file_in_home() { return ".config/systemd/user/" + std::string(kUnit); }

// Where systemd looks for a user's own units, $XDG_CONFIG_HOME included.
std::filesystem::path file_path() {
  const auto dir = systemd_user_unit_dir();
  return (dir ? std::filesystem::path(*dir) : std::filesystem::path(".config/systemd/user")) / kUnit;
}

std::string manager_pages() { return "systemctl(1), journalctl(1)"; }

// man finds the page: an install into a prefix it does not search, or a run from the build
// folder, has none for the unit to name.
bool manual_page_found() {
  exec::CaptureOptions o;
  o.time_limit = std::chrono::seconds(5);
  auto r = exec::capture({"man", "-w", "kestoravin"}, o);
  return r && r->exit.success() && !text::trim(r->out).empty();
}

Result<std::string> build_file(const DashboardService& s) {
  DashboardService with_manual = s;
  with_manual.manual_installed = manual_page_found();
  const char* path = std::getenv("PATH");
  with_manual.path = systemd_unit_path(home_dir().value_or(""), path ? path : "");
  return build_systemd_unit(with_manual);
}

std::string log_hint(const std::string&) { return "journalctl --user -u kestoravin-dashboard"; }

Status install(const std::string& unit_text) {
  const auto path = file_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Error{"Failed to create " + path.parent_path().string() + ": " + ec.message()};
  const auto before = store::read_file(path);
  if (auto st = store::write_file_atomic(path, unit_text, 0644); !st) return Error{"Failed to write " + path.string() + ": " + st.error()};
  // A unit that was already running keeps its old command line until it is restarted.
  Status st = systemctl({"daemon-reload"}, "Failed to reload the user units");
  if (st) st = systemctl({"enable", kUnit}, "Failed to enable the dashboard service");
  if (st) st = systemctl({"restart", kUnit}, "Failed to start the dashboard service");
  if (st) return st;
  // Nothing half-installed: the earlier unit comes back, or none is left.
  if (before) {
    (void)store::write_file_atomic(path, *before, 0644);
  } else {
    (void)systemctl({"disable", kUnit}, "");
    std::filesystem::remove(path, ec);
  }
  (void)systemctl({"daemon-reload"}, "");
  return st;
}

Status uninstall() {
  const auto path = file_path();
  std::error_code ec;
  const bool installed = std::filesystem::exists(path, ec);
  // The file goes even when stopping fails, so the service does not come back at the next login;
  // the failure is still reported, as the service may be running. Not installed, a failure of
  // disable (no such unit) means nothing.
  const Status stopped = systemctl({"disable", "--now", kUnit}, "Failed to stop and disable the dashboard service");
  std::filesystem::remove(path, ec);
  if (ec) return Error{"Failed to remove " + path.string() + ": " + ec.message()};
  (void)systemctl({"daemon-reload"}, "");
  if (installed && !stopped) return Error{stopped.error() + " (its unit file was removed)"};
  return ok_status();
}

ServiceState state() {
  ServiceState s;
  const auto path = file_path();
  if (auto text = store::read_file(path)) {
    s.installed = true;
    s.port = service_file_port(*text);
  }
  auto r = exec::capture({"systemctl", "--user", "is-active", kUnit});
  if (!r)
    s.manager_error = "Failed to run systemctl: " + r.error();
  else
    s.running = r->exit.success() && text::trim(r->out) == "active";
  return s;
}

const ServiceManagerOps kSystemd = {file_in_home, file_path, manager_pages, build_file, log_hint, install, uninstall, state};

}  // namespace

const ServiceManagerOps& native_service_manager() { return kSystemd; }

}  // namespace kv::platform
