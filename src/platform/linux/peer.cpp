// The peer's owner from the kernel's socket table: sock_diag looked up by the exact address pair
// (the peer's socket has our remote address as its source), which answers with the uid of the
// process that made that socket. One request and one reply, no dump of other sockets; where
// netlink cannot answer, the same table read as /proc/net/tcp.
#include "platform/peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/sock_diag_request.hpp"
#include "util/fd.hpp"
#include "util/store.hpp"

namespace kv::platform {
namespace {

// The ends of the connection as the peer's socket sees them: its source is our remote end.
bool fill_ends(int fd, inet_diag_sockid& id, int& family) {
  sockaddr_storage local{}, remote{};
  socklen_t local_len = sizeof local, remote_len = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0 || local.ss_family != remote.ss_family)
    return false;
  family = local.ss_family;
  if (family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    id.idiag_sport = r.sin_port;
    id.idiag_dport = l.sin_port;
    std::memcpy(id.idiag_src, &r.sin_addr, 4);
    std::memcpy(id.idiag_dst, &l.sin_addr, 4);
  } else if (family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    id.idiag_sport = r.sin6_port;
    id.idiag_dport = l.sin6_port;
    std::memcpy(id.idiag_src, &r.sin6_addr, 16);
    std::memcpy(id.idiag_dst, &l.sin6_addr, 16);
  } else {
    return false;
  }
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return true;
}

PeerOwner ask_netlink(const inet_diag_sockid& id, int family) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.req.id = id;
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // no dump: the one socket with these ends
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;

  const Fd sock = send_sock_diag(&msg, sizeof msg);
  if (sock.get() < 0) return PeerOwner::Unknown;
  alignas(nlmsghdr) char buf[1024];
  ssize_t n;
  do n = ::recv(sock.get(), buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  nlmsghdr h;
  if (n < static_cast<ssize_t>(sizeof h)) return PeerOwner::Unknown;
  std::memcpy(&h, buf, sizeof h);
  if (h.nlmsg_type == NLMSG_ERROR) {
    nlmsgerr err{};
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof err))) return PeerOwner::Unknown;
    std::memcpy(&err, buf + NLMSG_HDRLEN, sizeof err);
    return err.error == -ENOENT ? PeerOwner::Other : PeerOwner::Unknown;  // no socket with these ends
  }
  if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
      h.nlmsg_len > static_cast<std::size_t>(n))
    return PeerOwner::Unknown;
  inet_diag_msg d;
  std::memcpy(&d, buf + NLMSG_HDRLEN, sizeof d);
  // A socket in TIME_WAIT has no owner left (the kernel reports uid 0): it cannot be answered anyway.
  return d.idiag_state != 6 /* TCP_TIME_WAIT */ && d.idiag_uid == ::geteuid() ? PeerOwner::Own : PeerOwner::Other;
}

// Where netlink cannot answer (no sock_diag in this kernel, a sandbox): the same table as text.
PeerOwner from_proc_net(const inet_diag_sockid& id, int family) {
  if (family != AF_INET) return PeerOwner::Unknown;
  auto table = store::read_file("/proc/net/tcp", 64u << 20);
  if (!table) return PeerOwner::Unknown;
  Ipv4End peer{0, id.idiag_sport}, own{0, id.idiag_dport};
  std::memcpy(&peer.addr, id.idiag_src, 4);
  std::memcpy(&own.addr, id.idiag_dst, 4);
  const auto uid = proc_net_tcp_owner(*table, peer, own);
  return uid && *uid == ::geteuid() ? PeerOwner::Own : PeerOwner::Other;
}

}  // namespace

PeerOwner peer_owner(int connected_fd) {
  inet_diag_sockid id{};
  int family = 0;
  if (!fill_ends(connected_fd, id, family)) return PeerOwner::Other;  // not a TCP peer at all
  const PeerOwner owner = ask_netlink(id, family);
  return owner == PeerOwner::Unknown ? from_proc_net(id, family) : owner;
}

}  // namespace kv::platform
