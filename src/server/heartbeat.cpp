// The heartbeat: the tasks that must keep their rhythm whatever requests and tools do. They run
// on the heartbeat's own threads and never wait on a request lane or a tool lane; the only tool
// work they start (webhook sends) goes to a lane of its own and is not waited for by the sampler.
#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <limits>

#include "alerts/alerts.hpp"
#include "fleet/fleet.hpp"
#include "meeting_mode/meeting_mode.hpp"
#include "platform/machine.hpp"
#include "server/executors.hpp"
#include "server/metrics.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::server {
namespace {

using namespace std::chrono_literals;

// The projects' idle times go to their file on a strand of their own, so a slow disk delays the
// file, never the next sample; a change made during a write is offered again after it. After the
// first write the file is rewritten at most once a minute: a project hovering at the idle line
// would otherwise cost a synced write every sample.
struct IdleRecordKeeper {
  explicit IdleRecordKeeper(asio::strand<asio::thread_pool::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::thread_pool::executor_type> strand;
  std::atomic<std::uint64_t> saved{std::numeric_limits<std::uint64_t>::max()};  // the first sample writes
  std::atomic<bool> pending{false};
  std::chrono::steady_clock::time_point last_write{};  // the sampler's only
  bool failure_said = false;  // the strand's only
};

void offer_idle_record(const std::shared_ptr<ServerState>& st, const std::shared_ptr<IdleRecordKeeper>& k) {
  if (k->saved.load() == st->project_activity.version()) return;
  const auto now = std::chrono::steady_clock::now();
  if (k->last_write != std::chrono::steady_clock::time_point{} && now - k->last_write < st->minute_length) return;
  if (k->pending.exchange(true)) return;
  k->last_write = now;
  asio::post(k->strand, [st, k] {
    projects::IdleRecord r;
    std::uint64_t version = 0;
    r.idle_since = st->project_activity.idle_projects(version);
    r.server_pid = static_cast<std::uint32_t>(::getpid());
    if (const auto snap = st->latest_snapshot())
      for (const auto& p : snap->processes)
        if (p.pid == r.server_pid) r.server_start_time = p.start_time;
    if (const auto saved = projects::save_idle_record(r)) {
      k->saved.store(version);
    } else if (!k->failure_said) {
      k->failure_said = true;
      std::fputs(fmt::format("  Project idle times not saved: {}\n", saved.error()).c_str(), stderr);
    }
    k->pending.store(false);
  });
}

// The sampler: a sample, then the pause the cadence asks for. A wake cancels the pause; it is
// posted to the sampler's strand, so it lands while the pause runs, never while a sample does
// (a sample under way when someone asked is followed by another at once).
asio::awaitable<void> sampler_task(std::shared_ptr<ServerState> st, std::shared_ptr<asio::steady_timer> pause,
                                   std::shared_ptr<IdleRecordKeeper> idle_record) {
  for (;;) {
    try {
      sample_once(*st);
      offer_idle_record(st, idle_record);
    } catch (const std::exception&) {
    }
    const auto now = std::chrono::steady_clock::now();
    const auto period = st->cadence.current(now).period;
    // The tools that stream (macOS's nettop and iostat) follow the cadence.
    platform::keep_tools_running(std::chrono::ceil<std::chrono::seconds>(period));
    pause->expires_after(period);
    // A wake that asked after this sample began (and found no sample under way) is answered at once.
    if (st->wake_asked.load() > st->sample_begun.load()) continue;
    boost::system::error_code ec;
    co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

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

// Remote write on a thread of its own: encoding, the queue on disk and sends that may take 10 s
// never hold up the sampler, and between sends it only sleeps.
asio::awaitable<void> push_task(std::shared_ptr<ServerState> st, std::chrono::milliseconds interval_override,
                                std::chrono::milliseconds timeout_override) {
  fleet::Pusher pusher(
      fleet::PushQueue(fleet::queue_dir()), fleet::send_body,
      [st]() -> std::optional<fleet::Sampled> {
        auto series = current_series(*st);
        if (!series) return std::nullopt;
        return fleet::Sampled{static_cast<std::int64_t>(series->timestamp * 1000), std::move(series->families)};
      },
      alerts::host_name(), interval_override, timeout_override);
  for (;;) {
    std::chrono::milliseconds wait{60'000};
    try {
      wait = pusher.step(std::chrono::steady_clock::now(), static_cast<std::int64_t>(timeutil::now_epoch() * 1000));
    } catch (const std::exception& e) {
      std::fputs(fmt::format("  Remote write failed: {}\n", e.what()).c_str(), stderr);
    }
    for (const auto& line : pusher.take_log()) std::fputs((line + "\n").c_str(), stderr);
    {
      std::lock_guard lock(st->remote_write_mu);
      st->remote_write = pusher.counts();
    }
    co_await sleep_for(wait);
  }
}

}  // namespace

void start_heartbeat(Heartbeat& hb, Lanes& lanes, const std::shared_ptr<ServerState>& st, const ServeOptions& options) {
  auto strand = [&] { return asio::make_strand(hb.pool); };
  const auto sampler = strand();
  auto pause = std::make_shared<asio::steady_timer>(sampler);
  st->wake_sampler = [st = st.get(), sampler, pause](std::chrono::steady_clock::time_point asked) {
    // Only forward: an earlier ask must not take back a later one.
    const auto t = asked.time_since_epoch().count();
    auto seen = st->wake_asked.load();
    while (seen < t && !st->wake_asked.compare_exchange_weak(seen, t)) {
    }
    // Still unanswered when it lands: no sample has begun since it asked (it lands between samples).
    asio::post(sampler, [st, pause] {
      if (st->wake_asked.load() > st->sample_begun.load()) pause->cancel();
    });
  };
  asio::co_spawn(sampler, sampler_task(st, pause, std::make_shared<IdleRecordKeeper>(strand())), asio::detached);
  asio::co_spawn(strand(), every(options.minute, options.minute, [st] { record_minute(*st); }), asio::detached);
  asio::co_spawn(strand(), every(0ms, 60000ms, [] { meeting_mode::restore_or_watch(); }), asio::detached);
  asio::co_spawn(strand(), alert_task(st, lanes.alerts, options.minute), asio::detached);
  asio::co_spawn(lanes.push.pool(), push_task(st, options.fleet_interval, options.fleet_timeout), asio::detached);
}

}  // namespace kv::server
