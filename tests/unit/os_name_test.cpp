/*
 * Checks how version strings and os-release text turn into a display name, with the input passed
 * in as plain values so the host's own system plays no part.
 */
#include "platform/os_name.hpp"

#include <gtest/gtest.h>

using namespace kv::platform;

TEST(MacosName, ReleaseTable) {
  // The prefix follows the version: 10.1.5 gives Mac OS X, 10.10.5 gives OS X and 10.16 gives
  // macOS. A release with no known name, 27.0, keeps just its number.
  struct Case {
    std::optional<std::string_view> version;
    const char* want;
  } cases[] = {
      {"15.1", "macOS 15.1 Sequoia"},       {"14.6.1", "macOS 14.6.1 Sonoma"},
      {"11.7", "macOS 11.7 Big Sur"},       {"10.16", "macOS 10.16 Big Sur"},
      {"10.10.5", "OS X 10.10.5 Yosemite"}, {"10.11", "OS X 10.11 El Capitan"},
      {"10.1.5", "Mac OS X 10.1.5 Puma"},   {"10.0", "Mac OS X 10.0 Cheetah"},
      {"26.0", "macOS 26.0 Tahoe"},         {"27.0", "macOS 27.0"},
      {std::nullopt, "macOS"},
  };
  for (const auto& c : cases) EXPECT_EQ(macos_long_name(c.version), c.want);
}

TEST(OsRelease, PrettyName) {
  // The NAME line comes first and must not be taken for PRETTY_NAME; the surrounding quotes are
  // dropped.
  EXPECT_EQ(os_release_pretty_name("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os_release_pretty_name("PRETTY_NAME=Alpine\n"), "Alpine");
  EXPECT_EQ(os_release_pretty_name("NAME=x\n"), std::nullopt);
}
