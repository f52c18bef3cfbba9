#include "server/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "server/api.hpp"
#include "server/assets.hpp"
#include "server/framing.hpp"
#include "server/metrics.hpp"
#include "util/text.hpp"

namespace kv::server {
namespace {

using Handler = Response (*)(const Request&, ServerState&, const std::string& param);
using LaneOf = Lane (*)(const Request&);

template <Lane L>
Lane fixed(const Request&) {
  return L;
}

// The live range reads only the sample ring; every other range reads day files.
Lane history_lane(const Request& req) {
  auto q = parse_query(req.query(), {"range"});
  if (q && (q->find("range") == q->end() || q->at("range") == "live")) return Lane::Inline;
  return Lane::Requests;
}

struct Route {
  const char* method;
  const char* pattern;  // a trailing "{name}" matches one path segment, percent-decoded
  LaneOf lane;
  Handler handler;
  bool live = false;  // answered from the latest sample (Routed::live)
};

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", "/api/snapshot", fixed<Lane::Inline>,
       [](const Request& r, ServerState& st, const std::string&) { return api_snapshot(r, st); }, true},
      {"GET", "/api/ports", fixed<Lane::Ports>,
       [](const Request& r, ServerState& st, const std::string&) { return api_ports(st, r.received); }},
      {"GET", "/api/projects", fixed<Lane::Ports>,
       [](const Request& r, ServerState& st, const std::string&) { return api_projects(st, r.received); }},
      {"GET", "/api/recommendations", fixed<Lane::Compute>,
       [](const Request&, ServerState& st, const std::string&) { return api_recommendations(st); }},
      {"GET", "/api/explain/{name}", fixed<Lane::Compute>,
       [](const Request&, ServerState& st, const std::string& name) { return api_explain(st, name); }},
      {"GET", "/api/history", history_lane,
       [](const Request& r, ServerState& st, const std::string&) { return api_history(r, st); }},
      {"GET", "/api/history/process/{name}", fixed<Lane::Requests>,
       [](const Request& r, ServerState& st, const std::string& name) { return api_process_history(r, st, name); }},
      {"GET", "/api/health", fixed<Lane::Inline>,
       [](const Request&, ServerState& st, const std::string&) { return api_health(st); }},
      {"GET", "/api/score", fixed<Lane::Inline>,
       [](const Request&, ServerState& st, const std::string&) { return api_score(st); }, true},
      {"GET", "/api/score/history", fixed<Lane::Requests>,
       [](const Request& r, ServerState& st, const std::string&) { return api_score_history(r, st); }},
      {"GET", "/api/meeting-mode/status", fixed<Lane::Compute>,
       [](const Request&, ServerState&, const std::string&) { return api_meeting_mode_status(); }},
      {"POST", "/api/meeting-mode/enable", fixed<Lane::Meeting>,
       [](const Request&, ServerState& st, const std::string&) { return api_meeting_mode_enable(st); }},
      {"POST", "/api/meeting-mode/disable", fixed<Lane::Meeting>,
       [](const Request&, ServerState&, const std::string&) { return api_meeting_mode_disable(); }},
      {"POST", "/api/explain-batch", fixed<Lane::Compute>,
       [](const Request& r, ServerState& st, const std::string&) { return api_explain_batch(r, st); }},
      {"POST", "/api/explain-deep/{name}", fixed<Lane::DeepExplain>,
       [](const Request&, ServerState& st, const std::string& name) { return api_explain_deep(st, name); }},
      {"GET", "/api/patterns", fixed<Lane::Compute>,
       [](const Request&, ServerState& st, const std::string&) { return api_patterns(st); }},
      {"GET", "/api/containers", fixed<Lane::Inline>,
       [](const Request&, ServerState& st, const std::string&) { return api_containers(st); }},
      {"GET", "/metrics", fixed<Lane::Inline>,
       [](const Request&, ServerState& st, const std::string&) { return api_metrics(st); }, true},
  };
  return table;
}

// Matches a raw path against a pattern; sets param for a "{name}" segment.
enum class Match { No, Yes, BadParam };
Match match(std::string_view pattern, std::string_view path, std::string& param) {
  const auto brace = pattern.find('{');
  if (brace == std::string_view::npos) return pattern == path ? Match::Yes : Match::No;
  const std::string_view prefix = pattern.substr(0, brace);
  if (path.substr(0, prefix.size()) != prefix) return Match::No;
  const std::string_view rest = path.substr(prefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return Match::No;
  auto decoded = percent_decode(rest, false);
  if (!decoded) return Match::BadParam;
  param = std::move(*decoded);
  return Match::Yes;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  const std::string lower = text::to_lower_ascii(host);
  const std::string p = ":" + std::to_string(port);
  return lower == "127.0.0.1" + p || lower == "localhost" + p;
}

// A browser says where a request comes from. Another site's page can make the browser send
// requests here without reading the replies (images, no-cors fetches, forms), and even unread
// replies cost us work: a 30-day history or a tool run. Only a top-level navigation to the page
// itself is let through, so a link to the dashboard still opens it. Clients that send no such
// header (curl, scripts) are not browsers on someone else's behalf.
bool cross_site_refused(const Request& req, std::string_view method) {
  const auto site = req.header("sec-fetch-site");
  if (!site) return false;
  const std::string s = text::to_lower_ascii(text::trim(*site));
  if (s != "cross-site" && s != "same-site") return false;
  const auto mode = req.header("sec-fetch-mode");
  const bool navigation = mode && text::to_lower_ascii(text::trim(*mode)) == "navigate";
  // A navigation inside another site's frame is a navigation too, but inside that frame the
  // page's own requests are same-origin: framed, its switches can be clicked for the other site.
  const auto dest = req.header("sec-fetch-dest");
  const bool top_level = !dest || text::to_lower_ascii(text::trim(*dest)) == "document";
  return !(navigation && top_level && method == "GET" && req.path() == "/");
}

// A 405 names what the resource does answer.
Response not_allowed(std::string allow) {
  Response r = empty_reply(405);
  r.headers.emplace_back("Allow", std::move(allow));
  return r;
}

// The built-in files' validators. The files cannot change while the program runs, so an ETag
// (a hash of the text) and the moment this process first served them stand for the version; the
// browser asks again on every load (no-cache) and gets 304 with no body when it holds this one.
struct Validators {
  std::vector<std::string> etags;  // one per asset, in assets() order
  std::string last_modified;
};

const Validators& validators() {
  static const Validators v = [] {
    Validators out;
    for (const auto& a : assets()) {
      std::uint64_t h = 14695981039346656037ull;  // FNV-1a
      for (unsigned char c : a.body) h = (h ^ c) * 1099511628211ull;
      out.etags.push_back(fmt::format("\"{:016x}-{:x}\"", h, a.body.size()));
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    out.last_modified = buf;
    return out;
  }();
  return v;
}

// If-None-Match decides when present (a list of tags, weak ones compared by their text, or "*");
// otherwise an If-Modified-Since that is this process's own date.
bool not_modified(const Request& req, const std::string& etag, const std::string& last_modified) {
  if (const auto inm = req.header("if-none-match")) {
    std::string_view list = *inm;
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view tag = text::trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
      if (tag == "*" || tag == etag) return true;
    }
    return false;
  }
  const auto ims = req.header("if-modified-since");
  return ims && text::trim(*ims) == last_modified;
}

Response static_reply(const Request& req, std::size_t index) {
  const Asset& a = assets()[index];
  const Validators& v = validators();
  Response res = not_modified(req, v.etags[index], v.last_modified)
                     ? empty_reply(304)
                     : Response{200, std::string(a.content_type), std::string(a.body), {}, nullptr};
  res.headers = {{"ETag", v.etags[index]}, {"Last-Modified", v.last_modified}, {"Cache-Control", "no-cache"}};
  // Browsers that predate frame-ancestors still honour X-Frame-Options.
  if (a.content_type.starts_with("text/html")) {
    res.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
    res.headers.emplace_back("X-Frame-Options", "DENY");
  }
  return res;
}

std::variant<Response, Routed> dispatch(const Request& req, ServerState& st, std::string_view method) {
  const std::string_view path = req.path();

  const auto files = assets();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].path != path) continue;
    if (method != "GET") return not_allowed("GET, HEAD");
    return static_reply(req, i);
  }

  std::string allow;
  for (const auto& r : routes()) {
    std::string param;
    const Match m = match(r.pattern, path, param);
    if (m == Match::No) continue;
    if (m == Match::BadParam) return text_reply(400, "Invalid URL: cannot percent-decode the path parameter");
    if (method != r.method) {
      allow += allow.empty() ? "" : ", ";
      allow += std::string_view(r.method) == "GET" ? "GET, HEAD" : r.method;
      continue;
    }
    Routed routed;
    routed.lane = r.lane(req);
    routed.watches = std::string_view(r.pattern) != "/api/health";
    // The live range of the history is the sample ring.
    routed.live = r.live || (std::string_view(r.pattern) == "/api/history" && routed.lane == Lane::Inline);
    routed.work = [h = r.handler, req, &st, param = std::move(param)] { return h(req, st, param); };
    return routed;
  }
  return allow.empty() ? empty_reply(404) : not_allowed(std::move(allow));
}

}  // namespace

std::variant<Response, Routed> route(const Request& sent, ServerState& st) {
  // Only requests addressed to this server by name are served: a page on another domain that
  // re-points its name at 127.0.0.1 still sends its own Host, and gets nothing.
  if (sent.header_count("host") != 1) return text_reply(400, "Bad Request: exactly one Host header is required");
  if (!host_allowed(*sent.header("host"), st.port)) return text_reply(403, "Forbidden: unexpected Host header");
  // An absolute-form target names the server a second time: it must be this one too.
  std::optional<Request> origin_form;
  if (auto abs = split_absolute_target(sent.target)) {
    if (!host_allowed(abs->authority, st.port)) return text_reply(403, "Forbidden: unexpected Host header");
    origin_form = sent;
    origin_form->target = std::move(abs->origin_form);
  }
  const Request& req = origin_form ? *origin_form : sent;

  // HEAD is answered like GET; the session leaves out the body.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  if (cross_site_refused(req, method)) return text_reply(403, "Forbidden: cross-site request");

  const std::string origin = st.allowed_origin();
  const auto req_origin = req.header("origin");
  const bool origin_ok = req_origin && *req_origin == origin;

  if (req.method == "OPTIONS" && req_origin && req.header("access-control-request-method")) {
    Response pre = empty_reply(200);
    if (origin_ok) {
      pre.headers = {{"Access-Control-Allow-Origin", origin},
                     {"Access-Control-Allow-Methods", "GET,POST"},
                     {"Access-Control-Allow-Headers", "content-type"}};
    }
    return pre;
  }

  // A foreign page may send a simple POST without asking first; it must not reach an action.
  // The page itself may have been opened as localhost too: that origin is this server as well.
  if (req.method == "POST" && req_origin) {
    const bool own_page = origin_ok || *req_origin == "http://localhost:" + std::to_string(st.port);
    if (!own_page) return text_reply(403, "Forbidden: cross-origin request");
  }

  auto out = dispatch(req, st, method);
  if (origin_ok) {
    if (auto* res = std::get_if<Response>(&out))
      res->headers.emplace_back("Access-Control-Allow-Origin", origin);
    else
      std::get<Routed>(out).headers.emplace_back("Access-Control-Allow-Origin", origin);
  }
  return out;
}

Response finish(Routed& routed) {
  Response res = routed.work();
  for (auto& h : routed.headers) res.headers.push_back(h);
  return res;
}

Response handle_request(const Request& req, ServerState& st) {
  auto out = route(req, st);
  if (auto* res = std::get_if<Response>(&out)) return std::move(*res);
  return finish(std::get<Routed>(out));
}

Response busy_reply(Lane lane) {
  Response r;
  if (lane == Lane::DeepExplain) {
    // The page reads deep explanations as JSON.
    r = json_reply(json::Generic{{"error", "Too many deep explanations at once; try again in a minute"}});
  } else {
    r = text_reply(503, "Busy: too many requests of this kind at once; try again shortly");
  }
  r.status = 503;
  r.headers.emplace_back("Retry-After", lane == Lane::DeepExplain ? "30" : "5");
  return r;
}

}  // namespace kv::server
