// Listening sockets through sock_diag: one netlink dump per address family, filtered to the
// listen state in the kernel, so no text of other sockets is produced or parsed.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/listeners.hpp"
#include "util/store.hpp"

namespace kv::platform {
namespace {

constexpr int kTcpListen = 10;  // TCP_LISTEN in the kernel's state numbering

// Closes the socket on every way out of dump_family. Copying is deleted because two owners would
// close the same descriptor number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Appends the family's listening sockets; false when the dump could not be made.
bool dump_family(int family, std::vector<ListenSocket>& out) {
  Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // The field is a bit mask with one bit per state, so state 10 is asked for as 1 << 10, or 0x400.
  msg.req.idiag_states = 1u << kTcpListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;

  // Aligned because the received bytes are read in place through nlmsghdr pointers.
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // A dump may span several datagrams, so the outer loop keeps receiving until this message
      // arrives.
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      // The length check comes before the payload is read as an inet_diag_msg, so a short message
      // is skipped.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->idiag_state != kTcpListen) continue;
      const std::uint16_t port = ntohs(d->id.idiag_sport);
      unsigned char addr[16];
      // idiag_src is 16 bytes for both families; an IPv4 address fills the first four, still in
      // network order.
      std::memcpy(addr, d->id.idiag_src, sizeof addr);
      out.push_back(ListenSocket{d->idiag_inode, port, format_socket_address(family == AF_INET6, addr, port)});
    }
  }
}

// A file that cannot be read is skipped, so a host without the IPv6 table still reports its IPv4
// sockets.
std::vector<ListenSocket> from_proc_net() {
  std::vector<ListenSocket> out;
  for (bool v6 : {false, true}) {
    auto t = store::read_file(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!t) continue;
    auto part = parse_proc_net_tcp(*t, v6);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace

std::optional<ListenerScan> list_tcp_listeners() {
  std::vector<ListenSocket> sockets;
  // Assigning replaces the whole list: if IPv4 was dumped and IPv6 then failed, the IPv4 sockets
  // already gathered are dropped rather than listed twice.
  if (!dump_family(AF_INET, sockets) || !dump_family(AF_INET6, sockets)) sockets = from_proc_net();
  return attach_owners(sockets, "/proc");
}

}  // namespace kv::platform
