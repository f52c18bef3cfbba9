#include "util/text.hpp"

#include <gtest/gtest.h>

#include <charconv>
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
      {"1e400", INFINITY}, {"1e-400", 0.0f}, {"1.5", 1.5f}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"0x10", std::nullopt}, {"1e", std::nullopt}, {".5", 0.5f}, {"5.", 5.0f}, {".", std::nullopt},
      {"-inf", -INFINITY}, {"Infinity", INFINITY}, {"nan(1)", std::nullopt}, {"-", std::nullopt},
      // Shortest forms of floats read back to the same float (the JSON records write these).
      {"0.6", 0.6f}, {"0.1", 0.1f}, {"3.4028235e38", 3.4028235e38f}, {"1e-45", 1e-45f}, {"16777217", 16777216.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_f32(c.in), c.want) << c.in;
  EXPECT_TRUE(std::isnan(*parse_f32("NaN")));
  EXPECT_TRUE(std::isnan(*parse_f32("nan")));
  // An overlong number (more digits than any buffer the parser keeps on the stack).
  const std::string long_number = "0." + std::string(400, '3');
  EXPECT_EQ(parse_f32(long_number), 1.0f / 3.0f);
  EXPECT_EQ(parse_f64(long_number), 1.0 / 3.0);
  EXPECT_EQ(parse_f64(std::string(400, '9') + "x"), std::nullopt);
  // Doubles are rounded once, to the nearest double (not through float).
  EXPECT_EQ(parse_f64("0.1"), 0.1);
  EXPECT_EQ(parse_f64("1e308"), 1e308);
}

TEST(Text, ParseF32RoundTripsEveryShortestForm) {
  // A sweep across magnitudes: each float's shortest text reads back to exactly that float.
  char buf[64];
  for (float f = 1e-38f; f < 1e38f; f *= 1.37f) {
    const float v = std::nextafter(f, 2 * f);
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    ASSERT_EQ(ec, std::errc());
    EXPECT_EQ(parse_f32(std::string_view(buf, static_cast<std::size_t>(end - buf))), v) << std::string_view(buf, end - buf);
  }
}

TEST(Text, LowerCasingKnowsUnicode) {
  EXPECT_EQ(to_lower_unicode("ÄÖÜ Straße ΣΑΣ ДОКЕР Code Helper"), "äöü straße σασ докер code helper");
  EXPECT_EQ(to_lower_unicode("\xFF" "A"), "\xEF\xBF\xBD" "a");
}
