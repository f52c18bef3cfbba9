#pragma once
// One request to the kernel's socket table (NETLINK_SOCK_DIAG), shared by the listener scan, the
// traffic join and the peer check.
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cstddef>

#include "util/fd.hpp"

namespace kv::platform {

// A sock_diag socket with `request` (a netlink header and its body) sent on it, ready for the
// kernel's answer; an empty Fd when either step fails.
inline Fd send_sock_diag(const void* request, std::size_t size) {
  Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return sock;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return Fd();
  return sock;
}

}  // namespace kv::platform
