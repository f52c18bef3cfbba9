#pragma once
// gzip members (RFC 1952) of replies shared by many clients, made once per reply.
#include <optional>
#include <string>
#include <string_view>

namespace kv::gzip {

// The gzip member of `plain`; none if zlib fails (or the build has no zlib).
std::optional<std::string> compress(std::string_view plain);

}  // namespace kv::gzip
