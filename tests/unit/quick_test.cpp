/*
 * Compares what the one-shot status and process reports print as text, CSV and JSON with literal
 * expected output. A test starts from sample(), which fills in machine-wide numbers, adds
 * processes from proc(), sets the optional fields it is about and passes the snapshot to
 * format_status or format_analyze. Fields left unset stay unknown, so the same calls also show how
 * an unknown value is printed. Snapshots are local to their test, so the tests depend on no order.
 */
#include "quick/quick.hpp"

#include <gtest/gtest.h>

#include "platform/os.hpp"

using namespace kv;

namespace {
constexpr const char* kCsvHead =
    "name,pid,cpu_percent,memory_rss,status,disk_read_rate,disk_write_rate,disk_read_total,disk_write_total,"
    "net_receive_rate,net_send_rate,command,user,threads,nice,start_time,project\n";

// The numbers agree with one another: 4 of 16 GiB is the 25 % set by hand. The uptime of 90061 s
// is 86400 + 3600 + 60 + 1, one of each unit, so the expected "1d 1h 1m" also shows that seconds
// are dropped.
collector::SystemSnapshot sample() {
  collector::SystemSnapshot s;
  s.cpu_percent = 12.34f;
  s.memory_total = 16ULL << 30;
  s.memory_used = 4ULL << 30;
  s.memory_percent = 25;
  s.uptime = 90061;
  return s;
}
// Rates, totals, user and command stay unset here. A report must print those as a dash or an empty
// cell, and a test that wants a value sets it afterwards.
collector::ProcessInfo proc(std::string name, std::uint32_t pid, float cpu, std::uint64_t rss) {
  collector::ProcessInfo p;
  p.name = std::move(name);
  p.pid = pid;
  p.cpu_percent = cpu;
  p.memory_rss = rss;
  p.status = "Sleep";
  return p;
}
}  // namespace

TEST(Status, FourLinesWithoutBatteryFiveWithIt) {
  auto s = sample();
  EXPECT_EQ(quick::format_status(s),
            "CPU:     12.3%\nMemory:  4.0 / 16.0 GiB (25%)\nProcs:   0\nUptime:  1d 1h 1m\n");
  s.battery_percent = 85;
  s.battery_charging = std::nullopt;  // unknown reads as discharging
  EXPECT_NE(quick::format_status(s).find("\nBattery: 85% (discharging)\nUptime:"), std::string::npos);
  s.battery_charging = true;
  EXPECT_NE(quick::format_status(s).find("Battery: 85% (charging)\n"), std::string::npos);
}

TEST(Analyze, MemoryText) {
  EXPECT_EQ(quick::memory_text(1073741824), "1.0 GiB");
  // One byte short of 1 GiB is almost 1024 MiB. Rounding would print 1024 MiB; the number is cut
  // to a whole one instead.
  EXPECT_EQ(quick::memory_text(1073741823), "1023 MiB");
  EXPECT_EQ(quick::memory_text(0), "0 MiB");
}

TEST(Analyze, TextReportSortsCutsAndLimits) {
  auto s = sample();
  const std::string forty(40, 'n');
  s.processes = {proc("low", 1, 1, 0), proc(forty, 2, 50, 1073741824), proc("tie-a", 3, 5, 0), proc("tie-b", 4, 5, 0)};
  const std::string out = quick::format_analyze(s, "CSV");  // not "csv": the text report
  EXPECT_EQ(out.rfind("System: CPU 12.3% | Memory 4.0/16.0 GiB (25%) | 4 processes\n\n", 0), 0u);
  EXPECT_NE(out.find("Name                               PID    CPU%        MEM Status           DISK        NET Command\n" +
                     std::string(152, '-') + "\n"),
            std::string::npos);
  EXPECT_NE(out.find(std::string(30, 'n') + "       2   50.0%    1.0 GiB Sleep               —          —\n"), std::string::npos);
  // Needed beside the check above: a name left at 40 letters also contains 30 of them followed by
  // the PID, so a search for 31 in a row is what shows that the name was cut.
  EXPECT_EQ(out.find(std::string(31, 'n')), std::string::npos);
  // Stable: equal CPU keeps the snapshot's order.
  EXPECT_LT(out.find("tie-a"), out.find("tie-b"));
  EXPECT_LT(out.find("tie-b"), out.find("low"));

  s.processes.assign(40, proc("p", 9, 0, 0));
  const std::string many = quick::format_analyze(s, "text");
  // Heading, rule and 30 rows, then (where CPU time is counted in ticks) a blank line and the
  // resolution the half-second reading has.
  const bool ticks = kv::platform::cpu_time_step_s().has_value();
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 4 + 30 + (ticks ? 2 : 0));
  if (ticks) {
    EXPECT_NE(many.find("\nCPU% is measured over 0.5 s, in steps of "), std::string::npos);
  }
}

TEST(Analyze, CsvAndJsonKeepFullNames) {
  auto s = sample();
  const std::string forty(40, 'n');
  s.processes = {proc("a", 1, 1.25f, 10), proc(forty, 2, 2, 20)};
  // Rows are sorted by CPU as in the text report, so the 2 % process precedes the 1.25 % one. 1.25
  // is exact in binary and prints as 1.2 because the tie goes to the even digit; JSON keeps 1.25.
  // The lone 0 near the end of a row is the start time, which is not left empty when unset.
  EXPECT_EQ(quick::format_analyze(s, "csv"),
            std::string(kCsvHead) + forty + ",2,2.0,20,Sleep,,,,,,,,,,,0,\na,1,1.2,10,Sleep,,,,,,,,,,,0,\n");
  const auto j = nlohmann::json::parse(quick::format_analyze(s, "json"));
  EXPECT_EQ(j["processes"][0]["name"], forty);
  EXPECT_EQ(j["processes"][1]["cpu_percent"], 1.25);
  const std::string text = quick::format_analyze(s, "json");
  EXPECT_EQ(text.rfind("{\n  \"timestamp\": ", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
}

TEST(Analyze, MachineLinesAndDiskNetworkColumns) {
  auto s = sample();
  auto busy = proc("builder", 5, 90, 0);
  // The text report adds both directions into one column: 1024 + 1048576 B/s prints as 1.0 MiB/s,
  // and 0 + 512 as 512 B/s. The read total stays unset, which is the empty cell before 5000 in the
  // CSV row.
  busy.disk_read_rate = 1024;
  busy.disk_write_rate = 1048576;
  busy.disk_write_total = 5000;
  busy.net_receive_rate = 0;
  busy.net_send_rate = 512;
  auto other = proc("root-daemon", 6, 1, 0);  // another user's: unknown, not 0
  s.processes = {busy, other};
  s.load_average = std::array<double, 3>{2.5, 1.0, 0.5};
  s.cpu_per_core = {100, 20};
  s.iowait_percent = 3.25f;
  s.disk_read_rate = 0;
  s.disk_write_rate = 2.5 * 1048576;
  // Interfaces are summed: 2048 + 0 in and 1024 + 1024 out both give 2.0 KiB/s. Loopback is shown
  // apart and is not part of either sum.
  s.network = {{"eth0", 2048, 1024}, {"wlan0", 0, 1024}};
  s.loopback_rate = 300 * 1024;
  s.volumes = {{"/", 100ULL << 30, 5ULL << 30}};
  s.thermal = {"throttled", 70.0f, std::nullopt, 88.0f};
  const std::string out = quick::format_analyze(s, "text");
  EXPECT_NE(out.find("| 2 processes\nLoad 2.50 1.00 0.50 | 2 cores 20-100% | I/O wait 3.2% | Disk read 0 B/s write 2.5 MiB/s | "
                     "Network in 2.0 KiB/s out 2.0 KiB/s | Loopback 300 KiB/s\n/ 5.0 of 100.0 GiB free | Heat: throttled, 88°C, CPU speed limit 70%\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Sleep       1.0 MiB/s    512 B/s\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Sleep" + std::string(15, ' ') + "—" + std::string(10, ' ') + "—\n"), std::string::npos) << out;
  EXPECT_NE(quick::format_analyze(s, "csv").find("\nbuilder,5,90.0,0,Sleep,1024.0,1048576.0,,5000,0.0,512.0,,,,,0,\n"), std::string::npos);
}

TEST(Analyze, CsvQuotesOnlyFieldsThatNeedIt) {
  struct Case {
    const char* name;
    const char* field;
    bool terminal = false;
  } cases[] = {
      {"Code Helper (Renderer)", "Code Helper (Renderer)"},  // spaces and brackets stay bare
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"'single'", "'single'"},
      // Escape codes reach a file whole (quoted), a terminal as '?'.
      {"\x1b[2J\x1b[31mX", "\"\x1b[2J\x1b[31mX\""},
      {"\x1b[2J\x1b[31mX", "?[2J?[31mX", true},
      {"two\nlines", "two?lines", true},
  };
  // The terminal rows expect no quotes: once the control characters have become '?', nothing in
  // the field needs them.
  for (const auto& c : cases) {
    auto s = sample();
    s.processes = {proc(c.name, 7, 1, 2)};
    EXPECT_EQ(quick::format_analyze(s, "csv", c.terminal), std::string(kCsvHead) + c.field + ",7,1.0,2,Sleep,,,,,,,,,,,0,\n")
        << c.name;
  }
}

TEST(Analyze, CommandUserAndProjectOnEverySurfaceAndTheTree) {
  auto s = sample();
  auto shell = proc("bash", 10, 0, 0);
  shell.command = "bash -l";
  auto dev = proc("node", 11, 3, 0);
  dev.ppid = 10;
  dev.command = "node server.js --token=*** " + std::string(100, 'x');
  dev.user = "me";
  dev.threads = 11;
  dev.nice = -2;
  dev.start_time = 1700000000;
  dev.project = "~/src/shop";
  auto watcher = proc("node", 12, 1, 0);
  watcher.ppid = 11;
  watcher.command = "node watch.js, again";
  auto kthread = proc("kworker/0:1", 13, 0, 0);
  kthread.kernel_thread = true;
  // The child comes before its parent and the shell last, with 0 % CPU. Sorted by CPU the shell
  // would stand below both nodes, so its place at the top of the tree has to come from the ppid
  // links, 12 to 11 to 10.
  s.processes = {watcher, kthread, dev, shell};

  const std::string text = quick::format_analyze(s, "text");
  // Cut to 60 columns off a terminal, to what the window leaves on one.
  EXPECT_NE(text.find(" node server.js --token=*** " + std::string(33, 'x') + "\n"), std::string::npos) << text;
  // The other columns take 92 of the window's 121, which leaves 29 for the command: 27 characters
  // up to the space after the token, then two x.
  EXPECT_NE(quick::format_analyze(s, "text", true, false, 121).find(" node server.js --token=*** xx\n"), std::string::npos);
  EXPECT_NE(text.find(" [kworker/0:1]\n"), std::string::npos);

  const std::string tree = quick::format_analyze(s, "text", false, true);
  const auto at = [&](std::string_view needle) { return tree.find(needle); };
  ASSERT_NE(at("\nbash     "), std::string::npos) << tree;
  EXPECT_NE(at("\n  node         "), std::string::npos) << tree;
  EXPECT_NE(at("\n    node         "), std::string::npos) << tree;
  EXPECT_LT(at("bash -l"), at("server.js"));
  EXPECT_LT(at("server.js"), at("watch.js"));

  const std::string csv = quick::format_analyze(s, "csv");
  EXPECT_NE(csv.find(",node server.js --token=*** " + std::string(100, 'x') + ",me,11,-2,1700000000,~/src/shop\n"), std::string::npos)
      << csv;
  EXPECT_NE(csv.find(",\"node watch.js, again\",,,,0,\n"), std::string::npos) << csv;

  const auto j = nlohmann::json::parse(quick::format_analyze(s, "json"));
  const auto by_pid = [&](int pid) {
    for (const auto& p : j["processes"])
      if (p["pid"] == pid) return p;
    return nlohmann::json();
  };
  const auto jdev = by_pid(11);
  EXPECT_EQ(jdev["command"], dev.command);
  EXPECT_EQ(jdev["user"], "me");
  EXPECT_EQ(jdev["threads"], 11);
  EXPECT_EQ(jdev["nice"], -2);
  EXPECT_EQ(jdev["start_time"], 1700000000);
  EXPECT_EQ(jdev["project"], "~/src/shop");
  // On a value that is not const, [] adds a missing key as null, so the null checks here accept an
  // absent field as well as one written as null.
  EXPECT_TRUE(by_pid(12)["project"].is_null());
  EXPECT_TRUE(by_pid(13)["command"].is_null());
  EXPECT_EQ(by_pid(13)["kernel_thread"], true);
}
