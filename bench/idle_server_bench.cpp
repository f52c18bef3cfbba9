// The dashboard server's own cost while it only samples (every 3 s) and condenses (every 60 s),
// against the floor of that work, a minimal reader doing the same reads every 3 s (the host's
// stat and meminfo, and every process's stat through a descriptor kept open between rounds), and
// against running one ps every 3 s, over the same minutes. A second minimal reader adds what the
// disk and network figures need (every process's io row, kept open the same way, and one dump of
// the kernel's TCP sockets with their byte counters): the floor of the server as it now samples.
// KV_BENCH_IDLE_SECONDS sets how long (default 60).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>

#include "bench_util.hpp"

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One dump of every TCP socket of both families that can carry bytes, with its tcp_info, read
// and thrown away: the request the server makes (its older form covers both families in one walk
// of the kernel's table).
void dump_tcp_sockets(char* buf, std::size_t size) {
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
        if (it->second.io_fd >= 0) (void)pread(it->second.io_fd, buf_, sizeof buf_, 0);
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

void BM_IdleServer(benchmark::State& state) {
  const char* secs_env = std::getenv("KV_BENCH_IDLE_SECONDS");
  const int seconds = secs_env ? std::atoi(secs_env) : 60;
  const std::string home = (std::filesystem::temp_directory_path() / ("kv-bench-home-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(home);
  const std::string port = std::to_string(kv::bench::free_port());
  for (auto _ : state) {
    std::string home_env = "HOME=" + home, path_env = "PATH=/nonexistent:/usr/bin:/bin";
    char* envp[] = {home_env.data(), path_env.data(), nullptr};
    std::string bin = KV_BINARY, serve = "serve", flag = "--port", p = port;
    char* argv[] = {bin.data(), serve.data(), flag.data(), p.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp) != 0) {
      state.SkipWithError("cannot start the server");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up is not the idle cost
    const double server0 = kv::bench::process_cpu_ms(pid);
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const auto read_rounds = [&](bool activity, std::atomic<double>& ms) {
      MinimalReader r(activity);
      const double start = thread_cpu_ms();
      while (std::chrono::steady_clock::now() < end) {
        r.round();
        std::this_thread::sleep_for(std::chrono::seconds(3));
      }
      ms = thread_cpu_ms() - start;
    };
    std::atomic<double> reader_ms{0}, activity_reader_ms{0};
    std::thread reader([&] { read_rounds(false, reader_ms); });
    std::thread activity_reader([&] { read_rounds(true, activity_reader_ms); });
    double ps_ms = 0;
    while (std::chrono::steady_clock::now() < end) {
      ps_ms += kv::bench::run_ps_cpu_ms();
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    reader.join();
    activity_reader.join();
    const double server_ms = kv::bench::process_cpu_ms(pid) - server0;
    state.counters["server_rss_mib"] = kv::bench::process_rss_mib(pid);
    kill(pid, SIGTERM);  // the server started above
    waitpid(pid, nullptr, 0);
    state.counters["server_cpu_ms_per_min"] = server_ms * 60.0 / seconds;
    state.counters["ps_cpu_ms_per_min"] = ps_ms * 60.0 / seconds;
    state.counters["reader_cpu_ms_per_min"] = reader_ms * 60.0 / seconds;
    state.counters["activity_reader_cpu_ms_per_min"] = activity_reader_ms * 60.0 / seconds;
    // The server against the floor of everything it now reads (stat, io and the socket dump).
    if (activity_reader_ms > 0) state.counters["server_vs_activity_reader"] = server_ms / activity_reader_ms;
    if (reader_ms > 0) state.counters["server_vs_stat_reader"] = server_ms / reader_ms;
  }
  std::filesystem::remove_all(home);
}

}  // namespace

BENCHMARK(BM_IdleServer)->Iterations(1)->Unit(benchmark::kSecond);
