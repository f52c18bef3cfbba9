#pragma once
#include <optional>
#include <string>

namespace kv::platform {

// HOME when set and not empty, else the user database's entry for the current uid.
std::optional<std::string> home_dir();

// The running executable's path as the operating system reports it.
std::optional<std::string> executable_path();

}  // namespace kv::platform
