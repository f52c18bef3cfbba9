#include "util/units.hpp"

#include <fmt/format.h>

#include <iterator>

namespace kv::units {
namespace {

std::string scaled(double v, std::string_view suffix) {
  if (!(v >= 0)) v = 0;
  if (v < 999.5) return fmt::format("{:.0f} B{}", v, suffix);
  static constexpr std::string_view prefixes[] = {"Ki", "Mi", "Gi", "Ti"};
  std::size_t u = 0;
  v /= kKiB;
  // Moving up at 999.5 (not 1024) keeps "1000 KiB/s" and wider texts out of narrow columns.
  while (v >= 999.5 && u + 1 < std::size(prefixes)) {
    v /= kKiB;
    ++u;
  }
  return v < 99.95 ? fmt::format("{:.1f} {}B{}", v, prefixes[u], suffix) : fmt::format("{:.0f} {}B{}", v, prefixes[u], suffix);
}

}  // namespace

std::string rate(double bytes_per_s) { return scaled(bytes_per_s, "/s"); }
std::string size(double bytes) { return scaled(bytes, ""); }

}  // namespace kv::units
