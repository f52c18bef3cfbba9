#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// Long name of a macOS product version ("15.1" -> "macOS 15.1 Sequoia"); "macOS" without one.
std::string macos_long_name(std::optional<std::string_view> product_version);

// PRETTY_NAME of an os-release file, unquoted; none when absent.
std::optional<std::string> os_release_pretty_name(std::string_view os_release);

struct OsName {
  std::string label;      // what the `info` line is headed with: "macOS", "Linux"
  std::string long_name;  // "macOS 15.1 Sequoia", "Debian GNU/Linux 12 (bookworm)"
};
// The operating system actually running.
OsName os_name();

}  // namespace kv::platform
