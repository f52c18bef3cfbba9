#include "util/text.hpp"

#include <cstdlib>
#include <cwctype>
#include <wchar.h>
#include <locale.h>

#include <optional>

namespace kv::text {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
// Follows the well-formed byte table of Unicode (no overlongs, no surrogates, <= U+10FFFF).
std::size_t valid_seq_len(std::string_view s, std::size_t i, std::size_t* bad_len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  *bad_len = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (t < l || t > h) return 0;
    *bad_len = k + 1;  // the maximal invalid subpart grows with each good continuation
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, bad;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = valid_seq_len(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0, bad;
  while (i < s.size()) {
    const std::size_t n = valid_seq_len(s, i, &bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view cut_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// A UTF-8 character-type locale for the C library's wide-character tables, which know the case
// pairs of Unicode. "C.UTF-8" is missing on older Macs and some minimal systems; the others are
// the usual spellings there. Null only when none exists.
locale_t utf8_ctype() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8", "C.utf8"})
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

// towlower in the UTF-8 locale for this thread only (uselocale is POSIX; towlower_l is not declared
// everywhere by the same header).
class ThreadCtype {
 public:
  explicit ThreadCtype(locale_t l) : old_(l ? uselocale(l) : static_cast<locale_t>(nullptr)) {}
  ~ThreadCtype() {
    if (old_) uselocale(old_);
  }
  ThreadCtype(const ThreadCtype&) = delete;
  ThreadCtype& operator=(const ThreadCtype&) = delete;
  bool active() const { return old_ != nullptr; }

 private:
  locale_t old_;
};


struct Range {
  std::uint32_t first, last;
};

template <std::size_t N>
bool in_table(const Range (&table)[N], std::uint32_t cp) {
  std::size_t lo = 0, hi = N;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (cp > table[mid].last) lo = mid + 1;
    else if (cp < table[mid].first) hi = mid;
    else return true;
  }
  return false;
}

// Always zero columns, whatever the C library says: combining marks, zero-width spaces and joiners,
// bidi marks, variation selectors, emoji skin-tone modifiers (they merge into the emoji before them)
// and tag characters. Sorted, for the binary search.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1160, 0x11FF}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// Emoji shown as pictures (two columns). Some C libraries still give them one column.
constexpr Range kEmojiWide[] = {
    {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},
    {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248},
    {0x1F250, 0x1F251}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393},
    {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F3FA},
    {0x1F400, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F},
    {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF},
    {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A},
    {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},
};

// East Asian wide and fullwidth blocks, for when there is no UTF-8 locale or the C library does not
// know a character.
constexpr Range kEastAsianWide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1B000, 0x1B2FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

constexpr std::uint32_t kZwj = 0x200D;

// Decodes the code point at s[i] (s is valid UTF-8) and moves i past it.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  std::uint32_t cp = len == 1 ? c : c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Columns of one printable code point; `ctype` is the UTF-8 locale switched on for this thread.
std::size_t code_point_width(std::uint32_t cp, const ThreadCtype& ctype) {
  if (cp < 0x80) return 1;
  if (in_table(kZeroWidth, cp)) return 0;
  if (in_table(kEmojiWide, cp)) return 2;
  if (ctype.active()) {
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    if (w >= 0) return static_cast<std::size_t>(w);
  }
  return in_table(kEastAsianWide, cp) ? 2 : 1;
}

// Walks the printable text, handing each code point's byte end and width to `fn` until it
// returns false. A character joined to an emoji by U+200D is drawn inside that emoji's two columns.
template <typename Fn>
void walk_widths(std::string_view s, Fn fn) {
  std::optional<ThreadCtype> ctype;
  bool after_emoji_zwj = false, last_was_emoji = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t w;
    std::uint32_t cp;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      cp = static_cast<unsigned char>(s[i++]);
      w = 1;
    } else {
      if (!ctype) ctype.emplace(utf8_ctype());
      cp = next_code_point(s, i);
      w = code_point_width(cp, *ctype);
    }
    if (after_emoji_zwj && w > 0) w = 0;
    if (cp == kZwj) {
      after_emoji_zwj = last_was_emoji;
    } else if (!in_table(kZeroWidth, cp)) {
      after_emoji_zwj = false;
      last_was_emoji = cp >= 0x80 && (in_table(kEmojiWide, cp) || (last_was_emoji && w == 0));
    }
    if (!fn(i, w)) return;
  }
}
}  // namespace

std::string to_lower_unicode(std::string_view in) {
  const std::string s = sanitize_utf8(in);
  std::string out;
  out.reserve(s.size());
  std::optional<ThreadCtype> ctype;  // switched on at the first non-ASCII character only
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    if (!ctype) ctype.emplace(utf8_ctype());
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    const std::uint32_t lower = ctype->active() ? static_cast<std::uint32_t>(std::towlower(static_cast<wint_t>(cp))) : cp;
    append_utf8(out, lower);
    i += len;
  }
  return out;
}

std::string printable(std::string_view in) {
  bool clean = true;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) {
      clean = false;
      break;
    }
  }
  if (clean) return std::string(in);
  const std::string s = sanitize_utf8(in);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back('?');
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out.push_back('?');  // C1 controls U+0080..U+009F, which some terminals obey as escapes
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::size_t display_width(std::string_view s) {
  const std::string p = printable(s);
  std::size_t total = 0;
  walk_widths(p, [&](std::size_t, std::size_t w) {
    total += w;
    return true;
  });
  return total;
}

std::string cut_width(std::string_view s, std::size_t columns) {
  std::string p = printable(s);
  std::size_t used = 0, end = 0;
  walk_widths(p, [&](std::size_t next, std::size_t w) {
    if (used + w > columns) return false;
    used += w;
    end = next;
    return true;
  });
  p.resize(end);
  return p;
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out = printable(s);
  const std::size_t n = display_width(out);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
  const std::string p = printable(s);
  const std::size_t n = display_width(p);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out.append(p);
  return out;
}

std::string cell(std::string_view s, std::size_t width) { return pad_right(cut_width(s, width), width); }

std::string count_noun(std::uint64_t n, std::string_view singular, std::string_view plural) {
  std::string out = std::to_string(n);
  out += ' ';
  out += n == 1 ? singular : plural;
  return out;
}

static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

namespace {

// True when s is a whole decimal number as a float literal writes it ([-]digits[.digits][e[+-]digits],
// at least one digit before the exponent) or inf/infinity/nan in any case, with an optional '-'.
// strtod alone would also take leading blanks, hexadecimal and "nan(...)".
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const std::string_view rest = s.substr(i);
  if (rest.size() == 3 || rest.size() == 8) {
    const std::string word = to_lower_ascii(rest);
    if (word == "inf" || word == "nan" || word == "infinity") return true;
  }
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  std::size_t digits = 0;
  while (digit(i)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

// strtod/strtof need a terminated string; numbers are short, so a stack buffer serves most.
// The program never changes LC_NUMERIC (the terminal code sets LC_CTYPE only), so the decimal
// point is always '.'. Overflow rounds to infinity and underflow towards zero, as a literal does.
template <typename T, typename Fn>
std::optional<T> parse_terminated(std::string_view s, Fn fn) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!is_decimal_number(s)) return std::nullopt;
  char small[64];
  std::string big;
  const char* z;
  if (s.size() < sizeof small) {
    s.copy(small, s.size());
    small[s.size()] = '\0';
    z = small;
  } else {
    big.assign(s);
    z = big.c_str();
  }
  return static_cast<T>(fn(z, nullptr));
}

}  // namespace

std::optional<float> parse_f32(std::string_view s) { return parse_terminated<float>(s, std::strtof); }
std::optional<double> parse_f64(std::string_view s) { return parse_terminated<double>(s, std::strtod); }

}  // namespace kv::text
