#include "server/router.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "server/api.hpp"
#include "server/assets.hpp"
#include "util/text.hpp"

namespace kv::server {
namespace {

using Handler = std::function<Response(const Request&, ServerState&, const std::string& param)>;

struct Route {
  const char* method;
  const char* pattern;  // a trailing "{name}" matches one path segment, percent-decoded
  Handler handler;
};

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", "/api/snapshot", [](const Request&, ServerState& st, const std::string&) { return api_snapshot(st); }},
      {"GET", "/api/ports", [](const Request&, ServerState&, const std::string&) { return api_ports(); }},
      {"GET", "/api/recommendations", [](const Request&, ServerState& st, const std::string&) { return api_recommendations(st); }},
      {"GET", "/api/explain/{name}",
       [](const Request&, ServerState& st, const std::string& name) { return api_explain(st, name); }},
      {"GET", "/api/history", [](const Request& r, ServerState& st, const std::string&) { return api_history(r, st); }},
      {"GET", "/api/history/process/{name}",
       [](const Request& r, ServerState& st, const std::string& name) { return api_process_history(r, st, name); }},
      {"GET", "/api/health", [](const Request&, ServerState& st, const std::string&) { return api_health(st); }},
      {"GET", "/api/score", [](const Request&, ServerState& st, const std::string&) { return api_score(st); }},
      {"GET", "/api/score/history", [](const Request& r, ServerState& st, const std::string&) { return api_score_history(r, st); }},
      {"GET", "/api/meeting-mode/status", [](const Request&, ServerState&, const std::string&) { return api_meeting_mode_status(); }},
      {"POST", "/api/meeting-mode/enable", [](const Request&, ServerState&, const std::string&) { return api_meeting_mode_enable(); }},
      {"POST", "/api/meeting-mode/disable", [](const Request&, ServerState&, const std::string&) { return api_meeting_mode_disable(); }},
      {"POST", "/api/explain-batch", [](const Request& r, ServerState& st, const std::string&) { return api_explain_batch(r, st); }},
      {"POST", "/api/explain-deep/{name}",
       [](const Request&, ServerState& st, const std::string& name) { return api_explain_deep(st, name); }},
      {"GET", "/api/patterns", [](const Request&, ServerState& st, const std::string&) { return api_patterns(st); }},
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

Response dispatch(const Request& req, ServerState& st) {
  // HEAD is answered like GET; the session leaves out the body.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  const std::string_view path = req.path();

  for (const auto& a : assets()) {
    if (a.path != path) continue;
    if (method != "GET") return empty_reply(405);
    return Response{200, std::string(a.content_type), std::string(a.body), {}};
  }

  bool path_known = false;
  for (const auto& r : routes()) {
    std::string param;
    const Match m = match(r.pattern, path, param);
    if (m == Match::No) continue;
    if (m == Match::BadParam) return text_reply(400, "Invalid URL: cannot percent-decode the path parameter");
    path_known = true;
    if (method == r.method) return r.handler(req, st, param);
  }
  return empty_reply(path_known ? 405 : 404);
}

}  // namespace

Response handle_request(const Request& req, ServerState& st) {
  // Only requests addressed to this server by name are served: a page on another domain that
  // re-points its name at 127.0.0.1 still sends its own Host, and gets nothing.
  if (req.header_count("host") != 1) return text_reply(400, "Bad Request: exactly one Host header is required");
  if (!host_allowed(*req.header("host"), st.port)) return text_reply(403, "Forbidden: unexpected Host header");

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
  if (req.method == "POST") {
    const auto site = req.header("sec-fetch-site");
    const bool own_page = req_origin && (origin_ok || *req_origin == "http://localhost:" + std::to_string(st.port));
    if ((req_origin && !own_page) || (site && (*site == "cross-site" || *site == "same-site")))
      return text_reply(403, "Forbidden: cross-origin request");
  }

  Response res = dispatch(req, st);
  if (origin_ok) res.headers.emplace_back("Access-Control-Allow-Origin", origin);
  return res;
}

}  // namespace kv::server
