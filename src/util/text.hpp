#pragma once
// Text helpers. Strings are UTF-8; widths and cuts count characters (code points), not bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::text {

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid subpart).
std::string sanitize_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

std::size_t char_count(std::string_view s);
// The first n characters of s.
std::string_view cut_chars(std::string_view s, std::size_t n);

// Terminal text. Names come from outside (process tables, plists, stores): a control character
// (C0, DEL, C1) could move the cursor or repaint the screen, so each prints as '?', and invalid
// UTF-8 as U+FFFD. JSON and CSV keep the real text.
std::string printable(std::string_view s);
// Columns the text takes on a terminal once printable: CJK and emoji 2, combining marks, joiners
// and variation selectors 0; an emoji joined by U+200D to the one before it adds nothing.
std::size_t display_width(std::string_view s);
// The longest printable prefix of s that fits in `columns` (a wide character never half-shown).
std::string cut_width(std::string_view s, std::size_t columns);
// Printable text padded with spaces to `width` columns; wider text is left whole.
std::string pad_right(std::string_view s, std::size_t width);
std::string pad_left(std::string_view s, std::size_t width);
// A table cell: printable, cut to `width` columns and padded to exactly `width`.
std::string cell(std::string_view s, std::size_t width);
// "1 process", "3 processes".
std::string count_noun(std::uint64_t n, std::string_view singular, std::string_view plural);

std::string to_lower_ascii(std::string_view s);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);
// Lower-cases every character that has a lower-case form (not just ASCII).
std::string to_lower_unicode(std::string_view s);
std::string_view trim(std::string_view s);
// Splits at runs of ASCII whitespace; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);
// Splits at "\n", dropping one trailing "\r" from each line; a final empty piece is not returned.
std::vector<std::string_view> lines(std::string_view s);

bool contains(std::string_view haystack, std::string_view needle);
std::string repeat(std::string_view s, std::size_t n);

}  // namespace kv::text

namespace kv::text {
// A number in the forms a float literal takes ("12", "-3.5", "+1e3", "inf", "NaN"); the whole
// token must be the number. Correctly rounded to the nearest float (double).
std::optional<float> parse_f32(std::string_view s);
std::optional<double> parse_f64(std::string_view s);
}  // namespace kv::text
