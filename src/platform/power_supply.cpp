/*
 * Picks out of an inhibitor listing the pids that block sleep or idle, judging each row on its
 * own, so headings and malformed rows drop out without ending the parse.
 */
#include "platform/power_supply.hpp"

#include <charconv>

#include "util/text.hpp"

namespace kv::platform {

std::set<std::uint32_t> parse_sleep_inhibitors(std::string_view list_output) {
  std::set<std::uint32_t> out;
  auto number = [](std::string_view w) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (w.empty() || ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
    return v;
  };
  for (auto line : text::lines(list_output)) {
    const auto words = text::split_whitespace(line);
    // Seven words are enough for a row whose WHY is empty.
    if (words.size() < 7 || words.back() != "block") continue;
    // WHO may hold spaces: the row's fixed part starts at the first "UID USER PID" triple.
    for (std::size_t i = 1; i + 4 < words.size(); ++i) {
      // For "My App 1000 ann 4242 app sleep:idle Busy block", i = 1 fails on "App"; i = 2 finds
      // 1000 and 4242, and WHAT is words[6].
      const auto pid = number(words[i + 2]);
      if (!number(words[i]) || !pid) continue;
      const auto what = words[i + 4];
      if (text::contains(what, "sleep") || text::contains(what, "idle")) out.insert(*pid);
      break;
    }
  }
  return out;
}

}  // namespace kv::platform
