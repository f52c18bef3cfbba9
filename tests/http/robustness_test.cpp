// The server under pressure: hung and slow tools, malformed framing, floods of idle connections.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <cerrno>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "history/history.hpp"
#include "http/support.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::test::connect_to;
using kv::test::raw_exchange;
using kv::test::Reply;
using Clock = std::chrono::steady_clock;

namespace {

class Robustness : public kv::test::ServerFixture {
 protected:
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // Sends raw bytes and reads until the server closes (or 5 s pass); how long the close took.
  struct Exchange {
    std::string data;
    bool closed = false;
    double seconds = 0;
  };
  Exchange exchange(const std::string& raw) {
    Exchange e;
    const auto t0 = Clock::now();
    const int fd = connect_to(port_);
    if (fd < 0) return e;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) e.data.append(buf, static_cast<std::size_t>(n));
    e.closed = n == 0;
    e.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    return e;
  }

  static double seconds_for(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

// Ended: no such process, or only its exit status is left (a zombie waits for a parent that
// may never come when its own parent was killed first).
bool gone(pid_t pid) {
  for (int i = 0; i < 40; ++i) {
    if (kill(pid, 0) != 0) return true;  // a probe only: no signal is sent
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(Robustness, HungAndSlowToolsStallNeitherTheHeartbeatNorCheapRequests) {
  const fs::path bin = home_.dir() / "slow-bin";
  // lsof takes 3 s; claude never answers and leaves a grandchild behind, both noting their pids.
  write_tool(bin / "lsof", "#!/bin/sh\necho \"lsof $*\" >> \"$KV_TOOL_LOG\"\nsleep 3\nprintf 'p4242\\ncfake\\nn127.0.0.1:6553\\n'\n");
  write_tool(bin / "claude",
             "#!/bin/sh\nsleep 600 &\necho \"claude $$ $!\" >> \"$KV_TOOL_LOG\"\nwait\n");
  prepend_path(bin);
  start({"--test-tool-limit", "2"});

  std::vector<std::future<Reply>> ports, deep;
  for (int i = 0; i < 16; ++i) ports.push_back(std::async(std::launch::async, [&] { return request("GET", "/api/ports"); }));
  for (int i = 0; i < 8; ++i)
    deep.push_back(std::async(std::launch::async, [&, i] { return request("POST", "/api/explain-deep/zz-" + std::to_string(i)); }));

  // While all of that waits: the cheap routes answer at once, for seven seconds.
  double slowest = 0;
  const auto until = Clock::now() + 7s;
  while (Clock::now() < until) {
    slowest = std::max(slowest, seconds_for([&] { EXPECT_EQ(request("GET", "/api/health").status, 200); }));
    slowest = std::max(slowest, seconds_for([&] { EXPECT_EQ(request("GET", "/api/snapshot").status, 200); }));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(slowest, 1.0);

  // The sampler kept its 3-second pace throughout.
  const auto live = kv::json::Generic::parse(request("GET", "/api/history?range=live").body);
  ASSERT_GE(live.size(), 2u);
  for (std::size_t i = 1; i < live.size(); ++i)
    EXPECT_LE(live[i]["ts"].get<double>() - live[i - 1]["ts"].get<double>(), 4.5) << live.dump();

  // Every ports request was answered; where lsof is what lists them, one run served them all
  // (Linux reads the kernel's socket table directly and runs no lsof at all).
  for (auto& f : ports) EXPECT_EQ(f.get().status, 200);
  EXPECT_LE(count_of(home_.tool_log(), "lsof -iTCP"), 2u) << home_.tool_log();

  // Two claude runs at a time and four waiting; the rest are told to come back later, and every
  // admitted run ends at the time limit.
  int busy = 0, timed_out = 0;
  for (auto& f : deep) {
    const Reply r = f.get();
    if (r.status == 503) {
      ++busy;
      EXPECT_EQ(r.header("retry-after"), "30");
    } else {
      EXPECT_EQ(r.status, 504) << r.body;
      EXPECT_EQ(r.body, R"({"error":"claude did not finish within 2 s"})");
      ++timed_out;
    }
  }
  EXPECT_EQ(busy, 2);
  EXPECT_EQ(timed_out, 6);
  // Each hung tool was ended with what it started.
  std::istringstream log(home_.tool_log());
  int checked = 0;
  for (std::string word; log >> word;) {
    if (word != "claude") continue;
    pid_t tool = 0, grandchild = 0;
    log >> tool >> grandchild;
    EXPECT_TRUE(gone(tool)) << tool;
    EXPECT_TRUE(gone(grandchild)) << grandchild;
    ++checked;
  }
  EXPECT_EQ(checked, 6);
}

// A tool the server starts from a worker thread holds none of its sockets (it could otherwise keep
// the port taken after the server is gone) and can be stopped like any program.
TEST_F(Robustness, ToolsStartWithoutTheServersSocketsOrBlockedSignals) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "needs /proc";
  const fs::path bin = home_.dir() / "probe-bin", saw = home_.dir() / "claude-saw";
  // The mask is read by the shell's own built-ins: while the shell starts a command it blocks every
  // signal for a moment, and a grep of its status could catch it then.
  write_tool(bin / "claude", "#!/bin/sh\n{ ls -l /proc/$$/fd | grep -c 'socket:'\n"
                             "  while IFS= read -r l; do case \"$l\" in SigBlk:*) printf '%s\\n' \"$l\";; esac; done < /proc/$$/status\n"
                             "} > '" + saw.string() + "'\necho 'It is a test daemon.'\n");
  prepend_path(bin);
  start();
  ASSERT_EQ(request("POST", "/api/explain-deep/zz-probe").status, 200);
  std::ifstream in(saw);
  std::string sockets, blocked;
  std::getline(in, sockets);
  std::getline(in, blocked);
  EXPECT_EQ(sockets, "0");
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
}

TEST_F(Robustness, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  start();
  const std::string json = "Content-Type: application/json\r\n";
  const std::string smuggled = "GET /api/health HTTP/1.1\r\n" + host() + "\r\n";
  struct Case {
    const char* what;
    std::string raw;
    int status;
  } cases[] = {
      {"unknown transfer coding", "POST /api/explain-batch HTTP/1.1\r\n" + host() + json + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 400},
      {"length and chunked", "POST /api/explain-batch HTTP/1.1\r\n" + host() + json +
                                 "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"two lengths", "POST /api/explain-batch HTTP/1.1\r\n" + host() + json + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n{}{}{}" + smuggled, 400},
      {"length list", "POST /api/explain-batch HTTP/1.1\r\n" + host() + json + "Content-Length: 2, 3\r\n\r\n{}" + smuggled, 400},
      {"malformed length", "POST /api/explain-batch HTTP/1.1\r\n" + host() + json + "Content-Length: +2\r\n\r\n{}" + smuggled, 400},
      {"NUL in the head", "GET /api/health HTTP/1.1\r\n" + host() + std::string("X-A: a\0b\r\n\r\n", 11) + smuggled, 400},
      {"bare line feed", "GET /api/health HTTP/1.1\n" + host() + "\r\n" + smuggled, 400},
      {"bare line feed at the end", "GET /api/health HTTP/1.1\r\n" + host() + "\n\n" + smuggled, 400},
  };
  for (const auto& c : cases) {
    const auto e = exchange(c.raw);
    ASSERT_GE(e.data.size(), 12u) << c.what;
    EXPECT_EQ(std::stoi(e.data.substr(9, 3)), c.status) << c.what << ": " << e.data;
    EXPECT_EQ(count_of(e.data, "HTTP/1.1 "), 1u) << c.what << ": the body was read as a request";
    EXPECT_TRUE(e.closed) << c.what;
    EXPECT_LT(e.seconds, 3.0) << c.what;
  }

  // Sound framing still works, chunked or not, and media types ignore case.
  const auto chunked = exchange("POST /api/explain-batch HTTP/1.1\r\n" + host() + json +
                                "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\nf\r\n{\"names\":[\"a\"]}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.data.substr(9, 3), "200") << chunked.data;
  const std::string body = R"({"names":["a"]})";
  EXPECT_EQ(request("POST", "/api/explain-batch", "Content-Type: APPLICATION/JSON\r\n", body).status, 200);
  // An absolute-form target, and empty lines before the request line, are read as such.
  const auto absolute = exchange("GET http://127.0.0.1:" + std::to_string(port_) + "/api/health HTTP/1.1\r\n" + host() +
                                 "Connection: close\r\n\r\n");
  EXPECT_EQ(absolute.data.substr(0, 12), "HTTP/1.1 200") << absolute.data;
  const auto blank = exchange("\r\n\r\nGET /api/health HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n");
  EXPECT_EQ(blank.data.substr(0, 12), "HTTP/1.1 200") << blank.data;
  // Two sound requests on one connection are two answers.
  const auto pipelined = exchange("GET /api/health HTTP/1.1\r\n" + host() + "\r\nGET /api/health HTTP/1.1\r\n" + host() +
                                  "Connection: close\r\n\r\n");
  EXPECT_EQ(count_of(pipelined.data, "HTTP/1.1 200"), 2u) << pipelined.data;
}

TEST_F(Robustness, CrossSitePagesGetNothingButALinkToTheDashboard) {
  start();
  const Reply history = request("GET", "/api/history?range=30d", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n");
  EXPECT_EQ(history.status, 403);
  EXPECT_EQ(history.body.find("points"), std::string::npos);
  EXPECT_EQ(request("GET", "/", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n").status, 200);
  EXPECT_EQ(request("GET", "/api/history?range=30d").status, 200);  // no header: curl and scripts
}

TEST_F(Robustness, AThousandIdleConnectionsUnderALowDescriptorLimit) {
  // This test holds 1,000 sockets itself.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 1200) GTEST_SKIP() << "needs a descriptor limit of 1200 for the test itself";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(own.rlim_max, 4096);
  setrlimit(RLIMIT_NOFILE, &raised);

  // The server under macOS's default limit: 256 descriptors, set in its own shell before exec.
  kv::test::Spawned server({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" serve --port \"$1\"", KV_BINARY, std::to_string(port_)},
                           home_.env(), home_.dir() / "serve.out", home_.dir() / "serve.err");
  ASSERT_TRUE(server.started());
  wait_until_listening();

  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_to(port_);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 1000u);
  std::this_thread::sleep_for(500ms);

  Reply fresh;
  const double took = seconds_for([&] { fresh = request("GET", "/api/health"); });
  EXPECT_EQ(fresh.status, 200) << server.err();
  EXPECT_LT(took, 1.0);
  // The connections that waited longest were the ones closed to make room; having never been
  // answered (a request may have been on its way), each was told why before it was closed.
  std::string told;
  char buf[4096];
  for (ssize_t n; (n = recv(idle.front(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) told.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(told.rfind("HTTP/1.1 503 ", 0), 0u) << told;
  EXPECT_NE(told.find("Retry-After: 5\r\n"), std::string::npos) << told;
  EXPECT_EQ(recv(idle.front(), buf, 1, MSG_DONTWAIT), 0);  // and then closed
  for (int fd : idle) close(fd);
  setrlimit(RLIMIT_NOFILE, &own);
  EXPECT_EQ(request("GET", "/api/snapshot").status, 200);
}

// The page aborts fetches all the time: a client that resets its connection in the middle of a
// large reply costs that connection only. (Where writes could raise SIGPIPE, this is what would end
// the server.)
TEST_F(Robustness, ClientsResettingMidReplyCostOnlyTheirConnection) {
  start();
  // Ignored by the server itself, and given back to what it starts (exec's own tests).
  std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) {
      EXPECT_NE(std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << line;
    }
  }

  const std::string raw = "GET /api/snapshot HTTP/1.1\r\n" + host() + "\r\n";
  for (int i = 0; i < 20; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 2048;  // a small window: the server is still writing when the reset comes
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    char buf[256];
    EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  EXPECT_EQ(request("GET", "/api/health").status, 200);
  EXPECT_TRUE(child_->running()) << child_->err();
}

// A burst of clients over the connection cap: each is answered (a 503 with Retry-After when it
// had to make room) or waits its turn; none is closed without a status line.
TEST_F(Robustness, ABurstOverTheCapGetsAStatusLineOnEveryConnection) {
  kv::test::Spawned server({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" serve --port \"$1\"", KV_BINARY, std::to_string(port_)},
                           home_.env(), home_.dir() / "serve.out", home_.dir() / "serve.err");
  ASSERT_TRUE(server.started());
  wait_until_listening();
  std::this_thread::sleep_for(300ms);  // the probe connection is gone

  constexpr int kClients = 200;  // the cap is 64, a quarter of 256
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  const std::string raw = "GET /api/history?range=7d HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n";
  for (int fd : fds) send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  int ok = 0, busy = 0;
  for (int fd : fds) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    close(fd);
    if (got.rfind("HTTP/1.1 200 ", 0) == 0) {
      ++ok;
    } else if (got.rfind("HTTP/1.1 503 ", 0) == 0) {
      ++busy;
      EXPECT_NE(got.find("Retry-After: "), std::string::npos) << got;
    } else {
      ADD_FAILURE() << "no status line: \"" << got.substr(0, 80) << "\"";
    }
  }
  EXPECT_EQ(ok + busy, kClients);
  EXPECT_GT(ok, 0);
  EXPECT_EQ(request("GET", "/api/health").status, 200) << server.err();
}

// Clients that send a whole head and then trickle its body, one byte a second, on every connection
// the descriptor limit allows: each is cut off at the body deadline, and until its body is in it
// makes room for a fresh request like an idle one.
TEST_F(Robustness, TricklingBodiesCannotLockOutAFreshRequest) {
  kv::test::Spawned server({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" serve --port \"$1\"", KV_BINARY, std::to_string(port_)},
                           home_.env(), home_.dir() / "serve.out", home_.dir() / "serve.err");
  ASSERT_TRUE(server.started());
  wait_until_listening();
  std::this_thread::sleep_for(300ms);  // the probe connection is gone

  constexpr int kCap = 64;  // a quarter of 256
  const std::string head = "POST /api/explain-batch HTTP/1.1\r\n" + host() +
                           "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
  std::vector<int> slow;
  for (int i = 0; i < kCap; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow) send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  auto open_count = [&] {
    int n = 0;
    char c;
    for (int fd : slow)
      if (recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++n;
    return n;
  };
  std::this_thread::sleep_for(1s);
  // The attack holds: every trickling connection is open and being read.
  EXPECT_EQ(open_count(), kCap);

  Reply fresh;
  const double took = seconds_for([&] { fresh = request("GET", "/api/health"); });
  EXPECT_EQ(fresh.status, 200) << server.err();
  EXPECT_LT(took, 3.0);  // within a second on an idle machine
  EXPECT_EQ(open_count(), kCap - 1);  // the one that had waited longest made room

  // No body may trickle for long: within ten seconds every one of them is closed.
  double waited = 0;
  while (open_count() > 0 && waited < 10.0) waited += seconds_for([] { std::this_thread::sleep_for(200ms); });
  EXPECT_EQ(open_count(), 0);
  stop = true;
  trickle.join();
  for (int fd : slow) close(fd);
  EXPECT_EQ(request("GET", "/api/snapshot").status, 200);
}

// A FIFO under today's name and a directory under yesterday's are no day files: the server starts,
// writes its minutes elsewhere than into them, and every endpoint answers at once.
TEST_F(Robustness, OddThingsInTheHistoryFolderStallNothing) {
  const fs::path dir = home_.data_dir() / "history";
  fs::create_directories(dir);
  const auto now = static_cast<std::time_t>(kv::timeutil::now_epoch());
  ASSERT_EQ(mkfifo((dir / kv::history::day_file_name(now)).c_str(), 0600), 0);
  fs::create_directories(dir / kv::history::day_file_name(now - 86400));
  start({"--test-minute-ms", "500"});
  std::this_thread::sleep_for(1500ms);  // a few minute passes try to append to today's file
  for (const char* target : {"/api/health", "/api/history?range=1d", "/api/history?range=7d", "/api/history?range=30d",
                             "/api/history/process/node?range=7d", "/api/score/history?range=7d", "/api/recommendations",
                             "/api/explain/node", "/api/patterns", "/api/meeting-mode/status"}) {
    Reply r;
    const double took = seconds_for([&] { r = request("GET", target); });
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_LT(took, 5.0) << target;
  }
  EXPECT_TRUE(fs::is_fifo(dir / kv::history::day_file_name(now)));
}
