#pragma once
// The server's request handling as a plain function: host and origin checks, the cross-origin
// policy, static files and the API. Sessions only move bytes to and from it.
#include "server/http.hpp"
#include "server/state.hpp"

namespace kv::server {

// May block (day files, tools): the server calls it on its pool for blocking work.
Response handle_request(const Request& req, ServerState& st);

}  // namespace kv::server
