/*
 * Answers the dashboard's API requests, mostly from what ServerState holds: the latest snapshot,
 * recent history, learned patterns and several caches. A handler typically checks its query, takes
 * the snapshot or copies shared data under that data's own mutex, and builds JSON from it. Until a
 * first snapshot exists, handlers that need one reply with an error text instead of data. Slow
 * work, such as listing ports or asking Claude, runs without any mutex taken here, so it doesn't
 * hold up the other handlers through them.
 */
#include "server/api.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "history/cache.hpp"
#include "knowledge/knowledge.hpp"
#include "meeting_mode/meeting_mode.hpp"
#include "platform/os.hpp"
#include "platform/process_tree.hpp"
#include "ports/ports.hpp"
#include "projects/projects.hpp"
#include "score/score.hpp"
#include "score/score_history.hpp"
#include "util/time.hpp"

namespace kv::server {
namespace {

// The status stays as json_reply sets it, so a client recognises this reply by its "error" key.
Response collecting() { return json_reply(json::Generic{{"error", "Collecting initial data..."}}); }

}  // namespace

// Serves either one page of processes or the whole snapshot, optionally limited by top. The query
// is checked before the snapshot is fetched, so a bad one gets its 400 even while there is no data
// yet.
Response api_snapshot(const Request& req, ServerState& st) {
  // A refused query says why in the JSON the page reads.
  const auto refuse = [](std::string why) {
    Response r = json_reply(json::Generic{{"error", std::move(why)}});
    r.status = 400;
    return r;
  };
  auto q = parse_query(req.query(), {"top", "sort", "order", "offset", "limit", "q", "hide_idle", "group", "open", "pid"});
  if (!q) return refuse(q.error());
  std::optional<std::size_t> top;
  if (const auto it = q->find("top"); it != q->end()) {
    std::size_t n = 0;
    const auto& v = it->second;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number must take up the whole value: "10x", "-1" and an empty value are refused, as are
    // 0 and 100001.
    if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 100000)
      return refuse("Invalid top: use a whole number of processes from 1 to 100000");
    top = n;
  }
  const auto paging = parse_page_query(*q);
  if (!paging) return refuse(paging.error());
  // The outer layer of paging carries an error, the inner one is empty when the query has no
  // paging keys. Each form chooses its own set of processes, so a query may use only one of them.
  if (*paging && top) return refuse("Invalid query: top and the paging keys cannot be combined");
  const auto snap = st.latest_snapshot();
  if (!snap) return collecting();
  if (*paging) {
    try {
      return json_reply(st.snapshot_pages.page(snap, **paging));
    } catch (const std::exception& e) {
      return text_reply(500, std::string("Failed to serialize snapshot: ") + e.what());
    }
  }
  const auto enc = req.header("accept-encoding");
  // Vary goes out with the plain body too: the same URL has two encodings, and an HTTP cache must
  // not hand the compressed one to a client that can't read it.
  Response res{200, "application/json", {}, {{"Vary", "Accept-Encoding"}}, nullptr};
  try {
    bool gzipped = false;
    res.shared_body = st.snapshot_replies.get(snap, top, enc && accepts_gzip(*enc), gzipped);
    // The header follows what the reply cache actually returned, not what the client accepts;
    // labelling a plain body as gzip would make it unreadable.
    if (gzipped) res.headers.emplace_back("Content-Encoding", "gzip");
  } catch (const std::exception& e) {
    return text_reply(500, std::string("Failed to serialize snapshot: ") + e.what());
  }
  return res;
}

// Empty engine and note texts become null, so the page can test for their absence. Containers are
// converted against the snapshot's timestamp, which keeps them consistent with the time reported
// beside them.
Response api_containers(ServerState& st) {
  const auto snap = st.latest_snapshot();
  if (!snap) return collecting();
  using J = json::Generic;
  J list = J::array();
  for (const auto& c : snap->containers) list.push_back(collector::to_json_value<J>(c, snap->timestamp));
  return json_reply(J{{"containers", std::move(list)},
                      {"engine", snap->container_engine.empty() ? J(nullptr) : J(snap->container_engine)},
                      {"note", snap->containers_note.empty() ? J(nullptr) : J(snap->containers_note)},
                      {"timestamp", snap->timestamp}});
}

namespace {
// Milliseconds are enough to tell a fresh sample from a stale one; none before the first.
json::Generic sample_age(const ServerState& st, std::chrono::steady_clock::time_point now) {
  const auto start = latest_sample_start(st);
  // A default time_point means no sample has started yet. Subtracting it would report the time
  // since the clock's own epoch as an age.
  if (start == std::chrono::steady_clock::time_point{}) return nullptr;
  return std::round(std::chrono::duration<double>(now - start).count() * 1000) / 1000;
}
}  // namespace

Response api_health(const ServerState& st) {
  // What the server itself costs, as the sampler last measured it: no lock, so this answers
  // even while every other task is busy. `os` lets the page name the machine as its texts do.
  const auto now = std::chrono::steady_clock::now();
  // Uses the same instant as the sample age below, so the two figures in one reply agree.
  const auto cadence = st.cadence.current(now);
  return json_reply(json::Generic{{"cadence_reason", reason_name(cadence.reason)},
                                  {"cadence_seconds", std::chrono::duration<double>(cadence.period).count()},
                                  {"has_claude", st.has_claude},
                                  {"os", platform::current_os() == platform::Os::MacOS ? "macos" : "linux"},
                                  // The page names neither in a command it offers.
                                  {"pid_limit", platform::pid_limit()},
                                  {"self_cpu_percent", json::f32<json::Generic>(st.self.cpu_percent.load(std::memory_order_relaxed))},
                                  {"sample_age_seconds", sample_age(st, now)},
                                  {"self_resident_bytes", st.self.resident_bytes.load(std::memory_order_relaxed)},
                                  {"server_pid", static_cast<std::uint32_t>(::getpid())},
                                  {"status", "ok"},
                                  {"version", "1.5.4"}});
}

Response api_score(ServerState& st) {
  const auto score = current_score(st);
  if (!score) return collecting();
  return json_reply(score::to_json(*score));
}

// Returns the points of a window, from memory if the range prefers that and memory reaches back
// far enough, otherwise from the day files.
std::vector<history::AggPoint> collect_points(ServerState& st, const history::RangeSpec& range, double now) {
  const double oldest = now - static_cast<double>(range.window_secs);
  if (range.memory_first) {
    std::vector<history::AggPoint> copy;
    {
      std::lock_guard lock(st.recent_mu);
      // Relies on the oldest point being at the front. With now = 10000 and a window of 3600 s, a
      // front at 6000 covers the start at 6400, but one at 7000 doesn't, and using it would leave
      // the beginning of the window blank.
      if (!st.recent.empty() && st.recent.front().ts <= oldest) copy = st.recent;
    }
    // An empty copy here means that memory didn't cover the window. Trimming happens after the
    // lock is released, so whoever adds points waits only for the copy.
    if (!copy.empty()) {
      std::erase_if(copy, [&](const history::AggPoint& p) { return p.ts < oldest; });
      return copy;
    }
  }
  return history::load_points(st.history_dir, range.window_secs);
}

// Without a range this gives the live samples; any other range is answered by the shared history
// cache, which is also given the in-memory points and the mutex that guards them.
Response api_history(const Request& req, ServerState& st) {
  auto q = parse_query(req.query(), {"range"});
  if (!q) return text_reply(400, q.error());
  const auto it = q->find("range");
  const std::string range = it == q->end() ? "live" : it->second;
  if (range == "live") {
    std::vector<history::LiveSample> ring;
    {
      std::lock_guard lock(st.ring_mu);
      // Copied so that the JSON is built without holding up the thread that fills the ring.
      ring = st.ring;
    }
    return json_reply(history::live_reply(ring));
  }
  // Day ranges come from the history cache: the same text until the data under it changes.
  const history::RecentHistory recent{st.recent_mu, st.recent};
  const auto enc = req.header("accept-encoding");
  bool gzipped = false;
  Response res{200, "application/json", {}, {{"Vary", "Accept-Encoding"}},
               history::shared_history_cache().history_body(st.history_dir, range, timeutil::now_epoch(), &recent,
                                                            enc && accepts_gzip(*enc), gzipped)};
  if (gzipped) res.headers.emplace_back("Content-Encoding", "gzip");
  return res;
}

// Takes the same cache and in-memory points as the general history, but for one process name, with
// "1d" as the default range. The body is sent uncompressed.
Response api_process_history(const Request& req, ServerState& st, const std::string& name) {
  auto q = parse_query(req.query(), {"range"});
  if (!q) return text_reply(400, q.error());
  const auto it = q->find("range");
  const history::RecentHistory recent{st.recent_mu, st.recent};
  return Response{200, "application/json",
                  history::shared_history_cache().process_body(st.history_dir, name, it == q->end() ? "1d" : it->second,
                                                               timeutil::now_epoch(), &recent),
                  {},
                  nullptr};
}

Response api_score_history(const Request& req, ServerState& st) {
  auto q = parse_query(req.query(), {"range"});
  if (!q) return text_reply(400, q.error());
  const auto it = q->find("range");
  const std::string range = it == q->end() ? "1d" : it->second;
  // This check is needed because the score code would quietly treat an unknown range as 30 days.
  if (!score::valid_history_range(range)) return text_reply(400, "Invalid range: use 1d, 7d or 30d");
  // Read once for both calls below: around midnight two readings could choose files for one day
  // and periods for the next.
  const double now = timeutil::now_epoch();
  return json_reply(score::score_history_json(score::score_history(score::load_score_samples(st.history_dir, range, now), range, now)));
}

// Serves the cached list while it is fresh, otherwise computes a new one with the mutex released
// and stores it. Two requests may therefore compute at the same time; the later one to finish
// replaces the list and raises the version again.
Response api_recommendations(ServerState& st) {
  const auto snap = st.latest_snapshot();
  if (!snap) return json_reply(json::Generic{{"error", "Collecting data..."}});
  // Ties the cached list to the state of the machine it was made for: a different fingerprint
  // makes it stale before its 300 seconds are up.
  const std::uint64_t fingerprint = recommend::advice_fingerprint(*snap);
  const double now = timeutil::now_epoch();
  // Reads the shared cache entry, so it must be called with recommendations_mu held, as both calls
  // do.
  auto reply = [](const ServerState::RecommendationCache& c) {
    json::Generic list = json::Generic::array();
    for (const auto& r : c.list) list.push_back(recommend::to_json_value(r));
    return json_reply(json::Generic{
        {"_version", c.version},
        {"recommendations", std::move(list)},
        {"savings", {{"memory_gib", c.memory_gib}, {"cpu_percent", json::f32<json::Generic>(c.cpu_percent)}, {"count", c.list.size()}}}});
  };
  {
    std::lock_guard lock(st.recommendations_mu);
    const auto& c = st.recommendations;
    // Empty results are never served from the cache; a clock that went back counts as fresh.
    if (!c.list.empty() && c.fingerprint == fingerprint && now - c.computed_at < 300.0) return reply(c);
  }
  std::vector<recommend::ProcessUsage> usage;
  usage.reserve(snap->processes.size());
  for (const auto& p : snap->processes) usage.push_back(recommend::process_usage(p, 1.0));
  {
    // Grouped without listening ports, since only the idle times are wanted and listing ports
    // would be slow. The idle times must be filled in before they are spread over the pids on the
    // next line.
    auto groups = projects::group_by_project(*snap, {});
    st.project_activity.fill_idle(groups, snap->timestamp);
    recommend::add_project_idle(usage, projects::idle_seconds_by_pid(groups, snap->timestamp));
  }
  std::vector<patterns::Pattern> learned;
  {
    std::lock_guard lock(st.learned_mu);
    // Takes a copy so that learned_mu is free again while the recommendations are generated.
    if (st.learned) learned = st.learned->patterns;
  }
  auto list = recommend::generate_recommendations(usage, snap->memory_total, snap->memory_used, learned,
                                                  timeutil::local_tm(std::time(nullptr)).tm_hour, recommend::machine_usage(*snap));
  std::lock_guard lock(st.recommendations_mu);
  auto& c = st.recommendations;
  // The entry is reused, so the sums start from zero; otherwise each new list would add to the
  // savings of the last.
  c.memory_gib = 0;
  c.cpu_percent = 0;
  for (const auto& r : list) {
    // Converts bytes to GiB: 1610612736 bytes add 1.5.
    c.memory_gib += static_cast<double>(r.estimated_savings_memory_bytes) / 1073741824.0;
    c.cpu_percent += r.estimated_savings_cpu;
  }
  // Moved only after the loop above has read it; a moved-from list would give no savings.
  c.list = std::move(list);
  c.fingerprint = fingerprint;
  c.computed_at = now;
  // Goes up with each computation, even if the advice comes out the same, and is sent as
  // "_version".
  ++c.version;
  return reply(c);
}

Response api_patterns(ServerState& st) {
  std::optional<patterns::LearnedPatterns> learned;
  {
    std::lock_guard lock(st.learned_mu);
    // Copies the optional itself, so before anything has been learned learned_json receives an
    // empty one.
    learned = st.learned;
  }
  return json_reply(patterns::learned_json(learned));
}

Response api_meeting_mode_status() { return json_reply(meeting_mode::status_reply(meeting_mode::meeting_mode_status())); }

// A refusal becomes a 400 with the reply built from the failed result. A watcher that didn't start
// is no failure: the mode is on, and the problem is only written to stderr.
Response api_meeting_mode_enable(ServerState& st) {
  const auto r = meeting_mode::enable_meeting_mode(st.minute_length);
  Response res = json_reply(meeting_mode::enable_reply(r));
  if (!r) {
    res.status = 400;
  } else if (!r->watcher_error.empty()) {
    // The server's own minute check still thaws, for as long as the server runs.
    std::fputs(fmt::format("  Meeting-mode watcher not started: {}\n", r->watcher_error).c_str(), stderr);
  }
  return res;
}

Response api_meeting_mode_disable() {
  const auto r = meeting_mode::disable_meeting_mode();
  Response res = json_reply(meeting_mode::disable_reply(r));
  if (!r) res.status = 400;
  return res;
}

Response api_ports(ServerState& st, std::chrono::steady_clock::time_point asked) {
  try {
    // Requests that arrive while lsof runs share its answer instead of starting more runs.
    return json_reply(ports::to_json_value(st.ports_flight.get(asked, [] { return ports::list_listening_ports(); })));
  } catch (const std::exception& e) {
    // A listing that throws ends as a 500 with its reason in plain text, not as an empty list that
    // would look like no open ports.
    return text_reply(500, std::string("Failed to collect ports: ") + e.what());
  }
}

Response api_projects(ServerState& st, std::chrono::steady_clock::time_point asked) {
  const auto snap = st.latest_snapshot();
  if (!snap) return collecting();
  try {
    // Goes through the same flight as the ports request, so a page asking for both can be served
    // by one lsof run. If the listing throws, the whole reply fails, with no groups shown without
    // their ports.
    auto groups = projects::group_by_project(*snap, st.ports_flight.get(asked, [] { return ports::list_listening_ports(); }));
    st.project_activity.fill_idle(groups, snap->timestamp);
    return json_reply(projects::to_json_value(groups));
  } catch (const std::exception& e) {
    return text_reply(500, std::string("Failed to collect projects: ") + e.what());
  }
}

Response api_explain(ServerState& st, const std::string& name) {
  knowledge::ProcessExplanation e = knowledge::explain_process(name);
  // Only a heuristic answer gives way to a stored Claude description; any other source is kept.
  // The changed source tells the page where the text came from.
  if (e.source == "heuristic") {
    if (auto cached = claude_explain::cached_description(st.explanations, name)) {
      e.description = std::move(*cached);
      e.source = "cached";
    }
  }
  return json_reply(knowledge::to_json_value(e));
}

// Asks Claude while the request waits, up to the tool time limit. The status separates the
// failures: 503 without the CLI, 504 when time ran out, 500 for anything else.
Response api_explain_deep(ServerState& st, const std::string& name) {
  if (!st.has_claude) {
    Response r = json_reply(
        json::Generic{{"error", "Claude CLI not available"}, {"message", "Install Claude Code CLI to use deep analysis."}});
    r.status = 503;
    return r;
  }
  auto text = claude_explain::explain_deep(name, st.tool_time_limit);
  if (!text) {
    Response r = json_reply(json::Generic{{"error", text.error()}});
    r.status = claude_explain::is_time_limit_error(text.error()) ? 504 : 500;
    return r;
  }
  // Only a success is stored, where the plain and batch explanations look it up; after a failure
  // the next request asks Claude again.
  claude_explain::store(st.explanations, {{name, *text}}, timeutil::now_epoch());
  return json_reply(json::Generic{{"explanation", *text}, {"name", name}, {"source", "claude"}});
}

namespace {
struct ExplainBatchRequest {
  std::vector<std::string> names;
};
// Found by the JSON library through the argument's type, so it has to stay in the same namespace
// as the struct. A missing "names" key makes at() throw.
void from_json(const json::Generic& j, ExplainBatchRequest& r) { j.at("names").get_to(r.names); }
}  // namespace

// Describes many names in one go without waiting for Claude: first from the catalogue, then from
// stored explanations. The rest are returned as "unknown" and, if Claude is there, queued so that
// a later request may find them.
Response api_explain_batch(const Request& req, ServerState& st) {
  auto body = json_body<ExplainBatchRequest>(req);
  if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
  const auto& names = std::get<ExplainBatchRequest>(body).names;
  // Starts as an object, so that with no match the page gets {} and not null.
  json::Generic descriptions = json::Generic::object();
  std::vector<std::string> missing;
  for (const auto& n : names) {
    if (auto d = knowledge::catalogue_description(n))
      descriptions[n] = std::string(*d);
    else
      missing.push_back(n);
  }
  std::vector<std::string> unknown;
  {
    // Taken only after the catalogue pass, and once for all remaining names, so they are looked up
    // in one consistent state of the store.
    std::lock_guard lock(st.explanations.mu);
    for (const auto& n : missing) {
      const auto it = st.explanations.entries.find(n);
      if (it != st.explanations.entries.end())
        descriptions[n] = it->second.description;
      else
        unknown.push_back(n);
    }
  }
  // Runs after the store's mutex is released. Without Claude nothing is queued, but the names are
  // still reported as unknown.
  if (!unknown.empty() && st.has_claude) claude_explain::enqueue(st.explain_queue, unknown);
  return json_reply(json::Generic{{"descriptions", std::move(descriptions)}, {"unknown", unknown}});
}

}  // namespace kv::server
