#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/service.hpp"

namespace kv::platform {
namespace {

bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// XML 1.0 has no way to write most control characters, not even as references.
bool xml_representable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

}  // namespace

Result<std::string> systemd_exec_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return Error{fmt::format("The program path is not absolute: {}", path)};
  for (unsigned char c : path)
    if (control(c) || c == '"' || c == '\'' || c == '\\')
      return Error{fmt::format("systemd cannot run a program whose path holds quotes, backslashes or control characters: {}", path)};
  std::string out = "\"";
  for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out + "\"";
}

Result<std::string> build_systemd_unit(const DashboardService& s) {
  auto exec = systemd_exec_path(s.program);
  if (!exec) return Error{exec.error()};
  return fmt::format(
      "# Written by `kestoravin service install`; `kestoravin service uninstall` removes it.\n"
      "[Unit]\n"
      "Description=Kestoravin dashboard on http://127.0.0.1:{0}\n"
      "Documentation=man:kestoravin(1)\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={1} serve --port {0} --no-open\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      s.port, *exec);
}

Result<std::string> build_launchd_plist(const DashboardService& s) {
  if (!xml_representable(s.program)) return Error{fmt::format("The program path cannot be written into a property list: {}", s.program)};
  if (!xml_representable(s.log_path)) return Error{fmt::format("The log path cannot be written into a property list: {}", s.log_path)};
  if (!xml_representable(s.path)) return Error{fmt::format("The PATH cannot be written into a property list: {}", s.path)};
  const std::string environment =
      s.path.empty() ? std::string()
                     : "    <key>EnvironmentVariables</key>\n    <dict>\n        <key>PATH</key>\n        <string>" + xml_escape(s.path) +
                           "</string>\n    </dict>\n";
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>com.kestoravin.dashboard</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>{0}</string>\n"
      "        <string>serve</string>\n"
      "        <string>--port</string>\n"
      "        <string>{1}</string>\n"
      "        <string>--no-open</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <dict>\n"
      "        <key>SuccessfulExit</key>\n"
      "        <false/>\n"
      "    </dict>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>{2}</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>{2}</string>\n"
      "{3}"
      "</dict>\n"
      "</plist>\n",
      xml_escape(s.program), s.port, xml_escape(s.log_path), environment);
}

std::string launch_agent_path(std::string_view home, std::string_view user_path) {
  std::vector<std::string> dirs;
  // Relative folders would depend on launchd's working folder; control characters do not belong
  // in a folder name nor in the property list.
  const auto add = [&](std::string_view dir) {
    if (dir.empty() || dir.front() != '/' || std::any_of(dir.begin(), dir.end(), [](char c) { return control(c); })) return;
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.emplace_back(dir);
  };
  for (std::size_t start = 0; start <= user_path.size();) {
    const auto colon = std::min(user_path.find(':', start), user_path.size());
    add(user_path.substr(start, colon - start));
    start = colon + 1;
  }
  for (std::string_view dir : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin"}) add(dir);
  if (!home.empty())
    for (std::string_view sub : {"/.npm-global/bin", "/.local/bin"}) add(std::string(home) + std::string(sub));
  for (std::string_view dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) add(dir);
  std::string out;
  for (const auto& d : dirs) out += (out.empty() ? "" : ":") + d;
  return out;
}

std::optional<std::uint16_t> service_file_port(std::string_view text) {
  const auto at = text.find("--port");
  if (at == std::string_view::npos) return std::nullopt;
  const auto digits = text.find_first_of("0123456789", at);
  if (digits == std::string_view::npos) return std::nullopt;
  // Only markup and blanks may stand between the option and its value.
  for (char c : text.substr(at + 6, digits - at - 6))
    if (c != ' ' && c != '\t' && c != '\n' && c != '=' && c != '<' && c != '>' && c != '/' && (c < 'a' || c > 'z'))
      return std::nullopt;
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data() + digits, end, port);
  if (ec != std::errc()) return std::nullopt;
  return port;
}

}  // namespace kv::platform
