// Cost of one machine sample, side by side with the physical limit (a bare reader of every
// /proc/<pid>/stat) and with one run of ps over the same processes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "collector/snapshot.hpp"
#include "util/exec.hpp"

namespace {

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

}  // namespace

BENCHMARK(BM_BareStatReader)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotRefreshAndBuild)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PsCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);
