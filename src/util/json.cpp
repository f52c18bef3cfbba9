#include "util/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kv::json {

// The float's shortest form as std::to_chars(float) writes it, which macOS offers only from 13.3:
// fmt gives the same shortest digits. The one difference is in whole numbers of 2^24 and more,
// where to_chars, when the fixed form is not longer than the scientific one, writes the exact
// value (33554632) rather than the shortest digits padded with zeros (33554630).
double shortest_f32(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  const auto r = fmt::format_to_n(buf, sizeof buf - 1, "{}", f);
  *r.out = '\0';
  const std::string_view text(buf, r.size);
  if (std::fabs(f) >= 16777216.0f && text.find('e') == std::string_view::npos) {
    const std::string_view digits = text.substr(text.front() == '-' ? 1 : 0);
    const std::size_t significant = digits.find_last_not_of('0') + 1;
    const std::size_t exponent = digits.size() - 1;
    const std::size_t scientific = significant + (significant > 1 ? 1 : 0) + 2 + (exponent >= 100 ? 3 : 2);
    if (digits.size() <= scientific) return static_cast<double>(f);
  }
  return std::strtod(buf, nullptr);
}

}  // namespace kv::json
