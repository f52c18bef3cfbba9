#pragma once
// Who is at the other end of a loopback connection. Every local user can reach 127.0.0.1, and a
// client that is not a browser sends nothing a server could tell apart: only the kernel knows
// which user's process holds the socket that connected.
namespace kv::platform {

// Whose is the socket at the other end of this accepted TCP connection: a process of this
// program's own user (its effective uid), of someone else (or gone, or nowhere to be found), or
// Unknown when the system could not be asked at all (out of descriptors, say).
enum class PeerOwner { Own, Other, Unknown };
PeerOwner peer_owner(int connected_fd);

}  // namespace kv::platform
