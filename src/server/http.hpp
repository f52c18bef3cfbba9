#pragma once
// Requests and replies as the router sees them, free of any socket or HTTP library type.
#include <chrono>
#include <ctime>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace kv::server {

struct Request {
  std::string method;  // "GET", "HEAD", "POST", "OPTIONS", ...
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // When the request was read: a tool run still going at that moment may answer it.
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();

  std::optional<std::string_view> header(std::string_view lower_name) const;
  std::size_t header_count(std::string_view lower_name) const;
  std::string_view path() const;   // target without the query, still percent-encoded
  std::string_view query() const;  // after '?', empty when there is none
};

struct Response {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A body kept elsewhere (a cached history reply), sent in place of `body` without a copy: many
  // requests for the same range cost one text between them.
  std::shared_ptr<const std::string> shared_body;

  std::string_view payload() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

// The HTTP form of a time ("Mon, 04 Jan 2027 20:47:27 GMT"), whatever the locale.
std::string http_date(std::time_t when);

Response json_reply(const json::Generic& j);
Response json_reply(const json::Record& j);
Response text_reply(int status, std::string text);
Response empty_reply(int status);

// Percent-decoding; none for a broken escape or bytes that are not UTF-8.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);
// The known keys of a form-encoded query string (others are ignored); an error for text that
// cannot be decoded or a known key given twice.
Result<std::map<std::string, std::string>> parse_query(std::string_view query,
                                                       std::initializer_list<std::string_view> known);

// A JSON request body read into T (from_json), or the reply that refuses it:
// 415 without an application/json content type, 400 for text that is not JSON, 422 for JSON of
// the wrong shape.
template <class T>
std::variant<T, Response> json_body(const Request& req) {
  const auto ct = req.header("content-type");
  // Media types compare without regard to case: APPLICATION/JSON is JSON.
  const std::string type = ct ? text::to_lower_ascii(text::trim(ct->substr(0, ct->find(';')))) : std::string();
  if (type != "application/json")
    return text_reply(415, "Expected request with `Content-Type: application/json`");
  json::Generic j;
  try {
    j = json::Generic::parse(req.body);
  } catch (const std::exception& e) {
    return text_reply(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return text_reply(422, std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
  }
}

}  // namespace kv::server
