#pragma once
// Names of the system's users, from the user database.
#include <cstdint>
#include <string>

namespace kv::platform {

// The login name of uid, or the number itself where the database has none. Looked up once per
// uid for the life of the program (directory services can be slow to answer).
std::string user_name(std::uint32_t uid);

}  // namespace kv::platform
