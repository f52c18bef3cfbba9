/*
 * Finds the listening TCP ports and renders them as a text table or JSON. A scan uses the
 * platform's own socket list when it gives one and otherwise parses lsof's output; both routes
 * label the ports, sort them and keep one row per port before projects are filled in from the
 * owners' working folders. Ports whose holder can't be seen travel in a list of their own with pid
 * 0, until the table merges them with the rest.
 */
#include "ports/ports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "collector/project.hpp"
#include "platform/process_tree.hpp"
#include "util/exec.hpp"
#include "util/text.hpp"
#include "util/units.hpp"

namespace kv::ports {

// Exact ports win over the ranges below: 5432 is PostgreSQL although it lies in 5000-5999, while
// 3002 falls through to Dev Server, 631 to System and 4001 to Unknown. The views point at string
// literals, so they stay valid after the return.
PortLabel port_label(std::uint16_t port) {
  switch (port) {
    case 80: return {"HTTP", "system"};
    case 443: return {"HTTPS", "system"};
    case 3000: case 3001: case 3100: case 4000: case 5000: case 8000: case 8080: return {"Dev Server", "dev"};
    case 4200: return {"Angular Dev", "dev"};
    case 5173: case 5174: return {"Vite Dev", "dev"};
    case 5432: return {"PostgreSQL", "database"};
    case 5500: return {"Live Server", "dev"};
    case 5555: return {"Prisma Studio", "dev"};
    case 6006: return {"Storybook", "dev"};
    case 6379: return {"Redis", "database"};
    case 8081: return {"Metro Bundler", "dev"};
    case 8443: return {"HTTPS Dev", "dev"};
    case 8888: return {"Jupyter", "dev"};
    case 9229: return {"Node Debugger", "dev"};
    case 7575: return {"Kestoravin", "dev"};
    case 27017: case 27018: return {"MongoDB", "database"};
    default: break;
  }
  if (port < 1024) return {"System", "system"};
  if ((port >= 3000 && port <= 3999) || (port >= 5000 && port <= 5999) || (port >= 8000 && port <= 8999))
    return {"Dev Server", "dev"};
  return {"Unknown", "other"};
}

namespace {

// One entry per port, ascending. Several processes may listen on one port (SO_REUSEPORT, or a
// socket passed on to children): the lowest pid speaks for it, as lsof lists it first and as it is
// usually the parent that opened the socket.
void one_per_port(std::vector<ListeningPort>& ports) {
  // unique drops only neighbours and keeps the first, so the sort must come before it and put the
  // lowest pid in front: 8080/912, 80/50, 8080/340 becomes 80/50, 8080/340.
  std::stable_sort(ports.begin(), ports.end(),
                   [](const auto& a, const auto& b) { return a.port != b.port ? a.port < b.port : a.pid < b.pid; });
  ports.erase(std::unique(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.port == b.port; }),
              ports.end());
}

}  // namespace

// Each line's first character names its field and the rest is the value. The pid and command carry
// over to the n lines after them, so "p412", "cnode", "n*:3000" yields port 3000 of pid 412, node.
std::vector<ListeningPort> parse_lsof_output(std::string_view output) {
  std::vector<ListeningPort> out;
  std::uint32_t pid = 0;
  bool pid_valid = false;
  std::optional<std::string> command;
  for (auto line : text::lines(output)) {
    if (line.empty()) continue;
    const std::string_view value = line.substr(1);
    switch (line[0]) {
      case 'p': {
        std::string_view digits = value;
        // from_chars accepts no plus sign, so one is removed; a lone "+" leaves no digits and
        // counts as a bad pid.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint32_t v = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // After a bad p line, the n lines up to the next good one belong to nobody.
        pid_valid = ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
        if (pid_valid) pid = v;
        break;
      }
      case 'c': command = text::sanitize_utf8(value); break;  // names are bytes; JSON and the table want UTF-8
      case 'n': {
        if (!command || !pid_valid) break;
        // The last colon is the one before the port, as IPv6 addresses hold colons themselves:
        // "[::1]:3000" splits before 3000.
        const auto colon = value.rfind(':');
        if (colon == std::string_view::npos) break;
        // The port ends at the first non-digit, so text after it does no harm. "*:*" leaves no
        // digits and is dropped below.
        std::size_t end = colon + 1;
        while (end < value.size() && value[end] >= '0' && value[end] <= '9') ++end;
        const std::string_view digits = value.substr(colon + 1, end - colon - 1);
        std::uint16_t port = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // Parsing into 16 bits makes a number such as 70000 an out-of-range error, so it is
        // skipped, not wrapped to 4464.
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || port == 0) break;
        const PortLabel l = port_label(port);
        // The address keeps the whole trimmed value, port included, such as "*:3000".
        out.push_back(ListeningPort{port, pid, *command, std::string(l.label), std::string(l.category),
                                    std::string(text::trim(value)), std::nullopt});
        break;
      }
      default: break;  // f lines and anything else
    }
  }
  one_per_port(out);
  return out;
}

PortScan ports_from_listeners(const platform::ListenerScan& scan) {
  PortScan out;
  out.direct = true;
  out.hidden = scan.unowned;
  // One process that could not be looked into is enough; this later decides whether the table
  // suggests sudo.
  out.hidden_for_rights = scan.denied > 0;
  for (const auto& l : scan.owned) {
    const PortLabel label = port_label(l.port);
    out.ports.push_back(ListeningPort{l.port, l.pid, l.process_name, std::string(label.label), std::string(label.category),
                                      l.local_address, std::nullopt});
  }
  one_per_port(out.ports);
  for (const auto& s : scan.unowned_any_address) {
    // Only the port is compared, against both lists: a port with a visible owner gets no second
    // row for a hidden holder. This relies on out.ports being complete by now.
    const auto known = [&](const ListeningPort& p) { return p.port == s.port; };
    if (std::any_of(out.ports.begin(), out.ports.end(), known) ||
        std::any_of(out.hidden_any_address.begin(), out.hidden_any_address.end(), known))
      continue;  // the row of its port is there already (an IPv4 and IPv6 pair)
    const PortLabel label = port_label(s.port);
    // Pid 0 and the empty name mark the holder as unknown; the table prints a placeholder for
    // both.
    out.hidden_any_address.push_back(
        ListeningPort{s.port, 0, "", std::string(label.label), std::string(label.category), s.local_address, std::nullopt});
  }
  std::sort(out.hidden_any_address.begin(), out.hidden_any_address.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  return out;
}

// Where the working folder can't be found, the project is left as it was, which is unset for
// freshly scanned ports.
void fill_projects(std::vector<ListeningPort>& ports) {
  for (auto& p : ports)
    if (const auto folder = platform::working_folder(p.pid)) p.project = collector::project_of(*folder);
}

std::string label_with_project(const ListeningPort& p) {
  if (!p.project) return p.label;
  return p.label + " · " + *p.project;
}

// A platform list that is present but empty still counts as the answer; lsof runs only when there
// is no list at all. Its exit status isn't checked, so whatever it printed is parsed. With neither
// source the scan is empty and direct stays false.
PortScan scan_listening_ports() {
  PortScan out;
  if (auto direct = platform::list_tcp_listeners()) {
    out = ports_from_listeners(*direct);
  } else if (auto r = exec::capture({"lsof", "-iTCP", "-P", "-n", "-sTCP:LISTEN", "-F", "pcn"})) {
    out.ports = parse_lsof_output(r->out);
  }
  // Hidden ports are left out here, as pid 0 names no owner to look up.
  fill_projects(out.ports);
  return out;
}

std::vector<ListeningPort> list_listening_ports() { return scan_listening_ports().ports; }

// A missing project is written as null, so each entry has the same keys.
json::Generic to_json_value(const std::vector<ListeningPort>& ports) {
  json::Generic out = json::Generic::array();
  for (const auto& p : ports)
    out.push_back({{"port", p.port},
                   {"pid", p.pid},
                   {"process_name", p.process_name},
                   {"label", p.label},
                   {"category", p.category},
                   {"local_address", p.local_address},
                   {"project", p.project ? json::Generic(*p.project) : json::Generic(nullptr)}});
  return out;
}

namespace {
// The Label column is 15 wide, wider where a label carries its project, so addresses stay in line.
std::size_t label_width(const std::vector<ListeningPort>& ports) {
  std::size_t w = 15;
  // Width is counted as displayed, not in bytes: the "·" before a project takes two bytes in UTF-8
  // but one column.
  for (const auto& p : ports) w = std::max(w, text::display_width(label_with_project(p)));
  return w;
}

// The header and the rows of one table must get the same label_w, or the columns after the label
// shift.
std::string row(std::string_view port, std::string_view pid, std::string_view process, std::string_view label,
                std::string_view address, std::size_t label_w) {
  return text::pad_left(port, 6) + "  " + text::pad_left(pid, 7) + "  " + text::pad_right(process, 30) + "  " +
         text::pad_right(label, label_w) + "  " + text::pad_right(address, 20) + "\n";
}

std::string header(std::size_t label_w) {
  return row("Port", "PID", "Process", "Label", "Address", label_w) + std::string(67 + label_w, '-') + "\n";
}
}  // namespace

std::string format_ports_table(const std::vector<ListeningPort>& ports, std::optional<std::uint16_t> only) {
  const std::size_t w = label_width(ports);
  std::string out = header(w);
  if (ports.empty()) return out + "No listening ports found. You may need to run with sudo.\n";
  for (const auto& p : ports)
    if (!only || p.port == *only)
      out += row(std::to_string(p.port), std::to_string(p.pid), p.process_name, label_with_project(p), p.local_address, w);
  return out;
}

// Rows are printed when there are any, and lsof scans take that path even when empty. What remains
// is a direct scan with nothing to list, whose closing message depends on hidden and
// hidden_for_rights.
std::string format_ports_table(const PortScan& scan, std::optional<std::uint16_t> only) {
  // Ports whose holder is hidden but which listen on every interface get rows of their own, the
  // pid and name unknown: they are reachable from the network.
  std::vector<ListeningPort> all = scan.ports;
  all.insert(all.end(), scan.hidden_any_address.begin(), scan.hidden_any_address.end());
  // The hidden rows were appended at the end, so the merged list needs sorting again to put them
  // in their place by port.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  if (!scan.direct || !all.empty()) {
    const std::size_t w = label_width(all);
    std::string out = header(w);
    if (all.empty()) return out + "No listening ports found. You may need to run with sudo.\n";
    for (const auto& p : all)
      if (!only || p.port == *only)
        out += row(std::to_string(p.port), p.pid ? std::to_string(p.pid) : std::string(units::kUnknown),
                   p.pid ? p.process_name : std::string(units::kUnknown), label_with_project(p), p.local_address, w);
    // The count covers the whole scan, so it is left out when a single port was asked for.
    if (scan.direct && scan.hidden > 0 && !only) {
      const bool one = scan.hidden == 1;
      // Noun and verb follow the count: 1 gives "1 more listening port belongs", 3 gives "3 more
      // listening ports belong".
      out += scan.hidden_for_rights
                 ? fmt::format("{} more listening port{} belong{} to other users' processes; run with sudo to see them.\n",
                               scan.hidden, one ? "" : "s", one ? "s" : "")
                 : fmt::format("{} more listening port{} {} held by no process visible here (the kernel's own, or another "
                               "container's).\n", scan.hidden, one ? "" : "s", one ? "is" : "are");
    }
    return out;
  }
  // Read from the kernel, an empty list is the truth, not a missing tool; only sockets of other
  // users' processes need more rights. Without any process left unread (root), more rights would
  // show nothing more.
  std::string out = header(15);
  // No rows exist here, so the header above uses the minimum label width of 15.
  if (scan.hidden == 0) return out + "No listening ports found.\n";
  if (!scan.hidden_for_rights)
    return out + fmt::format("No listening ports of visible processes; {} {} held by no process visible here (the kernel's own, "
                             "or another container's).\n", scan.hidden, scan.hidden == 1 ? "is" : "are");
  return out + fmt::format("No listening ports of your processes; {} belong{} to other users' processes. Run with sudo to see them.\n",
                           scan.hidden, scan.hidden == 1 ? "s" : "");
}

int run_ports_command(std::optional<std::uint16_t> only) {
  const std::string out = format_ports_table(scan_listening_ports(), only);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::ports
