#pragma once
// Listening TCP ports with their owning processes, labelled from a table of well-known ports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace kv::ports {

struct ListeningPort {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string process_name;
  std::string label;
  std::string category;  // "dev", "database", "system", "other"
  std::string local_address;
};

struct PortLabel {
  std::string_view label;
  std::string_view category;
};
PortLabel port_label(std::uint16_t port);

// Parses `lsof -F pcn` output: one entry per port (the first met), ascending by port.
std::vector<ListeningPort> parse_lsof_output(std::string_view output);
// Runs lsof; an empty list when it cannot be started.
std::vector<ListeningPort> list_listening_ports();

json::Generic to_json_value(const std::vector<ListeningPort>& ports);
std::string format_ports_table(const std::vector<ListeningPort>& ports, std::optional<std::uint16_t> only);

// The `ports` command.
int run_ports_command(std::optional<std::uint16_t> only);

}  // namespace kv::ports
