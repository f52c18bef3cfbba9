/*
 * Turns a DashboardService into the text of a systemd unit or a launchd property list, and reads
 * the port back out of either. Both builders first refuse values their format cannot carry and
 * then escape the rest, so a failure comes back before any text is made. The two PATH functions
 * share one routine that merges folder lists in order. The reader splits a file into argument
 * words before it looks for the port, so it depends on the layout the builders write.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "platform/service.hpp"

namespace kv::platform {
namespace {

// Takes an unsigned char on purpose: as a signed char, the bytes of non-ASCII UTF-8 would be
// negative and count as below 0x20.
bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Each input character is looked at once, so the ampersands written here are not escaped again, as
// repeated replacements over the whole text would do.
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
  // The quotes keep a path with spaces one word; /opt/50% off/kv becomes "/opt/50%% off/kv".
  for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out + "\"";
}

namespace {

// One double-quoted word of a unit's setting: backslash and quote escaped, "%" doubled (systemd
// expands specifiers there; it expands no variables in Environment=).
std::string systemd_quoted(std::string_view value) {
  // Control characters pass through unchanged, so the caller must refuse them first. The value
  // PATH=/a"b%c becomes "PATH=/a\"b%%c".
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return out + "\"";
}

}  // namespace

Result<std::string> build_systemd_unit(const DashboardService& s) {
  auto exec = systemd_exec_path(s.program);
  if (!exec) return Error{exec.error()};
  // A newline in the PATH would end the Environment= line and start another setting. Quotes and
  // backslashes are accepted here, unlike in the program path, because systemd_quoted escapes
  // them.
  for (unsigned char c : s.path)
    if (control(c)) return Error{fmt::format("The PATH cannot be written into a systemd unit: {}", s.path)};
  const std::string environment = s.path.empty() ? std::string() : "Environment=" + systemd_quoted("PATH=" + s.path) + "\n";
  // The optional lines {2} and {3} bring their own newline, so an empty one leaves no gap. The
  // port must stay a word of its own after --port or service_file_port no longer finds it.
  return fmt::format(
      "# Written by `kestoravin service install`; `kestoravin service uninstall` removes it.\n"
      "[Unit]\n"
      "Description=Kestoravin dashboard on http://127.0.0.1:{0}\n"
      "{2}"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "{3}"
      "ExecStart={1} serve --port {0} --no-open\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      s.port, *exec, s.manual_installed ? "Documentation=man:kestoravin(1)\n" : "", environment);
}

Result<std::string> build_launchd_plist(const DashboardService& s) {
  // These checks come before escaping because xml_escape copies control characters through as they
  // are.
  if (!xml_representable(s.program)) return Error{fmt::format("The program path cannot be written into a property list: {}", s.program)};
  if (!xml_representable(s.log_path)) return Error{fmt::format("The log path cannot be written into a property list: {}", s.log_path)};
  if (!xml_representable(s.path)) return Error{fmt::format("The PATH cannot be written into a property list: {}", s.path)};
  const std::string environment =
      s.path.empty() ? std::string()
                     : "    <key>EnvironmentVariables</key>\n    <dict>\n        <key>PATH</key>\n        <string>" + xml_escape(s.path) +
                           "</string>\n    </dict>\n";
  // Each argument is its own string element, so a program path with spaces needs no quoting.
  // Braces inside the values are harmless, since fmt does not read its arguments as format text.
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

namespace {

// The absolute folders of the user's PATH, then `extra`, then the home's npm and local folders,
// then `system`; each once. Relative folders would depend on the service manager's working
// folder; control characters do not belong in a folder name nor in a service file.
std::string service_path(std::string_view home, std::string_view user_path, std::initializer_list<std::string_view> extra,
                         std::initializer_list<std::string_view> system) {
  std::vector<std::string> dirs;
  const auto add = [&](std::string_view dir) {
    // Unusable entries are dropped silently rather than failing the whole PATH.
    if (dir.empty() || dir.front() != '/' || std::any_of(dir.begin(), dir.end(), [](char c) { return control(c); })) return;
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.emplace_back(dir);
  };
  // The <= lets the piece after a trailing colon be visited too; the clamped colon then puts start
  // past the end and stops the loop. "/a::b:/a" gives "/a", "", "b" and "/a", of which only the
  // first is kept.
  for (std::size_t start = 0; start <= user_path.size();) {
    const auto colon = std::min(user_path.find(':', start), user_path.size());
    add(user_path.substr(start, colon - start));
    start = colon + 1;
  }
  for (std::string_view dir : extra) add(dir);
  // With an empty home these would become folders at the root, such as /.local/bin, which add
  // would accept as absolute.
  if (!home.empty())
    for (std::string_view sub : {"/.npm-global/bin", "/.local/bin"}) add(std::string(home) + std::string(sub));
  for (std::string_view dir : system) add(dir);
  std::string out;
  for (const auto& d : dirs) out += (out.empty() ? "" : ":") + d;
  return out;
}

}  // namespace

std::string launch_agent_path(std::string_view home, std::string_view user_path) {
  // The first place a folder appears decides its position: for a user PATH of /usr/bin:/opt/x,
  // /usr/bin stays in front of Homebrew's folders and is not repeated among the system's.
  return service_path(home, user_path, {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin"},
                      {"/usr/bin", "/bin", "/usr/sbin", "/sbin"});
}

std::string systemd_unit_path(std::string_view home, std::string_view user_path) {
  return service_path(home, user_path, {}, {"/usr/local/bin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/sbin", "/sbin"});
}

namespace {

// The words of a systemd command line: blanks separate, "..." and '...' group, a backslash
// escapes the next character.
std::vector<std::string> systemd_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that "" still counts as a word.
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Tested before the quote state, so an escaped quote inside quotes does not close them. A
    // backslash at the very end has nothing to escape and is kept as a plain character.
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (quote) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Works in one pass and never rereads what it has replaced, so an escaped ampersand followed by
// "lt;" comes back as those literal characters and not as a less-than sign.
std::string xml_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool replaced = false;
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& [e, ch] : kEntities) {
      if (s.substr(i, e.size()) == e) {
        out += ch;
        i += e.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += s[i];
  }
  return out;
}

// The program's arguments, the program first: the property list's ProgramArguments strings, or
// the unit's ExecStart= words.
std::vector<std::string> service_arguments(std::string_view text) {
  std::vector<std::string> args;
  if (const auto key = text.find("<key>ProgramArguments</key>"); key != std::string_view::npos) {
    // Stopping at the end of this array keeps later strings, such as the PATH and the log path,
    // from being taken for arguments. If the closing tag is absent, the rest of the text is
    // searched.
    const auto close = text.find("</array>", key);
    std::string_view array = text.substr(key, close == std::string_view::npos ? std::string_view::npos : close - key);
    for (std::size_t at = 0; (at = array.find("<string>", at)) != std::string_view::npos;) {
      const auto end = array.find("</string>", at);
      if (end == std::string_view::npos) break;
      // The 8 is the length of the opening string tag.
      args.push_back(xml_unescape(array.substr(at + 8, end - at - 8)));
      at = end;
    }
    return args;
  }
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The first line starting with ExecStart= decides, after leading blanks are removed; a
    // commented-out one does not match. The 10 is the length of that prefix.
    if (line.rfind("ExecStart=", 0) == 0) return systemd_words(line.substr(10));
  }
  return args;
}

std::optional<std::uint16_t> port_word(std::string_view w) {
  // At most five digits keeps the value at 99999 or less, so from_chars cannot overflow and its
  // result needs no check. 0 and 65536 are refused below, while 07575 reads as 7575.
  if (w.empty() || w.size() > 5 || w.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  std::from_chars(w.data(), w.data() + w.size(), port);
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::optional<std::uint16_t> service_file_port(std::string_view text) {
  const auto args = service_arguments(text);
  // Starts at 1 to skip the program itself. The first port option with a value decides: if that
  // value is not a valid port the answer is none, and later options are not tried. For "kv serve
  // --port 7575 --no-open" the match is at i = 2 and args[3] is read.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if ((args[i] == "--port" || args[i] == "-p") && i + 1 < args.size()) return port_word(args[i + 1]);
    if (args[i].rfind("--port=", 0) == 0) return port_word(std::string_view(args[i]).substr(7));
  }
  return std::nullopt;
}

}  // namespace kv::platform
