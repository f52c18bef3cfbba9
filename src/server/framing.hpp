#pragma once
// What decides where one request ends and the next begins. A request whose head could be read two
// ways (by us and by anything in front of us) is refused and its connection closed, so that no
// body is ever taken for a second request.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::server {

enum class HeadScan { Incomplete, Complete, Malformed };
// Looks at the bytes of a request head as they arrive: Complete once the blank line that ends it
// is there, Malformed at a NUL byte or a line feed without its carriage return before that.
// `head_size` is set to the length of the head (blank line included) when Complete.
HeadScan scan_head(std::string_view bytes, std::size_t& head_size);

// How many bytes of empty lines ("\r\n") come before a request line: they are skipped, as
// clients may send one after a body. A lone "\r" waiting for its "\n" is not counted yet.
std::size_t leading_empty_lines(std::string_view bytes);

// The origin form ("/path?query") of an absolute-form target ("http://host:port/path?query"), and
// its authority; none for a target that is not absolute-form.
struct AbsoluteTarget {
  std::string authority;
  std::string origin_form;
};
std::optional<AbsoluteTarget> split_absolute_target(std::string_view target);

// Why the framing fields cannot be trusted, or nothing: a Transfer-Encoding other than exactly
// "chunked", both Content-Length and Transfer-Encoding, Content-Length values that differ or are
// not plain decimal numbers. Names in lower case.
std::optional<std::string> framing_error(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace kv::server
