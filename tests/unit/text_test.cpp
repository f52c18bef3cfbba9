#include "util/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace kv::text;

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},                       // valid two-byte
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                   // stray byte
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},                 // truncated three-byte: one U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong: each byte replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"end\xF0\x9F\x98", "end\xEF\xBF\xBD"},               // cut-off emoji at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.in), c.want) << c.in;
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.in)));
  }
}

TEST(Text, WidthsAndCutsCountCharacters) {
  EXPECT_EQ(char_count("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(cut_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(cut_chars("abc", 10), "abc");
  EXPECT_EQ(pad_right("\xC3\xA9", 3), "\xC3\xA9  ");
  EXPECT_EQ(pad_left("ab", 4), "  ab");
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
}

TEST(Text, LinesDropCarriageReturns) {
  const auto l = lines("a\r\nb\n\nc");
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "a");
  EXPECT_EQ(l[2], "");
  EXPECT_EQ(l[3], "c");
  EXPECT_TRUE(lines("").empty());
}

TEST(Text, ParseF32AcceptsFloatLiteralsOnly) {
  struct Case {
    const char* in;
    std::optional<float> want;
  } cases[] = {
      {"12", 12.0f}, {"-3.5", -3.5f}, {"+1e3", 1000.0f}, {"0.25", 0.25f}, {"", std::nullopt},
      {"12abc", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt}, {"1,5", std::nullopt},
      {"1e400", INFINITY}, {"1e-400", 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_f32(c.in), c.want) << c.in;
  EXPECT_TRUE(std::isnan(*parse_f32("NaN")));
}
