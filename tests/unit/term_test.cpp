/*
 * Checks when output gets colour, given three environment values and a terminal flag, and that a
 * stateful filter strips colour codes from text fed in pieces.
 */
#include "util/term.hpp"

#include <gtest/gtest.h>

using kv::term::ColourFilter;
using kv::term::colour_wanted;

TEST(Colour, OnlyOnATerminalUnlessTheEnvironmentSaysOtherwise) {
  struct Case {
    const char *force, *no_color, *clicolor;
    bool terminal, want;
  } cases[] = {
      {nullptr, nullptr, nullptr, true, true},
      {nullptr, nullptr, nullptr, false, false},  // a pipe or a file
      {nullptr, "1", nullptr, true, false},
      {nullptr, "", nullptr, true, true},  // set but empty means nothing
      {nullptr, nullptr, "0", true, false},
      {"1", nullptr, nullptr, false, true},
      {"1", "1", nullptr, false, true},  // forcing wins
      {"0", nullptr, nullptr, false, false},
      {"", nullptr, nullptr, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(colour_wanted(c.force, c.no_color, c.clicolor, c.terminal), c.want)
        << (c.force ? c.force : "-") << " " << (c.no_color ? c.no_color : "-") << " " << (c.clicolor ? c.clicolor : "-") << " "
        << c.terminal;
}

TEST(Colour, TheFilterDropsColourCodesOnlyEvenWhenSplitAcrossWrites) {
  // One filter serves all the calls below, since a sequence begun in one feed may end in a later
  // one.
  ColourFilter f;
  EXPECT_EQ(f.feed("  \x1b[32m✓\x1b[0m done\n"), "  ✓ done\n");
  EXPECT_EQ(f.feed("\x1b[1;4mUsage:\x1b[0m x"), "Usage: x");
  // Other sequences pass: a watch screen still clears.
  EXPECT_EQ(f.feed("\x1b[2J\x1b[H"), "\x1b[2J\x1b[H");
  // ESC and "[3" are held back until the m completes a colour code, which is then dropped whole.
  EXPECT_EQ(f.feed("a\x1b"), "a");
  EXPECT_EQ(f.feed("[3"), "");
  EXPECT_EQ(f.feed("3mb"), "b");
  // The last ESC waits; K then ends a sequence that is no colour, so the held byte comes out too.
  EXPECT_EQ(f.feed("\x1b(B\x1b"), "\x1b(B");
  EXPECT_EQ(f.feed("[K"), "\x1b[K");
}
