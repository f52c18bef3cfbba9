// One POST of a compressed WriteRequest, and the delivery of the queue oldest first.
#include <fmt/format.h>

#include <mutex>

#include "fleet/fleet.hpp"
#include "platform/curl_library.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

namespace kv::fleet {
namespace {

// One client for the pusher and the commands, made on first use.
struct Client {
  // Held from the reset of the handle until send_body returns, since a curl handle may serve only
  // one thread at a time.
  std::mutex mu;
  const platform::CurlLibrary* lib = nullptr;
  CURL* curl = nullptr;
  // Says why `curl` is null; send_body hands it on as the reason.
  std::string error;
};
// The static is initialised once, even with several threads arriving together. A failed setup is
// kept as well, so each later send reports the same error until the program restarts. The client
// is not freed, so it stays usable while the program exits.
Client& client() {
  static Client* c = [] {
    auto* made = new Client;
    auto lib = platform::curl_library();
    if (!lib) {
      made->error = lib.error();
      return made;
    }
    made->lib = *lib;
    // The global setup has to come before the first handle.
    if (made->lib->global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) made->curl = made->lib->easy_init();
    if (!made->curl) made->error = "failed to build the HTTP client";
    return made;
  }();
  return *c;
}

// Keeps the first 512 bytes of the answer: with 500 held, a chunk of 100 adds 12. It still returns
// the full size, because libcurl takes a smaller number as a write error and aborts the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  if (s->size() < 512) s->append(data, std::min<std::size_t>(size * n, 512 - s->size()));  // enough for a log line
  return size * n;
}

// A secret from its file: the first line, without its line break.
Result<std::string> secret(const std::string& path) {
  // Read anew for each send, so a replaced token or password takes effect without a restart.
  auto text = store::read_file(path, 64 * 1024);
  if (!text) return Error{fmt::format("cannot read {}: {}", path, text.error())};
  std::string s = *text;
  // Stops at either character, which also covers "\r\n". A line break left in a token would end up
  // inside the Authorization header.
  if (const auto eol = s.find_first_of("\r\n"); eol != std::string::npos) s.resize(eol);
  return s;
}

std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  // The answer was cut by bytes, so it may end in the middle of a character.
  return text::sanitize_utf8(s);
}

}  // namespace

// 2xx is Sent. 5xx, 429 and anything below 200 may pass with time, so they are retried. The rest,
// such as 400 or 301, is dropped, because the same body would meet the same answer; redirects are
// not followed.
SendOutcome::Kind classify_status(long status) {
  if (status >= 200 && status <= 299) return SendOutcome::Kind::Sent;
  if (status >= 500 || status == 429 || status < 200) return SendOutcome::Kind::Retry;
  return SendOutcome::Kind::Drop;
}

SendOutcome send_body(const RemoteWriteConfig& config, const std::string& body) {
  using Kind = SendOutcome::Kind;
  std::string auth;
  if (config.bearer_token_file) {
    auto token = secret(*config.bearer_token_file);
    // An unreadable secret is a Retry, not a Drop: the samples stay queued until the file can be
    // read again.
    if (!token) return {Kind::Retry, token.error()};
    auth = "Authorization: Bearer " + *token;
  }
  std::string password;
  if (config.basic_user) {
    // A user without a password file is sent with an empty password.
    auto p = config.basic_password_file ? secret(*config.basic_password_file) : Result<std::string>(std::string());
    if (!p) return {Kind::Retry, p.error()};
    password = *p;
  }
  Client& c = client();
  // Must come before the use of c.lib, which is null too when the library could not be loaded.
  if (!c.curl) return {Kind::Retry, c.error};
  std::lock_guard lock(c.mu);
  const platform::CurlLibrary& lib = *c.lib;
  CURL* curl = c.curl;
  // Clears the options of the previous send, among them its credentials and the pointers to its
  // local buffers. Open connections survive a reset and can be reused.
  lib.easy_reset(curl);
  curl_slist* headers = nullptr;
  for (const char* h : {"Content-Encoding: snappy", "Content-Type: application/x-protobuf", "X-Prometheus-Remote-Write-Version: 0.1.0",
                        "User-Agent: kestoravin/1.5.4"})
    headers = lib.slist_append(headers, h);
  if (!auth.empty()) headers = lib.slist_append(headers, auth.c_str());
  std::string response;
  char errbuf[CURL_ERROR_SIZE] = {};
  lib.easy_setopt(curl, CURLOPT_URL, config.url.c_str());
  lib.easy_setopt(curl, CURLOPT_POST, 1L);
  lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  lib.easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  // The size is given because the body is binary and may hold zero bytes, at which libcurl would
  // otherwise stop. POSTFIELDS keeps only the pointer, so `body` has to live until the transfer
  // ends.
  lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // Limits the whole request to 10 seconds, during which the lock is held and other senders wait.
  lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps libcurl from using signals for timeouts, which does not suit a program with several
  // threads.
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (config.basic_user) {
    lib.easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    lib.easy_setopt(curl, CURLOPT_USERNAME, config.basic_user->c_str());
    lib.easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  }
  // Only HTTP(S), even for a hand-edited URL; a library too old to promise that sends nothing.
  if (const CURLcode rc = lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"); rc != CURLE_OK) {
    lib.slist_free_all(headers);
    return {Kind::Retry, std::string("the installed libcurl (7.85 or later needed) cannot limit requests to HTTP: ") + lib.easy_strerror(rc)};
  }
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = lib.easy_perform(curl);
  // The handle only points to the list, so it can be freed no earlier than after the transfer.
  lib.slist_free_all(headers);
  // The password stays in the handle until the next reset; clear it now.
  lib.easy_setopt(curl, CURLOPT_PASSWORD, "");
  // errbuf starts out empty and libcurl does not fill it for every error; the general text for the
  // code then stands in.
  if (rc != CURLE_OK) return {Kind::Retry, std::string("request failed: ") + (errbuf[0] ? errbuf : lib.easy_strerror(rc))};
  long status = 0;
  lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  const Kind kind = classify_status(status);
  if (kind == Kind::Sent) return {};
  return {kind, one_line(fmt::format("receiver answered {} {}", status, response))};
}

// Sends batches until the queue is empty, a request has to be retried or max_requests is reached.
// The pusher uses `retry` to back off and `more` to go on at once.
PassResult deliver(PushQueue& queue, const RemoteWriteConfig& config, const Sender& send, std::uint64_t now_s,
                   std::size_t max_requests) {
  PassResult r;
  QueueState st = queue.state();
  for (std::size_t n = 0;; ++n) {
    const auto entries = queue.oldest(kEntriesPerRequest);
    if (entries.empty()) break;
    // Tested after the entries are fetched, so `more` is set only if something is left: with a
    // limit of 2 and three batches, two are sent and the third sets it.
    if (n == max_requests) {
      r.more = true;
      break;
    }
    std::string body;
    if (entries.size() == 1) {
      // A single entry is already a compressed WriteRequest and goes out unchanged.
      body = entries.front().body;
    } else {
      // Repeated fields concatenate: the WriteRequests of several intervals joined are one
      // WriteRequest with all their series, still oldest first.
      std::string raw;
      for (const auto& e : entries)
        if (auto one = uncompress(e.body)) raw += *one;
      body = compress(raw);
    }
    const SendOutcome out = send(config, body);
    // Leaves before sent_through_ms moves, so the next pass begins with the same entries.
    if (out.kind == SendOutcome::Kind::Retry) {
      st.last_error = out.error;
      st.last_error_at = now_s;
      r.retry = true;
      break;
    }
    // Moves on for a dropped batch as well; otherwise one refused batch would block all that come
    // after it.
    st.sent_through_ms = entries.back().timestamp_ms;
    if (out.kind == SendOutcome::Kind::Sent) {
      st.last_success = now_s;
      r.sent += entries.size();
    } else {
      st.last_error = out.error;
      st.last_error_at = now_s;
      r.dropped += entries.size();
      r.log.push_back(fmt::format("  Remote write: {} sample set(s) dropped: {}", entries.size(), out.error));
    }
    // Saved after each request, so a crash repeats one request at most. A failed save ends the
    // pass, because oldest() reads the position from disk and would return the same entries again.
    if (auto saved = queue.save_state(st); !saved) {
      r.log.push_back("  Remote write: cannot record what was sent: " + saved.error());
      break;
    }
  }
  // The retry left the loop before the save above. The pusher reads last_error from the saved
  // state right after this call.
  if (r.retry) (void)queue.save_state(st);
  return r;
}

}  // namespace kv::fleet
