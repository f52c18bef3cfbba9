#pragma once
// The executors of the server, named by what they protect (Asio: included by the server's own
// source files only).
//  - the heartbeat: sampler, minute task, meeting-mode auto-restore and alert evaluation, on a
//    small pool of their own, so no request or tool can ever queue ahead of them;
//  - the network thread: accepts, reads and writes, and answers the cheap routes itself;
//  - lanes: one bounded pool per kind of slow work (day files, each outside tool), so a hung
//    tool delays only requests for that same tool, and a full lane refuses at once.
#include <utility>  // before Asio: its awaitable header needs it

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <type_traits>

#include "server/router.hpp"
#include "server/state.hpp"

namespace kv::server {

namespace asio = boost::asio;

template <class F>
asio::awaitable<std::invoke_result_t<F>> call(F f) {
  co_return f();
}

// Runs f on the given executor and resumes on the caller's. (f travels as a coroutine parameter,
// not as a capture of a coroutine lambda: g++ mishandles those.)
template <class Executor, class F>
asio::awaitable<std::invoke_result_t<F>> run_on(Executor ex, F f) {
  co_return co_await asio::co_spawn(ex, call(std::move(f)), asio::use_awaitable);
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// After `first`, run `work` here, then sleep `period` after each pass (a pass's own duration
// adds to the period). A failed pass changes nothing and the next one runs as usual.
template <class F>
asio::awaitable<void> every(std::chrono::milliseconds first, std::chrono::milliseconds period, F work) {
  if (first.count() > 0) co_await sleep_for(first);
  for (;;) {
    try {
      work();
    } catch (const std::exception&) {
    }
    co_await sleep_for(period);
  }
}

// A pool for one kind of work: `threads` run at once and up to `queue` more wait their turn;
// beyond that a caller is refused at once rather than left to pile up.
class ToolLane {
 public:
  ToolLane(std::size_t threads, std::size_t queue) : pool_(threads), limit_(threads + queue) {}
  bool try_admit() {
    std::size_t n = admitted_.load();
    do {
      if (n >= limit_) return false;
    } while (!admitted_.compare_exchange_weak(n, n + 1));
    return true;
  }
  void release() { admitted_.fetch_sub(1); }
  asio::thread_pool& pool() { return pool_; }

 private:
  asio::thread_pool pool_;
  std::atomic<std::size_t> admitted_{0};
  std::size_t limit_;
};

struct Lanes {
  // Day files: two readers. Range replies are one shared text and a reply is built once for all
  // who wait on it, so a waiting request costs no memory: the queue holds a page's worth of tabs
  // and scripts asking at once (100 range requests are answered, not refused).
  ToolLane requests{2, 126};
  ToolLane compute{2, 254};   // in memory only; bounded in practice by the connection cap
  ToolLane ports{1, 63};      // one lsof at a time; those waiting share its answer
  ToolLane deep{2, 4};        // at most two claude runs for people waiting on them
  ToolLane meeting{1, 7};     // ps and kill, one change at a time
  ToolLane batch{1, 0};       // the batch explainer: one claude run at most, ever
  ToolLane patterns{1, 0};    // the pattern analysis
  ToolLane alerts{1, 0};      // webhook sends (up to 10 s each)
  ToolLane push{1, 0};        // remote write: the timer, the queue on disk and the sends (up to 10 s each)

  ToolLane& of(Lane lane) {
    switch (lane) {
      case Lane::Ports: return ports;
      case Lane::DeepExplain: return deep;
      case Lane::Meeting: return meeting;
      case Lane::Compute: return compute;
      default: return requests;
    }
  }
};

// The heartbeat's own threads: three, so that each of its tasks can block (a slow disk, a kill)
// without holding up the sampler.
struct Heartbeat {
  asio::thread_pool pool{3};
};

void start_heartbeat(Heartbeat& hb, Lanes& lanes, const std::shared_ptr<ServerState>& st, const ServeOptions& options);
void start_tool_tasks(Lanes& lanes, const std::shared_ptr<ServerState>& st);
// Accepts and serves until the process ends.
void start_listener(asio::io_context& ioc, asio::ip::tcp::acceptor acceptor, Lanes& lanes,
                    const std::shared_ptr<ServerState>& st, std::size_t connection_cap);

}  // namespace kv::server
