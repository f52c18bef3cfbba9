// The heartbeat: the tasks that must keep their rhythm whatever requests and tools do. They run
// on the heartbeat's own threads and never wait on a request lane or a tool lane; the only tool
// work they start (webhook sends) goes to a lane of its own and is not waited for by the sampler.
#include <fmt/format.h>

#include <cstdio>

#include "alerts/alerts.hpp"
#include "meeting_mode/meeting_mode.hpp"
#include "server/executors.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::server {
namespace {

using namespace std::chrono_literals;

// Once a minute: the score joins the watch, and the due webhooks are sent their alert on the
// alerts lane (a send may take its full 10 s; meanwhile the sampler samples on).
asio::awaitable<void> alert_task(std::shared_ptr<ServerState> st, ToolLane& lane, std::chrono::milliseconds minute) {
  alerts::ScoreWatch watch;
  for (;;) {
    co_await sleep_for(minute);
    const auto score = current_score(*st);
    if (!score) continue;
    watch.add(score->overall);
    auto evaluate = [st, last = watch.last(), minute, overall = score->overall] {
      const auto ev = alerts::evaluate_alerts(last, timeutil::now_epoch_s(), minute, [&] {
        const auto snap = st->latest_snapshot();
        return alerts::alert_data(overall, snap ? *snap : collector::SystemSnapshot{},
                                  timeutil::format_local(std::time(nullptr), "%Y-%m-%d %H:%M:%S"), alerts::host_name());
      });
      for (const auto& f : ev.failures) std::fputs(fmt::format("  Alert not sent to {}\n", text::printable(f)).c_str(), stderr);
      return 0;
    };
    try {
      co_await run_on(lane.pool().get_executor(), std::move(evaluate));
    } catch (const std::exception& e) {
      std::fputs(fmt::format("  Alert evaluation failed: {}\n", e.what()).c_str(), stderr);
    }
  }
}

}  // namespace

void start_heartbeat(Heartbeat& hb, Lanes& lanes, const std::shared_ptr<ServerState>& st, const ServeOptions& options) {
  auto strand = [&] { return asio::make_strand(hb.pool); };
  asio::co_spawn(strand(), every(0ms, 3000ms, [st] { sample_once(*st); }), asio::detached);
  asio::co_spawn(strand(), every(options.minute, options.minute, [st] { record_minute(*st); }), asio::detached);
  asio::co_spawn(strand(), every(0ms, 60000ms, [] { meeting_mode::restore_or_watch(); }), asio::detached);
  asio::co_spawn(strand(), alert_task(st, lanes.alerts, options.minute), asio::detached);
}

}  // namespace kv::server
