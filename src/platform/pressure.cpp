#include "platform/pressure.hpp"

#include "util/text.hpp"

namespace kv::platform {
namespace {

// The value of "avg10=" on a line such as "some avg10=1.23 avg60=0.50 avg300=0.10 total=123".
std::optional<double> avg10(std::string_view line) {
  for (auto word : text::split_whitespace(line))
    if (word.substr(0, 6) == "avg10=") return text::parse_f64(word.substr(6));
  return std::nullopt;
}

}  // namespace

std::string memory_pressure_from_psi(std::string_view text) {
  std::optional<double> some, full;
  for (auto line : text::lines(text)) {
    const auto t = text::trim(line);
    if (t.substr(0, 5) == "some ") some = avg10(t);
    if (t.substr(0, 5) == "full ") full = avg10(t);
  }
  // Only "some" is required; without it there is nothing to grade, and "normal" would be a false
  // all-clear.
  if (!some) return "unknown";
  // Tested before "warn" because "full" can raise the level alone: some 12 with full 5 is
  // "critical".
  if (*some >= kPsiCriticalSome || (full && *full >= kPsiCriticalFull)) return "critical";
  if (*some >= kPsiWarnSome) return "warn";
  return "normal";
}

}  // namespace kv::platform
