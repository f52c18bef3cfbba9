#pragma once
// The server's request handling as a plain function: host, site and origin checks, the
// cross-origin policy, static files and the API. Sessions only move bytes to and from it.
#include <functional>
#include <variant>

#include "server/http.hpp"
#include "server/state.hpp"

namespace kv::server {

// Where a route's work runs. Inline work is cheap and answered on the connection's own thread;
// the rest waits on an executor of its own, so that a slow tool delays only its own kind.
enum class Lane {
  Inline,       // health, snapshot, score, live history, static files, metrics
  Requests,     // day files: history ranges, process history, score history
  Compute,      // work in memory (explanations, recommendations, patterns, meeting-mode status), never
                // queued behind a day file
  Ports,        // lsof: one run at a time, shared
  DeepExplain,  // claude: two at a time and a short queue
  Meeting,      // ps and kill
};

struct Routed {
  Lane lane = Lane::Inline;
  std::function<Response()> work;  // holds copies of what it needs
  std::vector<std::pair<std::string, std::string>> headers;  // added to the work's reply
  // Someone is watching: every API request but the health check keeps the fast cadence.
  bool watches = false;
  // The reply is the latest sample (snapshot, score, live history, metrics): after a quiet spell
  // it waits for a fresh one.
  bool live = false;
};

// Refusals and cheap answers come back as a Response at once; route work as Routed.
std::variant<Response, Routed> route(const Request& req, ServerState& st);
Response finish(Routed& routed);

// route() and, for routed work, running it right here (it may block on tools or files).
Response handle_request(const Request& req, ServerState& st);

// The reply when a lane's queue is full.
Response busy_reply(Lane lane);

}  // namespace kv::server
