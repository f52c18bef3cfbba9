#pragma once
#include <optional>
#include <string>

namespace kv::platform {

// HOME when set and not empty, else the user database's entry for the current uid.
std::optional<std::string> home_dir();

}  // namespace kv::platform
