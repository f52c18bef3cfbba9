#include "platform/sock_traffic.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>

#include "platform/linux/dir_entries.hpp"
#include "platform/linux/sock_diag_request.hpp"
#include "util/fd.hpp"

namespace kv::platform {
namespace {

// Walking every folder again each refresh would cost more than the rest of the sampler.
constexpr std::size_t kRewalksPerRefresh = 32;

template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The counters of an INET_DIAG_INFO payload; kernels before 4.1 send a shorter tcp_info without them.
std::optional<SocketBytes> counters_of(const char* info, std::size_t len) {
  constexpr std::size_t need = offsetof(tcp_info, tcpi_bytes_received) + sizeof(__u64);
  static_assert(offsetof(tcp_info, tcpi_bytes_acked) < offsetof(tcp_info, tcpi_bytes_received));
  if (len < need) return std::nullopt;
  SocketBytes s;
  s.acked = load<__u64>(info + offsetof(tcp_info, tcpi_bytes_acked));
  s.received = load<__u64>(info + offsetof(tcp_info, tcpi_bytes_received));
  return s;
}

// Connections in every state that can carry bytes: listeners, half-open and TIME_WAIT entries
// hold no process's traffic (and no inode).
constexpr std::uint32_t kStates = ~((1u << 3) | (1u << 6) | (1u << 10) | (1u << 12));  // SYN_RECV TIME_WAIT LISTEN NEW_SYN_RECV

// Every TCP socket of both families, with its byte counters. The kernel keeps both families in
// one table and walks all of it for each dump, whatever the family asked; the older request form
// asks for both at once, so one walk serves both.
bool dump_all(std::vector<SocketBytes>& out) {
  struct {
    nlmsghdr nlh;
    inet_diag_req req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = TCPDIAG_GETSOCK;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.idiag_family = AF_INET;  // not looked at: the dump covers both families
  msg.req.idiag_states = kStates;
  msg.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  const Fd sock = send_sock_diag(&msg, sizeof msg);
  if (sock.get() < 0) return false;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const auto status = decode_sock_diag(std::string_view(buf, static_cast<std::size_t>(n)), out);
    if (status == SockDiagStatus::Error) return false;
    if (status == SockDiagStatus::Done) return true;
  }
}

}  // namespace

SockDiagStatus decode_sock_diag(std::string_view datagram, std::vector<SocketBytes>& out) {
  const char* at = datagram.data();
  std::size_t left = datagram.size();
  while (left >= sizeof(nlmsghdr)) {
    const auto h = load<nlmsghdr>(at);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) return SockDiagStatus::Error;
    if (h.nlmsg_type == NLMSG_DONE) return SockDiagStatus::Done;
    if (h.nlmsg_type == NLMSG_ERROR) return SockDiagStatus::Error;
    // Replies carry the request's type: SOCK_DIAG_BY_FAMILY, or TCPDIAG_GETSOCK for the older form.
    const bool socket_message = h.nlmsg_type == SOCK_DIAG_BY_FAMILY || h.nlmsg_type == TCPDIAG_GETSOCK;
    const auto d = socket_message && h.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)) ? load<inet_diag_msg>(at + NLMSG_HDRLEN)
                                                                                        : inet_diag_msg{};
    // Inode 0: no process holds the socket (a connection the program already closed).
    if (d.idiag_inode != 0) {
      // Attributes follow the message, each a length and a type, 4-byte aligned.
      std::size_t off = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_msg));
      while (off + sizeof(rtattr) <= h.nlmsg_len) {
        const auto a = load<rtattr>(at + off);
        if (a.rta_len < sizeof(rtattr) || off + a.rta_len > h.nlmsg_len) break;
        if (a.rta_type == INET_DIAG_INFO) {
          if (auto s = counters_of(at + off + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0))) {
            s->inode = d.idiag_inode;
            s->uid = d.idiag_uid;
            out.push_back(*s);
          }
          break;
        }
        off += RTA_ALIGN(a.rta_len);
      }
    }
    const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= left) break;
    at += step;
    left -= step;
  }
  return SockDiagStatus::More;
}

SocketTraffic::SocketTraffic(int proc_fd, std::uint32_t own_pid)
    : proc_fd_(proc_fd), own_pid_(own_pid), uid_(static_cast<std::uint32_t>(::geteuid())) {}

// Whether the folder can be walked, without walking it: root reads every one; another user's
// process refuses its folder (its traffic stays unknown).
SocketTraffic::Folder SocketTraffic::first_look(std::uint32_t pid) const {
  if (uid_ == 0) return Folder::Unread;
  char rel[24];
  std::snprintf(rel, sizeof rel, "%u/fd", pid);
  return ::faccessat(proc_fd_, rel, R_OK, AT_EACCESS) == 0 ? Folder::Unread : Folder::Refused;
}

void SocketTraffic::walk(std::uint32_t pid, const std::unordered_map<std::uint64_t, std::size_t>& current,
                         const std::unordered_set<std::uint32_t>& live) {
  char rel[24];
  std::snprintf(rel, sizeof rel, "%u/fd", pid);
  const Fd fds(::openat(proc_fd_, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  folders_[pid] = fds.get() < 0 ? Folder::Refused : Folder::Walked;
  if (fds.get() < 0) return;
  // This program's own descriptors are asked directly: a sampler keeps one open for every process's
  // /proc files, and reading thousands of links of its own every walk cost more than the rest.
  const bool own = pid == own_pid_;
  for_each_entry(fds.get(), [&](const char* fd_name) {
    std::uint64_t inode = 0;
    if (own) {
      int fd = -1;
      struct stat st {};
      const auto [q, ec] = std::from_chars(fd_name, fd_name + std::strlen(fd_name), fd);
      if (ec != std::errc() || *q != '\0' || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return true;
      inode = st.st_ino;
    } else {
      char link[64];
      const ssize_t n = ::readlinkat(fds.get(), fd_name, link, sizeof link);
      // "socket:[12345]"
      if (n < 10 || n == sizeof link || std::memcmp(link, "socket:[", 8) != 0 || link[n - 1] != ']') return true;
      auto [q, ec] = std::from_chars(link + 8, link + n - 1, inode);
      if (ec != std::errc() || q != link + n - 1) return true;
    }
    if (!current.count(inode)) return true;
    // A socket shared after a fork stays with the process that held it first.
    auto [it, added] = owner_.try_emplace(inode, pid);
    if (!added && !live.count(it->second)) it->second = pid;
    return true;
  });
}

void SocketTraffic::refresh(std::vector<ProcessSample>& procs, const std::unordered_set<std::uint32_t>& fresh, double now_s) {
  std::vector<SocketBytes> sockets;
  if (proc_fd_ < 0 || !dump_all(sockets)) {
    prev_.clear();  // the next reading starts over
    prev_at_ = 0;
    return;
  }
  std::unordered_map<std::uint64_t, std::size_t> current;
  current.reserve(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) current.emplace(sockets[i].inode, i);
  std::unordered_set<std::uint32_t> live;
  live.reserve(procs.size());
  for (const auto& p : procs) live.insert(p.pid);

  std::erase_if(folders_, [&](const auto& f) { return !live.count(f.first) || fresh.count(f.first); });
  std::erase_if(owner_, [&](const auto& o) { return !current.count(o.first) || !live.count(o.second); });
  for (const auto& p : procs)
    if (!folders_.count(p.pid)) folders_.emplace(p.pid, first_look(p.pid));

  // Sockets that moved since the last reading and have no owner yet, among those whose folders
  // this user may read (its own, or all of them for root).
  std::erase_if(unowned_since_, [&](const auto& u) { return !current.count(u.first) || owner_.count(u.first); });
  std::unordered_set<std::uint64_t> wanted;
  for (const auto& s : sockets) {
    if (owner_.count(s.inode) || (uid_ != 0 && s.uid != uid_)) continue;
    const auto it = prev_.find(s.inode);
    if (it == prev_.end() || (s.received == it->second.received && s.acked == it->second.acked)) continue;
    const auto since = unowned_since_.try_emplace(s.inode, rewalks_).first->second;
    if (rewalks_ - since <= procs.size()) wanted.insert(s.inode);
  }
  const auto placed = [&] { return std::all_of(wanted.begin(), wanted.end(), [&](auto inode) { return owner_.count(inode) > 0; }); };
  // Folders never walked first, until every wanted socket has its owner: those of processes that
  // ran since the last reading (a socket's bytes are mostly a running process's), then the newest
  // (a new connection is mostly a new process's). In the order the system lists them, a new
  // client's socket was found only after every older process's descriptors had been read.
  if (!wanted.empty()) {
    std::vector<std::pair<bool, std::uint32_t>> order;  // (ran, pid), the walk's order once sorted
    for (const auto& p : procs)
      if (folders_[p.pid] == Folder::Unread) order.emplace_back(p.cpu_percent > 0, p.pid);
    std::sort(order.begin(), order.end(), std::greater<>());
    for (const auto& [ran, pid] : order) {
      walk(pid, current, live);
      if (placed()) break;
    }
  }
  // ...then sockets opened since by processes walked before: a few folders again, in turn.
  if (!wanted.empty() && !placed() && !procs.empty())
    for (std::size_t n = 0; n < std::min(kRewalksPerRefresh, procs.size()); ++n) {
      const auto pid = procs[cursor_++ % procs.size()].pid;
      ++rewalks_;
      if (folders_[pid] == Folder::Walked) walk(pid, current, live);
    }

  const double dt = prev_at_ > 0 ? now_s - prev_at_ : 0;
  std::unordered_map<std::uint32_t, Counters> moved;
  for (const auto& s : sockets) {
    const auto was = prev_.find(s.inode);
    const auto who = owner_.find(s.inode);
    if (was == prev_.end() || who == owner_.end()) continue;  // a socket counts from its second reading
    auto& m = moved[who->second];
    if (s.received >= was->second.received) m.received += s.received - was->second.received;
    if (s.acked >= was->second.acked) m.acked += s.acked - was->second.acked;
  }
  // A folder left unwalked holds no socket that moved: every one that did has its owner, or all
  // folders were walked.
  if (dt > 0)
    for (auto& p : procs) {
      if (fresh.count(p.pid) || folders_[p.pid] == Folder::Refused) continue;
      const auto it = moved.find(p.pid);
      p.net_receive_rate = it == moved.end() ? 0.0 : static_cast<double>(it->second.received) / dt;
      p.net_send_rate = it == moved.end() ? 0.0 : static_cast<double>(it->second.acked) / dt;
    }

  prev_.clear();
  prev_.reserve(sockets.size());
  for (const auto& s : sockets) prev_[s.inode] = Counters{s.received, s.acked};
  prev_at_ = now_s;
}

}  // namespace kv::platform
