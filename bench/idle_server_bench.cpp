// The dashboard server's own cost while it only samples (every 3 s) and condenses (every 60 s),
// against the floor of that work, a minimal reader doing the same reads every 3 s (the host's
// stat and meminfo, and every process's stat through a descriptor kept open between rounds), and
// against running one ps every 3 s, over the same minutes. A second minimal reader adds what the
// disk and network figures need (every process's io row, kept open the same way, and one dump of
// the kernel's TCP sockets with their byte counters): the floor of the server as it now samples.
// KV_BENCH_IDLE_SECONDS sets how long (default 60).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_util.hpp"
#include "minimal_reader.hpp"

namespace {

using kv::bench::MinimalReader;
using kv::bench::thread_cpu_ms;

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
