// `serve --no-open`, as the login service runs it: no browser is started.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/cli_fixture.hpp"

namespace {

using ServeOpen = Cli;

TEST_F(ServeOpen, ServeNoOpenStartsNoBrowser) {
  // A taken port ends the server right after the point where it would open the browser.
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  const auto quiet = run({"serve", "--port", port, "--no-open"});
  EXPECT_EQ(quiet.status, 1);
  const auto opened = run({"serve", "--port", port});
  EXPECT_EQ(opened.status, 1);
  close(blocker);
  // The opener is started without waiting; once the second run's call shows, the first's would have.
  const std::string opener = home_.opener() + " ";
  const std::string log = home_.tool_log_with(opener);
  const auto first = log.find(opener);
  EXPECT_NE(log.find(opener + "http://127.0.0.1:" + port + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(opener, first + 1), std::string::npos) << log;
}

}  // namespace
