// The dashboard server's own cost while it only samples (every 3 s) and condenses (every 60 s),
// against running one ps every 3 s over the same minutes. KV_BENCH_IDLE_SECONDS sets how long
// (default 60).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_util.hpp"

namespace {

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
    double ps_ms = 0;
    while (std::chrono::steady_clock::now() < end) {
      ps_ms += kv::bench::run_ps_cpu_ms();
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    const double server_ms = kv::bench::process_cpu_ms(pid) - server0;
    state.counters["server_rss_mib"] = kv::bench::process_rss_mib(pid);
    kill(pid, SIGTERM);  // the server started above
    waitpid(pid, nullptr, 0);
    state.counters["server_cpu_ms_per_min"] = server_ms * 60.0 / seconds;
    state.counters["ps_cpu_ms_per_min"] = ps_ms * 60.0 / seconds;
  }
  std::filesystem::remove_all(home);
}

}  // namespace

BENCHMARK(BM_IdleServer)->Iterations(1)->Unit(benchmark::kSecond);
