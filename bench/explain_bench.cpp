// explain_process over a realistic mix of names (catalogue hits, prefix hits, heuristic misses),
// and the lsof parser over a large captured listing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "knowledge/knowledge.hpp"
#include "ports/ports.hpp"

namespace {

// Times two text-matching paths on fixed input built in memory, so no process table or lsof run
// affects the figures. One benchmark explains a list of 20 names per pass and reports names per
// second; the other parses one generated listing per pass and reports bytes per second.
const std::vector<std::string>& names() {
  static const std::vector<std::string> n = {
      "kernel_task", "WindowServer", "node", "com.google.Chrome", "Google Chrome Helper (Renderer)", "python3.11",
      "mds_stores", "launchd", "com.apple.Safari.SafeBrowsing", "XProtectPluginService", "postgres", "zsh",
      "com.apple.photoanalysisd", "corespotlightd", "Code Helper (Plugin)", "rust-analyzer-proc-macro-srv",
      "some-unknown-tool", "com.microsoft.teams2.helper", "bluetoothd", "distnoted"};
  return n;
}

void BM_ExplainProcess(benchmark::State& state) {
  kv::knowledge::explain_process("warm-up");  // the catalogue is built once, on first use
  for (auto _ : state)
    for (const auto& n : names()) benchmark::DoNotOptimize(kv::knowledge::explain_process(n));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names().size()));
}

void BM_LsofParse(benchmark::State& state) {
  std::string out;
  // Each of the 2000 pids gets three sockets, the middle one on IPv6. Ports never repeat: pid 100
  // has 1324 to 1326, pid 101 starts at 1327, and the last is 7323, so the modulo never wraps.
  for (int pid = 100; pid < 2100; ++pid) {
    out += "p" + std::to_string(pid) + "\ncnode\n";
    for (int f = 0; f < 3; ++f)
      out += "f" + std::to_string(20 + f) + "\nn" + (f == 1 ? "[::1]" : "127.0.0.1") + ":" +
             std::to_string(1024 + (pid * 3 + f) % 60000) + "\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(kv::ports::parse_lsof_output(out));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

}  // namespace

BENCHMARK(BM_ExplainProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LsofParse)->Unit(benchmark::kMicrosecond);
