// What containers cost each sample, with 20 idle containers of a Podman of the bench's own: the
// sampler's part (cgroup attribution and each container's cgroup files), and the engine's reads
// on their own thread (the list, and the one-shot statistics a Mac's VM needs per container).
// Without root, podman, runc or busybox the benchmarks say why and measure nothing.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "../tests/support/podman.hpp"
#include "collector/snapshot.hpp"
#include "containers/containers.hpp"

namespace {

constexpr int kContainers = 20;

struct Engine {
  std::unique_ptr<kv::test::Podman> podman;
  std::string why;
  std::vector<std::string> ids;
};

std::unique_ptr<Engine> g_engine;

Engine& engine() {
  if (g_engine) return *g_engine;
  g_engine = std::make_unique<Engine>([] {
    Engine e;
    e.why = kv::test::Podman::unavailable();
    if (!e.why.empty()) return e;
    e.podman = std::make_unique<kv::test::Podman>(std::filesystem::path("/tmp") / ("kvbench-pod-" + std::to_string(::getpid())));
    if (!e.podman->start()) {
      e.why = e.podman->why();
      return e;
    }
    for (int i = 0; i < kContainers; ++i) {
      const auto id = e.podman->run("kvbench-" + std::to_string(::getpid()) + "-" + std::to_string(i), "sleep 3600");
      if (!id.empty()) e.ids.push_back(id);
    }
    if (e.ids.size() != kContainers) e.why = "not every container started";
    ::setenv("DOCKER_HOST", ("unix://" + e.podman->socket()).c_str(), 1);
    return e;
  }());
  return *g_engine;
}

// The benchmarks after these measure a machine without the bench's containers.
void release_engine() {
  g_engine.reset();
  std::filesystem::remove_all(std::filesystem::path("/tmp") / ("kvbench-pod-" + std::to_string(::getpid())));
  ::unsetenv("DOCKER_HOST");
}

// The sampler's own work per sample once the engine thread has listed the containers.
void BM_ContainersSample(benchmark::State& state) {
  auto& e = engine();
  if (!e.why.empty()) return state.SkipWithError(e.why.c_str());
  kv::collector::SystemHandle handle;
  handle.refresh_all();
  const auto base = kv::collector::refresh_snapshot(handle);
  kv::containers::MonitorOptions o;
  o.background = true;
  kv::containers::Monitor monitor(o);
  // Wait for the engine's first list: the samples then name every container.
  for (int i = 0; i < 100; ++i) {
    auto s = base;
    monitor.sample(s);
    if (s.containers.size() >= kContainers && !s.containers.front().image.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::size_t found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = base;
    state.ResumeTiming();
    monitor.sample(s);
    found = s.containers.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["containers"] = static_cast<double>(found);
}

// One engine request of each kind the engine thread makes.
void BM_EngineList(benchmark::State& state) {
  auto& e = engine();
  if (!e.why.empty()) return state.SkipWithError(e.why.c_str());
  kv::containers::EngineClient client;
  for (auto _ : state) {
    auto r = client.request(e.podman->socket(), "GET", kv::containers::kListPath, std::chrono::seconds(5), 8u << 20);
    if (!r) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(kv::containers::parse_container_list(r->body));
  }
}

// The Mac's path per pass: the list and one-shot statistics of every running container.
void BM_EngineStatsPass(benchmark::State& state) {
  auto& e = engine();
  if (!e.why.empty()) {
    state.SkipWithError(e.why.c_str());
    return release_engine();
  }
  kv::containers::EngineClient client;
  for (auto _ : state) {
    for (const auto& id : e.ids) {
      auto r = client.request(e.podman->socket(), "GET", "/v1.41/containers/" + id + "/stats?stream=false&one-shot=true",
                              std::chrono::seconds(5), 1u << 20);
      if (!r) return state.SkipWithError(r.error().c_str());
      benchmark::DoNotOptimize(kv::containers::parse_container_stats(r->body));
    }
  }
  release_engine();
}

}  // namespace

BENCHMARK(BM_ContainersSample)->Unit(benchmark::kMicrosecond);
// CPU time of this process: the engine's own work answering is the engine's, not the monitor's.
BENCHMARK(BM_EngineList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineStatsPass)->Unit(benchmark::kMillisecond)->Iterations(3);
