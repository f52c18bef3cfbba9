// End-to-end runs of the built binary with HOME in a temporary folder and fake tools first on PATH.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "patterns/patterns.hpp"
#include "platform/power_supply.hpp"
#include "support/cli_fixture.hpp"
#include "util/exec.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace {

// Drives the built program through the fixture's run() and checks the exit status and the two
// captured output streams. Input reaches the program through files written under the temporary
// home and through environment entries added with set_env, while tool_log() shows which fake tools
// were called and with what arguments. Commands within one test share that home, so their order
// matters: a pattern store, a webhook or a paused process left by one run is what the next run
// reads. Where the answer depends on the real machine, the test works out the expected value
// itself or accepts either valid outcome. Small helpers cover what run() does not: a full output
// device, a process with a chosen name, and a server that has to be interrupted.
std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST_F(Cli, StatusShowsTheBatteryFromPmset) {
  KV_TAKE_MACOS_PATHS();
  const auto r = run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Five lines with a battery and four without one (the next test): the battery line is left out,
  // not printed with a placeholder.
  EXPECT_EQ(count_lines(r.out), 5u) << r.out;
  // rfind with position 0 can match at index 0 only, so comparing its result with 0 is a "starts
  // with" check. The same idiom is used throughout these tests.
  EXPECT_EQ(r.out.rfind("CPU:     ", 0), 0u);
  EXPECT_NE(r.out.find("\nBattery: 85% (charging)\n"), std::string::npos) << r.out;
  // The log entry shows that 85% was read by running pmset with these arguments and did not come
  // from some other source.
  EXPECT_NE(tool_log().find("pmset -g batt\n"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

TEST_F(Cli, StatusWithoutABatteryHasFourLines) {
  // This is pmset output with a power source but no battery entry, as on a desktop machine.
  set_env("KV_FAKE_PMSET_OUTPUT=Now drawing from 'AC Power'");
  const auto r = run({"status"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(count_lines(r.out), 4u) << r.out;
  EXPECT_EQ(r.out.find("Battery"), std::string::npos);
}

TEST_F(Cli, AnalyzeFormats) {
  const auto json = run({"analyze", "--format", "json"});
  ASSERT_EQ(json.status, 0);
  const auto j = kv::json::Record::parse(json.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The vectors are compared in iteration order, so this fixes the order of the JSON fields as
  // well as their names. Adding, removing or moving a field in the program means changing this
  // list too.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "cpu_percent", "cpu_count", "memory_total", "memory_available",
                                            "memory_used", "memory_percent", "memory_pressure", "swap_total",
                                            "swap_used", "battery_percent", "battery_charging", "uptime", "processes",
                                            "cpu_per_core", "load_average", "iowait_percent", "steal_percent",
                                            "disk_read_rate", "disk_write_rate", "network", "loopback_rate", "volumes", "thermal", "gpus",
                                            "containers", "containers_note", "container_engine"}));
  // At least two processes are needed, or the sort check at the end of the JSON part would compare
  // nothing.
  EXPECT_GT(j["processes"].size(), 1u);
  EXPECT_GT(j["memory_total"].get<std::uint64_t>(), 0u);
  // With the macOS paths the value is the fake pmset's 85. Elsewhere the test reads the power
  // supply itself and expects null exactly when no battery is present; a failed read falls back to
  // a default PowerReading.
  if (home_.macos_paths())
    EXPECT_EQ(j["battery_percent"], 85.0);  // the fake pmset
  else
    EXPECT_EQ(j["battery_percent"].is_null(), !kv::platform::read_power_supply().value_or(kv::platform::PowerReading{}).battery_present);
  // Our own process is in the list with a parent.
  bool found_self = false;
  // A later process of the same name overwrites the result of an earlier one, so with several
  // instances running the last one listed decides.
  for (const auto& p : j["processes"])
    if (p["name"] == "kestoravin") found_self = !p["ppid"].is_null();
  EXPECT_TRUE(found_self);
  // Sorted by CPU, highest first.
  for (std::size_t i = 1; i < j["processes"].size(); ++i)
    EXPECT_GE(j["processes"][i - 1]["cpu_percent"].get<double>(), j["processes"][i]["cpu_percent"].get<double>());

  const auto csv = run({"analyze", "-f", "csv"});
  ASSERT_EQ(csv.status, 0);
  EXPECT_EQ(csv.out.rfind("name,pid,cpu_percent,memory_rss,status,disk_read_rate,", 0), 0u);
  // More than two newlines means the header and at least two process rows.
  EXPECT_GT(count_lines(csv.out), 2u);

  // An unknown format is refused, never answered with another one.
  for (const char* bad : {"CSV", "xml"}) {
    const auto r = run({"analyze", "-f", bad});
    // Status 2 marks a command line error, as opposed to 1 for a command that failed while
    // running. "CSV" is in the list because values are matched with their case.
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_TRUE(r.out.empty()) << bad;
    EXPECT_EQ(r.err.rfind("error: invalid value '" + std::string(bad) + "' for '--format <FORMAT>'\n  [possible values: text, json, csv]", 0), 0u)
        << r.err;
  }
}

TEST_F(Cli, InfoNamesTheRunningSystem) {
  const auto r = run({"info"});
  ASSERT_EQ(r.status, 0);
  // The version is written out here and again in the check of `--version`, so both strings have to
  // change with a release.
  EXPECT_EQ(r.out.rfind("Kestoravin v1.5.4\n\nSystem:  ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" CPU cores, "), std::string::npos);
  // The label follows the fixture's choice of paths, and the leading newline makes sure that it
  // starts a line.
  EXPECT_NE(r.out.find(home_.macos_paths() ? "\nmacOS:   " : "\nLinux:   "), std::string::npos) << r.out;
}

TEST_F(Cli, ScoreReportAndWatch) {
  const auto r = run({"score"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  Performance Score: "), std::string::npos);
  for (const char* name : {"CPU Headroom", "Memory Pressure", "Disk I/O", "Swap Usage", "Process Efficiency"})
    EXPECT_NE(r.out.find("    " + std::string(name)), std::string::npos) << name;
  // On Linux the disk reading comes from the kernel, never from an iostat on PATH. On macOS an
  // iostat run, where the snapshot has no disk rate, covers an interval: its first report alone
  // would be the average since boot.
  if (home_.macos_paths()) {
    // The trailing newline is part of the search, so a single-report run is matched only when
    // nothing follows the count.
    EXPECT_EQ(tool_log().find("iostat -d -c 1\n"), std::string::npos);
    if (tool_log().find("iostat") != std::string::npos) {
      EXPECT_NE(tool_log().find("iostat -d -c 2 -w 1\n"), std::string::npos);
    }
  } else {
    EXPECT_EQ(tool_log().find("iostat"), std::string::npos);
  }

  // The watch loop does not finish by itself, so the run is given 2.5 seconds. SIGINT is 2, which
  // makes the expected status 130.
  const auto w = run({"score", "--watch"}, std::chrono::milliseconds(2500));
  EXPECT_EQ(w.status, 128 + SIGINT);  // only an interrupt ends it
  // ESC[2J clears the screen and ESC[H moves the cursor to the top left corner, so a new screen
  // replaces the last one instead of scrolling below it.
  EXPECT_NE(w.out.find("\x1b[2J\x1b[H\n  Performance Score\n  ─────────────────\n"), std::string::npos) << w.out;
  EXPECT_NE(w.out.find("(30.0%)\n"), std::string::npos);
  EXPECT_NE(w.out.find("  Press Ctrl+C to exit\n"), std::string::npos);

  // A dumb terminal moves no cursor: screens follow one another, and top says why it cannot run.
  set_env("TERM=dumb");
  // TERM=dumb was added to the fixture's environment, so it holds for this run and for the `top`
  // run after it.
  const auto dumb = run({"score", "--watch"}, std::chrono::milliseconds(2500));
  EXPECT_NE(dumb.out.find("\n  Performance Score\n"), std::string::npos) << dumb.out;
  // The check is for the escape byte itself, which rules out colour codes as well as cursor
  // movement.
  EXPECT_EQ(dumb.out.find('\x1b'), std::string::npos) << dumb.out;
  const auto top = run({"top"});
  EXPECT_EQ(top.status, 1);
  EXPECT_NE(top.err.find("TERM=dumb"), std::string::npos) << top.err;
}

TEST_F(Cli, ColourOnlyOnATerminalUnlessForced) {
  // Standard output here is a file, as in a pipe: no colour codes in it.
  const auto plain = run({"alerts", "add", "team", "http://127.0.0.1:9/"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
  const auto bad = run({"profile", "activate", "nope"});
  // The whole of standard error is compared, so a stray colour code or an extra line would fail
  // here. The forced run below expects the same sentence with codes around the mark.
  EXPECT_EQ(bad.err, "  ✗ Profile 'nope' not found\n");
  // The entry is replaced in place, so NO_COLOR is gone and cannot compete with CLICOLOR_FORCE.
  // The loop variable has to be a reference, since a copy would leave the environment as it was.
  for (auto& e : home_.env())
    if (e == "NO_COLOR=1") e = "CLICOLOR_FORCE=1";
  // Only the mark is coloured: 31 is red and 0 resets before the text starts. Forcing applies to
  // standard error here and to standard output in the next check.
  EXPECT_EQ(run({"profile", "activate", "nope"}).err, "  \x1b[31m✗\x1b[0m Profile 'nope' not found\n");
  // The webhook "team" was stored by the first command of this test, so the list has an entry to
  // show; 32 is green.
  EXPECT_NE(run({"alerts", "list"}).out.find("\x1b[32m●\x1b[0m team"), std::string::npos);
}

TEST_F(Cli, CommandLineErrorsUseTheStandardForm) {
  const auto r = run({"nonsense"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "error: unrecognized subcommand 'nonsense'\n\nUsage: kestoravin [COMMAND]\n\n"
                   "For more information, try '--help'.\n");
  // 70000 is a well-formed number but above 65535, the highest TCP port, so it must be refused
  // while parsing and before any server starts.
  const auto port = run({"serve", "--port", "70000"});
  EXPECT_EQ(port.status, 2);
  EXPECT_EQ(port.err.rfind("error: ", 0), 0u);
  const auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // Here the name is in lower case and the number has no "v", unlike the first line of `info`.
  EXPECT_EQ(version.out, "kestoravin 1.5.4\n");
  const auto help = run({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("meeting-mode"), std::string::npos);
}

TEST_F(Cli, PortsFromCannedLsofOutput) {
  KV_TAKE_MACOS_PATHS();
  const auto canned = home_.dir() / "lsof.txt";
  // In lsof's field output the first letter of a line names the field: p is the process ID, c the
  // command, f the descriptor and n the address. Process 501 listens on port 3000 twice, on *:3000
  // and on [::1]:3000, and the table below has one row for it, with the first address.
  std::ofstream(canned) << "p501\ncnode\nf23\nn*:3000\nf24\nn[::1]:3000\np77\ncpostgres\nn127.0.0.1:5432\n";
  set_env("KV_FAKE_LSOF_FILE=" + canned.string());
  const auto all = run({"ports"});
  ASSERT_EQ(all.status, 0);
  // An exact comparison, so column widths and the padding after the address are fixed as well.
  // PostgreSQL and Dev Server are labels added by the program, since the canned input holds only
  // process names and addresses.
  EXPECT_EQ(all.out,
            "  Port      PID  Process                         Label            Address             \n" + std::string(82, '-') +
                "\n  3000      501  node                            Dev Server       *:3000              \n"
                "  5432       77  postgres                        PostgreSQL       127.0.0.1:5432      \n");
  // -n and -P keep addresses and ports numeric. Without them lsof could print host and service
  // names where the table needs a number such as 5432.
  EXPECT_NE(tool_log().find("lsof -iTCP -P -n -sTCP:LISTEN -F pcn\n"), std::string::npos);
  const auto one = run({"ports", "-p", "5432"});
  // Three lines are the header, the dashes and the one matching row.
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 3);
  EXPECT_NE(one.out.find("postgres"), std::string::npos);
  EXPECT_EQ(one.out.find("node"), std::string::npos);
}

TEST_F(Cli, PortsFindsARealListener) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which asks the kernel to pick a free one, so the
  // test cannot collide with a port already in use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Binding alone is not enough: the socket is in the LISTEN state, and so a listener to be found,
  // only after this call.
  ASSERT_EQ(listen(fd, 1), 0);
  // getsockname reads len as the size of the buffer, so it must be set before the call. Afterwards
  // the address holds the port that the kernel chose.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const auto r = run({"ports", "--port", port});
  // The socket is closed only after the command has finished, because the command has to find it
  // open.
  close(fd);
  ASSERT_EQ(r.status, 0);
  // The port is right-aligned in six columns and the process ID in seven. A port of five digits,
  // such as 50123, gets one leading space. The owner is the test process itself, which is why
  // getpid() is expected.
  EXPECT_NE(r.out.find(std::string(6 - port.size(), ' ') + port + "  " +
                       kv::text::pad_left(std::to_string(::getpid()), 7) + "  "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("127.0.0.1:" + port), std::string::npos);
}

TEST_F(Cli, ExplainPrintsTheAnswer) {
  KV_TAKE_MACOS_PATHS();  // the Linux answers are in linux_flows_test.cpp
  const auto known = run({"explain", "kernel_task"});
  ASSERT_EQ(known.status, 0);
  EXPECT_EQ(known.out,
            "Process: kernel_task\nSource:  knowledge_base (tier 2)\n\nThe macOS kernel. Manages all hardware, memory, and "
            "process scheduling.\n\nHigh usage: Thermal throttling (intentionally uses CPU to cool the system), heavy "
            "I/O, or kernel extensions\nSafety:  ✗ dangerous\nIf quit: Instant kernel panic and system crash. This "
            "process cannot and should not be killed.\n");
  // For a name that the knowledge base does not answer, the source line says heuristic and tier 0,
  // in contrast to tier 2 above, and the safety rating is caution.
  const auto daemon = run({"explain", "fancyd"});
  EXPECT_NE(daemon.out.find("Process: fancyd\nSource:  heuristic (tier 0)\n\nmacOS system process.\n"), std::string::npos);
  EXPECT_NE(daemon.out.find("Safety:  ⚠ caution\n"), std::string::npos);
}

namespace {
// Minute samples as the dashboard writes them, spread over days; hour 14 is slow with Chrome on top.
void write_samples(const fs::path& history, int count) {
  fs::create_directories(history);
  // Opening without append truncates the file, so a second call replaces the earlier samples
  // instead of adding to them.
  std::ofstream f(history / "2026-03-01.jsonl");
  for (int i = 0; i < count; ++i) {
    kv::patterns::DataPoint p;
    // Twelve samples a day at hours 8 to 19. Sample 6 is day 0 at hour 14 and sample 18 is day 1
    // at hour 14. A count of 120 therefore gives ten full days with one slow sample in each.
    const int day = i / 12, hour = 8 + i % 12;
    // The base is the start of the first day, in step with the file name and with "First recorded"
    // in the statistics. Day 9 is the last with 120 samples, which gives 2026-03-10.
    p.timestamp = {1772323200 + day * 86400 + hour * 3600, 0};
    p.hour = static_cast<std::uint8_t>(hour);
    p.weekday = static_cast<std::uint8_t>(day % 7);
    // The slow hour differs in score (40 against 85) and in top process, so the same ten samples
    // support both a time pattern and a process pattern.
    const bool slow = hour == 14;
    p.performance_score = slow ? 40.0f : 85.0f;
    p.memory_percent = 50;
    p.top_process = slow ? "Google Chrome" : "Finder";
    p.top_process_cpu = slow ? 90.0f : 3.0f;
    f << kv::patterns::serialize_data_point(p) << "\n";
  }
  // This line must be skipped and not counted: the totals expected below stay at 99 and 120
  // although the file holds one line more.
  f << R"({"ts":1.0,"cpu":1.0,"mem":1.0,"mem_used":1,"mem_total":1,"procs":[]})" << "\n";  // the other line kind
}
}  // namespace

TEST_F(Cli, PatternsFromDayFiles) {
  const fs::path history = home_.data_dir() / "history";
  // 99 samples are one short of the minimum, so this tests the limit itself.
  write_samples(history, 99);
  const auto few = run({"patterns", "analyze"});
  EXPECT_EQ(few.status, 0);
  EXPECT_NE(few.out.find("  Need at least 100 data points (currently have 99).\n"), std::string::npos) << few.out;
  // A refused analysis must not leave a store behind, or later commands would read an empty or
  // stale result.
  EXPECT_FALSE(fs::exists(home_.data_dir() / "patterns.json"));

  write_samples(history, 120);
  const auto found = run({"patterns", "analyze"});
  // Hour 14 is printed as 2:00 PM. The word before it comes from machine_words(), so the sentence
  // suits whichever system the test runs on.
  EXPECT_NE(found.out.find("  ✓ Detected 2 pattern(s):\n\n  ⏰ " + std::string(kv::platform::machine_words().Your) +
                               " typically slows down around 2:00 PM."),
            std::string::npos)
      << found.out;
  // The average is taken over the slow samples, where Chrome is at 90 each time. Finder's 3% in
  // the other hours must not lower it.
  EXPECT_NE(found.out.find("  🔥 Google Chrome is frequently the top CPU consumer (90% avg) when performance drops."),
            std::string::npos);
  // The text is kept in memory because the loop at the end overwrites the file and builds each
  // damaged version from this good one.
  const std::string saved = kv::test::slurp(home_.data_dir() / "patterns.json");
  EXPECT_EQ(saved.rfind("[\n  {\n    \"pattern_type\": \"TimeBasedSlowdown\",\n", 0), 0u) << saved;

  const auto show = run({"patterns", "show"});
  EXPECT_EQ(show.out.rfind("\n  Detected Patterns\n  ─────────────────\n\n  ⏰ ", 0), 0u) << show.out;
  const auto predict = run({"patterns", "predict"});
  EXPECT_NE(predict.out.find("  ⚠ Expected slowdown: 2:00 PM\n    Probability: "), std::string::npos)
      << predict.out;
  const auto stats = run({"patterns", "stats"});
  // 120 samples at twelve a day make ten days, from March 1 to March 10.
  EXPECT_NE(stats.out.find("  Total data points: 120\n  First recorded:    2026-03-01\n  Last recorded:     2026-03-10\n"
                           "  Days analyzed:     10\n"),
            std::string::npos)
      << stats.out;

  // A confidence outside 0-1 makes the whole store invalid, like any other bad value.
  const auto at = saved.find("\"confidence\": ");
  ASSERT_NE(at, std::string::npos) << saved;
  // The value runs up to the next comma, so the splice below swaps the first confidence and leaves
  // the rest of the JSON valid. What is tested is then the range of the value and not broken
  // syntax.
  const auto end = saved.find(',', at);
  // One value is below the range and one above it; 1e40 is also too large for a float, whose
  // maximum is about 3.4e38.
  for (const char* bad : {"1e40", "-3", "7"}) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before the next run reads it.
    std::ofstream(home_.data_dir() / "patterns.json", std::ios::trunc)
        << saved.substr(0, at) + "\"confidence\": " + bad + saved.substr(end);
    const auto shown = run({"patterns", "show"});
    // Two patterns were stored and only one was changed, yet none is shown: a single bad value
    // discards the whole store.
    EXPECT_NE(shown.out.find("  No patterns detected yet.\n"), std::string::npos) << bad << ": " << shown.out;
  }
}

TEST_F(Cli, PatternsWithoutData) {
  // Without a store, `show` and `predict` both point to `patterns analyze`, while `stats` reports
  // on the samples and so says that no data was collected.
  EXPECT_EQ(run({"patterns", "show"}).out,
            "\n  Detected Patterns\n  ─────────────────\n\n  No patterns detected yet.\n"
            "  Run 'kestoravin patterns analyze' to detect patterns.\n\n");
  EXPECT_NE(run({"patterns", "predict"}).out.find("  No patterns detected yet. Run 'kestoravin patterns analyze' first.\n"),
            std::string::npos);
  EXPECT_NE(run({"patterns", "stats"}).out.find("  No data collected yet.\n"), std::string::npos);
}

TEST_F(Cli, RecommendOnThisMachine) {
  const auto r = run({"recommend"});
  ASSERT_EQ(r.status, 0);
  // The result depends on what the machine is doing, so either outcome passes, but each must be
  // complete: the exact sentence, or a heading together with the savings line.
  const bool efficient = r.out == std::string(kv::platform::machine_words().Your) + " is running efficiently! No recommendations.\n";
  const bool advice = r.out.rfind("Kestoravin Recommendations (", 0) == 0 && r.out.find("\nPotential savings: ") != std::string::npos;
  EXPECT_TRUE(efficient || advice) << r.out;
}

namespace {

// Runs the binary with the fixture's environment and standard output on /dev/full.
Outcome run_to_full_disk(kv::test::TempHome& home, const std::vector<std::string>& args) {
  // `env -i` starts from an empty environment, so the program sees the fixture's entries and
  // nothing inherited from the shell that runs the tests.
  std::vector<std::string> argv{"env", "-i"};
  argv.insert(argv.end(), home.env().begin(), home.env().end());
  // The script is a fixed string, and the binary and its arguments arrive as $0 and $@, so the
  // shell does not split or expand them again. exec puts the program in the shell's place, which
  // makes the status its own.
  argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", KV_BINARY});
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kv::exec::capture(argv);
  if (!r) return Outcome{};
  // A process ended by a signal is reported as 128 plus the signal number, for example 130 for
  // SIGINT, the same form the watch test expects.
  return Outcome{r->exit.exited ? r->exit.code : 128 + r->exit.code, r->out, r->err};
}

// A process of our own running `sleep` under a chosen name, ended when the test ends.
class NamedSleeper {
 public:
  NamedSleeper(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    exe_ = dir / name;
    // The copy keeps the chosen name as its file name, and the system takes the process name from
    // there.
    fs::copy_file("/bin/sleep", exe_, fs::copy_options::overwrite_existing);
    // posix_spawn takes pointers to writable characters, so the arguments live in local strings
    // that last until the call returns.
    std::string path = exe_.string(), seconds = "60";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    // posix_spawn returns an error number and does not promise a usable pid on failure, so the
    // field is set back to -1.
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~NamedSleeper() {
    // The check matters because kill with -1 would signal every process the user is allowed to
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);  // our own child
      // Collecting the child after the kill keeps it from staying in the process table as a
      // zombie.
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  fs::path exe_;
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(Cli, AFailedWriteToStandardOutputIsAFailure) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"--help"}, {"analyze", "-f", "json"},
                                                {"alerts", "list"}, {"explain", "kernel_task"}, {"info"}}) {
    // Writes to /dev/full fail with "No space left on device". Output can sit in a buffer until
    // the program ends, so the failure has to be noticed at the final flush too, for help text as
    // much as for data.
    const auto r = run_to_full_disk(home_, args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "  ✗ Failed to write to standard output: No space left on device\n") << args[0];
  }
}

TEST_F(Cli, NamesWithControlCharactersReachTheTerminalAsQuestionMarks) {
  const std::string name = "kv\x1b[41mRED";  // would paint the terminal red
  const NamedSleeper sleeper(home_.dir() / "bin", name);
  // Without a running child the searches below would look for pid -1 and fail for a misleading
  // reason.
  ASSERT_GT(sleeper.pid(), 0);

  const auto json = run({"analyze", "--format", "json"});
  bool found = false;
  const auto parsed = kv::json::Record::parse(json.out);
  for (const auto& p : parsed["processes"])
    if (p["pid"] == sleeper.pid()) found = p["name"] == name;  // JSON keeps the real name, escaped
  EXPECT_TRUE(found) << json.out;
  EXPECT_NE(json.out.find("kv\\u001b[41mRED"), std::string::npos);

  // The text report prints it as '?' wherever it lands among the first 30.
  const auto text = run({"analyze"});
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
  // CSV that goes to a pipe or a file keeps the exact bytes, quoted; colour codes are not stripped from data.
  const auto csv = run({"analyze", "--format", "csv"});
  // The row is found by its name and pid together, the first two columns of the CSV header.
  EXPECT_NE(csv.out.find("\"" + name + "\"," + std::to_string(sleeper.pid()) + ","), std::string::npos) << csv.out;
}

TEST_F(Cli, CountsOfOneAreSingular) {
  // The fake user ID equals the UID column of the canned ps row, so Slack counts as a process of
  // the current user.
  set_env("KV_FAKE_UID=501");
  const auto ps = home_.dir() / "ps.txt";
  std::ofstream(ps) << "  PID   UID  %CPU    RSS COMM\n  300   501   3.0  10240 Slack\n";
  set_env("KV_FAKE_PS_FILE=" + ps.string());
  fs::create_directories(home_.data_dir());
  std::ofstream(home_.data_dir() / "meeting_mode.json")
      << R"({"target_processes":["Slack"],"excluded_processes":[],"auto_restore_minutes":2})";
  const auto on = run({"meeting-mode", "on"});
  EXPECT_NE(on.out.find("  Paused 1 process:\n    • Slack (PID 300)\n"), std::string::npos) << on.out << on.err;
  // The limit is 2 minutes, but some time has passed since `on`. Just under 120 seconds are left,
  // which is one whole minute, and that gives the singular form.
  EXPECT_NE(run({"meeting-mode", "status"}).out.find("  Auto-restore in: 1 minute\n"), std::string::npos);
  // This has to come last: `off` restores what `on` recorded, and the status check needs the mode
  // to be still active.
  EXPECT_NE(run({"meeting-mode", "off"}).out.find("  Restored 1 process.\n"), std::string::npos);
}

namespace {

// Every command path of the grammar, groups included.
const std::vector<std::string> kCommandPaths = {
    "", "serve", "status", "top", "ports", "projects", "recommend", "analyze", "containers", "explain", "info", "score",
    "meeting-mode", "meeting-mode on", "meeting-mode off", "meeting-mode status",
    "profile", "profile list", "profile activate", "profile deactivate", "profile status", "profile create",
    "profile delete", "profile export", "optimize",
    "startup", "startup list", "startup enable", "startup disable", "startup summary",
    "battery", "battery status", "battery impact", "battery optimize", "battery restore", "battery report",
    "report", "report snapshot", "report generate", "report history",
    "schedule", "schedule set", "schedule disable", "schedule status", "schedule log",
    "alerts", "alerts add", "alerts remove", "alerts list", "alerts test", "alerts toggle",
    "patterns", "patterns analyze", "patterns show", "patterns predict", "patterns stats",
    "service", "service install", "service uninstall", "service status",
    "completions", "completions bash", "completions zsh", "completions fish", "help"};

// The empty path gives an empty list, so the root command is run with nothing but the option added
// by the caller.
std::vector<std::string> words(const std::string& path) {
  std::vector<std::string> out;
  for (auto w : kv::text::split_whitespace(path)) out.emplace_back(w);
  return out;
}

// Returns the text from "Usage: " to the end of that line. Two texts without a usage line would
// compare equal as "(none)", so the caller also checks how the line begins.
std::string usage_of(const std::string& text) {
  const auto at = text.find("Usage: ");
  return at == std::string::npos ? "(none)" : text.substr(at, text.find('\n', at) - at);
}

}  // namespace

TEST_F(Cli, HelpAndErrorsShowTheSameUsageLine) {
  for (const auto& path : kCommandPaths) {
    auto args = words(path);
    args.push_back("--help");
    const auto help = run(args);
    EXPECT_EQ(help.status, 0) << path;
    // Only the last word changes, so the error arises in the same command whose help was just
    // read.
    args.back() = "--no-such-option";
    const auto error = run(args);
    EXPECT_EQ(error.status, 2) << path;
    const std::string usage = usage_of(help.out);
    EXPECT_EQ(usage.rfind("Usage: kestoravin" + (path.empty() ? "" : " " + path), 0), 0u) << path << ": " << help.out;
    EXPECT_EQ(usage_of(error.err), usage) << path << ": " << error.err;
    EXPECT_EQ(error.err.rfind("error: ", 0), 0u) << error.err;
    // A group requires a subcommand and shows <COMMAND>; the root shows [COMMAND] because it may
    // be left out. The root lists commands too, so the next check adds the empty path. It works
    // both ways: a plain command must not have the section.
    const bool group = usage.find("<COMMAND>") != std::string::npos;
    EXPECT_EQ(help.out.find("\nCommands:\n") != std::string::npos, group || path.empty()) << help.out;
  }
}

TEST_F(Cli, HelpTexts) {
  const auto short_help = run({"-h"});
  const auto long_help = run({"--help"});
  EXPECT_EQ(short_help.out.substr(0, short_help.out.find('\n')),
            "A developer's activity monitor: processes, ports, score and speed-ups");
  EXPECT_EQ(long_help.out.rfind("Kestoravin — AI-powered ", 0), 0u) << long_help.out;
  EXPECT_NE(long_help.out.find(" performance monitor.\nReal-time process monitoring, port mapping, and speed-up "
                               "recommendations.\n\nUsage: kestoravin [COMMAND]\n"),
            std::string::npos)
      << long_help.out;
  // The two forms differ only in their introduction; from the usage line onwards they must be
  // identical.
  EXPECT_EQ(short_help.out.substr(short_help.out.find("\n\nUsage:")), long_help.out.substr(long_help.out.find("\n\nUsage:")));

  const auto analyze = run({"analyze", "--help"});
  EXPECT_EQ(analyze.out,
            "Run system analysis and output as text, JSON or CSV\n\nUsage: kestoravin analyze [OPTIONS]\n\nOptions:\n"
            "  -f, --format <FORMAT>  Output format (text, json, csv) [default: text]\n"
            "      --tree             List every process under its parent (text format)\n"
            "  -h, --help             Print help\n");
  // Help speaks of what this OS has: bundle IDs and launchd jobs exist only on macOS.
  const bool mac = kv::platform::current_os() == kv::platform::Os::MacOS;
  EXPECT_EQ(run({"explain", "-h"}).out,
            std::string("Explain what a process does\n\nUsage: kestoravin explain <PROCESS>\n\nArguments:\n") +
                (mac ? "  <PROCESS>  Process name or bundle ID\n" : "  <PROCESS>  Process name\n") + "\nOptions:\n  -h, --help  Print help\n");
  if (!mac) {
    const auto startup = run({"startup", "--help"});
    const auto manual = run({"--manpage"});
    for (const std::string& text : {startup.out, manual.out, run({"startup", "enable", "--help"}).out})
      for (const char* other : {"LaunchAgents and LaunchDaemons", "com.docker.helper", "bundle ID", "scheduler.plist", "LaunchAgents folder"})
        EXPECT_EQ(text.find(other), std::string::npos) << other;
    EXPECT_NE(startup.out.find("Manage startup items (systemd units and autostart entries)"), std::string::npos) << startup.out;
    // The manual page is roff source, where a hyphen is written as \-, so the search has to
    // contain the backslash.
    EXPECT_NE(manual.out.find("kestoravin\\-optimize.timer"), std::string::npos);
  }

  // `X help Y` is `help X Y`, in every group.
  for (const char* group : {"alerts", "battery", "profile"}) {
    const auto a = run({group, "help"});
    const auto b = run({"help", group});
    EXPECT_EQ(a.status, 0) << group << a.err;
    EXPECT_EQ(a.out, b.out) << group;
    EXPECT_NE(a.out.find("Usage: kestoravin " + std::string(group) + " <COMMAND>"), std::string::npos) << a.out;
  }
  EXPECT_EQ(run({"alerts", "help", "toggle"}).out, run({"help", "alerts", "toggle"}).out);
  // The required option is spelled out in the usage line, while optional ones are summed up as
  // [OPTIONS].
  EXPECT_NE(run({"help", "alerts", "toggle"}).out.find("Usage: kestoravin alerts toggle [OPTIONS] --enable <ENABLE> <NAME>\n"),
            std::string::npos);
  const auto bad = run({"alerts", "help", "nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "error: unrecognized subcommand 'nope'\n\nUsage: kestoravin alerts <COMMAND>\n\n"
                     "For more information, try '--help'.\n");
}

TEST_F(Cli, ParseErrorsAreWordedPlainly) {
  // Words after "--" are taken as positional arguments, not as commands or options. So `info -- a
  // b c` fails at "a" because info takes none, while `explain -- a b` accepts "a" as the process
  // and fails at "b".
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  } cases[] = {
      {{"analyze", "--format"}, "error: a value is required for '--format <FORMAT>' but none was supplied"},
      {{"serve", "-p", "1", "-p", "2"}, "error: the argument '--port <PORT>' cannot be used multiple times"},
      {{"serve", "--port", "70000"}, "error: invalid value '70000' for '--port': must be a decimal number between 1 and 65535"},
      {{"alerts", "toggle", "hook", "--enable", "maybe"}, "error: invalid value 'maybe' for '--enable <ENABLE>'"},
      {{"status", "extra"}, "error: unexpected argument 'extra' found"},
      {{"status", "top"}, "error: unexpected argument 'top' found"},
      {{"--", "status"}, "error: unexpected argument 'status' found"},  // not a dashboard on 7575
      {{"info", "--", "a", "b", "c"}, "error: unexpected argument 'a' found"},
      {{"status", "--", "extra"}, "error: unexpected argument 'extra' found"},
      {{"explain", "--", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"battery"}, "error: 'kestoravin battery' requires a subcommand but one was not provided"},
      {{"explain"}, "error: the following required arguments were not provided:"},
      {{"nonsense"}, "error: unrecognized subcommand 'nonsense'"},
      // Watch screens and a fixed report cannot be had at once; a flag is not switched off by a value.
      {{"score", "-w", "-f", "json"}, "error: the argument '--watch' cannot be used with '--format <FORMAT>'"},
      {{"score", "--watch", "--history", "7d"}, "error: the argument '--watch' cannot be used with '--history <HISTORY>'"},
      {{"score", "--watch=false"}, "error: the flag '--watch' takes no value"},
      {{"score", "-f", "JSON"}, "error: invalid value 'JSON' for '--format <FORMAT>'"},
      {{"report", "generate", "--format", "xml"}, "error: invalid value 'xml' for '--format <FORMAT>'"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    // Only the first line is compared, because some errors continue below it, for example with the
    // list of possible values.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << r.err;
    EXPECT_NE(r.err.find("\n\nUsage: kestoravin"), std::string::npos) << r.err;
    // The closing sentence is 36 bytes long with its newline, so this checks that nothing follows
    // it.
    EXPECT_EQ(r.err.substr(r.err.size() - 36), "For more information, try '--help'.\n") << r.err;
    // These fragments are wordings of the parser library, which must be translated before they
    // reach the user.
    for (const char* raw : {"required but received", "required FORMAT", "Could not convert", " not in {", "were not expected"})
      EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
  }
}

namespace {

// `serve` on a free port with PATH holding only `opener_dir`; its output once the banner is out.
std::string serve_output(kv::test::TempHome& home, const fs::path& opener_dir) {
  const std::string port = std::to_string(kv::test::free_port());
  // The change stays in the fixture after the call. A second call still works because it looks for
  // the prefix PATH= and not for the old value.
  for (auto& e : home.env())
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + opener_dir.string();
  kv::test::Child serve(home, {"serve", "--port", port}, "serve-" + opener_dir.filename().string());
  // Polls for at most 200 times 50 ms, or ten seconds. If the banner does not appear, the function
  // still returns the output and the caller's check for "Press" reports it.
  for (int i = 0; i < 200 && serve.out().find("Press") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // time for the opener to fail, and for any repeat
  serve.interrupt();
  // Both streams are joined after the interrupt, so a hint or a leaked line is found on whichever
  // one it was printed.
  return serve.out() + serve.err();
}

}  // namespace

TEST_F(Cli, ServeHintsAtTheAddressOnlyWhenTheOpenerFails) {
  const fs::path failing = home_.dir() / "failing", none = home_.dir() / "none", working = home_.dir() / "working";
  for (const auto& d : {failing, none, working}) fs::create_directories(d);
  const auto write_opener = [this](const fs::path& dir, const char* body) {
    std::ofstream(dir / home_.opener()) << "#!/bin/sh\n" << body;
    // Without the execute bit the script could not be started, and the working case would turn
    // into another failing one.
    fs::permissions(dir / home_.opener(), fs::perms::owner_all);
  };
  // PATH holds only this folder during the run, so the script can use nothing but its absolute
  // interpreter and shell built-ins such as echo and exit.
  write_opener(failing, "echo 'no method available for opening'\necho 'noise' >&2\nexit 3\n");
  write_opener(working, "echo 'opened'\nexit 0\n");

  // An opener that exits with 3 and one that does not exist must lead to the same hint, and
  // nothing the script prints may show up between the server's own lines.
  for (const auto& dir : {failing, none}) {
    const std::string out = serve_output(home_, dir);
    EXPECT_NE(out.find("Press"), std::string::npos) << out;
    EXPECT_EQ(out.find("no method"), std::string::npos) << out;
    EXPECT_EQ(out.find("noise"), std::string::npos) << out;
    const auto hint = out.find(" in your browser");
    ASSERT_NE(hint, std::string::npos) << dir << out;
    EXPECT_EQ(out.find(" in your browser", hint + 1), std::string::npos) << out;  // exactly one line
    EXPECT_NE(out.find("\n  Open http://127.0.0.1:"), std::string::npos) << out;
  }
  const std::string quiet = serve_output(home_, working);
  EXPECT_NE(quiet.find("Press"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("in your browser"), std::string::npos) << quiet;
  // The output of an opener that succeeds is hidden as well, not just the noise of one that fails.
  EXPECT_EQ(quiet.find("opened"), std::string::npos) << quiet;
}
