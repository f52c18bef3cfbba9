/*
 * Builds display names for operating systems, from a macOS version through a prefix table or from
 * the text of an os-release file.
 */
#include "platform/os_name.hpp"

#include "util/text.hpp"

namespace kv::platform {

std::string macos_long_name(std::optional<std::string_view> version) {
  if (!version) return "macOS";
  struct Row {
    std::string_view prefix, family, release;
  };
  // "10.1" comes after "10.10".."10.16", so those never reach Puma.
  static constexpr Row rows[] = {
      {"26", "macOS", "Tahoe"},           {"15", "macOS", "Sequoia"},        {"14", "macOS", "Sonoma"},
      {"13", "macOS", "Ventura"},
      {"12", "macOS", "Monterey"},        {"11", "macOS", "Big Sur"},        {"10.16", "macOS", "Big Sur"},
      {"10.15", "macOS", "Catalina"},     {"10.14", "macOS", "Mojave"},      {"10.13", "macOS", "High Sierra"},
      {"10.12", "macOS", "Sierra"},       {"10.11", "OS X", "El Capitan"},   {"10.10", "OS X", "Yosemite"},
      {"10.9", "OS X", "Mavericks"},      {"10.8", "OS X", "Mountain Lion"}, {"10.7", "Mac OS X", "Lion"},
      {"10.6", "Mac OS X", "Snow Leopard"}, {"10.5", "Mac OS X", "Leopard"}, {"10.4", "Mac OS X", "Tiger"},
      {"10.3", "Mac OS X", "Panther"},    {"10.2", "Mac OS X", "Jaguar"},    {"10.1", "Mac OS X", "Puma"},
      {"10.0", "Mac OS X", "Cheetah"},
  };
  // The first matching row wins, so "10.15.7" gives "macOS 10.15.7 Catalina". substr stops at the
  // end of the version, so one shorter than the prefix simply does not match.
  for (const auto& r : rows)
    if (version->substr(0, r.prefix.size()) == r.prefix)
      return std::string(r.family) + " " + std::string(*version) + " " + std::string(r.release);
  // A version that no row covers is shown without a release name.
  return "macOS " + std::string(*version);
}

std::optional<std::string> os_release_pretty_name(std::string_view os_release) {
  for (auto line : text::lines(os_release)) {
    line = text::trim(line);
    if (line.substr(0, 12) != "PRETTY_NAME=") continue;
    std::string_view v = line.substr(12);
    // Strips only a matching pair of quotes; the size check keeps a lone quote from pairing with
    // itself. Escapes inside are left alone.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    // An empty value ends the search; later lines are not tried.
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace kv::platform
