#pragma once
// Per-process network traffic on Linux: the kernel's socket diagnostics (one netlink dump of all
// TCP sockets with their tcp_info) joined to processes through socket inodes under /proc/<pid>/fd.
// It counts TCP on open sockets: bytes of connections closed between two readings are not seen.
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/sysinfo.hpp"

namespace kv::platform {

// One TCP socket's byte counters from its tcp_info.
struct SocketBytes {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;       // the socket's owner
  std::uint64_t received = 0;  // tcpi_bytes_received
  std::uint64_t acked = 0;     // tcpi_bytes_acked: bytes sent and acknowledged
};

enum class SockDiagStatus { More, Done, Error };
// Decodes one datagram of a sock_diag dump reply (netlink messages of inet_diag_msg with an
// INET_DIAG_INFO attribute), appending each socket whose tcp_info holds both counters.
SockDiagStatus decode_sock_diag(std::string_view datagram, std::vector<SocketBytes>& out);

// Keeps what joins sockets to processes between refreshes. A process's fd folder is walked only
// when a socket that carried traffic has no known owner: first the folders not walked yet, until
// every such socket is placed, then a few walked ones again each refresh, in turn. A one-shot
// report on a quiet machine so walks a handful of folders instead of all of them.
class SocketTraffic {
 public:
  // own_pid: this program's pid where proc_fd is the running system's /proc (0: none), whose own
  // descriptors are looked at directly.
  explicit SocketTraffic(int proc_fd, std::uint32_t own_pid = 0);
  // Fills net_receive_rate / net_send_rate of procs. fresh: pids first seen in this refresh
  // (their rate is unknown until the next). now_s: a steady clock's seconds.
  void refresh(std::vector<ProcessSample>& procs, const std::unordered_set<std::uint32_t>& fresh, double now_s);

 private:
  struct Counters {
    std::uint64_t received = 0, acked = 0;
  };
  // What is known of a process's fd folder.
  enum class Folder : std::uint8_t { Unread, Walked, Refused };
  Folder first_look(std::uint32_t pid) const;
  void walk(std::uint32_t pid, const std::unordered_map<std::uint64_t, std::size_t>& current,
            const std::unordered_set<std::uint32_t>& live);

  int proc_fd_;
  std::uint32_t own_pid_;
  std::uint32_t uid_;  // this program's effective user: root reads every folder
  std::unordered_map<std::uint32_t, Folder> folders_;       // pid -> its fd folder
  std::unordered_map<std::uint64_t, std::uint32_t> owner_;  // socket inode -> pid
  std::unordered_map<std::uint64_t, Counters> prev_;
  // Unowned sockets with traffic, by inode: how many folders had been walked again when each was
  // first seen. One that a whole round of walks did not place (the kernel's own, or held in
  // another PID namespace) is not looked for any more.
  std::unordered_map<std::uint64_t, std::size_t> unowned_since_;
  std::size_t rewalks_ = 0;
  double prev_at_ = 0;
  std::size_t cursor_ = 0;
};

}  // namespace kv::platform
