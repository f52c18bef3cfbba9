// One `analyze --format json` run, start-up, sampling, formatting and exit included, against one
// run of ps listing the same fields of the same processes. Both are whole processes; their CPU
// time (user + system) is compared, medians of a few runs each. Beside them, analyze's own floor:
// the two readings its rates need (every process's stat and io, and the TCP sockets, 500 ms
// apart) by the minimal reader, plus the start and exit of a process that does nothing. And what
// reading each process's identity (command line, user, working folder and its project) costs: the
// same analyze with names alone (the benchmarks' switch), run alternately.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "minimal_reader.hpp"

namespace {

using kv::bench::median;

void BM_AnalyzeJson(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> analyze, names_only, text, text_names_only, ps, floor;
    for (int i = 0; i < 9; ++i) {
      const double start = kv::bench::thread_cpu_ms();
      {
        kv::bench::MinimalReader r(true);
        r.round();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        r.round();
      }
      floor.push_back(kv::bench::thread_cpu_ms() - start + kv::bench::child_cpu_ms({"true"}));
      // Which of the two goes first alternates: the first to open a process's files after the
      // floor's reader pays for the kernel's entries of them.
      for (const bool names : {i % 2 == 0, i % 2 != 0}) {
        const auto env = names ? std::vector<std::string>{"KESTORAVIN_TEST_NAMES_ONLY=1"} : std::vector<std::string>{};
        (names ? names_only : analyze).push_back(kv::bench::child_cpu_ms({KV_BINARY, "analyze", "--format", "json"}, env));
        // The text report, which reads the command lines of its 30 rows only.
        (names ? text_names_only : text).push_back(kv::bench::child_cpu_ms({KV_BINARY, "analyze"}, env));
      }
      // The fields analyze reports: name, pid, CPU %, resident memory, state (and the parent and
      // virtual size its JSON adds).
      ps.push_back(kv::bench::child_cpu_ms({"ps", "-A", "-o", "pid,ppid,pcpu,rss,vsz,stat,comm"}));
    }
    if (*std::min_element(analyze.begin(), analyze.end()) <= 0 || *std::min_element(names_only.begin(), names_only.end()) <= 0 ||
        *std::min_element(ps.begin(), ps.end()) <= 0) {
      state.SkipWithError("analyze or ps failed");
      break;
    }
    state.counters["analyze_cpu_ms"] = median(analyze);
    state.counters["names_only_cpu_ms"] = median(names_only);
    state.counters["text_cpu_ms"] = median(text);
    state.counters["text_names_only_cpu_ms"] = median(text_names_only);
    state.counters["ps_cpu_ms"] = median(ps);
    state.counters["floor_cpu_ms"] = median(floor);
  }
}

}  // namespace

BENCHMARK(BM_AnalyzeJson)->Iterations(1)->Unit(benchmark::kMillisecond);
