// Many pages open at once: 64 clients polling `/api/snapshot` every 3 s (gzip accepted and the
// connection kept between polls, as browsers do), spread over the interval, against one client doing the same, in the same run:
// the server's CPU for the 64 against its CPU for the one (goal <= 1.5x, the reply being built
// once per sample), the compressed reply against the plain one (<= 15 %), and `/api/health`'s
// latency while the 64 poll (p99 <= 20 ms). KV_BENCH_CLIENT_SECONDS sets each side's length
// (default 30).
//
// The sampler's cost follows the machine (its process count, the processes that start), which
// changes under a bench on a machine others use; one server measured first with one client and then
// with 64 took those changes for the clients' cost. So two servers run side by side over the same
// moments, one polled by one client and one by 64, twice, the roles swapped the second time:
// - a health probe (a fresh connection every 50 ms) asks each, so the only difference between the
//   two is the clients;
// - each server's window starts halfway between two of its samples and holds whole sampling
//   periods, so both hold the same number of samples (counted from /metrics and shown);
// - the swap leaves no difference between the two servers themselves in the figure.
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

struct Server {
  pid_t pid = -1;  // none when it could not be started
  std::uint16_t port = 0;
  bool answering = false;
};

// Adds the server's CPU and samples over `periods` whole sampling periods to the side.
void measure(const Server& s, int periods, Side& side) {
  wait_between_samples(s.port);
  const long long samples0 = samples_taken(s.port);
  const double cpu0 = kv::bench::threads_cpu_ms(s.pid), net0 = kv::bench::thread_cpu_ms(s.pid, s.pid);
  std::this_thread::sleep_for(periods * kPollPeriod);
  side.cpu_ms += kv::bench::threads_cpu_ms(s.pid) - cpu0;
  side.network_ms += kv::bench::thread_cpu_ms(s.pid, s.pid) - net0;
  side.samples += samples_taken(s.port) - samples0;
}

// n clients poll the server every 3 s, spread evenly, and the health probe asks every 50 ms,
// until `stop`.
void load(const Server& s, int n, const std::atomic<bool>& stop, Side& side, std::vector<std::thread>& threads) {
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&stop, port = s.port, i, n] {
      kv::bench::KeptClient page(port);
      std::this_thread::sleep_for(kPollPeriod * i / n);
      while (!stop) {
        page.get("/api/snapshot", "Accept-Encoding: gzip\r\n");
        for (auto t = Clock::now(); !stop && Clock::now() - t < kPollPeriod;) std::this_thread::sleep_for(20ms);
      }
    });
  threads.emplace_back([&stop, &side, port = s.port] {
    while (!stop) {
      const auto t = Clock::now();
      kv::bench::http_get(port, "/api/health");
      side.health_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      std::this_thread::sleep_for(50ms);
    }
  });
}

// One client on `single`, 64 on `many`, both measured over the same moments.
void round(const Server& single, const Server& many, int periods, Side& one, Side& sixty_four) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  load(single, 1, stop, one, threads);
  load(many, 64, stop, sixty_four, threads);
  std::thread a([&] { measure(single, periods, one); });
  std::thread b([&] { measure(many, periods, sixty_four); });
  a.join();
  b.join();
  stop = true;
  for (auto& t : threads) t.join();
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

Server start_server(const fs::path& home) {
  Server s;
  s.port = kv::bench::free_port();
  s.pid = kv::bench::spawn_serve(home, s.port);
  for (const auto deadline = Clock::now() + 20s; s.pid > 0 && !s.answering && Clock::now() < deadline;) {
    s.answering = kv::bench::http_get(s.port, "/api/health").find("200 OK") != std::string::npos;
    if (!s.answering) std::this_thread::sleep_for(50ms);
  }
  return s;
}

void stop_server(const Server& s) {
  if (s.pid <= 0) return;  // kill(-1) would signal every process we may signal
  kill(s.pid, SIGTERM);  // a server started above
  waitpid(s.pid, nullptr, 0);
}

void BM_SnapshotClients(benchmark::State& state) {
  const char* secs_env = std::getenv("KV_BENCH_CLIENT_SECONDS");
  const int seconds = secs_env ? std::atoi(secs_env) : 30;
  const int periods = std::max(1, seconds / 2 / static_cast<int>(kPollPeriod.count()));  // per round
  const fs::path home = fs::temp_directory_path() / ("kv-bench-clients-" + std::to_string(::getpid()));
  for (auto _ : state) {
    const Server a = start_server(home / "a"), b = start_server(home / "b");
    if (!a.answering || !b.answering) {
      stop_server(a);
      stop_server(b);
      state.SkipWithError("a server did not start or answer /api/health within 20 s");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up is not what is measured
    const std::size_t plain = body_size(kv::bench::http_get(a.port, "/api/snapshot"));
    const std::size_t gz = body_size(kv::bench::http_get(a.port, "/api/snapshot", "Accept-Encoding: gzip\r\n"));
    Side one, many;
    const std::size_t procs_before = process_count();
    round(a, b, periods, one, many);
    round(b, a, periods, one, many);
    const std::size_t procs_after = process_count();
    stop_server(a);
    stop_server(b);
    const double per_min = 60.0 / (2.0 * periods * static_cast<double>(kPollPeriod.count()));
    state.counters["snapshot_plain_kb"] = static_cast<double>(plain) / 1024.0;
    state.counters["snapshot_gzip_ratio"] = plain ? static_cast<double>(gz) / static_cast<double>(plain) : 0;  // goal <= 0.15
    state.counters["one_client_cpu_ms_per_min"] = one.cpu_ms * per_min;
    state.counters["clients64_cpu_ms_per_min"] = many.cpu_ms * per_min;
    if (one.cpu_ms > 0) state.counters["clients64_vs_one_client"] = many.cpu_ms / one.cpu_ms;  // goal <= 1.5
    state.counters["one_client_network_ms_per_min"] = one.network_ms * per_min;
    state.counters["clients64_network_ms_per_min"] = many.network_ms * per_min;
    state.counters["one_client_samples"] = static_cast<double>(one.samples);
    state.counters["clients64_samples"] = static_cast<double>(many.samples);
    state.counters["processes_before"] = static_cast<double>(procs_before);
    state.counters["processes_after"] = static_cast<double>(procs_after);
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
