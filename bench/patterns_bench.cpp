// Pattern analysis over 30 days of day files holding both line kinds (a minute point and a
// pattern sample per minute), and the recommendation engine over 700 processes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_util.hpp"
#include "history/history.hpp"
#include "patterns/patterns.hpp"
#include "recommend/recommend.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;

namespace {

// Each run gets its own folder, since the process id is part of the name. Construction writes 30
// files of 1,440 minutes with two lines per minute, 86,400 lines in all; destruction removes the
// tree.
struct GeneratedHome {
  fs::path home = fs::temp_directory_path() / ("kv-bench-patterns-" + std::to_string(::getpid()));
  GeneratedHome() {
    const fs::path dir = kv::bench::data_dir_for_home(home) / "history";
    fs::create_directories(dir);
    const std::time_t now = std::time(nullptr);
    for (int day = 0; day < 30; ++day) {
      std::ofstream f(dir / kv::history::day_file_name(now - day * 86400));
      for (int m = 0; m < 1440; ++m) {
        // Time steps back a minute at a time from the moment the file is named after, so with day
        // 0 and m = 90 the line lies an hour and a half before now.
        const std::time_t t = now - day * 86400 - m * 60;
        kv::history::AggPoint a;
        a.ts = static_cast<double>(t);
        a.cpu = 12.5f;
        a.mem = 61;
        a.mem_used = 10485760000ULL;
        a.mem_total = 17179869184ULL;
        for (int i = 0; i < 10; ++i) a.procs.push_back({kv::history::Name::of("proc" + std::to_string(i)), 4.0f, 1ULL << 28});
        f << kv::history::serialize_point(a) << '\n';
        kv::patterns::DataPoint p;
        p.timestamp = {t, 0};
        const std::tm tm = kv::timeutil::local_tm(t);
        p.hour = static_cast<std::uint8_t>(tm.tm_hour);
        p.weekday = static_cast<std::uint8_t>(tm.tm_wday);
        // The hour from 14:00 local time is bad on all 30 days (score 45, node at 80% CPU) and the
        // others are good, which gives the analysis a repeating dip to find.
        p.performance_score = tm.tm_hour == 14 ? 45.0f : 82.0f;
        p.cpu_percent = 20;
        p.memory_percent = 50.0f + static_cast<float>(tm.tm_hour);
        p.top_process = tm.tm_hour == 14 ? "node" : "Finder";
        p.top_process_cpu = tm.tm_hour == 14 ? 80.0f : 5.0f;
        f << kv::patterns::serialize_data_point(p) << '\n';
      }
    }
  }
  ~GeneratedHome() {
    // The error_code overload keeps a failed removal from throwing, which would end the process
    // inside a destructor.
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

void BM_AnalyzePatterns30Days(benchmark::State& state) {
  // Static, so the files are written once even if the benchmark function is entered again, and
  // stay until the process exits.
  static const GeneratedHome generated;
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", generated.home.c_str(), 1);
  std::size_t found = 0;
  for (auto _ : state) found = kv::patterns::analyze_patterns().size();
  state.counters["patterns"] = static_cast<double>(found);
  setenv("HOME", saved.c_str(), 1);
}

void BM_GenerateRecommendations700(benchmark::State& state) {
  std::vector<kv::recommend::ProcessUsage> procs;
  const char* names[] = {"Google Chrome Helper (Renderer)", "node", "com.docker.backend", "Safari", "Slack Helper",
                         "postgres", "clangd", "Finder", "mds_stores", "Code Helper (Plugin)"};
  for (std::uint32_t i = 0; i < 700; ++i) {
    kv::recommend::ProcessUsage& p = procs.emplace_back();
    p.name = names[i % 10];
    // Sizes run from 16 MiB (i = 0) to 800 MiB (i = 49) and then repeat, while names repeat every
    // 10 rows, so each name comes with five different sizes.
    p.memory_bytes = (static_cast<std::uint64_t>(i % 50) + 1) << 24;
    p.runtime_hours = 3.0;
    p.pid = i + 1;
    p.cpu_percent = static_cast<float>(i % 37);
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(kv::recommend::generate_recommendations(procs, 16ULL << 30, 14ULL << 30, {}, 14));
}

}  // namespace

BENCHMARK(BM_AnalyzePatterns30Days)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GenerateRecommendations700)->Unit(benchmark::kMicrosecond);
