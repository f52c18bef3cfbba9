// The dashboard server's start-up: state, executors, banner and the bound listener.
#include <fcntl.h>
#include "server/executors.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

#include "platform/disk_io.hpp"
#include "platform/machine.hpp"
#include "platform/opener.hpp"
#include "schedule/schedule.hpp"
#include "server/connections.hpp"
#include "server/server.hpp"
#include "util/exec.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

namespace kv::server {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

void print_banner(const std::string& addr, bool has_claude) {
  // Each row as its plain text and its styled form; the box grows to the widest row (a long
  // address), so its right border stays in line.
  struct Row {
    std::string plain, styled;
  };
  const std::string dashboard = "http://" + addr, api = "http://" + addr + "/api/health";
  const std::vector<Row> rows = {
      {"", ""},
      {"   ▄▀▀▄  Kestoravin  v1.5.4", "   \x1b[34m▄▀▀▄\x1b[0m  \x1b[1;37mKestoravin\x1b[0m  v1.5.4"},
      {"  ╱    ╲╱  ╲", "  \x1b[34m╱    ╲╱  ╲\x1b[0m"},
      {" ╱          ╲▄▄", " \x1b[34m╱          ╲▄▄\x1b[0m"},
      {"", ""},
      {"   Dashboard  " + dashboard, "   Dashboard  \x1b[4;37m" + dashboard + "\x1b[0m"},
      {"   API        " + api, "   API        \x1b[2m" + api + "\x1b[0m"},
      {std::string("   Claude     ") + (has_claude ? "Available" : "Not found"),
       std::string("   Claude     ") + (has_claude ? "\x1b[32mAvailable\x1b[0m" : "\x1b[90mNot found\x1b[0m")},
      {"", ""},
  };
  std::size_t width = 33;
  for (const auto& r : rows) width = std::max(width, text::display_width(r.plain) + 2);
  std::string out = "\n  \x1b[36m╭" + text::repeat("─", width) + "╮\x1b[0m\n";
  for (const auto& r : rows)
    out += "  \x1b[36m│\x1b[0m" + r.styled + std::string(width - text::display_width(r.plain), ' ') + "\x1b[36m│\x1b[0m\n";
  out += "  \x1b[36m╰" + text::repeat("─", width) + "╯\x1b[0m\n\n  Press \x1b[1mCtrl+C\x1b[0m to stop.\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& text) {
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(1);  // background threads are running: no static destructors under their feet
}

void bind_failure(std::uint16_t port, const boost::system::error_code& ec) {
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

int run_server(const ServeOptions& options) {
  // A client that goes away mid-reply must cost its connection, never the server: where a socket
  // cannot be told not to raise it, the signal is ignored (children get the default back, exec.hpp).
  std::signal(SIGPIPE, SIG_IGN);
  const std::uint16_t port = options.port;
  auto st = std::make_shared<ServerState>();
  st->port = port;
  st->tool_time_limit = options.tool_time_limit;
  st->minute_length = options.minute;
  st->ring.reserve(kRecentSamples + 1);
  st->cadence.reset(options.cadence, std::chrono::steady_clock::now());

  // A long-running reader: the tools it needs run beside it, not once per sample, and requests
  // and the sampler never wait on them.
  platform::keep_tools_running(std::chrono::ceil<std::chrono::seconds>(options.cadence.watched));
  // The disk tool starts now, beside the start-up snapshot: its first reading is an interval away.
  (void)platform::read_disk_io_mbps();
  // The start-up snapshot fills the latest slot before anything is served.
  st->handle.refresh_all();
  std::this_thread::sleep_for(500ms);
  st->sample_started = std::chrono::steady_clock::now().time_since_epoch().count();
  st->sample_begun = st->sample_started.load();
  st->handle.refresh_all();
  containers::MonitorOptions watch;
  watch.background = true;
  st->containers = std::make_unique<containers::Monitor>(std::move(watch));
  st->latest = std::make_shared<const collector::SystemSnapshot>(collector::build_snapshot(st->handle));
  st->self.resident_bytes = own_resident_bytes(*st->latest);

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

  // Requests are read, routed and (when cheap) answered on this one thread; everything slow waits
  // on a lane, and the heartbeat keeps its own threads.
  asio::io_context ioc(1);
  Heartbeat heartbeat;
  Lanes lanes;
  start_heartbeat(heartbeat, lanes, st, options);
  start_tool_tasks(lanes, st);

  const std::string addr = fmt::format("127.0.0.1:{}", port);
  print_banner(addr, st->has_claude);
  if (options.open_browser) platform::open_in_browser_or_hint("http://" + addr);

  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  // Tools and the meeting-mode watcher started later must not hold the port after we are gone.
  if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) bind_failure(port, ec);

  // The descriptor limit is known by now (the sampler raises it once, where it can).
  start_listener(ioc, std::move(acceptor), lanes, st, connection_cap());
  try {
    ioc.run();
  } catch (const std::exception& e) {
    die(fmt::format("\n  Server error: {}\n\n", e.what()));
  }
  die("\n  Server error: the server stopped\n\n");
}

}  // namespace kv::server
