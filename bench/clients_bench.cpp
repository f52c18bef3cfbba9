// Many pages open at once: 64 clients polling `/api/snapshot` every 3 s (gzip accepted and the
// connection kept between polls, as browsers do), spread over the interval, against one client doing the same, on the same server
// in the same run: the server's CPU for the 64 against its CPU for the one (goal <= 1.5x, the reply
// being built once per sample), the compressed reply against the plain one (<= 15 %), and
// `/api/health`'s latency while the 64 poll (p99 <= 20 ms). KV_BENCH_CLIENT_SECONDS sets each
// side's length (default 30).
//
// What makes the two sides comparable on a machine others use at the same time:
// - the health probe (a fresh connection every 50 ms, about as many requests as the 64 clients
//   make) runs beside both, so the only difference is the clients;
// - each phase starts halfway between two samples and lasts whole sampling periods, so both hold
//   the same number of samples (the sampler's passes per side are counted from /metrics, shown);
// - the sides alternate in three pairs, and the figure is the middle pair's ratio: the sampler's
//   cost follows the machine's process count, and when another program starts hundreds of
//   processes during the run, the one pair it falls into is outvoted.
// The network thread's own CPU is shown apart from the whole server's: it is what the clients
// cost, the rest is the sampler.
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
using namespace std::chrono_literals;

constexpr auto kPollPeriod = 3s;

std::size_t body_size(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? 0 : reply.size() - at - 4;
}

// The sampler's passes so far, as /metrics counts them; -1 when it does not say.
long long samples_taken(std::uint16_t port) {
  const std::string reply = kv::bench::http_get(port, "/metrics");
  const std::string name = "\nkestoravin_self_samples_total ";
  const auto at = reply.find(name);
  return at == std::string::npos ? -1 : std::atoll(reply.c_str() + at + name.size());
}

// Returns halfway between two samples: just after the next one, plus half a period.
void wait_between_samples(std::uint16_t port) {
  const long long before = samples_taken(port);
  const auto deadline = Clock::now() + 2 * kPollPeriod;
  while (samples_taken(port) == before && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(kPollPeriod / 2);
}

std::size_t process_count() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    n += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
  }
  return n;
}

struct Side {
  double cpu_ms = 0;      // the whole server
  double network_ms = 0;  // its network thread (the main one), which reads, routes and writes requests
  long long samples = 0;
  std::vector<double> health_ms;
};

// n clients poll for `periods` sampling periods, each 3 s apart, spread evenly; the health probe
// asks every 50 ms meanwhile. The server's CPU in the phase, also added to the side.
double poll_phase(pid_t pid, std::uint16_t port, int n, int periods, Side& side) {
  wait_between_samples(port);
  const long long samples0 = samples_taken(port);
  const double cpu0 = kv::bench::threads_cpu_ms(pid), net0 = kv::bench::thread_cpu_ms(pid, pid);
  const auto end = Clock::now() + periods * kPollPeriod;
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i)
    clients.emplace_back([&, i] {
      kv::bench::KeptClient page(port);
      std::this_thread::sleep_for(kPollPeriod * i / n);
      while (Clock::now() < end) {
        page.get("/api/snapshot", "Accept-Encoding: gzip\r\n");
        std::this_thread::sleep_for(kPollPeriod);
      }
    });
  while (Clock::now() < end) {
    const auto t = Clock::now();
    kv::bench::http_get(port, "/api/health");
    side.health_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    std::this_thread::sleep_for(50ms);
  }
  for (auto& c : clients) c.join();
  const double cpu = kv::bench::threads_cpu_ms(pid) - cpu0;
  side.cpu_ms += cpu;
  side.network_ms += kv::bench::thread_cpu_ms(pid, pid) - net0;
  side.samples += samples_taken(port) - samples0;
  return cpu;
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_SnapshotClients(benchmark::State& state) {
  const char* secs_env = std::getenv("KV_BENCH_CLIENT_SECONDS");
  const int seconds = secs_env ? std::atoi(secs_env) : 30;
  constexpr int kPairs = 3;
  const int periods = std::max(1, seconds / kPairs / static_cast<int>(kPollPeriod.count()));  // per phase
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
    Side one, many;
    std::vector<double> pair_ratios;
    std::size_t procs_min = process_count(), procs_max = procs_min;
    for (int pair = 0; pair < kPairs; ++pair) {
      double cpu[2] = {0, 0};  // one client, 64
      for (int k = 0; k < 2; ++k) {
        const bool single = (k == 0) == (pair % 2 == 0);  // which side goes first alternates
        cpu[single ? 0 : 1] = poll_phase(pid, port, single ? 1 : 64, periods, single ? one : many);
        const std::size_t procs = process_count();
        procs_min = std::min(procs_min, procs);
        procs_max = std::max(procs_max, procs);
      }
      if (cpu[0] > 0) pair_ratios.push_back(cpu[1] / cpu[0]);
    }
    kill(pid, SIGTERM);  // the server started above
    waitpid(pid, nullptr, 0);
    const double per_min = 60.0 / (kPairs * periods * static_cast<double>(kPollPeriod.count()));
    state.counters["snapshot_plain_kb"] = static_cast<double>(plain) / 1024.0;
    state.counters["snapshot_gzip_ratio"] = plain ? static_cast<double>(gz) / static_cast<double>(plain) : 0;  // goal <= 0.15
    state.counters["one_client_cpu_ms_per_min"] = one.cpu_ms * per_min;
    state.counters["clients64_cpu_ms_per_min"] = many.cpu_ms * per_min;
    std::sort(pair_ratios.begin(), pair_ratios.end());
    if (!pair_ratios.empty()) {
      state.counters["clients64_vs_one_client"] = pair_ratios[pair_ratios.size() / 2];  // goal <= 1.5
      state.counters["pair_ratio_min"] = pair_ratios.front();
      state.counters["pair_ratio_max"] = pair_ratios.back();
    }
    state.counters["one_client_network_ms_per_min"] = one.network_ms * per_min;
    state.counters["clients64_network_ms_per_min"] = many.network_ms * per_min;
    state.counters["one_client_samples"] = static_cast<double>(one.samples);
    state.counters["clients64_samples"] = static_cast<double>(many.samples);
    state.counters["processes_min"] = static_cast<double>(procs_min);
    state.counters["processes_max"] = static_cast<double>(procs_max);
    state.counters["health_p99_one_client_ms"] = p99(one.health_ms);
    if (!many.health_ms.empty()) {
      std::sort(many.health_ms.begin(), many.health_ms.end());
      state.counters["health_p50_ms"] = many.health_ms[many.health_ms.size() / 2];
      state.counters["health_p99_ms"] = p99(many.health_ms);  // goal <= 20
    }
  }
  fs::remove_all(home);
}

}  // namespace

BENCHMARK(BM_SnapshotClients)->Iterations(1)->Unit(benchmark::kSecond);
