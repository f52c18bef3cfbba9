#pragma once
// gzip members (RFC 1952) of replies shared by many clients, made once per reply.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv::gzip {

// The gzip member of `plain`; none if zlib fails (or the build has no zlib).
std::optional<std::string> compress(std::string_view plain);

// A member made of runs of the text deflated apart (on threads of the caller's): every run but
// the last ends on a byte boundary (a sync flush), so their streams joined in order are one
// deflate stream, and the member's checksum is the runs' combined.
struct Run {
  std::string deflated;
  std::uint32_t crc = 0;
  std::size_t size = 0;  // of the text
};
std::optional<Run> deflate_run(std::string_view text, bool last);
std::string join_runs(std::span<const Run> runs);

}  // namespace kv::gzip
