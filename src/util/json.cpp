#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kv::json {

double shortest_f32(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, f);
  if (ec != std::errc()) return static_cast<double>(f);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace kv::json
