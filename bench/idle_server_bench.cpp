// The dashboard server's own cost while it samples and condenses, against the floor of that work
// at the watched cadence: a minimal reader doing the same reads every 3 s (the host's stat and
// meminfo, and every process's stat through a descriptor kept open between rounds), a second one
// adding what the disk and network figures need (every process's io row, kept open the same way,
// and one dump of the kernel's TCP sockets with their byte counters), and one ps every 3 s, all
// over the same minute. Three servers run side by side in that minute: one nobody watches (it
// samples every 15 s once its first 30 s have passed), one a page polls every 3 s as the Overview
// does (`/api/snapshot?top=8`, gzip), and one nobody watches on battery (a fake power-supply tree:
// every 30 s). A fourth, beside them, takes the Mac's paths under the test switch with the test
// suite's fake tools, which log each start: the tools it launches per minute with nobody watching.
// KV_BENCH_IDLE_SECONDS sets how long (default 60).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "minimal_reader.hpp"

namespace {

namespace fs = std::filesystem;
using kv::bench::MinimalReader;
using kv::bench::thread_cpu_ms;

// Starts per tool so far, from the fake tools' log ("nettop -P -d …", one line a start).
std::map<std::string, int> tool_launches(const fs::path& log) {
  std::map<std::string, int> n;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ++n[line.substr(0, line.find(' '))];
  return n;
}

void BM_IdleServer(benchmark::State& state) {
  const char* secs_env = std::getenv("KV_BENCH_IDLE_SECONDS");
  const int seconds = secs_env ? std::atoi(secs_env) : 60;
  const fs::path root = fs::temp_directory_path() / ("kv-bench-idle-" + std::to_string(::getpid()));
  // A laptop running on its battery, as the kernel publishes it.
  const fs::path bat = root / "battery-sys" / "sys/class/power_supply/BAT0";
  fs::create_directories(bat);
  std::ofstream(bat / "type") << "Battery\n";
  std::ofstream(bat / "status") << "Discharging\n";
  std::ofstream(bat / "capacity") << "64\n";
  const std::uint16_t watched_port = kv::bench::free_port();
  for (auto _ : state) {
    const pid_t unwatched = kv::bench::spawn_serve(root / "unwatched", kv::bench::free_port(), {});
    const pid_t watched = kv::bench::spawn_serve(root / "watched", watched_port, {});
    const pid_t battery = kv::bench::spawn_serve(root / "battery", kv::bench::free_port(), {"KESTORAVIN_TEST_SYSFS_ROOT=" + (root / "battery-sys").string()});
    const fs::path tool_log = root / "mac-tools.log";
    const pid_t mac = kv::bench::spawn_serve(root / "mac", kv::bench::free_port(),
                                             {"KESTORAVIN_TEST_OS=macos", "KV_TOOL_LOG=" + tool_log.string(),
                                              std::string("PATH=") + KV_FAKE_BIN + ":/usr/bin:/bin"});
    if (unwatched < 0 || watched < 0 || battery < 0 || mac < 0) {
      for (pid_t pid : {unwatched, watched, battery, mac})
        if (pid > 0) kill(pid, SIGTERM);  // only the servers started above
      for (pid_t pid : {unwatched, watched, battery, mac})
        if (pid > 0) waitpid(pid, nullptr, 0);
      state.SkipWithError("cannot start the servers");
      break;
    }
    std::atomic<bool> polling{true};
    std::thread page([&] {
      kv::bench::KeptClient client(watched_port);  // a browser keeps its connection between polls
      while (polling) {
        client.get("/api/snapshot?top=8", "Accept-Encoding: gzip\r\n");
        std::this_thread::sleep_for(std::chrono::seconds(3));
      }
    });
    // Start-up and the first 30 s (which count as watched: the page opens right after a start)
    // are not the idle cost.
    std::this_thread::sleep_for(std::chrono::seconds(32));
    const double unwatched0 = kv::bench::process_cpu_ms(unwatched), watched0 = kv::bench::process_cpu_ms(watched),
                 battery0 = kv::bench::process_cpu_ms(battery);
    const auto unwatched_t0 = kv::bench::thread_run_ns(unwatched), watched_t0 = kv::bench::thread_run_ns(watched),
               battery_t0 = kv::bench::thread_run_ns(battery);
    const auto launches_before = tool_launches(tool_log);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const auto read_rounds = [&](bool activity, std::atomic<double>& ms) {
      MinimalReader r(activity);
      const double start = thread_cpu_ms();
      while (std::chrono::steady_clock::now() < end) {
        r.round();
        std::this_thread::sleep_for(std::chrono::seconds(3));
      }
      ms = thread_cpu_ms() - start;
    };
    std::atomic<double> reader_ms{0}, activity_reader_ms{0};
    std::thread reader([&] { read_rounds(false, reader_ms); });
    std::thread activity_reader([&] { read_rounds(true, activity_reader_ms); });
    double ps_ms = 0;
    while (std::chrono::steady_clock::now() < end) {
      ps_ms += kv::bench::run_ps_cpu_ms();
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    reader.join();
    activity_reader.join();
    const double unwatched_ms = kv::bench::cpu_ms_between(unwatched_t0, kv::bench::thread_run_ns(unwatched),
                                                          kv::bench::process_cpu_ms(unwatched) - unwatched0);
    const double watched_ms =
        kv::bench::cpu_ms_between(watched_t0, kv::bench::thread_run_ns(watched), kv::bench::process_cpu_ms(watched) - watched0);
    const double battery_ms =
        kv::bench::cpu_ms_between(battery_t0, kv::bench::thread_run_ns(battery), kv::bench::process_cpu_ms(battery) - battery0);
    const auto launches_after = tool_launches(tool_log);
    polling = false;
    page.join();
    state.counters["server_rss_mib"] = kv::bench::process_rss_mib(watched);
    for (pid_t pid : {unwatched, watched, battery, mac}) {
      kill(pid, SIGTERM);  // the servers started above
      waitpid(pid, nullptr, 0);
    }
    const double per_min = 60.0 / seconds;
    for (const auto& [tool, n] : launches_after) {
      const auto was = launches_before.find(tool);
      state.counters["mac_launches_per_min." + tool] =
          static_cast<double>(n - (was == launches_before.end() ? 0 : was->second)) * per_min;
    }
    state.counters["server_cpu_ms_per_min"] = watched_ms * per_min;
    state.counters["unwatched_cpu_ms_per_min"] = unwatched_ms * per_min;
    state.counters["battery_cpu_ms_per_min"] = battery_ms * per_min;
    state.counters["ps_cpu_ms_per_min"] = ps_ms * per_min;
    state.counters["reader_cpu_ms_per_min"] = reader_ms * per_min;
    state.counters["activity_reader_cpu_ms_per_min"] = activity_reader_ms * per_min;
    // Each server against the floor of everything it reads, at the watched 3 s (goals: watched
    // <= 1.0, unwatched <= 0.25, on battery <= 0.15).
    if (activity_reader_ms > 0) {
      state.counters["server_vs_activity_reader"] = watched_ms / activity_reader_ms;
      state.counters["unwatched_vs_activity_reader"] = unwatched_ms / activity_reader_ms;
      state.counters["battery_vs_activity_reader"] = battery_ms / activity_reader_ms;
    }
    if (reader_ms > 0) state.counters["server_vs_stat_reader"] = watched_ms / reader_ms;
  }
  fs::remove_all(root);
}

}  // namespace

BENCHMARK(BM_IdleServer)->Iterations(1)->Unit(benchmark::kSecond);
