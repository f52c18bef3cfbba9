// Outside tools and the background tasks that run them, each kind on a lane of its own.
#include "server/executors.hpp"

namespace kv::server {

using namespace std::chrono_literals;

// The background tool work: each task on its own one-thread lane, waiting for its own run, so
// the batch explainer holds at most one claude run and the pattern analysis never competes with
// requests for a thread.
void start_tool_tasks(Lanes& lanes, const std::shared_ptr<ServerState>& st) {
  asio::co_spawn(lanes.patterns.pool(),
                 every(120000ms, 300000ms,
                       [st] {
                         auto results = patterns::run_pattern_job();
                         std::lock_guard lock(st->learned_mu);
                         st->learned = std::move(results);
                       }),
                 asio::detached);
  asio::co_spawn(lanes.batch.pool(),
                 every(30000ms, 60000ms,
                       [st] {
                         // The queue is left alone when the tool is missing.
                         if (!st->has_claude) return;
                         const auto names = claude_explain::take_batch(st->explain_queue);
                         if (!names.empty()) claude_explain::explain_batch(names, st->explanations, st->tool_time_limit);
                       }),
                 asio::detached);
}

}  // namespace kv::server
