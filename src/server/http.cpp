/*
 * Implements the request accessors, reply builders and query decoding that need no socket.
 * Request::path leaves escapes in place, so a caller wanting plain text decodes it with
 * percent_decode. parse_query splits on the raw separators before it decodes, so an escaped & or =
 * stays part of its key or value.
 */
#include "server/http.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"

namespace kv::server {

std::string http_date(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  // The comparison is exact and the first match wins; header_count tells whether a field was
  // repeated.
  for (const auto& [k, v] : headers)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers)
    if (h.first == name) ++n;
  return n;
}

// The view points into target and must not outlive the request.
std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

Response json_reply(const json::Generic& j) { return Response{200, "application/json", json::compact(j), {}, nullptr}; }
Response json_reply(const json::Record& j) { return Response{200, "application/json", json::compact(j), {}, nullptr}; }
Response text_reply(int status, std::string text) {
  return Response{status, "text/plain; charset=utf-8", std::move(text), {}, nullptr};
}
Response empty_reply(int status) { return Response{status, "", "", {}, nullptr}; }

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must follow: "%4" is refused because i + 2 equals the size, while "%41" gives
      // 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  // Checked on the decoded bytes, since an escape such as "%FF" can produce invalid UTF-8 from
  // plain ASCII input.
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

Result<std::map<std::string, std::string>> parse_query(std::string_view query,
                                                       std::initializer_list<std::string_view> known) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    // A key without '=' gets an empty value.
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return Error{"Failed to deserialize query string: invalid percent-encoding"};
    // Decoding has already happened here, so a broken escape fails the query even under an unknown
    // key.
    if (std::find(known.begin(), known.end(), *key) == known.end()) continue;  // unknown keys are ignored
    // emplace keeps the first value and reports false for a second, so "a=1&a=2" is an error when
    // a is known.
    if (!out.emplace(*key, std::move(*value)).second)
      return Error{"Failed to deserialize query string: duplicate field `" + *key + "`"};
  }
  return out;
}

}  // namespace kv::server
