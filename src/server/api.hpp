#pragma once
// The server's own API endpoints: snapshot, health, score and history.
#include <chrono>
#include <string>

#include "server/http.hpp"
#include "server/state.hpp"

namespace kv::server {

Response api_snapshot(const Request& req, ServerState& st);
Response api_health(const ServerState& st);
Response api_containers(ServerState& st);
Response api_score(ServerState& st);
Response api_history(const Request& req, ServerState& st);
Response api_process_history(const Request& req, ServerState& st, const std::string& name);
Response api_score_history(const Request& req, ServerState& st);
Response api_ports(ServerState& st, std::chrono::steady_clock::time_point asked);
// Each project's (and app's) processes, ports and idle time; the ports come as /api/ports's do.
Response api_projects(ServerState& st, std::chrono::steady_clock::time_point asked);
Response api_recommendations(ServerState& st);
Response api_patterns(ServerState& st);
Response api_meeting_mode_status();
Response api_meeting_mode_enable(ServerState& st);
Response api_meeting_mode_disable();
Response api_explain(ServerState& st, const std::string& name);
Response api_explain_deep(ServerState& st, const std::string& name);
Response api_explain_batch(const Request& req, ServerState& st);

// Points for a window: the recent history when it reaches back far enough, else the day files.
std::vector<history::AggPoint> collect_points(ServerState& st, const history::RangeSpec& range, double now);

}  // namespace kv::server
