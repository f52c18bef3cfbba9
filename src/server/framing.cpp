/*
 * Decides from raw bytes and parsed header fields whether a request can be delimited in just one
 * way. The scan and the empty-line count work on a buffer that may still be growing, the other two
 * on a target and headers already taken apart. No state is kept between calls, so the caller holds
 * the bytes and passes them again when more arrive.
 */
#include "server/framing.hpp"

#include "util/text.hpp"

namespace kv::server {

HeadScan scan_head(std::string_view bytes, std::size_t& head_size) {
  // Scanning restarts at the first byte each time, so a "\r\n" split across two reads is still
  // recognised.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\0') return HeadScan::Malformed;
    if (c != '\n') continue;
    if (i == 0 || bytes[i - 1] != '\r') return HeadScan::Malformed;
    // "\r\n\r\n": the line that just ended was empty.
    if (i >= 3 && bytes[i - 2] == '\n' && bytes[i - 3] == '\r') {
      // For "GET / HTTP/1.1\r\n\r\n" the last line feed is at index 17, so the size is 18.
      head_size = i + 1;
      return HeadScan::Complete;
    }
  }
  return HeadScan::Incomplete;
}

std::size_t leading_empty_lines(std::string_view bytes) {
  std::size_t n = 0;
  while (bytes.substr(n, 2) == "\r\n") n += 2;
  return n;
}

std::optional<AbsoluteTarget> split_absolute_target(std::string_view target) {
  const auto colon = target.find("://");
  if (colon == std::string_view::npos || target.empty() || target.front() == '/') return std::nullopt;
  const std::string scheme = text::to_lower_ascii(target.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string_view rest = target.substr(colon + 3);
  const auto path = rest.find_first_of("/?");
  AbsoluteTarget out;
  out.authority = std::string(rest.substr(0, path));
  if (path == std::string_view::npos)
    out.origin_form = "/";
  else if (rest[path] == '?')
    out.origin_form = "/" + std::string(rest.substr(path));
  else
    out.origin_form = std::string(rest.substr(path));
  return out;
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> framing_error(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::size_t te_count = 0;
  std::optional<std::string_view> te;
  std::optional<std::string_view> length;
  for (const auto& [name, value] : headers) {
    if (name == "transfer-encoding") {
      ++te_count;
      te = value;
    } else if (name == "content-length") {
      // "5, 5" and repeated fields: every listed value must be the same number.
      std::string_view rest = value;
      do {
        const auto comma = rest.find(',');
        const std::string_view item = text::trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!all_digits(item)) return "Bad Request: malformed Content-Length";
        // Compared as text, so "5" and "05" count as differing.
        if (length && *length != item) return "Bad Request: differing Content-Length values";
        length = item;
        // Leaving only after an item without a comma means "5," goes round again and its empty
        // last item is refused, as is an empty value.
        if (comma == std::string_view::npos) break;
      } while (true);
    }
  }
  if (te_count > 0 && length) return "Bad Request: both Content-Length and Transfer-Encoding";
  if (te_count > 1 || (te && text::to_lower_ascii(text::trim(*te)) != "chunked"))
    return "Bad Request: unsupported Transfer-Encoding";
  return std::nullopt;
}

}  // namespace kv::server
