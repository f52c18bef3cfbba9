#pragma once
// Listening TCP sockets and the processes that hold them, read from the kernel where it tells
// directly (Linux: sock_diag over netlink, or /proc/net/tcp{,6}, with socket inodes found under
// /proc/<pid>/fd).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// One listening socket before its owner is known.
struct ListenSocket {
  std::uint64_t inode = 0;
  std::uint16_t port = 0;
  std::string local_address;  // "127.0.0.1:5432", "[::1]:8080", "*:3000" for any address
};

struct TcpListener {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string process_name;  // the full name, as the process table shows it
  std::string local_address;
};

struct ListenerScan {
  std::vector<TcpListener> owned;  // in socket order; one entry per socket
  std::size_t unowned = 0;         // sockets no process visible to this user holds, besides these:
  // Unowned sockets on every interface: reachable from the network, so each is worth a row.
  std::vector<ListenSocket> unowned_any_address;
  // Processes whose descriptors this user may not read. With none, unowned sockets are not a
  // matter of rights: the kernel's own (NFS, for one), or held in another PID namespace.
  std::size_t denied = 0;
};

// "127.0.0.1:5432" / "[::1]:5432"; the any-address as "*:5432". addr is in network order
// (4 bytes for IPv4, 16 for IPv6).
std::string format_socket_address(bool v6, const unsigned char* addr, std::uint16_t port);

// Listening sockets (state 0A) of /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6 true).
std::vector<ListenSocket> parse_proc_net_tcp(std::string_view text, bool v6);

// Linux: finds each socket's owner by its inode under {proc_root}/<pid>/fd, stopping once all are
// found. A socket held by several processes goes to the lowest pid.
ListenerScan attach_owners(const std::vector<ListenSocket>& sockets, const std::filesystem::path& proc_root);

// The OS's own reading; none where lsof speaks for it (macOS).
std::optional<ListenerScan> list_tcp_listeners();

}  // namespace kv::platform
