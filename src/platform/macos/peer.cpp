// The peer's owner on macOS: TCP has no peer credentials here, so the peer's socket is looked for
// among the sockets of this user's own processes (a socket whose local end is our remote end and
// whose remote end is ours). Not found means another user's, or gone.
#include "platform/peer.hpp"

#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace kv::platform {
namespace {

struct Ends {
  std::uint16_t peer_port = 0, own_port = 0;  // network order, as the kernel reports them
  in_addr peer_addr{}, own_addr{};
};

bool holds_peer(pid_t pid, const Ends& ends) {
  const int probe = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (probe <= 0) return false;
  // Room for a few descriptors opened since the probe.
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(probe) / sizeof(proc_fdinfo) + 16);
  const int got = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (got <= 0) return false;
  fds.resize(static_cast<std::size_t>(got) / sizeof(proc_fdinfo));
  for (const auto& f : fds) {
    if (f.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo si{};
    if (proc_pidfdinfo(pid, f.proc_fd, PROC_PIDFDSOCKETINFO, &si, sizeof si) != static_cast<int>(sizeof si)) continue;
    if (si.psi.soi_kind != SOCKINFO_TCP || si.psi.soi_family != AF_INET) continue;
    const in_sockinfo& in = si.psi.soi_proto.pri_tcp.tcpsi_ini;
    if (static_cast<std::uint16_t>(in.insi_lport) == ends.peer_port &&
        static_cast<std::uint16_t>(in.insi_fport) == ends.own_port &&
        in.insi_laddr.ina_46.i46a_addr4.s_addr == ends.peer_addr.s_addr &&
        in.insi_faddr.ina_46.i46a_addr4.s_addr == ends.own_addr.s_addr)
      return true;
  }
  return false;
}

// The process that held the last peer (the browser, mostly) is asked first.
std::atomic<pid_t> last_holder{0};

}  // namespace

PeerOwner peer_owner(int connected_fd) {
  sockaddr_in local{}, remote{};
  socklen_t local_len = sizeof local, remote_len = sizeof remote;
  if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0 || local.sin_family != AF_INET ||
      remote.sin_family != AF_INET)
    return PeerOwner::Other;
  const Ends ends{remote.sin_port, local.sin_port, remote.sin_addr, local.sin_addr};

  const uid_t uid = ::geteuid();
  const int probe = proc_listpids(PROC_UID_ONLY, uid, nullptr, 0);
  if (probe <= 0) return PeerOwner::Unknown;
  std::vector<pid_t> pids(static_cast<std::size_t>(probe) / sizeof(pid_t) + 64);
  const int got = proc_listpids(PROC_UID_ONLY, uid, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (got <= 0) return PeerOwner::Unknown;
  pids.resize(static_cast<std::size_t>(got) / sizeof(pid_t));

  const pid_t first = last_holder.load(std::memory_order_relaxed);
  // Only when it is still one of this user's processes: the pid may have been reused by another.
  for (const pid_t p : pids)
    if (p == first && first > 0) {
      if (holds_peer(p, ends)) return PeerOwner::Own;
      break;
    }
  for (const pid_t p : pids) {
    if (p <= 0 || p == first) continue;
    if (holds_peer(p, ends)) {
      last_holder.store(p, std::memory_order_relaxed);
      return PeerOwner::Own;
    }
  }
  return PeerOwner::Other;
}

}  // namespace kv::platform
