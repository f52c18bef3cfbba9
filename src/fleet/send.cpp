// One POST of a compressed WriteRequest, and the delivery of the queue oldest first.
#include <fmt/format.h>

#include <mutex>

#include "fleet/fleet.hpp"
#include "alerts/alerts.hpp"
#include "platform/curl_library.hpp"
#include "util/http_post.hpp"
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

SendOutcome::Kind classify_status(long status) {
  if (status >= 200 && status <= 299) return SendOutcome::Kind::Sent;
  // A receiver that is busy or away; one that wants other credentials or lives elsewhere now
  // (401, 403, 404, a redirect that was not followed) refuses the address, not the samples: they
  // wait in the queue until the settings are mended.
  if (status >= 500 || status == 429 || status < 200 || (status >= 300 && status <= 399) || status == 401 || status == 403 ||
      status == 404 || status == 407)
    return SendOutcome::Kind::Retry;
  return SendOutcome::Kind::Drop;
}

SendOutcome send_with(const platform::CurlLibrary& lib, CURL* curl, const RemoteWriteConfig& config, const std::string& body) {
  using Kind = SendOutcome::Kind;
  http::PostRequest rq;
  rq.url = config.url;
  rq.headers = {"Content-Encoding: snappy", "Content-Type: application/x-protobuf", "X-Prometheus-Remote-Write-Version: 0.1.0",
                "User-Agent: kestoravin/1.5.4"};
  if (config.bearer_token_file) {
    auto token = secret(*config.bearer_token_file);
    if (!token) return {Kind::Retry, token.error()};
    rq.headers.push_back("Authorization: Bearer " + *token);
  }
  std::string password;
  if (config.basic_user) {
    auto p = config.basic_password_file ? secret(*config.basic_password_file) : Result<std::string>(std::string());
    if (!p) return {Kind::Retry, p.error()};
    password = *p;
    rq.user = config.basic_user->c_str();
    rq.password = password.c_str();
  }
  rq.body = body;
  rq.timeout = config.timeout;
  // Receivers behind a load balancer or moved to a new path answer with a redirect; the library
  // keeps the method and body, sends credentials on to the same host only, and goes nowhere but
  // HTTP(S).
  rq.max_redirects = kMaxRedirects;
  rq.keep_bytes = alerts::kReplyExcerpt + 1;
  const auto reply = http::post(lib, curl, rq);
  if (!reply) return {Kind::Retry, one_line("request failed: " + reply.error())};
  const Kind kind = classify_status(reply->status);
  if (kind == Kind::Sent) return {};
  return {kind, one_line(fmt::format("receiver answered {} {}", reply->status, alerts::reply_excerpt(text::trim(reply->body))))};
}

SendOutcome send_body(const RemoteWriteConfig& config, const std::string& body) {
  // Refused before the library is loaded or asked, whatever its version.
  if (!http::http_scheme(config.url)) return {SendOutcome::Kind::Retry, "request failed: URLs must start with http:// or https://"};
  Client& c = client();
  if (!c.curl) return {SendOutcome::Kind::Retry, c.error};
  std::lock_guard lock(c.mu);
  return send_with(*c.lib, c.curl, config, body);
}

namespace {

// One request's body. Repeated fields concatenate: the WriteRequests of several intervals joined
// are one WriteRequest with all their series, still oldest first.
std::string joined(const std::vector<QueueEntry>& entries) {
  if (entries.size() == 1) return entries.front().body;
  std::string raw;
  for (const auto& e : entries)
    if (auto one = uncompress(e.body)) raw += *one;
  return compress(raw);
}

// Drops of one pass, one log line per kind.
struct DropLog {
  std::size_t refused = 0, resend_refused = 0;
  std::string refused_error, resend_error;
  void flush(std::vector<std::string>& log) const {
    if (refused) log.push_back(fmt::format("  Remote write: {} sample set(s) dropped: {}", refused, refused_error));
    if (resend_refused)
      log.push_back(fmt::format("  Remote write: {} sample set(s) refused when sent again after a send that got no answer "
                                "(most likely stored by that send): {}",
                                resend_refused, resend_error));
  }
};

}  // namespace

PassResult deliver(PushQueue& queue, const RemoteWriteConfig& config, const Sender& send, std::uint64_t now_s,
                   std::size_t max_requests) {
  PassResult r;
  DropLog drops;
  QueueState st = queue.state();
  // Read ahead several requests' worth: a backlog's segment is read once for them, not per request.
  std::vector<QueueEntry> ahead;
  std::size_t next = 0;
  for (std::size_t requests = 0;; ++requests) {
    // A refused batch is sent again as its first half, down to one entry; each success doubles
    // the batch again. The size is kept in the state, so a bounded pass resumes where it was.
    const std::size_t limit = std::clamp<std::size_t>(st.batch_entries, 1, kEntriesPerRequest);
    while (next < ahead.size() && ahead[next].timestamp_ms <= st.sent_through_ms) ++next;
    if (ahead.size() - next < limit) {
      ahead = queue.oldest(kEntriesPerRequest * 8);
      next = 0;
    }
    std::vector<QueueEntry> entries(ahead.begin() + static_cast<std::ptrdiff_t>(next),
                                    ahead.begin() + static_cast<std::ptrdiff_t>(std::min(ahead.size(), next + limit)));
    if (entries.empty()) {
      r.drained = true;
      break;
    }
    if (requests == max_requests) {
      r.more = true;
      break;
    }
    // What the receiver may hold already goes alone: joined with newer entries, a receiver that
    // refuses it as out of order would refuse them too.
    if (entries.front().timestamp_ms <= st.unsure_through_ms) entries.resize(1);
    const std::size_t n = entries.size();
    // Marked before it leaves: should this process end inside the request, the next one knows
    // what the receiver may hold.
    if (entries.back().timestamp_ms > st.unsure_through_ms) queue.mark_in_flight(entries.back().timestamp_ms);
    const SendOutcome out = send(config, joined(entries));
    if (out.kind == SendOutcome::Kind::Retry) {
      st.last_error = out.error;
      st.last_error_at = now_s;
      st.unsure_through_ms = std::max(st.unsure_through_ms, entries.back().timestamp_ms);
      r.retry = true;
      break;
    }
    // An answer: the receiver holds what it accepted and nothing of what it refused.
    st.answered_through_ms = entries.back().timestamp_ms;
    if (out.kind == SendOutcome::Kind::Drop && n > 1) {
      st.batch_entries = static_cast<std::uint32_t>(n / 2);
    } else if (out.kind == SendOutcome::Kind::Sent) {
      st.batch_entries = static_cast<std::uint32_t>(std::min(kEntriesPerRequest, std::max<std::size_t>(limit, n) * 2));
      st.last_success = now_s;
      st.counts.sent += n;
      r.sent += n;
      st.sent_through_ms = entries.back().timestamp_ms;
    } else {
      // Refused on its own: this one entry is what the receiver will not take.
      st.last_error = out.error;
      st.last_error_at = now_s;
      ++r.dropped;
      if (entries.front().timestamp_ms <= st.unsure_through_ms) {
        ++st.counts.resend_refused;
        ++drops.resend_refused;
        drops.resend_error = out.error;
      } else {
        ++st.counts.refused;
        ++drops.refused;
        drops.refused_error = out.error;
      }
      st.sent_through_ms = entries.back().timestamp_ms;
    }
    if (auto saved = queue.save_state(st); !saved) {
      r.log.push_back("  Remote write: cannot record what was sent: " + saved.error());
      break;
    }
  }
  if (r.retry) (void)queue.save_state(st);
  drops.flush(r.log);
  return r;
}

}  // namespace kv::fleet
