#include "util/text.hpp"

#include <cstdlib>
#include <cwctype>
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

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
  const std::size_t n = char_count(s);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out.append(s);
  return out;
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
