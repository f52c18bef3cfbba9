#include "util/http_post.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "util/text.hpp"

namespace kv::http {
namespace {

// What came back so far; the callbacks stop the transfer once the rest is not needed.
struct Reader {
  long status = 0;
  std::string location;  // of the latest response, for a redirect that is not followed
  std::string body;
  std::size_t keep = 0;
  bool stopped = false;  // the transfer was ended on purpose, not by a fault
};

bool success(long status) { return status >= 200 && status <= 299; }

// Every response's head passes through here, a redirect's and a 100 Continue's too: the status
// line sets the status, the blank line ends the head. A 2xx is the answer whatever its body says,
// so the body is not waited for (a slow or endless one would turn success into a time-out).
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* out) {
  auto* r = static_cast<Reader*>(out);
  const std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    const auto space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos) std::from_chars(line.data() + space + 1, line.data() + line.size(), code);
    r->status = code;
    r->location.clear();
  } else if (text::to_lower_ascii(line.substr(0, std::min<std::size_t>(line.size(), 9))) == "location:") {
    r->location = text::trim(line.substr(9));
  } else if ((line == "\r\n" || line == "\n") && success(r->status)) {
    r->stopped = true;
    return 0;
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
  auto* r = static_cast<Reader*>(out);
  if (success(r->status)) {
    r->stopped = true;
    return 0;
  }
  r->body.append(data, std::min(size * n, r->keep - std::min(r->keep, r->body.size())));
  if (r->body.size() >= r->keep) {
    r->stopped = true;
    return 0;
  }
  return size * n;
}

}  // namespace

bool http_scheme(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;  // libcurl would guess a protocol from the host
  const std::string scheme = text::to_lower_ascii(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

// A request sent over https:// is redirected to https:// only: its token or password would
// otherwise go out in the clear (libraries before 7.83 send custom headers and credentials on to
// the same host on another scheme).
Status limit_protocols(const platform::CurlLibrary& lib, CURL* curl, bool redirects, bool secure) {
  if (lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      (!redirects || lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") == CURLE_OK))
    return ok_status();
  // The bit masks are deprecated in new headers but still honoured by every library since 7.19.4.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const long mask = CURLPROTO_HTTP | CURLPROTO_HTTPS;
  const CURLcode rc = lib.easy_setopt(curl, CURLOPT_PROTOCOLS, mask);
  const long redir_mask = secure ? static_cast<long>(CURLPROTO_HTTPS) : mask;
  const CURLcode redir_rc = redirects ? lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, redir_mask) : CURLE_OK;
#pragma GCC diagnostic pop
  if (rc != CURLE_OK) return Error{std::string("the HTTP library cannot limit requests to HTTP: ") + lib.easy_strerror(rc)};
  if (redir_rc != CURLE_OK) return Error{std::string("the HTTP library cannot limit redirects to HTTP: ") + lib.easy_strerror(redir_rc)};
  return ok_status();
}

Result<PostReply> post(const platform::CurlLibrary& lib, CURL* curl, const PostRequest& rq) {
  if (!http_scheme(rq.url)) return Error{"URLs must start with http:// or https://"};
  lib.easy_reset(curl);
  const bool follow = rq.max_redirects > 0;
  const bool secure = text::to_lower_ascii(std::string_view(rq.url).substr(0, 8)) == "https://";
  // Without redirects the scheme checked above is the only one a request can reach.
  if (auto limited = limit_protocols(lib, curl, follow, secure); !limited && follow) return Error{limited.error()};
  curl_slist* headers = nullptr;
  for (const auto& h : rq.headers) headers = lib.slist_append(headers, h.c_str());
  Reader reader;
  reader.keep = rq.keep_bytes;
  char errbuf[CURL_ERROR_SIZE] = {};
  lib.easy_setopt(curl, CURLOPT_URL, rq.url.c_str());
  lib.easy_setopt(curl, CURLOPT_POST, 1L);
  lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  lib.easy_setopt(curl, CURLOPT_POSTFIELDS, rq.body.data());
  lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(rq.body.size()));
  lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.timeout.count()));
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (follow) {
    lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(curl, CURLOPT_MAXREDIRS, rq.max_redirects);
    // A 301, 302 or 303 would otherwise turn the POST into a GET without its body.
    lib.easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  }
  if (rq.user) {
    lib.easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    lib.easy_setopt(curl, CURLOPT_USERNAME, rq.user);
    lib.easy_setopt(curl, CURLOPT_PASSWORD, rq.password ? rq.password : "");
  }
  lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(curl, CURLOPT_HEADERDATA, &reader);
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &reader);
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = lib.easy_perform(curl);
  lib.slist_free_all(headers);
  // The password stays in the handle until the next reset; clear it now.
  if (rq.user) lib.easy_setopt(curl, CURLOPT_PASSWORD, "");
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && reader.stopped)) return PostReply{reader.status, std::move(reader.body)};
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && reader.status >= 300 && reader.status <= 399)
    return Error{fmt::format("redirected ({}) to {}, which is not {}: not followed", reader.status,
                             text::printable(reader.location.empty() ? "another scheme" : reader.location),
                             secure ? "https:// (a request over https:// is never redirected to plain http)" : "http:// or https://")};
  return Error{errbuf[0] ? std::string(errbuf) : std::string(lib.easy_strerror(rc))};
}

}  // namespace kv::http
