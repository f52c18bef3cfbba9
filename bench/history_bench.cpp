// A 30-day history query over generated day files (31 files of 1440 lines, ten process groups
// each), through the router as the dashboard asks it: the first request, and a repeated one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench_util.hpp"
#include "history/history.hpp"
#include "server/router.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;

namespace {

using kv::bench::kNames;

// Removes the generated files when the run ends.
struct Generated {
  fs::path dir;
  ~Generated() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& generated_days() {
  static const Generated generated{[] {
    const fs::path d = fs::temp_directory_path() / ("kv-bench-history-" + std::to_string(::getpid()));
    fs::create_directories(d);
    const double now = kv::timeutil::now_epoch();
    for (int day = 0; day < 31; ++day) {
      std::ofstream f(d / kv::history::day_file_name(static_cast<std::time_t>(now) - day * 86400));
      for (int m = 0; m < 1440; ++m) {
        kv::history::AggPoint p;
        p.ts = now - day * 86400.0 - m * 60.0;
        p.cpu = static_cast<float>((m * 7) % 100) + 0.123f;
        p.mem = 61.5f;
        p.mem_used = 10485760000ULL + static_cast<unsigned>(m);
        p.mem_total = 17179869184ULL;
        for (int i = 0; i < 10; ++i)
          p.procs.push_back({kv::history::Name::of(kNames[(m + i * 3) % 20]), 40.0f / static_cast<float>(i + 1) + 0.37f,
                             209715200ULL * static_cast<unsigned>(i + 1)});
        f << kv::history::serialize_point(p) << '\n';
      }
    }
    return d;
  }()};
  return generated.dir;
}

kv::server::Response query(const fs::path& dir) {
  kv::server::ServerState st;
  st.port = 7575;
  st.history_dir = dir;
  return kv::server::handle_request(
      kv::server::Request{"GET", "/api/history?range=30d", {{"host", "127.0.0.1:7575"}}, ""}, st);
}

// Each pass sees the files under a new folder name (hard links), so nothing parsed is reused.
void BM_History30dFirst(benchmark::State& state) {
  const fs::path& src = generated_days();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path fresh = src.string() + "-" + std::to_string(n++);
    fs::create_directories(fresh);
    for (const auto& e : fs::directory_iterator(src)) fs::create_hard_link(e.path(), fresh / e.path().filename());
    state.ResumeTiming();
    auto r = query(fresh);
    if (r.status != 200 || r.payload().size() < 1000) state.SkipWithError("bad reply");
    state.PauseTiming();
    fs::remove_all(fresh);
    state.ResumeTiming();
  }
}

void BM_History30dRepeated(benchmark::State& state) {
  const fs::path& src = generated_days();
  query(src);
  for (auto _ : state) benchmark::DoNotOptimize(query(src).payload().size());
}

}  // namespace

BENCHMARK(BM_History30dFirst)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_History30dRepeated)->UseRealTime()->Unit(benchmark::kMillisecond);
