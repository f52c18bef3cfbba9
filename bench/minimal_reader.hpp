#pragma once
// The floor of reading a machine: a minimal reader that does what a sampler cannot do without
// and nothing else (the host's stat and meminfo, every process's stat through a descriptor kept
// open between rounds) and, with `activity`, what disk and network figures need as well (every
// process's io row, kept open the same way, and one dump of the kernel's TCP sockets).
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace kv::bench {

inline double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One dump of every TCP socket of both families that can carry bytes, with its tcp_info, read
// and thrown away: the request the server makes (its older form covers both families in one walk
// of the kernel's table).
inline void dump_tcp_sockets(char* buf, std::size_t size) {
  const int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (sock < 0) return;
  struct {
    nlmsghdr nlh;
    inet_diag_req req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = TCPDIAG_GETSOCK;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.idiag_family = AF_INET;
  msg.req.idiag_states = ~((1u << 3) | (1u << 6) | (1u << 10) | (1u << 12));
  msg.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool done = sendto(sock, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0;
  while (!done) {
    const ssize_t n = recv(sock, buf, size, 0);
    if (n <= 0) break;
    unsigned left = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) done = true;
  }
  close(sock);
}

// One round of the minimal reader: what a sampler cannot do without, and nothing else.
class MinimalReader {
 public:
  explicit MinimalReader(bool activity = false) : activity_(activity) {}
  ~MinimalReader() {
    for (auto& [pid, fd] : fds_) {
      close(fd.fd);
      if (fd.io_fd >= 0) close(fd.io_fd);
    }
  }
  void round() {
    read_whole("/proc/stat");
    read_whole("/proc/meminfo");
    ++generation_;
    DIR* d = opendir("/proc");
    if (!d) return;
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      auto [it, fresh] = fds_.try_emplace(std::atoi(e->d_name));
      if (fresh || pread(it->second.fd, buf_, sizeof buf_, 0) <= 0) {
        if (!fresh) close(it->second.fd);
        snprintf(path_, sizeof path_, "/proc/%s/stat", e->d_name);
        it->second.fd = open(path_, O_RDONLY | O_CLOEXEC);
        if (it->second.fd < 0 || pread(it->second.fd, buf_, sizeof buf_, 0) <= 0) {
          if (it->second.fd >= 0) close(it->second.fd);
          fds_.erase(it);
          continue;
        }
      }
      it->second.generation = generation_;
      if (activity_) {
        if (fresh) {
          snprintf(path_, sizeof path_, "/proc/%s/io", e->d_name);
          it->second.io_fd = open(path_, O_RDONLY | O_CLOEXEC);
        }
        if (it->second.io_fd >= 0) {
          [[maybe_unused]] const ssize_t n = pread(it->second.io_fd, buf_, sizeof buf_, 0);
        }
      }
    }
    closedir(d);
    if (activity_) dump_tcp_sockets(dump_buf_, sizeof dump_buf_);
    for (auto it = fds_.begin(); it != fds_.end();) {
      if (it->second.generation != generation_) {
        close(it->second.fd);
        if (it->second.io_fd >= 0) close(it->second.io_fd);
        it = fds_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Kept {
    int fd = -1;
    int io_fd = -1;
    unsigned generation = 0;
  };
  void read_whole(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (read(fd, buf_, sizeof buf_) > 0) {
    }
    close(fd);
  }
  bool activity_;
  std::unordered_map<int, Kept> fds_;
  unsigned generation_ = 0;
  char buf_[4096];
  alignas(nlmsghdr) char dump_buf_[32768];
  char path_[272];  // "/proc/", a name of up to 255 bytes, "/stat"
};

}  // namespace kv::bench
