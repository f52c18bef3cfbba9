#pragma once
#include <cstdio>
#include <string_view>

namespace kv {

// A command's fatal failure: one red-cross line on standard error; the exit status to return.
inline int fail(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "  \x1b[31m✗\x1b[0m %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

}  // namespace kv
