/*
 * Installs, removes and reports the dashboard's login service, leaving the system-specific work to
 * the platform layer and printing the outcome in the terminal. Each command returns an exit
 * status: a failing platform call ends it through fail with that call's error, otherwise the
 * status comes from print. All commands that mention the log derive it from the same log_path.
 */
#include "service/service.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "platform/paths.hpp"
#include "util/fail.hpp"
#include "util/store.hpp"
#include "util/text.hpp"
#include "util/term.hpp"

namespace kv::service {
namespace {

using term::print;

std::string log_path() { return store::store_path("dashboard.log").string(); }

}  // namespace

// Builds the text from its arguments alone, without asking the system; run_service_status gathers
// the live values. A service that is not installed gets only the install hint, with no address,
// file or log lines.
std::string format_service_status(const platform::ServiceState& s, const std::string& file, const std::string& logs) {
  std::string out = "\n  Dashboard Service\n  " + text::repeat("─", 17) + "\n\n";
  if (!s.installed) {
    out += "  Status:    \x1b[33mNot installed\x1b[0m\n";
    out += "  Install:   kestoravin service install\n";
    return out + "\n";
  }
  if (s.running)
    out += "  Status:    \x1b[32mInstalled, running\x1b[0m\n";
  else
    out += "  Status:    \x1b[33mInstalled, not running\x1b[0m\n";
  if (!s.manager_error.empty()) out += fmt::format("             \x1b[90m{}\x1b[0m\n", s.manager_error);
  out += s.port ? fmt::format("  Dashboard: http://127.0.0.1:{}\n", *s.port) : "  Dashboard: \x1b[90mno port in the service file\x1b[0m\n";
  out += fmt::format("  File:      {}\n  Logs:      {}\n", file, logs);
  return out + "\n";
}

int run_service_install(std::uint16_t port) {
  // The program path and the file text must both be ready before install_service runs, so a
  // failure in either leaves the present installation untouched.
  const auto program = platform::executable_path();
  if (!program) return fail("Could not determine the path of the running program");
  auto text = platform::build_service_file({*program, port, log_path()});
  if (!text) return fail(text.error());
  if (auto st = platform::install_service(*text); !st) return fail(st.error());
  return print(fmt::format("\n  \x1b[32m✓\x1b[0m Dashboard service installed: http://127.0.0.1:{} now and at every login\n"
                           "  File:      {}\n  Logs:      {}\n\n",
                           port, platform::service_file_path().string(), platform::service_log_hint(log_path())));
}

int run_service_uninstall() {
  std::error_code ec;
  // Asked before the uninstall, because afterwards a removed service would look like one that
  // never existed. With ec, a failed check counts as not installed instead of throwing; the
  // uninstall runs either way.
  const bool installed = std::filesystem::exists(platform::service_file_path(), ec);
  if (auto st = platform::uninstall_service(); !st) return fail(st.error());
  if (!installed) return print("\n  \x1b[33m⚠\x1b[0m The dashboard service is not installed\n\n");
  return print("\n  \x1b[32m✓\x1b[0m Dashboard service stopped and removed\n\n");
}

int run_service_status() {
  return print(format_service_status(platform::service_state(), platform::service_file_path().string(),
                                     platform::service_log_hint(log_path())));
}

}  // namespace kv::service
