// Cost of one machine sample, side by side with the physical limit (a bare reader of every
// /proc/<pid>/stat) and with one run of ps over the same processes. Ratios are printed at the end.
//
// KV_BENCH_EXTRA_PROCS (default 600) idle children are started first so the process table has a
// realistic size for a developer's machine; they are ended when the run is over.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "collector/snapshot.hpp"
#include "util/exec.hpp"

extern char** environ;

namespace {

std::size_t process_count() {
  std::size_t n = 0;
  DIR* d = opendir("/proc");
  while (const dirent* e = readdir(d))
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
  closedir(d);
  return n;
}

void BM_BareStatReader(benchmark::State& state) {
  char path[300], buf[1024];
  std::size_t procs = 0;
  for (auto _ : state) {
    procs = 0;
    DIR* d = opendir("/proc");
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
      const int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      benchmark::DoNotOptimize(read(fd, buf, sizeof buf));
      close(fd);
      ++procs;
    }
    closedir(d);
  }
  state.counters["procs"] = static_cast<double>(procs);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * procs));
}

// The sampler's steady state: one kept handle refreshed, then a snapshot built from it.
void BM_SnapshotRefreshAndBuild(benchmark::State& state) {
  kv::collector::SystemHandle handle;
  handle.refresh_all();
  std::size_t procs = 0;
  for (auto _ : state) {
    auto snap = kv::collector::refresh_snapshot(handle);
    procs = snap.processes.size();
    benchmark::DoNotOptimize(snap);
  }
  state.counters["procs"] = static_cast<double>(procs);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * procs));
}

void BM_HandleRefreshOnly(benchmark::State& state) {
  kv::collector::SystemHandle handle;
  handle.refresh_all();
  for (auto _ : state) {
    handle.refresh_all();
    benchmark::DoNotOptimize(handle.processes().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * handle.processes().size()));
}

void BM_PsCommand(benchmark::State& state) {
  for (auto _ : state) {
    auto r = kv::exec::capture({"ps", "-A", "-o", "pid,ppid,pcpu,rss,vsz,stat,comm"});
    if (!r) {
      state.SkipWithError("ps cannot be run");
      break;
    }
    benchmark::DoNotOptimize(r->out.data());
  }
}

BENCHMARK(BM_BareStatReader)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotRefreshAndBuild)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandleRefreshOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PsCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Collects each benchmark's time per iteration and prints the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0)
        times_[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto t = [&](const char* name) { return times_.count(name) ? times_[name] : 0.0; };
    const double bare = t("BM_BareStatReader"), snap = t("BM_SnapshotRefreshAndBuild"),
                 refresh = t("BM_HandleRefreshOnly"), ps = t("BM_PsCommand");
    std::printf("\nprocesses in the table: %zu\n", process_count());
    if (bare > 0 && snap > 0) std::printf("snapshot (refresh + build) / bare stat reader: %.2fx\n", snap / bare);
    if (bare > 0 && refresh > 0) std::printf("handle refresh / bare stat reader:             %.2fx\n", refresh / bare);
    if (snap > 0 && ps > 0) std::printf("one ps run / one snapshot:                     %.2fx\n", ps / snap);
  }

 private:
  std::map<std::string, double> times_;
};

std::vector<pid_t> start_idle_children(int n) {
  std::vector<pid_t> pids;
  char sleep_arg[] = "sleep", secs[] = "600";
  char* argv[] = {sleep_arg, secs, nullptr};
  for (int i = 0; i < n; ++i) {
    pid_t pid;
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

int main(int argc, char** argv) {
  const char* extra = std::getenv("KV_BENCH_EXTRA_PROCS");
  const auto children = start_idle_children(extra ? std::atoi(extra) : 600);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (pid_t pid : children) kill(pid, SIGTERM);  // only the children started above
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  return 0;
}
