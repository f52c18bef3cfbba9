// What the server's check of who connected costs per connection, against the connection itself:
// a loopback connect, accept and close of both ends, as every new client costs the server anyway.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/peer.hpp"

namespace {

struct Listener {
  int fd = -1;
  sockaddr_in addr{};
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  // One connection's two ends, or false.
  bool connect_pair(int& client, int& server) const {
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0) return false;
    if (::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      return false;
    }
    server = ::accept(fd, nullptr, nullptr);
    if (server < 0) {
      ::close(client);
      return false;
    }
    return true;
  }
};

// Closing the client first leaves its end in TIME_WAIT; with a reset instead the bench cannot run
// out of local ports, and the kernel's table stays the same size throughout.
void close_pair(int client, int server) {
  const linger reset{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client);
  ::close(server);
}

void BM_LoopbackConnection(benchmark::State& state) {
  const Listener l;
  if (l.fd < 0) return state.SkipWithError("no loopback listener");
  for (auto _ : state) {
    int client, server;
    if (!l.connect_pair(client, server)) return state.SkipWithError("connect failed");
    close_pair(client, server);
  }
}

void BM_PeerCheck(benchmark::State& state) {
  const Listener l;
  if (l.fd < 0) return state.SkipWithError("no loopback listener");
  int client, server;
  if (!l.connect_pair(client, server)) return state.SkipWithError("connect failed");
  for (auto _ : state)
    if (kv::platform::peer_owner(server) != kv::platform::PeerOwner::Own) return state.SkipWithError("own peer not found");
  close_pair(client, server);
}

}  // namespace

BENCHMARK(BM_LoopbackConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheck)->UseRealTime()->Unit(benchmark::kMicrosecond);
