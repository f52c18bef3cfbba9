#pragma once
// Taking a connection off a listening socket with close-on-exec set from the first moment, so a
// tool started by another thread meanwhile never inherits a client's socket.

namespace kv::platform {

// The accepted descriptor, close-on-exec and non-blocking, and never raising SIGPIPE on a write
// to a peer that has gone; -1 with errno set as accept(2) does (EAGAIN when no connection is waiting).
int accept_cloexec(int listen_fd);

}  // namespace kv::platform
