// Only the user who started `serve` is answered: every local user reaches 127.0.0.1, so a client
// of another uid is refused on every route before its request is read.
#include <grp.h>
#include <sys/wait.h>

#include "http/support.hpp"

using Server = kv::test::ServerFixture;

namespace {

constexpr uid_t kNobody = 65534;

// Sends `raw` from a process running as `uid` and returns everything read until the server closed
// the connection ("!" and a reason when the client could not run).
// What the child tells its parent; a pipe the parent reads to the end, so a short write is no loss.
void tell(int fd, const char* data, std::size_t n) {
  if (::write(fd, data, n) < 0) ::_exit(3);
}

std::string exchange_as(uid_t uid, std::uint16_t port, const std::string& raw) {
  int out[2];
  if (::pipe(out) != 0) return "!pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "!fork";
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      tell(out[1], "!setuid", 7);
      ::_exit(1);
    }
    const int fd = kv::test::connect_to(port);
    if (fd < 0) {
      tell(out[1], "!connect", 8);
      ::_exit(1);
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) tell(out[1], buf, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

std::size_t status_lines_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(Server, AnotherUsersClientIsRefusedOnEveryRoute) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (uid 65534)";
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    const char* method;
    const char* target;
    std::string extra = "";
  } cases[] = {
      {"GET", "/"},
      {"HEAD", "/"},
      {"GET", "/static/js/app.js"},
      {"GET", "/api/health"},
      {"GET", "/api/snapshot"},
      {"GET", "/api/score"},
      {"GET", "/api/history?range=7d"},
      {"GET", "/api/history/process/node"},
      {"GET", "/api/ports"},
      {"GET", "/api/recommendations"},
      {"GET", "/api/explain/node"},
      {"GET", "/api/score/history"},
      {"GET", "/api/patterns"},
      {"GET", "/api/containers"},
      {"GET", "/api/meeting-mode/status"},
      // Not enable: were the check ever broken, it would pause this machine's apps.
      {"POST", "/api/meeting-mode/disable", own},
      {"POST", "/api/explain-deep/node"},  // what would run the owner's claude
      {"POST", "/api/explain-batch", "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n[]"},
      {"GET", "/metrics"},
      {"OPTIONS", "/api/snapshot", own + "Access-Control-Request-Method: POST\r\n"},
      {"GET", "/no/such/route"},
  };
  for (const auto& c : cases) {
    const std::string raw = std::string(c.method) + " " + c.target + " HTTP/1.1\r\n" + host +
                            "Connection: close\r\n" + c.extra + (c.extra.find("\r\n\r\n") == std::string::npos ? "\r\n" : "");
    const std::string got = exchange_as(kNobody, port_, raw);
    EXPECT_EQ(got.rfind("HTTP/1.1 403 ", 0), 0u) << c.method << " " << c.target << ": " << got.substr(0, 200);
  }
  for (const char* target : {"/", "/static/js/app.js", "/api/health", "/api/snapshot", "/metrics"})
    EXPECT_EQ(request("GET", target).status, 200) << target;

  // A kept-alive connection does not get a second try: one refusal, then it is closed.
  const std::string twice = "GET /api/health HTTP/1.1\r\n" + host + "\r\nGET /api/health HTTP/1.1\r\n" + host + "\r\n";
  const std::string got = exchange_as(kNobody, port_, twice);
  EXPECT_EQ(status_lines_of(got, "HTTP/1.1 "), 1u) << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 403 ", 0), 0u) << got;
  EXPECT_EQ(got.find("\"status\""), std::string::npos);  // nothing of the health reply

  // The owner is served, keep-alive included.
  EXPECT_EQ(status_lines_of(kv::test::raw_exchange(port_, twice + "GET /api/score HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n")
                         .body,
                     "HTTP/1.1 200 "),
            2u);
  EXPECT_EQ(request("GET", "/api/health").status, 200);
}
