// Runs every benchmark, then prints the ratios that matter, measured side by side in this run.
//
// KV_BENCH_EXTRA_PROCS (default 600) idle children are started first so the process table has a
// realistic size for a developer's machine; they are ended when the run is over.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      const std::string name = r.run_name.function_name;
      time_[name] = r.real_accumulated_time / static_cast<double>(r.iterations);
      cpu_[name] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      for (const auto& [k, c] : r.counters) counter_[name + "." + k] = c.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");
    ratio("snapshot (refresh + build) / bare stat reader", t("BM_SnapshotRefreshAndBuild"), t("BM_BareStatReader"));
    ratio("one ps run / one snapshot", t("BM_PsCommand"), t("BM_SnapshotRefreshAndBuild"));
    if (t("BM_History30dFirst") > 0)
      std::printf("30-day history query: first %.1f ms, repeated %.1f ms\n", t("BM_History30dFirst") * 1e3,
                  t("BM_History30dRepeated") * 1e3);
    const double cat = c("BM_History30dHttp.cat_ms");
    if (cat > 0) {
      std::printf("30-day history over HTTP (%.0f KiB reply): cat floor %.1f ms, first %.1f ms, repeated %.2f ms\n",
                  c("BM_History30dHttp.reply_kib"), cat, c("BM_History30dHttp.first_ms"), c("BM_History30dHttp.repeated_ms"));
      ratio("30-day history, very first query (JSON only) / cat floor", c("BM_History30dHttp.json_first_ms"), cat);
      // Moving the reply's bytes over loopback at all: the floor under any repeated query.
      std::printf("30-day history repeated query: %.2f ms; a bare loopback sender of the same bytes: %.2f ms\n",
                  c("BM_History30dHttp.repeated_ms"), c("BM_History30dHttp.loopback_ms"));
      ratio("30-day history repeated query / bare loopback transfer", c("BM_History30dHttp.repeated_ms"),
            c("BM_History30dHttp.loopback_ms"));
      std::printf("server resident memory: %.1f MiB idle, %.1f MiB after five 30-day queries (goal 32 MiB)\n",
                  c("BM_History30dHttp.idle_rss_mib"), c("BM_History30dHttp.rss_after_5_mib"));
      std::printf("30-day history as the page asks (accepting gzip, %.0f KiB compressed): first %.1f ms (answered plain), "
                  "gzip member ready %.1f ms after it, repeated %.2f ms, %.1f MiB resident after the queries\n",
                  c("BM_History30dHttp.gzip_reply_kib"), c("BM_History30dHttp.gzip_first_ms"), c("BM_History30dHttp.gzip_ready_ms"),
                  c("BM_History30dHttp.gzip_repeated_ms"), c("BM_History30dHttp.gzip_rss_after_21_mib"));
      ratio("30-day history, first query as the page asks / cat floor", c("BM_History30dHttp.gzip_first_ms"), cat);
    }
    // Both are whole processes listing the same listening sockets with their owners.
    if (c("BM_PortsCommand.cpu_ms") > 0 && c("BM_SsListenCommand.cpu_ms") > 0) {
      std::printf("ports: %.2f ms CPU per run, ss -ltnp: %.2f ms\n", c("BM_PortsCommand.cpu_ms"), c("BM_SsListenCommand.cpu_ms"));
      ratio("ports CPU / ss -ltnp CPU", c("BM_PortsCommand.cpu_ms"), c("BM_SsListenCommand.cpu_ms"));
    }
    // A push goes out once a minute; the sampler takes a snapshot every 3 s.
    if (t("BM_PushSend") > 0) {
      std::printf("one push of a 650-process machine: %.2f ms (encoding %.2f ms; %.0f bytes, %.0f before snappy)\n",
                  t("BM_PushSend") * 1e3, t("BM_PushEncode") * 1e3, c("BM_PushEncode.body_bytes"), c("BM_PushEncode.raw_bytes"));
      ratio("one push / one snapshot", t("BM_PushSend"), t("BM_SnapshotRefreshAndBuild"));
      ratio("pushes per minute / snapshots per minute", t("BM_PushSend"), t("BM_SnapshotRefreshAndBuild") * 20);
    }
    if (c("BM_CatchUpAfterAnHour.sets_per_s") > 0) {
      std::printf("remote write catch-up after an hour away (240 sets of %.0f series): %.0f sets/s, %.0f samples/s; "
                  "one POST per set without the queue: %.0f sets/s\n",
                  c("BM_CatchUpAfterAnHour.series_per_set"), c("BM_CatchUpAfterAnHour.sets_per_s"),
                  c("BM_CatchUpAfterAnHour.samples_per_s"), c("BM_CatchUpAfterAnHour.floor_sets_per_s"));
      ratio("catch-up rate / one POST per set", c("BM_CatchUpAfterAnHour.sets_per_s"), c("BM_CatchUpAfterAnHour.floor_sets_per_s"));
    }
    const double server = c("BM_IdleServer.server_cpu_ms_per_min"), ps = c("BM_IdleServer.ps_cpu_ms_per_min");
    if (server > 0) {
      std::printf("idle server: %.1f ms CPU per minute, %.1f MiB resident\n", server, c("BM_IdleServer.server_rss_mib"));
      ratio("idle server CPU / ps every 3 s", server, ps);
      // The physical limit: one bare read of every /proc/<pid>/stat every 3 s.
      ratio("idle server CPU / bare stat reader every 3 s", server, t("BM_BareStatReader") * 1e3 * 20);
    }
    if (c("BM_AnalyzeJson.analyze_cpu_ms") > 0) {
      std::printf("analyze --format json: %.1f ms CPU per run, ps: %.1f ms, two minimal readings and a process: %.1f ms\n",
                  c("BM_AnalyzeJson.analyze_cpu_ms"), c("BM_AnalyzeJson.ps_cpu_ms"), c("BM_AnalyzeJson.floor_cpu_ms"));
      // What analyze cannot do without (its rates need two readings) against the goal's floor.
      ratio("analyze's own floor / one ps", c("BM_AnalyzeJson.floor_cpu_ms"), c("BM_AnalyzeJson.ps_cpu_ms"));
      ratio("analyze / its own floor", c("BM_AnalyzeJson.analyze_cpu_ms"), c("BM_AnalyzeJson.floor_cpu_ms"));
    }

    // Once per connection, before its first request is read.
    if (t("BM_PeerCheck") > 0) {
      std::printf("peer check: %.1f us per connection, a loopback connection (connect, accept, close): %.1f us\n",
                  t("BM_PeerCheck") * 1e6, t("BM_LoopbackConnection") * 1e6);
      ratio("peer check / one loopback connection", t("BM_PeerCheck"), t("BM_LoopbackConnection"));
    }

    if (t("BM_ContainersSample") > 0) {
      ratio("containers per sample (20 containers) / one snapshot", cpu("BM_ContainersSample"), cpu("BM_SnapshotRefreshAndBuild"));
      ratio("engine list (20 containers) / one snapshot", cpu("BM_EngineList"), cpu("BM_SnapshotRefreshAndBuild"));
      ratio("Mac path: 20 one-shot statistics / one snapshot", cpu("BM_EngineStatsPass"), cpu("BM_SnapshotRefreshAndBuild"));
    }
    std::printf("\nGoals, each a ratio against its floor measured in this run:\n");
    goal("30-day history, first query after start / cat of the same day files", c("BM_History30dHttp.first_ms"),
         c("BM_History30dHttp.cat_ms"), 1.5);
    goal("30-day history, repeated query, plain / cat of the day files", c("BM_History30dHttp.repeated_ms"),
         c("BM_History30dHttp.cat_ms"), 0.1);
    goal("30-day history, repeated query, gzip as the page asks / cat of the day files",
         c("BM_History30dHttp.gzip_repeated_ms"), c("BM_History30dHttp.cat_ms"), 0.1);
    goal("idle server CPU / minimal reader, same 3-s reads, kept-open files", server,
         c("BM_IdleServer.reader_cpu_ms_per_min"), 0.6);
    // The same, against a floor that also reads every process's io row and dumps the TCP sockets,
    // as the server's disk and network figures need.
    goal("watched server CPU / minimal reader of stat, io and one socket dump", server,
         c("BM_IdleServer.activity_reader_cpu_ms_per_min"), 1.0);
    // Nobody watching: 15 s between samples (30 s on battery), against the same floor at 3 s.
    goal("unwatched server CPU / the same minimal reader at 3 s", c("BM_IdleServer.unwatched_cpu_ms_per_min"),
         c("BM_IdleServer.activity_reader_cpu_ms_per_min"), 0.25);
    goal("unwatched server on battery CPU / the same minimal reader at 3 s", c("BM_IdleServer.battery_cpu_ms_per_min"),
         c("BM_IdleServer.activity_reader_cpu_ms_per_min"), 0.15);
    goal("64 clients polling the snapshot, server CPU / one client", c("BM_SnapshotClients.clients64_cpu_ms_per_min"),
         c("BM_SnapshotClients.one_client_cpu_ms_per_min"), 1.5);
    // What the clients cost where they are served, apart from the sampler's share, which follows the machine.
    if (c("BM_SnapshotClients.one_client_network_ms_per_min") > 0)
      std::printf("  %-68s %5.2fx\n", "  the same, network thread only",
                  c("BM_SnapshotClients.clients64_network_ms_per_min") / c("BM_SnapshotClients.one_client_network_ms_per_min"));
    goal("gzip snapshot reply / plain reply", c("BM_SnapshotClients.snapshot_gzip_ratio"), 1.0, 0.15);
    if (c("BM_SnapshotClients.health_p99_ms") > 0)
      std::printf("  %-68s %5.1f ms goal <= 20 ms  %s\n", "/api/health p99 while 64 clients poll", c("BM_SnapshotClients.health_p99_ms"),
                  c("BM_SnapshotClients.health_p99_ms") <= 20 ? "met" : "NOT MET");
    if (c("BM_History30dHttp.rss_after_100_concurrent_mib") > 0)
      std::printf("  %-68s %5.1f MiB goal <= 32 MiB  %s\n", "server resident after 100 concurrent 30-day queries",
                  c("BM_History30dHttp.rss_after_100_concurrent_mib"),
                  c("BM_History30dHttp.rss_after_100_concurrent_mib") <= 32 ? "met" : "NOT MET");
    goal("analyze --format json CPU / one ps of the same fields", c("BM_AnalyzeJson.analyze_cpu_ms"),
         c("BM_AnalyzeJson.ps_cpu_ms"), 0.4);
    goal("analyze --format json CPU / the same with process names alone", c("BM_AnalyzeJson.analyze_cpu_ms"),
         c("BM_AnalyzeJson.names_only_cpu_ms"), 1.1);
    goal("analyze (text report) CPU / the same with process names alone", c("BM_AnalyzeJson.text_cpu_ms"),
         c("BM_AnalyzeJson.text_names_only_cpu_ms"), 1.1);
    // The Mac's paths under the test switch, nobody watching: each tool's starts per minute. The
    // streaming nettop and iostat start once more when the cadence slows, at the window's start.
    const std::string mac = "BM_IdleServer.mac_launches_per_min.";
    std::string launches;
    for (const auto& [name, value] : counter_)
      if (name.starts_with(mac)) launches += " " + name.substr(mac.size()) + " " + fmt_number(value);
    if (!launches.empty()) {
      std::printf("  %-68s %s\n", "Mac path (test switch), unwatched: tool starts per minute", launches.c_str());
      const double nettop = c(mac + "nettop");
      std::printf("  %-68s %5.1f    goal <= 1     %s\n", "Mac path: nettop starts per minute while idle", nettop,
                  nettop <= 1 ? "met" : "NOT MET");
    }
    // The idle Overview page's figure (Chromium CPU above a blank page) is measured by the browser
    // bench, which `make bench` runs after this program.
  }

 private:
  double t(const std::string& n) { return time_.count(n) ? time_[n] : 0.0; }
  double cpu(const std::string& n) { return cpu_.count(n) ? cpu_[n] : 0.0; }
  double c(const std::string& n) { return counter_.count(n) ? counter_[n] : 0.0; }
  static std::string fmt_number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
  }
  static void ratio(const char* label, double num, double den) {
    if (num > 0 && den > 0) std::printf("%-56s %.2fx\n", label, num / den);
  }
  static void goal(const char* label, double num, double den, double limit) {
    if (num > 0 && den > 0)
      std::printf("  %-68s %5.2fx  goal <= %.2fx  %s\n", label, num / den, limit, num / den <= limit ? "met" : "NOT MET");
    else
      std::printf("  %-68s   not measured (goal <= %.2fx)\n", label, limit);
  }
  std::map<std::string, double> time_, cpu_, counter_;
};

std::vector<pid_t> start_idle_children(int n) {
  std::vector<pid_t> pids;
  char sleep_arg[] = "sleep", secs[] = "3600";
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
