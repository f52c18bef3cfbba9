// The dashboard server: start-up, background tasks, listener and HTTP sessions.
// Asio and Beast live in this file only (they are slow to compile).
#include <utility>  // before Asio: its awaitable header needs it

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "meeting_mode/meeting_mode.hpp"
#include "platform/opener.hpp"
#include "schedule/schedule.hpp"
#include "server/router.hpp"
#include "server/server.hpp"
#include "util/exec.hpp"
#include "util/store.hpp"

namespace kv::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr auto kIdleTimeout = 30s;
constexpr std::size_t kBlockingThreads = 8;

template <class F>
asio::awaitable<std::invoke_result_t<F>> call(F f) {
  co_return f();
}

// Runs f on the pool for blocking work and resumes on the caller's executor. (f travels as a
// coroutine parameter, not as a capture of a coroutine lambda: g++ mishandles those.)
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_pool(asio::thread_pool& pool, F f) {
  co_return co_await asio::co_spawn(pool, call(std::move(f)), asio::use_awaitable);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A background task: after `first`, run `work` on the blocking pool, then sleep `period` after
// each pass (so a pass's own duration adds to the period). A failed pass changes nothing and the
// next one runs as usual.
template <class F>
asio::awaitable<void> every(asio::thread_pool& pool, std::chrono::seconds first, std::chrono::seconds period, F work) {
  if (first.count() > 0) co_await sleep_for(first);
  for (;;) {
    auto pass = work;
    try {
      co_await on_pool(pool, std::move(pass));
    } catch (const std::exception&) {
    }
    co_await sleep_for(period);
  }
}

void spawn_background_tasks(asio::io_context& ioc, asio::thread_pool& pool, const std::shared_ptr<ServerState>& st) {
  asio::co_spawn(ioc, every(pool, 0s, 3s, [st] { return (sample_once(*st), 0); }), asio::detached);
  asio::co_spawn(ioc, every(pool, 60s, 60s, [st] { return (record_minute(*st), 0); }), asio::detached);
  asio::co_spawn(ioc,
                 every(pool, 120s, 300s,
                       [st] {
                         auto results = patterns::run_pattern_job();
                         std::lock_guard lock(st->learned_mu);
                         st->learned = std::move(results);
                         return 0;
                       }),
                 asio::detached);
  asio::co_spawn(ioc,
                 every(pool, 30s, 60s,
                       [st] {
                         // The queue is left alone when the tool is missing.
                         if (!st->has_claude) return 0;
                         const auto names = claude_explain::take_batch(st->explain_queue);
                         if (!names.empty()) claude_explain::explain_batch(names, st->explanations);
                         return 0;
                       }),
                 asio::detached);
  asio::co_spawn(ioc, every(pool, 0s, 60s, [] { return (meeting_mode::check_auto_restore(), 0); }), asio::detached);
}

Request to_request(const http::request<http::string_body>& r) {
  Request req;
  req.method = std::string(r.method_string());
  req.target = std::string(r.target());
  for (const auto& f : r) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  req.body = r.body();
  return req;
}

template <class Body>
void fill_headers(http::response<Body>& out, const Response& res, bool keep_alive) {
  if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
  for (const auto& [k, v] : res.headers) out.set(k, v);
  out.keep_alive(keep_alive);
}

asio::awaitable<void> write_reply(beast::tcp_stream& stream, const Response& res, unsigned version, bool head,
                                  bool keep_alive, beast::error_code& ec) {
  stream.expires_after(kIdleTimeout);
  if (head) {
    http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
    fill_headers(out, res, keep_alive);
    out.content_length(res.body.size());
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    http::response<http::string_body> out{static_cast<http::status>(res.status), version, res.body};
    fill_headers(out, res, keep_alive);
    out.prepare_payload();
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<ServerState> st, asio::thread_pool& pool) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIdleTimeout);  // bounds the whole read: a slow client cannot hold it open
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      const Response refusal = text_reply(ec == http::error::body_limit ? 413 : 431, ec.message());
      co_await write_reply(stream, refusal, 11, false, false, ec);
      break;
    }
    if (ec) break;
    const auto& raw = parser.get();
    const bool keep_alive = raw.keep_alive();
    const unsigned version = raw.version();
    Request req = to_request(raw);
    const bool head = req.method == "HEAD";
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto work = [st, req = std::move(req)] { return handle_request(req, *st); };
    Response res;
    try {
      res = co_await on_pool(pool, std::move(work));
    } catch (const std::exception& e) {
      res = text_reply(500, e.what());
    }
    co_await write_reply(stream, res, version, head, keep_alive, ec);
    if (ec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> listener(tcp::acceptor acceptor, std::shared_ptr<ServerState> st, asio::thread_pool& pool) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Out of descriptors and the like pass; keep accepting after a short pause.
      co_await sleep_for(100ms);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), st, pool), asio::detached);
  }
}

void print_banner(const std::string& addr, bool has_claude) {
  const char* empty = "  \x1b[36m│\x1b[0m                                 \x1b[36m│\x1b[0m\n";
  std::string out = "\n  \x1b[36m╭─────────────────────────────────╮\x1b[0m\n";
  out += empty;
  out += "  \x1b[36m│\x1b[0m   \x1b[34m▄▀▀▄\x1b[0m  \x1b[1;37mKestoravin\x1b[0m  v1.5.4  \x1b[36m│\x1b[0m\n";
  out += "  \x1b[36m│\x1b[0m  \x1b[34m╱    ╲╱  ╲\x1b[0m                   \x1b[36m│\x1b[0m\n";
  out += "  \x1b[36m│\x1b[0m \x1b[34m╱          ╲▄▄\x1b[0m                \x1b[36m│\x1b[0m\n";
  out += empty;
  out += fmt::format("  \x1b[36m│\x1b[0m   Dashboard  \x1b[4;37mhttp://{}\x1b[0m\n", addr);
  out += fmt::format("  \x1b[36m│\x1b[0m   API        \x1b[2mhttp://{}/api/health\x1b[0m\n", addr);
  out += fmt::format("  \x1b[36m│\x1b[0m   Claude     {}\n", has_claude ? "\x1b[32mAvailable\x1b[0m" : "\x1b[90mNot found\x1b[0m");
  out += empty;
  out += "  \x1b[36m╰─────────────────────────────────╯\x1b[0m\n\n  Press \x1b[1mCtrl+C\x1b[0m to stop.\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& text) {
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(1);  // background threads are running: no static destructors under their feet
}

void bind_failure(std::uint16_t port, const beast::error_code& ec) {
  std::string out = fmt::format("\n  Error: Could not start server on port {}.\n\n", port);
  if (ec == asio::error::address_in_use) {
    out += fmt::format("  Port {} is already in use. Try one of:\n", port);
    out += "    kestoravin serve --port 7576\n";
    out += fmt::format("    lsof -i :{} | grep LISTEN    (to see what's using it)\n", port);
  } else {
    out += fmt::format("  {}\n", ec.message());
  }
  out += "\n";
  die(out);
}

}  // namespace

int run_server(std::uint16_t port, bool open_browser) {
  auto st = std::make_shared<ServerState>();
  st->port = port;
  st->ring.reserve(kRecentSamples + 1);

  // The start-up snapshot fills the latest slot before anything is served.
  st->handle.refresh_all();
  std::this_thread::sleep_for(500ms);
  st->handle.refresh_all();
  st->latest = std::make_shared<const collector::SystemSnapshot>(collector::build_snapshot(st->handle));

  st->history_dir = history::history_dir();
  std::error_code fs_ec;
  std::filesystem::create_directories(st->history_dir, fs_ec);
  history::prune_day_files(st->history_dir);
  st->recent = history::load_points(st->history_dir, 86400);

  schedule::trim_scheduler_log();

  st->explanations.path = store::store_path("explanations.json");
  st->explanations.entries = claude_explain::load_explanation_cache(st->explanations.path);

  {
    auto which = exec::capture({"which", "claude"});
    st->has_claude = which && which->exit.success();
  }

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  asio::thread_pool pool(kBlockingThreads);
  auto guard = asio::make_work_guard(ioc);
  spawn_background_tasks(ioc, pool, st);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });

  const std::string addr = fmt::format("127.0.0.1:{}", port);
  print_banner(addr, st->has_claude);
  if (open_browser) platform::open_in_browser_or_hint("http://" + addr);

  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) bind_failure(port, ec);

  asio::co_spawn(ioc, listener(std::move(acceptor), st, pool), asio::detached);
  try {
    ioc.run();
  } catch (const std::exception& e) {
    die(fmt::format("\n  Server error: {}\n\n", e.what()));
  }
  die("\n  Server error: the server stopped\n\n");
}

}  // namespace kv::server
