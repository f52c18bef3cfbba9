#pragma once
// The per-user service that runs the dashboard at login: a systemd user unit on Linux, a
// LaunchAgent on macOS (linux/service_systemd.cpp; service_launchd.cpp, built everywhere). The
// unit texts themselves (service_files.cpp) are portable so that both are tested everywhere.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kv::platform {

struct DashboardService {
  std::string program;   // absolute path of the executable the service runs
  std::uint16_t port = 7575;
  std::string log_path;  // where launchd writes the output (systemd keeps it in the journal)
  std::string path{};    // the PATH the service runs with (see launch_agent_path, systemd_unit_path)
  // systemd: the manual page is installed where man finds it, so the unit may point at it
  // (a Documentation= that man cannot open fails `systemd-analyze verify`).
  bool manual_installed = false;
};

// ---- portable texts ----

// The program path as one ExecStart= word: double-quoted, "%" doubled ("$" stays: systemd runs
// the executable word as written and expands variables only in the arguments). systemd refuses
// executable paths holding quotes, backslashes or control characters, so those are an error.
Result<std::string> systemd_exec_path(std::string_view path);
Result<std::string> build_systemd_unit(const DashboardService& s);
// The LaunchAgent: KeepAlive (restarted unless it ended successfully), output to the log path,
// PATH set when given. Characters that XML 1.0 cannot carry at all are an error.
Result<std::string> build_launchd_plist(const DashboardService& s);
// launchd starts agents with PATH=/usr/bin:/bin:/usr/sbin:/sbin, where the tools a user installed
// (claude, from Homebrew or npm) are not found. The agent's PATH: the absolute folders of the
// installing user's PATH, then Homebrew's (Apple silicon, Intel) and the user's npm and local
// folders, then the system's; each once.
std::string launch_agent_path(std::string_view home, std::string_view user_path);
// systemd's user manager gives its services a PATH of the system's folders alone, where a
// `claude` in ~/.local/bin or an npm folder is not found. The unit's PATH: the absolute folders
// of the installing user's PATH, then the user's npm and local folders, then the system's; each
// once. The unit writes it as one quoted Environment= word.
std::string systemd_unit_path(std::string_view home, std::string_view user_path);
// The port written after "--port" in either kind of file.
std::optional<std::uint16_t> service_file_port(std::string_view text);

// ---- this system's service manager ----

struct ServiceState {
  bool installed = false;           // the service file exists
  bool running = false;             // the service manager reports it running
  std::optional<std::uint16_t> port;
  std::string manager_error;        // set when the service manager could not be asked
};

// Where install writes the service file; as the manual page shows it, under the home folder.
std::string service_file_in_home();
std::filesystem::path service_file_path();
// The manual pages of the service manager, for SEE ALSO.
std::string service_manager_pages();
// The service file's text for this system.
Result<std::string> build_service_file(const DashboardService& s);
// Where the service's output can be read, as the status shows it.
std::string service_log_hint(const std::string& log_path);
// Writes the file (replacing an earlier one), registers it for login and starts it now. On a
// failure the earlier file is put back, or the new one removed.
Status install_service(const std::string& text);
// Stops the service and removes exactly what install wrote. Not installed is not an error.
Status uninstall_service();
ServiceState service_state();

}  // namespace kv::platform
