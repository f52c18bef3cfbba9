#pragma once
// Listening TCP ports with their owning processes, labelled from a table of well-known ports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/listeners.hpp"
#include "util/json.hpp"

namespace kv::ports {

struct ListeningPort {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string process_name;
  std::string label;
  std::string category;  // "dev", "database", "system", "other"
  std::string local_address;
  std::optional<std::string> project;  // "~/src/shop": the project the owner works in
};
// Each port's project, from its owner's working folder.
void fill_projects(std::vector<ListeningPort>& ports);
// "Dev Server · ~/src/shop"; the label alone without a project.
std::string label_with_project(const ListeningPort& p);

struct PortLabel {
  std::string_view label;
  std::string_view category;
};
PortLabel port_label(std::uint16_t port);

// Parses `lsof -F pcn` output: one entry per port (its lowest pid), ascending by port.
std::vector<ListeningPort> parse_lsof_output(std::string_view output);
// Where the OS reports listening sockets itself (Linux), they are read directly; elsewhere lsof
// is run. An empty list when neither gives anything.
std::vector<ListeningPort> list_listening_ports();

struct PortScan {
  std::vector<ListeningPort> ports;
  bool direct = false;     // read from the kernel rather than lsof
  std::size_t hidden = 0;  // listening sockets of no process this user can see, on one address
  bool hidden_for_rights = false;  // some processes could not be looked into: sudo may show more
  // Ports on every interface whose holder is hidden, one entry each (pid 0: unknown), and not
  // among `ports`: the table shows each as a row of its own.
  std::vector<ListeningPort> hidden_any_address;
};
PortScan scan_listening_ports();
// The platform's sockets as the table's entries: one per port (its lowest pid), ascending.
PortScan ports_from_listeners(const platform::ListenerScan& scan);

json::Generic to_json_value(const std::vector<ListeningPort>& ports);
std::string format_ports_table(const std::vector<ListeningPort>& ports, std::optional<std::uint16_t> only);
// The table of a direct scan: the same rows; when nothing is listed, an empty message that tells
// whether sockets of other users were left out.
std::string format_ports_table(const PortScan& scan, std::optional<std::uint16_t> only);

// The `ports` command.
int run_ports_command(std::optional<std::uint16_t> only);

}  // namespace kv::ports
