#include "platform/peer.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kv::platform::peer_owner;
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
