// Listening sockets through sock_diag: one netlink dump per address family, filtered to the
// listen state in the kernel, so no text of other sockets is produced or parsed.
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "platform/linux/dir_entries.hpp"
#include "platform/linux/sock_diag_request.hpp"
#include "platform/listeners.hpp"
#include "platform/os.hpp"
#include "platform/proc_parse.hpp"
#include "util/fd.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

namespace kv::platform {
namespace {

constexpr int kTcpListen = 10;  // TCP_LISTEN in the kernel's state numbering

// Appends the family's listening sockets; false when the dump could not be made.
bool dump_family(int family, std::vector<ListenSocket>& out) {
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
  msg.req.idiag_states = 1u << kTcpListen;
  const Fd sock = send_sock_diag(&msg, sizeof msg);
  if (sock.get() < 0) return false;

  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    std::size_t left = static_cast<std::size_t>(n);
    const char* at = buf;
    while (left >= sizeof(nlmsghdr)) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* d = reinterpret_cast<const inet_diag_msg*>(at + NLMSG_HDRLEN);
        if (d->idiag_state == kTcpListen) {
          const std::uint16_t port = ntohs(d->id.idiag_sport);
          unsigned char addr[16];
          std::memcpy(addr, d->id.idiag_src, sizeof addr);
          out.push_back(ListenSocket{d->idiag_inode, port, format_socket_address(family == AF_INET6, addr, port)});
        }
      }
      const std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
      if (step >= left) break;
      at += step;
      left -= step;
    }
  }
}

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

// Reads a small file relative to dirfd into buf (at most its size); the bytes read, or -1.
ssize_t read_small(int dirfd, std::string_view pid, std::string_view leaf, char* buf, std::size_t size) {
  char path[40];
  if (pid.size() + leaf.size() + 1 > sizeof path) return -1;
  std::memcpy(path, pid.data(), pid.size());
  std::memcpy(path + pid.size(), leaf.data(), leaf.size());
  path[pid.size() + leaf.size()] = '\0';
  const int fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, buf, size);
  ::close(fd);
  return n;
}

// The name the process table shows for this process: the kernel's short name, or the command
// line's when the short one was cut.
std::string read_name(int proc_fd, std::string_view pid) {
  char comm[64];
  ssize_t n = read_small(proc_fd, pid, "/comm", comm, sizeof comm);
  if (n <= 0) return {};
  std::string_view short_name(comm, static_cast<std::size_t>(n));
  if (short_name.back() == '\n') short_name.remove_suffix(1);
  char cmdline[4096];
  n = comm_may_be_cut(short_name) ? read_small(proc_fd, pid, "/cmdline", cmdline, sizeof cmdline) : 0;
  return resolve_process_name(short_name, std::string_view(cmdline, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// The socket a descriptor link names ("socket:[12345]"), or 0.
std::uint64_t socket_inode(int fds, const char* fd_name) {
  char link[64];
  const ssize_t n = ::readlinkat(fds, fd_name, link, sizeof link);
  if (n < 10 || n == sizeof link || std::memcmp(link, "socket:[", 8) != 0 || link[n - 1] != ']') return 0;
  std::uint64_t inode = 0;
  auto [q, ec] = std::from_chars(link + 8, link + n - 1, inode);
  return ec == std::errc() && q == link + n - 1 ? inode : 0;
}

// The parent's pid from `<pid>/stat`; 0 when it cannot be read.
std::uint32_t parent_of(int proc_fd, std::string_view pid) {
  char stat[1024];
  const ssize_t n = read_small(proc_fd, pid, "/stat", stat, sizeof stat);
  if (n <= 0) return 0;
  const auto st = parse_pid_stat(std::string_view(stat, static_cast<std::size_t>(n)));
  return st ? st->ppid : 0;
}

// Whether the process holds the socket among its descriptors.
bool holds_socket(int proc_fd, std::uint32_t pid, std::uint64_t inode) {
  const std::string fd_dir = std::to_string(pid) + "/fd";
  const Fd fds(::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fds.get() < 0) return false;
  bool held = false;
  for_each_entry(fds.get(), [&](const char* fd_name) {
    held = socket_inode(fds.get(), fd_name) == inode;
    return !held;
  });
  return held;
}

}  // namespace

ListenerScan attach_owners(const std::vector<ListenSocket>& sockets, const std::filesystem::path& proc_root) {
  struct Owner {
    bool found = false;
    std::uint32_t pid = 0;
    std::string comm;
  };
  std::unordered_map<std::uint64_t, Owner> owners;  // by socket inode
  for (const auto& s : sockets) owners.emplace(s.inode, Owner{});
  std::size_t missing = owners.size();
  ListenerScan scan;

  const Fd proc(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() >= 0 && missing > 0) for_each_entry(proc.get(), [&](const char* entry) {
    const std::string_view name(entry);
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || name.size() > 10) return true;
    char fd_dir[16];
    std::memcpy(fd_dir, name.data(), name.size());
    std::memcpy(fd_dir + name.size(), "/fd", sizeof "/fd");
    const Fd fds(::openat(proc.get(), fd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds.get() < 0) {  // another user's process, or gone
      if (errno == EACCES || errno == EPERM) ++scan.denied;
      return true;
    }
    for_each_entry(fds.get(), [&](const char* fd_name) {
      const std::uint64_t inode = socket_inode(fds.get(), fd_name);
      if (inode == 0) return true;
      auto it = owners.find(inode);
      if (it == owners.end() || it->second.found) return true;
      it->second = Owner{true, pid, read_name(proc.get(), name)};
      return --missing > 0;
    });
    return missing > 0;
  });

  // A socket shared after a fork belongs to the parent that opened it, not to whichever holder the
  // walk met first (pids wrap, so a child may come first in the listing): climb while the parent
  // holds it too. A few listeners, a few folders each.
  if (proc.get() >= 0)
    for (auto& [inode, o] : owners)
      for (int up = 0; o.found && up < 64; ++up) {
        const std::uint32_t parent = parent_of(proc.get(), std::to_string(o.pid));
        if (parent == 0 || parent == o.pid || !holds_socket(proc.get(), parent, inode)) break;
        o = Owner{true, parent, read_name(proc.get(), std::to_string(parent))};
      }

  for (const auto& s : sockets) {
    const Owner& o = owners.at(s.inode);
    if (!o.found) {
      if (s.local_address.starts_with("*:"))
        scan.unowned_any_address.push_back(s);
      else
        ++scan.unowned;
      continue;
    }
    scan.owned.push_back(TcpListener{s.port, o.pid, o.comm, s.local_address});
  }
  return scan;
}

std::optional<ListenerScan> list_tcp_listeners() {
  if (current_os() == Os::MacOS) return std::nullopt;  // lsof speaks for macOS
  std::vector<ListenSocket> sockets;
  if (!dump_family(AF_INET, sockets) || !dump_family(AF_INET6, sockets)) sockets = from_proc_net();
  return attach_owners(sockets, "/proc");
}

}  // namespace kv::platform
