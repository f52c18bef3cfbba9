#pragma once
// Who is at the other end of a loopback connection. Every local user can reach 127.0.0.1, and a
// client that is not a browser sends nothing a server could tell apart: only the kernel knows
// which user's process holds the socket that connected.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::platform {

// Whose is the socket at the other end of this accepted TCP connection: a process of this
// program's own user (its effective uid), of someone else (or gone, or nowhere to be found), or
// Unknown when the system could not be asked at all (out of descriptors, say).
enum class PeerOwner { Own, Other, Unknown };
PeerOwner peer_owner(int connected_fd);

// Linux, where the socket table cannot be asked through netlink: the uid column of the line of
// /proc/net/tcp whose local end is `local` and remote end is `remote` (IPv4 addresses and ports
// in network order, as in sockaddr_in); none when no live socket has those ends.
struct Ipv4End {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
};
std::optional<std::uint32_t> proc_net_tcp_owner(std::string_view table, Ipv4End local, Ipv4End remote);

}  // namespace kv::platform
