/*
 * Runs kv::http::post and the remote-write sender against an in-memory libcurl table, so no test
 * opens a socket. A test scripts a Fake and passes kFakeLibrary; the request's options land in the
 * Fake through setopt, perform plays the scripted heads and body back through the callbacks the
 * request registered, and the test then checks what was recorded. The table's functions take no
 * context argument that could carry test state, so they reach the Fake through one file-wide
 * pointer, which the fixture sets before each test and clears afterwards. Loops assign a new Fake
 * to the same object, so the pointer stays good from case to case.
 */
#include "util/http_post.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <map>

#include "alerts/alerts.hpp"
#include "fleet/fleet.hpp"

namespace {

// A libcurl of a chosen age: it keeps the options it is given, refuses those it would not know,
// and answers with scripted response heads and a body through the callbacks the request set.
struct Fake {
  bool knows_names = true;  // CURLOPT_PROTOCOLS_STR and its redirect twin: 7.85 and later
  bool knows_masks = true;  // the bit masks: 7.19.4 and later
  // Both maps are keyed by option number and hold only options that were set and accepted. Reading
  // an unset one with operator[] gives 0 or an empty string.
  std::map<int, long> longs;
  std::map<int, std::string> strings;
  std::vector<std::vector<std::string>> heads{{"HTTP/1.1 204 No Content\r\n", "\r\n"}};
  std::string body;
  int performed = 0;
  // Counted before the callback answers, so a piece that the callback refuses is included.
  std::size_t body_read = 0;
  curl_write_callback on_header = nullptr, on_body = nullptr;
  void* header_data = nullptr;
  void* body_data = nullptr;
};
Fake* fake = nullptr;

// The table's types are the library's own (an enum before the variable arguments); the enums are
// int-sized, so va_start is well defined here whatever clang fears for enums in general.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool is_mask(CURLoption o) { return o == CURLOPT_PROTOCOLS || o == CURLOPT_REDIR_PROTOCOLS; }
#pragma GCC diagnostic pop

// Each branch must read the argument with the type the caller passed, since a variadic call
// carries no type information. The mask test has to stand before the general long branch: the
// masks are long options too, and would otherwise be accepted even when knows_masks is false.
CURLcode setopt(CURL*, CURLoption o, ...) {
  va_list ap;
  va_start(ap, o);
  CURLcode rc = CURLE_OK;
  if (o == CURLOPT_PROTOCOLS_STR || o == CURLOPT_REDIR_PROTOCOLS_STR) {
    if (fake->knows_names) fake->strings[o] = va_arg(ap, const char*);
    else rc = CURLE_UNKNOWN_OPTION;
  } else if (is_mask(o)) {
    if (fake->knows_masks) fake->longs[o] = va_arg(ap, long);
    else rc = CURLE_UNKNOWN_OPTION;
  } else if (o == CURLOPT_HEADERFUNCTION) {
    fake->on_header = va_arg(ap, curl_write_callback);
  } else if (o == CURLOPT_WRITEFUNCTION) {
    fake->on_body = va_arg(ap, curl_write_callback);
  } else if (o == CURLOPT_HEADERDATA) {
    fake->header_data = va_arg(ap, void*);
  } else if (o == CURLOPT_WRITEDATA) {
    fake->body_data = va_arg(ap, void*);
  } else if (o == CURLOPT_URL) {
    fake->strings[o] = va_arg(ap, const char*);
  } else if (o < CURLOPTTYPE_OBJECTPOINT) {
    // Numbers below CURLOPTTYPE_OBJECTPOINT (10000) are the long-valued options. Other pointer
    // options not listed above are answered with CURLE_OK but neither read nor recorded.
    fake->longs[o] = va_arg(ap, long);
  }
  va_end(ap);
  return rc;
}

CURLcode perform(CURL*) {
  ++fake->performed;
  // One callback call per header line, as libcurl does it. The line is copied because the callback
  // takes a non-const char*. Any return other than the full size ends the transfer with
  // CURLE_WRITE_ERROR, so a request can stop it from either callback.
  for (const auto& head : fake->heads)
    for (auto line : head)
      if (fake->on_header(line.data(), 1, line.size(), fake->header_data) != line.size()) return CURLE_WRITE_ERROR;
  // The body in small pieces, as a slow receiver sends it.
  for (std::size_t at = 0; at < fake->body.size(); at += 100) {
    std::string piece = fake->body.substr(at, 100);
    fake->body_read += piece.size();
    if (fake->on_body(piece.data(), 1, piece.size(), fake->body_data) != piece.size()) return CURLE_WRITE_ERROR;
  }
  return CURLE_OK;
}

// Other queries succeed without writing to the caller's variable, so a status code can't be had
// from here: it has to come from the status lines given to the header callback.
CURLcode getinfo(CURL*, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  if (info == CURLINFO_REDIRECT_URL) *va_arg(ap, char**) = nullptr;
  va_end(ap);
  return CURLE_OK;
}

const kv::platform::CurlLibrary kFakeLibrary{
    [](long) { return CURLE_OK; },
    [] { return static_cast<CURL*>(nullptr); },
    [](CURL*) {
      // Only the recorded options go; the script, the library age and the counters survive a
      // reset. The tests read the options after post returns, so a reset must come before the
      // options are set, not after perform.
      fake->longs.clear();
      fake->strings.clear();
    },
    setopt,
    perform,
    getinfo,
    [](CURLcode) { return "unknown option"; },
    [](curl_slist* l, const char*) { return l; },
    [](curl_slist*) {},
    [](CURL*) {},
};

class HttpPost : public ::testing::Test {
 protected:
  HttpPost() { fake = &f; }
  ~HttpPost() override { fake = nullptr; }
  Fake f;
};

constexpr long kHttpOnly = CURLPROTO_HTTP | CURLPROTO_HTTPS;

}  // namespace

// Six library cases times two URLs make twelve requests. When the library can restrict schemes
// neither by name nor by mask, a request that would follow redirects must fail before perform, so
// performed stays 0.
TEST_F(HttpPost, EveryLibraryAgeIsHeldToHttpOrRefusesToFollow) {
  struct Case {
    const char* library;
    bool names, masks, follow;
    bool sent;
    bool by_name;  // otherwise by mask, where sent
  } cases[] = {
      {"7.85 and later", true, true, true, true, true},
      {"7.85 and later, no redirects", true, true, false, true, true},
      {"7.64 to 7.84 (macOS 11 to 13.0)", false, true, true, true, false},
      {"7.64 to 7.84, no redirects", false, true, false, true, false},
      {"neither way, no redirects: the scheme check alone", false, false, false, true, false},
      {"neither way, redirects: not sent", false, false, true, false, false},
  };
  // A request over https:// may be redirected to https:// only, never to plain http.
  struct Url {
    const char* url;
    const char* redirect_names;
    long redirect_mask;
  } urls[] = {{"http://receiver.example/api/v1/write", "http,https", kHttpOnly},
              {"https://receiver.example/api/v1/write", "https", CURLPROTO_HTTPS}};
  for (const auto& u : urls) {
    for (const auto& c : cases) {
      // Starts from zeroed counters and empty maps; the library's age has to be set after this
      // line, or it would be overwritten.
      f = Fake{};
      f.knows_names = c.names;
      f.knows_masks = c.masks;
      kv::http::PostRequest rq;
      rq.url = u.url;
      rq.max_redirects = c.follow ? 3 : 0;
      const auto reply = kv::http::post(kFakeLibrary, nullptr, rq);
      EXPECT_EQ(bool(reply), c.sent) << c.library;
      EXPECT_EQ(f.performed, c.sent ? 1 : 0) << c.library;
      if (!c.sent) continue;
      EXPECT_EQ(reply->status, 204) << c.library;
  #pragma GCC diagnostic push
  #pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      if (c.by_name) {
        EXPECT_EQ(f.strings[CURLOPT_PROTOCOLS_STR], "http,https") << c.library;
        // With redirects off, the redirect list must be unset or empty. With them on, it depends
        // on the request's scheme: "http,https" for the http URL, "https" for the other.
        EXPECT_EQ(f.strings.count(CURLOPT_REDIR_PROTOCOLS_STR) ? f.strings[CURLOPT_REDIR_PROTOCOLS_STR] : "",
                  c.follow ? u.redirect_names : "")
            << c.library << " " << u.url;
      } else if (c.masks) {
        EXPECT_EQ(f.longs[CURLOPT_PROTOCOLS], kHttpOnly) << c.library;
        EXPECT_EQ(f.longs.count(CURLOPT_REDIR_PROTOCOLS) ? f.longs[CURLOPT_REDIR_PROTOCOLS] : 0, c.follow ? u.redirect_mask : 0)
            << c.library << " " << u.url;
      }
  #pragma GCC diagnostic pop
      EXPECT_EQ(f.longs[CURLOPT_FOLLOWLOCATION], c.follow ? 1 : 0) << c.library;
      if (c.follow) {
        EXPECT_EQ(f.longs[CURLOPT_MAXREDIRS], 3) << c.library;
        EXPECT_EQ(f.longs[CURLOPT_POSTREDIR], CURL_REDIR_POST_ALL) << c.library;  // a POST stays a POST with its body
      }
    }
  }
}

// Every case offers a 1 MiB body. For the 2xx cases read_at_most is 0, and pieces are counted
// before the callback sees them, so the transfer has to be stopped while the final head is being
// read, and post must still return a reply. For the 400, three pieces give 300 bytes, one short of
// the 301 kept, so a fourth is needed and 400 are read.
TEST_F(HttpPost, TheReplyIsJudgedByItsStatusLineAndItsBodyReadNoFurtherThanKept) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> heads;
    long status;
    std::size_t kept;
    std::size_t read_at_most;
  } cases[] = {
      {"2xx with an endless body", {{"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n", "\r\n"}}, 200, 0, 0},
      {"100 Continue, then 204", {{"HTTP/1.1 100 Continue\r\n", "\r\n"}, {"HTTP/1.1 204 No Content\r\n", "\r\n"}}, 204, 0, 0},
      {"a followed redirect, then 201", {{"HTTP/1.1 307 Temporary Redirect\r\n", "Location: http://b/\r\n", "\r\n"}, {"HTTP/2 201\r\n", "\r\n"}},
       201, 0, 0},
      {"400 with a huge body", {{"HTTP/1.1 400 Bad Request\r\n", "\r\n"}}, 400, 301, 400},
  };
  for (const auto& c : cases) {
    f = Fake{};
    f.heads = c.heads;
    f.body = std::string(1 << 20, 'x');
    kv::http::PostRequest rq;
    rq.url = "http://127.0.0.1:9/hook";
    const auto reply = kv::http::post(kFakeLibrary, nullptr, rq);
    // ASSERT rather than EXPECT, because the lines below dereference the reply.
    ASSERT_TRUE(reply) << c.what << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.what;
    EXPECT_EQ(reply->body.size(), c.kept) << c.what;
    EXPECT_LE(f.body_read, c.read_at_most) << c.what;
  }
}

// The alerts' URL rows, through the remote-write sender on each library age: what is not HTTP(S)
// never reaches the library; what is, is sent on every age.
TEST_F(HttpPost, TheSenderTakesTheAlertsSchemeRowsOnEveryLibraryAge) {
  struct Row {
    const char* url;
    bool allowed;
  } rows[] = {
      {"http://127.0.0.1:9/hook", true}, {"https://hooks.example.com/x", true}, {"HTTPS://hooks.example.com/x", true},
      {"ftp://127.0.0.1/hook", false},   {"file:///etc/passwd", false},          {"gopher://127.0.0.1:70/1", false},
      {"127.0.0.1:9/hook", false},       {"httpx://127.0.0.1/", false},          {"", false},
  };
  for (const bool names : {true, false}) {
    for (const auto& row : rows) {
      EXPECT_EQ(kv::alerts::webhook_scheme_allowed(row.url), row.allowed) << row.url;
      f = Fake{};
      // knows_masks keeps its default of true, so the false round stands for a library that knows
      // the masks but not the names.
      f.knows_names = names;
      kv::fleet::RemoteWriteConfig config;
      config.enabled = true;
      config.url = row.url;
      const auto out = kv::fleet::send_with(kFakeLibrary, nullptr, config, "body");
      EXPECT_EQ(f.performed, row.allowed ? 1 : 0) << row.url << (names ? " (7.85+)" : " (before 7.85)");
      if (row.allowed) {
        EXPECT_EQ(out.kind, kv::fleet::SendOutcome::Kind::Sent) << row.url << out.error;
      } else {
        EXPECT_EQ(out.kind, kv::fleet::SendOutcome::Kind::Retry) << row.url;
        EXPECT_EQ(out.error, "request failed: URLs must start with http:// or https://") << row.url;
      }
    }
  }
}
