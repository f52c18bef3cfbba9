#pragma once
// Shared pieces of the fuzz targets: the input as text, and a hard stop when an invariant fails
// (libFuzzer keeps the input that made it abort).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kv::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

#define KV_FUZZ_CHECK(cond) \
  do {                      \
    if (!(cond)) ::kv::fuzz::broken(#cond); \
  } while (0)

}  // namespace kv::fuzz
