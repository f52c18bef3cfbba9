#include "util/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Text, CutsCountCharacters) {
  EXPECT_EQ(char_count("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(cut_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(cut_chars("abc", 10), "abc");
}

TEST(Text, CellsPadAndCutByTerminalColumns) {
  struct Case {
    const char* name;
    std::size_t width;  // columns the name takes
    const char* cell6;  // the name as a 6-column table cell
  } cases[] = {
      {"node", 4, "node  "},
      {"postgres-main", 13, "postgr"},
      {"h\xC3\xA9llo", 5, "h\xC3\xA9llo "},                                     // one-column accented letter
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 6, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},  // 日本語: two columns each
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE5\x90\x8D", 8, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"a\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 7, "a\xE6\x97\xA5\xE6\x9C\xAC "},  // a wide character is never cut in half
      {"\xEF\xBD\xB1\xEF\xBD\xB2", 2, "\xEF\xBD\xB1\xEF\xBD\xB2    "},          // half-width katakana: one column
      {"\xF0\x9F\x9A\x80go", 4, "\xF0\x9F\x9A\x80go  "},                       // 🚀 emoji: two columns
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2, "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD    "},  // 👍 + skin tone
      {"cafe\xCC\x81s", 5, "cafe\xCC\x81s "},                                // combining acute accent
      {"abcde\xCC\x81xyz", 8, "abcde\xCC\x81x"},                              // the mark stays with its letter
      // 👨‍👩‍👧 (man ZWJ woman ZWJ girl): one picture
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7!", 3,
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7!   "},
      {"x\xEF\xB8\x8Fy", 2, "x\xEF\xB8\x8Fy    "},                             // a variation selector takes no column
      // Control characters print as '?': escape sequences, newlines, tabs, DEL and C1 (U+009B).
      {"\x1b[41mRED", 8, "?[41mR"},
      {"two\nlines", 9, "two?li"},
      {"a\tb\x7F", 4, "a?b?  "},
      {"x\xC2\x9B" "2J", 4, "x?2J  "},
      {"bad\xFF", 4, "bad\xEF\xBF\xBD  "},                                   // invalid UTF-8 shows as U+FFFD
      {"", 0, "      "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_width(c.name), c.width) << c.name;
    const std::string cell6 = cell(c.name, 6);
    EXPECT_EQ(cell6, c.cell6) << c.name;
    EXPECT_EQ(display_width(cell6), 6u) << c.name;
    EXPECT_EQ(display_width(pad_right(c.name, 20)), std::max<std::size_t>(20, c.width)) << c.name;
    EXPECT_EQ(display_width(pad_left(c.name, 20)), std::max<std::size_t>(20, c.width)) << c.name;
  }
  EXPECT_EQ(pad_left("ab", 4), "  ab");
  EXPECT_EQ(pad_right("toolong", 3), "toolong");  // padding never cuts
  EXPECT_EQ(printable("tab\there"), "tab?here");
  EXPECT_EQ(printable("ok \xE2\x9C\x93"), "ok \xE2\x9C\x93");
}

TEST(Text, CountNounUsesTheSingularForOne) {
  EXPECT_EQ(count_noun(0, "process", "processes"), "0 processes");
  EXPECT_EQ(count_noun(1, "process", "processes"), "1 process");
  EXPECT_EQ(count_noun(2, "child", "children"), "2 children");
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
    const auto r = fmt::format_to_n(buf, sizeof buf, "{}", v);  // shortest form, also before macOS 13.3
    const std::string_view text(buf, r.size);
    EXPECT_EQ(parse_f32(text), v) << text;
  }
}

TEST(Text, LowerCasingKnowsUnicode) {
  EXPECT_EQ(to_lower_unicode("ÄÖÜ Straße ΣΑΣ ДОКЕР Code Helper"), "äöü straße σασ докер code helper");
  EXPECT_EQ(to_lower_unicode("\xFF" "A"), "\xEF\xBF\xBD" "a");
}
