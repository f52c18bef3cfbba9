// `kestoravin ports` against `ss -ltnp` listing the same sockets: CPU time (user + system) of one
// run of each, as child processes, with 32 listeners of this process in the table. On Linux the
// command reads the kernel's socket table directly; the goal is no more CPU than ss.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.hpp"

namespace {

class Listeners {
 public:
  explicit Listeners(int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) fds_.push_back(fd);
      else if (fd >= 0) ::close(fd);
    }
  }
  ~Listeners() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

void run_child(benchmark::State& state, const std::vector<std::string>& argv) {
  const Listeners listeners(32);
  double total = 0;
  for (auto _ : state) {
    const double ms = kv::bench::child_cpu_ms(argv);
    if (ms == 0 && argv[0] != KV_BINARY) {
      state.SkipWithError("tool not found");
      return;
    }
    total += ms;
    state.SetIterationTime(ms / 1e3);
  }
  state.counters["cpu_ms"] = total / static_cast<double>(state.iterations());
}

void BM_PortsCommand(benchmark::State& state) { run_child(state, {KV_BINARY, "ports"}); }
void BM_SsListenCommand(benchmark::State& state) { run_child(state, {"ss", "-ltnp"}); }

}  // namespace

BENCHMARK(BM_PortsCommand)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SsListenCommand)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
