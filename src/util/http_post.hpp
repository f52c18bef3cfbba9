#pragma once
// One HTTP POST through the loaded libcurl, for webhooks and remote write alike: HTTP and HTTPS
// only, whatever the library's age; redirects followed only where the caller asks, and then only
// to HTTP(S); the reply judged by its status line, its body read no further than a log line needs.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/curl_library.hpp"
#include "util/result.hpp"

namespace kv::http {

struct PostRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string_view body;
  std::chrono::milliseconds timeout{10000};
  long max_redirects = 0;  // 0: a redirect is itself the answer
  const char* user = nullptr;  // basic auth, with password
  const char* password = nullptr;
  // How much of a reply that is not 2xx to keep; the rest is never read.
  std::size_t keep_bytes = 301;
};

struct PostReply {
  long status = 0;
  std::string body;  // the first keep_bytes of a reply that is not 2xx; a 2xx body is never read
};

// Whether a URL names HTTP or HTTPS (the scheme in any case). Checked before every request: a
// hand-edited store can name any URL, and libcurl before 7.85 (macOS 11 to 13.0) has no way to
// refuse other protocols by name.
bool http_scheme(std::string_view url);

// Limits the handle to HTTP and HTTPS, for redirects too when `redirects`: by name from 7.85, by
// the older bit masks (7.19.4 and later) where the library does not know the names. An error
// when it takes neither; without redirects the caller's scheme check then stands alone.
Status limit_protocols(const platform::CurlLibrary& lib, CURL* curl, bool redirects);

// Sends the request on a reset handle. An error (the library's text) when no reply came.
Result<PostReply> post(const platform::CurlLibrary& lib, CURL* curl, const PostRequest& request);

}  // namespace kv::http
