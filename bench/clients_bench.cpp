// Many pages open at once: 64 clients polling `/api/snapshot` every 3 s (gzip accepted and the
// connection kept between polls, as browsers do), spread over the interval, against one client doing the same, on the same server
// in the same run: the server's CPU for the 64 against its CPU for the one (goal <= 1.5x, the reply
// being built once per sample), the compressed reply against the plain one (<= 15 %), and
// `/api/health`'s latency while the 64 poll (p99 <= 20 ms). KV_BENCH_CLIENT_SECONDS sets each
// phase's length (default 30).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t body_size(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? 0 : reply.size() - at - 4;
}

// The server's CPU in ms while n clients poll for `seconds`, each 3 s apart, spread evenly.
double poll_phase(pid_t pid, std::uint16_t port, int n, int seconds, std::vector<double>* health_ms) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  const double cpu0 = kv::bench::process_cpu_ms(pid);
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i)
    clients.emplace_back([&, i] {
      kv::bench::KeptClient page(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(3000 * i / n));
      while (Clock::now() < end) {
        page.get("/api/snapshot", "Accept-Encoding: gzip\r\n");
        std::this_thread::sleep_for(std::chrono::seconds(3));
      }
    });
  if (health_ms)
    while (Clock::now() < end) {
      const auto t = Clock::now();
      kv::bench::http_get(port, "/api/health");
      health_ms->push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  for (auto& c : clients) c.join();
  return kv::bench::process_cpu_ms(pid) - cpu0;
}

void BM_SnapshotClients(benchmark::State& state) {
  const char* secs_env = std::getenv("KV_BENCH_CLIENT_SECONDS");
  const int seconds = secs_env ? std::atoi(secs_env) : 30;
  const fs::path home = fs::temp_directory_path() / ("kv-bench-clients-" + std::to_string(::getpid()));
  const std::uint16_t port = kv::bench::free_port();
  for (auto _ : state) {
    const pid_t pid = kv::bench::spawn_serve(home, port);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (kv::bench::http_get(port, "/api/health").find("200 OK") == std::string::npos && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up is not what is measured
    const std::size_t plain = body_size(kv::bench::http_get(port, "/api/snapshot"));
    const std::size_t gz = body_size(kv::bench::http_get(port, "/api/snapshot", "Accept-Encoding: gzip\r\n"));
    const double one_ms = poll_phase(pid, port, 1, seconds, nullptr);
    std::vector<double> health;
    const double many_ms = poll_phase(pid, port, 64, seconds, &health);
    kill(pid, SIGTERM);  // the server started above
    waitpid(pid, nullptr, 0);
    std::sort(health.begin(), health.end());
    state.counters["snapshot_plain_kb"] = static_cast<double>(plain) / 1024.0;
    state.counters["snapshot_gzip_ratio"] = plain ? static_cast<double>(gz) / static_cast<double>(plain) : 0;  // goal <= 0.15
    state.counters["one_client_cpu_ms_per_min"] = one_ms * 60.0 / seconds;
    state.counters["clients64_cpu_ms_per_min"] = many_ms * 60.0 / seconds;
    if (one_ms > 0) state.counters["clients64_vs_one_client"] = many_ms / one_ms;  // goal <= 1.5
    if (!health.empty()) {
      state.counters["health_p50_ms"] = health[health.size() / 2];
      state.counters["health_p99_ms"] = health[std::min(health.size() - 1, health.size() * 99 / 100)];  // goal <= 20
    }
  }
  fs::remove_all(home);
}

}  // namespace

BENCHMARK(BM_SnapshotClients)->Iterations(1)->Unit(benchmark::kSecond);
