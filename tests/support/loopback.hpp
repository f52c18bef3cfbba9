#pragma once
// A connected TCP pair on 127.0.0.1, both ends the test's own and closed with it; close-on-exec,
// so that a program the test starts holds neither.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kv::test {

// A listening TCP socket on 127.0.0.1 at a port the kernel picks (written to `port`); -1 when it
// cannot be made.
inline int listen_on_loopback(std::uint16_t& port, int backlog = 16) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

class LoopbackPair {
 public:
  LoopbackPair() {
    const int listener = socket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address has port 0, so the kernel picks a free port; getsockname writes it into a
    // for connect to use.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      sender_ = socket();
      if (::connect(sender_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        receiver_ = ::accept(listener, nullptr, nullptr);
        if (receiver_ >= 0) ::fcntl(receiver_, F_SETFD, FD_CLOEXEC);
      }
    }
    if (listener >= 0) ::close(listener);
  }
  ~LoopbackPair() {
    for (int fd : {sender_, receiver_})
      if (fd >= 0) ::close(fd);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  // A failed connect leaves sender_ open but receiver_ at -1, so both are checked.
  bool ok() const { return sender_ >= 0 && receiver_ >= 0; }
  int sender() const { return sender_; }
  int receiver() const { return receiver_; }

 private:
  static int socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
  int sender_ = -1, receiver_ = -1;
};

}  // namespace kv::test
