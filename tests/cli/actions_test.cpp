// Commands that act on the machine. Every tool that signals, deletes or purges is a fake that
// logs its argv; only processes these tests start themselves are ever really signalled.
#include <gtest/gtest.h>
#include <spawn.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/os.hpp"
#include "platform/process_tree.hpp"
#include "support/cli_fixture.hpp"
#include "support/own_process.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace {

using kv::test::OwnProcess;

class Actions : public Cli {
 protected:
  void write_data_file(const std::string& name, const std::string& text) {
    fs::create_directories(home_.data_dir());
    std::ofstream(home_.data_dir() / name) << text;
  }
  std::string canned(const std::string& name, const std::string& text) {
    const fs::path p = home_.dir() / name;
    std::ofstream(p) << text;
    return p.string();
  }
};

}  // namespace

TEST_F(Actions, MeetingModeWithCannedProcesses) {
  if (!home_.take_linux_paths()) GTEST_SKIP() << "the Linux lists match whole names";
  const auto free = kv::test::free_pids(7);
  ASSERT_EQ(free.size(), 7u);
  std::vector<std::string> pid;
  for (auto p : free) pid.push_back(std::to_string(p));
  set_env("KV_FAKE_UID=501");
  set_env("KV_FAKE_PS_FILE=" + canned("ps.txt",
                                      "  PID   UID  %CPU    RSS COMM\n"
                                      "    1   501   0.0   1000 launchd\n"
                                      "  " + pid[0] + "   501  12.5 204800 dockerd\n"
                                      "  " + pid[1] + "   501   3.0  10240 slack\n"
                                      "  " + pid[2] + "   501   1.0  10240 Dock\n"
                                      "  " + pid[3] + "   502  50.0  10240 Slack\n"
                                      "  " + pid[4] + "   501   2.0  10240 esbuild\n"
                                      "  " + pid[5] + "   501   2.0  10240 docker-proxy\n"
                                      "  " + pid[6] + "   501   2.0  10240 Slack Helper (Renderer)\n"
                                      "  4294967295   501   2.0  10240 slack\n"));  // `kill` reads it as -1
  const auto on = run({"meeting-mode", "on"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out,
            "\n  ✓ Meeting Mode enabled\n\n  Paused 2 processes:\n"
            "    • slack (PID " + pid[1] + ")\n"
            "    • esbuild (PID " + pid[4] + ")\n\n  Estimated savings:\n    CPU:    5.0%\n    Memory: 20.0 MiB\n\n"
            "  Run 'kestoravin meeting-mode off' to restore.\n");
  EXPECT_NE(on.err.find("ps listed a pid this system does not have; the line is left out: 4294967295"), std::string::npos) << on.err;
  EXPECT_NE(tool_log().find("ps -A -o pid,uid,pcpu,rss,comm\n"), std::string::npos);
  EXPECT_NE(tool_log().find("kill -STOP " + pid[1] + "\nkill -STOP " + pid[4] + "\n"), std::string::npos);
  // On Linux an entry reaches only a process of exactly its name (in any case): not the Dock,
  // not docker-proxy, not a helper whose name merely starts with "Slack". The engine's daemon is
  // no target: containers are paused through the engine instead.
  for (const auto& spared : {pid[0], pid[2], pid[5], pid[6]}) EXPECT_EQ(tool_log().find("kill -STOP " + spared), std::string::npos);

  const auto again = run({"meeting-mode", "on"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "  ✗ Failed to enable meeting mode: Meeting mode is already enabled\n");
  EXPECT_TRUE(again.out.empty());

  const auto status = run({"meeting-mode", "status"});
  EXPECT_EQ(status.out,
            "\n  Meeting Mode: Enabled\n\n  Paused processes: 2\n  Duration: 0 minutes\n"
            "  Auto-restore in: 59 minutes\n\n");

  set_env("KV_FAKE_KILL_FAIL=" + pid[1]);  // that one has exited since
  const auto off = run({"meeting-mode", "off"});
  EXPECT_EQ(off.out, "\n  ✓ Meeting Mode disabled\n\n  Restored 1 process.\n");
  EXPECT_NE(tool_log().find("kill -CONT " + pid[1] + "\nkill -CONT " + pid[4] + "\n"), std::string::npos);
  const auto off_again = run({"meeting-mode", "off"});
  EXPECT_EQ(off_again.status, 1);
  EXPECT_EQ(off_again.err, "  ✗ Failed to disable meeting mode: Meeting mode is not enabled\n");
  EXPECT_EQ(run({"meeting-mode", "status"}).out, "\n  Meeting Mode: Disabled\n\n");
}

TEST_F(Actions, MeetingModeRestoresAutomaticallyAndThawsWhatItCannotRecord) {
  const std::string pid = std::to_string(kv::test::free_pids(1).at(0));
  set_env("KV_FAKE_UID=501");
  set_env("KV_FAKE_PS_FILE=" + canned("ps.txt", "  PID UID %CPU RSS COMM\n  " + pid + " 501 1.0 1024 Slack\n"));
  write_data_file("meeting_mode.json", R"({"target_processes":["Slack"],"excluded_processes":[],"auto_restore_minutes":0})");
  ASSERT_EQ(run({"meeting-mode", "on"}).status, 0);
  EXPECT_EQ(run({"meeting-mode", "status"}).out, "\n  Meeting Mode: Disabled\n\n");  // due at once
  EXPECT_NE(tool_log().find("kill -CONT " + pid + "\n"), std::string::npos);
  // The watcher that `on` started has nothing left to hold; it must not log after this point.
  EXPECT_FALSE(home_.meeting_watcher_after(std::chrono::seconds(5)));

  // The state cannot be saved (a folder stands where the file goes): nothing is frozen, as
  // nothing could remember it.
  fs::remove(home_.data_dir() / "meeting_mode_state.json");
  fs::create_directories(home_.data_dir() / "meeting_mode_state.json" / "x");
  const std::size_t before = tool_log().size();
  const auto on = run({"meeting-mode", "on"});
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.err.rfind("  ✗ Failed to enable meeting mode: Failed to write config: ", 0), 0u) << on.err;
  EXPECT_EQ(tool_log().find("kill -STOP", before), std::string::npos) << tool_log().substr(before);
}

TEST_F(Actions, AStateFileWithPidsOutOfRangeThawsOnlyTheRealOne) {
  const std::string pid = std::to_string(kv::test::free_pids(1).at(0));
  // Hand-edited or damaged: -1, 0, 1, a process group, `kill`'s -1, and one real pid.
  write_data_file("meeting_mode_state.json",
                  R"({"enabled":true,"paused_pids":[-1,0,1,2147483648,4294967295,)" + pid +
                      R"(],"paused_names":["a","b","c","d","e","Slack"],"enabled_since":1.0,"auto_restore_at":2.0})");
  const auto status = run({"meeting-mode", "status"});  // long past due: thawed first
  EXPECT_EQ(status.out, "\n  Meeting Mode: Disabled\n\n");
  EXPECT_NE(status.err.find("meeting_mode_state.json: 4294967295 is not a process id here"), std::string::npos) << status.err;
  std::size_t signals = 0;
  const std::string log = tool_log();
  for (std::size_t at = 0; (at = log.find("kill ", at)) != std::string::npos; ++at) ++signals;
  EXPECT_EQ(signals, 1u) << log;
  EXPECT_NE(log.find("kill -CONT " + pid + "\n"), std::string::npos) << log;
}

TEST_F(Actions, MeetingModeReallyFreezesAndThawsOurOwnProcesses) {
  const std::string name = kv::test::pass_name("kvmeetsleeper");
  const OwnProcess sleeper(home_.dir() / "own", name, "/bin/sleep", {"60"});
  ASSERT_GT(sleeper.pid(), 0);
  write_data_file("meeting_mode.json",
                  R"({"target_processes":[")" + name + R"("],"excluded_processes":[],"auto_restore_minutes":60})");
  set_env("KV_FAKE_KILL_ALLOW=" + std::to_string(sleeper.pid()));  // real ps, real signals for this pid only
  const auto on = run({"meeting-mode", "on"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_NE(on.out.find(name + " (PID " + std::to_string(sleeper.pid()) + ")"), std::string::npos) << on.out;
  EXPECT_EQ(sleeper.state_becomes('T'), 'T');
  ASSERT_EQ(run({"meeting-mode", "off"}).status, 0);
  EXPECT_EQ(sleeper.state_becomes('S'), 'S');
}

TEST_F(Actions, OptimizeModesOnOurOwnProcesses) {
  // Names from this system's own lists.
  const std::string stop_name = kv::platform::optimize_stop_list() ? "apport" : "ReportCrash";
  const std::string pause_name = kv::platform::optimize_pause_list() ? "baloo_file" : "mdworker_shared";
  const OwnProcess crash(home_.dir() / "own", stop_name, "/bin/sleep", {"60"});
  const OwnProcess indexer(home_.dir() / "own", pause_name, "/bin/sleep", {"60"});
  // Names that hold a list entry; where lists match whole names they are other programs, left alone.
  const OwnProcess homed(home_.dir() / "own", "systemd-homed", "/bin/sleep", {"60"});
  const OwnProcess mail(home_.dir() / "own", "Thunderbird", "/bin/sleep", {"60"});
  const std::string crash_pid = std::to_string(crash.pid()), indexer_pid = std::to_string(indexer.pid());
  set_env("KV_FAKE_KILL_ALLOW=" + crash_pid + "," + indexer_pid);

  const auto conservative = run({"optimize", "-m", "Conservative"});
  ASSERT_EQ(conservative.status, 0) << conservative.err;
  EXPECT_EQ(conservative.out.rfind("\n  ⚡ Optimizing " + std::string(kv::platform::machine_words().your) +
                                       " (Conservative mode)...\n\n"
                                   "  ✓ Optimization complete!\n\n  Stopped ",
                                   0),
            0u)
      << conservative.out;
  EXPECT_NE(conservative.out.find("    • " + stop_name + " (PID " + crash_pid + ") - "), std::string::npos);
  EXPECT_NE(tool_log().find("kill -15 " + crash_pid + "\n"), std::string::npos);
  for (const char* never : {"kill -STOP", "find ", "du ", "purge"}) EXPECT_EQ(tool_log().find(never), std::string::npos) << never;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(crash.state(), 'S');  // really terminated (a zombie until reaped, or gone)

  const auto balanced = run({"optimize"});
  EXPECT_NE(balanced.out.find("  Paused "), std::string::npos);
  EXPECT_NE(balanced.out.find("    • " + pause_name + "\n"), std::string::npos);
  // A stopped sleeper wakes briefly to take the signal; on a busy machine that shows as 'R'.
  EXPECT_EQ(indexer.state_becomes('T'), 'T') << tool_log();
  kill(indexer.pid(), SIGCONT);
  for (const char* never : {"find ", "du ", "purge"}) EXPECT_EQ(tool_log().find(never), std::string::npos) << never;
  if (kv::platform::list_matching() == kv::platform::ListMatching::Exact) {
    for (pid_t spared : {homed.pid(), mail.pid()}) EXPECT_EQ(tool_log().find(" " + std::to_string(spared) + "\n"), std::string::npos);
  }
}

TEST_F(Actions, AggressiveCleansCachesAndPurges) {
  // Two of this system's cache folders, in the order they are cleaned.
  const bool mac = kv::platform::current_os() == kv::platform::Os::MacOS;
  const std::string caches = (home_.dir() / (mac ? "Library/Caches" : ".cache/thumbnails")).string();
  fs::create_directories(caches);
  fs::create_directories(home_.dir() / (mac ? ".cache" : ".cache/pip"));
  set_env("KV_FAKE_DU_SEQ=4096 2048 100 200");  // the first: 4 MiB -> 2 MiB; the second grew
  set_env("KV_FAKE_PURGE_EXIT=0");
  const auto r = run({"optimize", "--mode", "aggressive"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(tool_log().find("du -sk " + caches + "\nfind " + caches + " -type f -mtime +7 -delete\ndu -sk " + caches + "\n"),
            std::string::npos)
      << tool_log();
  if (kv::platform::current_os() == kv::platform::Os::MacOS) {
    EXPECT_NE(r.out.find("  Cleared 2.0 MiB of cache files\n  Purged inactive memory\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    Memory: 5"), std::string::npos);  // at least the 500 MB of the purge
  } else {  // no purge on Linux: not run, and said so
    // Other tests' processes may be frozen meanwhile and listed between the two lines.
    EXPECT_NE(r.out.find("  Cleared 2.0 MiB of cache files\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  ℹ Skipped purge: it exists only on macOS"), std::string::npos) << r.out;
    EXPECT_EQ(tool_log().find("purge"), std::string::npos);
  }
}

TEST_F(Actions, OptimizeRefusesAnUnknownModeAndDryRunsTouchNothing) {
  const auto bad = run({"optimize", "--mode", "fast", "--dry-run"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_EQ(bad.err, "  ✗ Invalid mode. Use: conservative, balanced, or aggressive\n");
  const auto dry = run({"optimize", "-m", "aggressive", "--dry-run"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_NE(dry.out.find("  [DRY RUN] - No changes will be made\n\n  Would analyze "), std::string::npos);
  for (const char* never : {"kill", "find ", "du ", "purge"}) EXPECT_EQ(tool_log().find(never), std::string::npos) << never;
}

TEST_F(Actions, BatteryCommands) {
  KV_TAKE_MACOS_PATHS();
  set_env("KV_FAKE_PMSET_OUTPUT=Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t85%; charged; 0:00 remaining present: true");
  set_env("KV_FAKE_IOREG_FILE=" + canned("ioreg.txt", "    \"MaxCapacity\" = 4500\n    \"CycleCount\" = 812\n"));
  EXPECT_EQ(run({"battery", "status"}).out,
            "\n  Battery Status\n  ──────────────\n\n  🔋 85% (Charged)\n  Power source: AC\n  Time remaining: 0h 0m\n"
            "  Health: 90%\n  Cycle count: 812\n\n");
  EXPECT_EQ(run({"battery", "optimize"}).out, "\n  ℹ Optimization skipped: Currently on AC power.\n\n");
  const auto report = run({"battery", "report"});
  EXPECT_NE(report.out.find("  Recommendations:\n    • Battery has 812 cycles. Consider replacement after 1000 cycles.\n"),
            std::string::npos)
      << report.out;
  EXPECT_NE(run({"battery", "impact"}).out.find("\n  Impact  Process                         CPU Usage\n"), std::string::npos);

  // Restore finds the stopped service in the process table and resumes its pid; no name reaches pgrep.
  const OwnProcess paused(home_.dir() / "own", "mds_stores", "/bin/sleep", {"60"});
  kill(paused.pid(), SIGSTOP);
  set_env("KV_FAKE_KILL_ALLOW=" + std::to_string(paused.pid()));
  EXPECT_EQ(run({"battery", "restore"}).out, "\n  ✓ Restored all throttled processes\n\n");
  EXPECT_NE(tool_log().find("kill -CONT " + std::to_string(paused.pid()) + "\n"), std::string::npos) << tool_log();
  EXPECT_EQ(tool_log().find("pgrep"), std::string::npos) << tool_log();
}

TEST_F(Actions, BatteryOptimizePausesABusyServiceOfOurOwn) {
  KV_TAKE_MACOS_PATHS();
  const OwnProcess busy(home_.dir() / "own", "mds_stores", "/bin/sh", {"-c", "while :; do :; done"});
  set_env("KV_FAKE_KILL_ALLOW=" + std::to_string(busy.pid()));
  set_env("KV_FAKE_PMSET_OUTPUT=Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t50%; discharging; 3:00 remaining");
  const auto r = run({"battery", "optimize"});
  EXPECT_NE(r.out.find("  ✓ Battery optimization complete!\n\n  Paused 1 background service to save ~3 minutes of battery.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    • mds_stores (Spotlight indexing)\n"), std::string::npos);
  EXPECT_EQ(busy.state_becomes('T'), 'T');
  kill(busy.pid(), SIGCONT);
}

TEST_F(Actions, ReportsGenerateAndHistory) {
  EXPECT_EQ(run({"report", "history"}).out,
            "\n  No reports found.\n  Run 'kestoravin report generate' to create your first report.\n\n");
  const auto bad = run({"report", "generate", "-m", "wild"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "  ✗ Invalid mode. Use: conservative, balanced, or aggressive\n");

  const auto text = run({"report", "generate", "-m", "conservative"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("KESTORAVIN OPTIMIZATION REPORT"), std::string::npos);
  const auto json = run({"report", "generate", "-m", "conservative", "-f", "json"});
  const auto j = kv::json::Record::parse(json.out.substr(json.out.find('{')));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The saved record's fields, then what the run left behind and how far readings wandered.
  EXPECT_EQ(keys, (std::vector<std::string>{"before", "after", "improvements", "summary", "generated_at", "frozen", "thaw_command",
                                            "paused_containers", "containers_unpaused_at", "unpause_command", "skipped", "spread"}));
  EXPECT_EQ(j["before"]["top_cpu_processes"].size(), 5u);

  const auto history = run({"report", "history", "-c", "1"});
  EXPECT_NE(history.out.find("\n  Recent Optimization Reports\n  ───────────────────────────\n\n  1. "), std::string::npos);
  EXPECT_EQ(history.out.find("  2. "), std::string::npos);
  EXPECT_EQ(kv::json::Record::parse(kv::test::slurp(home_.data_dir() / "reports.json")).size(), 2u);
  EXPECT_NE(run({"report", "snapshot"}).out.find("\n  System Snapshot\n  ───────────────\n\n  Time:             "),
            std::string::npos);
}

TEST_F(Actions, MeetingModeNeverSignalsItselfItsParentsOrInit) {
  const OwnProcess target(home_.dir() / "own", "kvtarget", "/bin/sleep", {"60"});
  set_env("KV_FAKE_UID=501");
  // Every line names a target; @PARENT@ is the program itself (ps's parent), then its parent
  // (this test), its grandparent and init. Only the sleeper may be stopped.
  const std::string me = std::to_string(getpid()), up = std::to_string(getppid()), ok = std::to_string(target.pid());
  set_env("KV_FAKE_PS_FILE=" + canned("ps.txt", "PID UID %CPU RSS COMM\n1 501 0 100 kvtarget\n@PARENT@ 501 0 100 kvtarget\n" +
                                                    me + " 501 0 100 kvtarget\n" + up + " 501 0 100 kvtarget\n" + ok +
                                                    " 501 0 100 kvtarget\n"));
  write_data_file("meeting_mode.json", R"({"target_processes":["kvtarget"],"excluded_processes":[],"auto_restore_minutes":60})");
  const auto on = run({"meeting-mode", "on"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_NE(on.out.find("  Paused 1 process:\n    • kvtarget (PID " + ok + ")\n"), std::string::npos) << on.out;
  const std::string log = tool_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n') - 2, 1) << log;  // id, ps, one kill
  EXPECT_NE(log.find("kill -STOP " + ok + "\n"), std::string::npos) << log;
  ASSERT_EQ(run({"meeting-mode", "off"}).status, 0);

  // An empty target would be part of every name: it matches nothing.
  write_data_file("meeting_mode.json", R"({"target_processes":[""],"excluded_processes":[],"auto_restore_minutes":60})");
  const auto empty = run({"meeting-mode", "on"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.out.find("  Paused 0 processes:\n"), std::string::npos) << empty.out;
  const std::string after = tool_log().substr(log.size());
  EXPECT_EQ(after.find("kill -STOP"), std::string::npos) << after;
}

TEST_F(Actions, OptimizeSparesTheShellThatStartedIt) {
  // The program runs under a shell named like a stop-list entry; a sibling of that name is fair game.
  const auto own_list = kv::platform::optimize_stop_list();
  const std::string name = own_list ? std::string(own_list->front()) : "ReportCrash";
  const OwnProcess sibling(home_.dir() / "own", name, "/bin/sleep", {"60"});
  const fs::path shell = home_.dir() / "parent" / name;
  fs::create_directories(shell.parent_path());
  fs::copy_file("/bin/sh", shell);
  std::vector<std::string> args = {shell.string(), "-c", "\"$0\" optimize -m conservative; exit $?", KV_BINARY};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : home_.env()) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (home_.dir() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, shell.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = tool_log();
  EXPECT_NE(log.find("kill -15 " + std::to_string(sibling.pid()) + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("kill -15 " + std::to_string(pid) + "\n"), std::string::npos) << log;
}

TEST_F(Actions, FirstWatchFrameMeasuresARealInterval) {
  // Two busy loops of our own keep the CPUs loaded while the first frame is measured.
  const OwnProcess busy1(home_.dir() / "own", "kvbusy1", "/bin/sh", {"-c", "while :; do :; done"});
  const OwnProcess busy2(home_.dir() / "own", "kvbusy2", "/bin/sh", {"-c", "while :; do :; done"});
  kv::test::Child watch(home_, {"score", "--watch"});
  std::string out;
  for (int i = 0; i < 100 && out.find("Press Ctrl+C") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = watch.out();
  }
  watch.interrupt();
  const auto at = out.find("  CPU Headroom");
  ASSERT_NE(at, std::string::npos) << out;
  // "  CPU Headroom         ████░░… 30.0 (30.0%)": the component score is 100 − CPU%.
  const auto open = out.find(" (", at);
  const auto start = out.rfind(' ', open - 1);
  const double headroom = std::stod(out.substr(start + 1, open - start - 1));
  const double loaded = 2.0 / static_cast<double>(std::thread::hardware_concurrency()) * 100.0;
  EXPECT_LE(headroom, 100.0 - 0.6 * std::min(loaded, 100.0)) << out.substr(at, 80);
}

TEST_F(Actions, AnalyzeCsvReadsBackThroughACsvReader) {
  // Names of our own with a comma, quotes and a line break: every row must read back whole, whatever
  // else runs on the machine, so rows are parsed, never counted by raw line breaks.
  const OwnProcess odd(home_.dir() / "own", "kv,\"odd\"", "/bin/sleep", {"60"});
  const OwnProcess broken(home_.dir() / "own", "kv\nbroken", "/bin/sleep", {"60"});
  const auto r = run({"analyze", "--format", "csv"});
  ASSERT_EQ(r.status, 0);
  const fs::path csv = home_.dir() / "analyze.csv";
  std::ofstream(csv) << r.out;
  const std::string script =
      "import csv,sys\n"
      "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
      "assert rows[0][:5] == ['name','pid','cpu_percent','memory_rss','status'] and len(rows[0]) == 17, rows[0]\n"
      "assert all(len(r) == 17 and r[1].isdigit() for r in rows[1:]), [r for r in rows[1:] if len(r) != 17 or not r[1].isdigit()]\n"
      "assert any(r[0] == 'kv,\"odd\"' and r[1] == sys.argv[2] for r in rows)\n"
      "mine = [r for r in rows if r[1] == sys.argv[3]]\n"
      "assert len(mine) == 1 and mine[0][0].startswith('kv') and mine[0][0].endswith('broken'), mine\n";
  std::ofstream(home_.dir() / "check.py") << script;
  const std::string cmd = "python3 " + (home_.dir() / "check.py").string() + " " + csv.string() + " " +
                          std::to_string(odd.pid()) + " " + std::to_string(broken.pid()) + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(Actions, ReportJsonIsAloneOnStandardOutput) {
  const auto r = run({"report", "generate", "-m", "conservative", "-f", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.front(), '{');
  EXPECT_NE(r.err.find("Generating before/after report..."), std::string::npos);
  std::ofstream(home_.dir() / "report.json") << r.out;
  const std::string cmd = "python3 -m json.tool " + (home_.dir() / "report.json").string() + " > /dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// A listening socket of the test's own, opened without close-on-exec so that the next process the
// test starts holds it too; the test's copy is closed once that process runs.
static int inheritable_listener(std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return fd;
}

// One program of ours under an 18-byte name, which the Linux kernel keeps as 15 bytes: every path
// that starts from a name reaches it by the name the user sees, and acts on its pid.
TEST_F(Actions, ALongNameReachesItsProcessOnEveryPath) {
  if (kv::platform::current_os() != kv::platform::Os::Linux) GTEST_SKIP() << "the kernel's 15-byte name is Linux's";
  const std::string name = "tracker-miner-fs-3";  // on the optimizer's and the battery's lists too
  std::uint16_t port = 0;
  const int fd = inheritable_listener(port);
  ASSERT_GE(fd, 0);
  const OwnProcess own(home_.dir() / "own", name, "/bin/sleep", {"60"});
  close(fd);
  ASSERT_GT(own.pid(), 0);
  const std::string pid = std::to_string(own.pid());
  set_env("KV_FAKE_KILL_ALLOW=" + pid);
  write_data_file("meeting_mode.json", R"({"target_processes":["TRACKER-MINER-FS-3"],"excluded_processes":[],"auto_restore_minutes":60})");
  auto state_within = [&](char want) {
    for (int i = 0; i < 40 && own.state() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return own.state();
  };

  struct Path {
    const char* what;
    std::vector<std::vector<std::string>> commands;  // the last one's output shows
    std::string shown;
    char state;  // of our process afterwards
  };
  const Path paths[] = {
      {"ports", {{"ports", "--port", std::to_string(port)}}, kv::text::pad_left(pid, 7) + "  " + kv::text::pad_right(name, 30), 'S'},
      {"snapshot", {{"analyze", "--format", "csv"}}, "\n" + name + "," + pid + ",", 'S'},
      {"meeting-mode target", {{"meeting-mode", "on"}}, "    • " + name + " (PID " + pid + ")\n", 'T'},
      {"meeting-mode off", {{"meeting-mode", "off"}}, "Meeting Mode disabled", 'S'},
      // Neither the kernel's cut name nor a part of the name is the program.
      {"profile status",
       {{"profile", "create", "long", "-n", "Long", "-p", "TRACKER-MINER-FS-3", "-k", "tracker-miner-f,tracker"},
        {"profile", "activate", "long"},
        {"profile", "status"}},
       "  Running priority processes:\n    ● TRACKER-MINER-FS-3\n\n",
       'S'},
      {"optimize pauses", {{"optimize", "-m", "balanced"}}, "    • " + name + "\n", 'T'},
      {"battery restore resumes", {{"battery", "restore"}}, "Restored all throttled processes", 'S'},
  };
  for (const auto& p : paths) {
    Outcome last;
    for (const auto& c : p.commands) {
      last = run(c);
      ASSERT_EQ(last.status, 0) << p.what << ": " << last.err;
    }
    EXPECT_NE(last.out.find(p.shown), std::string::npos) << p.what << "\n" << last.out;
    EXPECT_EQ(state_within(p.state), p.state) << p.what;
  }
  const std::string log = tool_log();
  for (const char* by_name : {"pgrep", "pkill"}) EXPECT_EQ(log.find(by_name), std::string::npos) << log;
  for (const char* sig : {"-STOP", "-CONT"}) EXPECT_NE(log.find(std::string("kill ") + sig + " " + pid + "\n"), std::string::npos) << log;
}
