#include "platform/peer.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using kv::platform::Ipv4End;
using kv::platform::peer_owner;
using kv::platform::proc_net_tcp_owner;
using kv::platform::PeerOwner;

namespace {

// Both ends of a loopback connection, the test's own.
bool connect_pair(int& client, int& server) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  client = server = -1;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) server = ::accept(listener, nullptr, nullptr);
  }
  ::close(listener);
  return client >= 0 && server >= 0;
}

}  // namespace

// Another user's client is in the HTTP tests (a client under another uid against a real server).
TEST(PeerOwner, OwnPeersAreFoundAndGoneOrNonTcpOnesAreNot) {
  int client, server;
  ASSERT_TRUE(connect_pair(client, server));
  EXPECT_EQ(peer_owner(server), PeerOwner::Own);
  EXPECT_EQ(peer_owner(client), PeerOwner::Own);  // from the other end too

  // Reset and closed: no socket holds the other end any more.
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(client);
  EXPECT_EQ(peer_owner(server), PeerOwner::Other);
  ::close(server);

  int unix_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair), 0);
  EXPECT_EQ(peer_owner(unix_pair[0]), PeerOwner::Other);
  ::close(unix_pair[0]);
  ::close(unix_pair[1]);
}

TEST(PeerOwner, ProcNetTcpOwnerIsTheUidOfTheLineWithBothEnds) {
  // 127.0.0.1:40000 connected to 127.0.0.1:7575, both ways, and a closed one under the same ends.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1D97 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100 1\n"
      "   1: 0100007F:1D97 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 101 1\n"
      "   2: 0100007F:9C40 0100007F:1D97 01 00000000:00000000 00:00000000 00000000 65534        0 102 1\n"
      "   3: 0100007F:9C41 0100007F:1D97 06 00000000:00000000 03:00000D2A 00000000     0        0 0 3\n"
      "   4: 0100007F:9C42 0100007F:1D97 01 00000000:00000000 00:00000000 00000000 12x4        0 104 1\n";
  const std::uint32_t lo = htonl(INADDR_LOOPBACK);
  const Ipv4End server{lo, htons(7575)};
  EXPECT_EQ(proc_net_tcp_owner(table, {lo, htons(40000)}, server), 65534u);
  EXPECT_EQ(proc_net_tcp_owner(table, server, {lo, htons(40000)}), 0u);  // the server's own side
  EXPECT_EQ(proc_net_tcp_owner(table, {lo, htons(40001)}, server), std::nullopt);  // TIME_WAIT
  EXPECT_EQ(proc_net_tcp_owner(table, {lo, htons(40002)}, server), std::nullopt);  // a broken uid
  EXPECT_EQ(proc_net_tcp_owner(table, {lo, htons(40003)}, server), std::nullopt);
  EXPECT_EQ(proc_net_tcp_owner(table, {htonl(0x7f000002), htons(40000)}, server), std::nullopt);

  // And the kernel's own table agrees, where there is one.
  if (!std::filesystem::exists("/proc/net/tcp")) return;
  int client, accepted;
  ASSERT_TRUE(connect_pair(client, accepted));
  sockaddr_in local{}, remote{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &len), 0);
  len = sizeof remote;
  ASSERT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&remote), &len), 0);
  std::stringstream text;
  text << std::ifstream("/proc/net/tcp").rdbuf();
  EXPECT_EQ(proc_net_tcp_owner(text.str(), {remote.sin_addr.s_addr, remote.sin_port}, {local.sin_addr.s_addr, local.sin_port}),
            ::geteuid());
  ::close(client);
  ::close(accepted);
}
