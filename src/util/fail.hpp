#pragma once
#include <cstdio>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace kv {

// A command's fatal failure: one red-cross line on standard error; the exit status to return.
// Messages quote names from outside (webhooks, labels, profiles), so they print as terminal text.
inline int fail(std::string_view message) {
  std::fflush(stdout);
  const std::string shown = text::printable(message);
  std::fprintf(stderr, "  \x1b[31m✗\x1b[0m %s\n", shown.c_str());
  return 1;
}

}  // namespace kv
