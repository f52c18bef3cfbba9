// End-to-end runs of the built binary with HOME in a temporary folder and fake tools first on PATH.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "patterns/patterns.hpp"
#include "platform/power_supply.hpp"
#include "support/cli_fixture.hpp"
#include "util/text.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;

namespace {

std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST_F(Cli, StatusShowsTheBatteryFromPmset) {
  KV_ONLY_ON_MACOS();
  const auto r = run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_lines(r.out), 5u) << r.out;
  EXPECT_EQ(r.out.rfind("CPU:     ", 0), 0u);
  EXPECT_NE(r.out.find("\nBattery: 85% (charging)\n"), std::string::npos) << r.out;
  EXPECT_NE(tool_log().find("pmset -g batt\n"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

TEST_F(Cli, StatusWithoutABatteryHasFourLines) {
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
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "cpu_percent", "cpu_count", "memory_total", "memory_available",
                                            "memory_used", "memory_percent", "memory_pressure", "swap_total",
                                            "swap_used", "battery_percent", "battery_charging", "uptime", "processes"}));
  EXPECT_GT(j["processes"].size(), 1u);
  EXPECT_GT(j["memory_total"].get<std::uint64_t>(), 0u);
  if (kv::platform::current_os() == kv::platform::Os::MacOS)
    EXPECT_EQ(j["battery_percent"], 85.0);  // the fake pmset
  else
    EXPECT_EQ(j["battery_percent"].is_null(), !kv::platform::read_sysfs_power("/").battery_present);
  // Our own process is in the list with a parent.
  bool found_self = false;
  for (const auto& p : j["processes"])
    if (p["name"] == "kestoravin") found_self = !p["ppid"].is_null();
  EXPECT_TRUE(found_self);
  // Sorted by CPU, highest first.
  for (std::size_t i = 1; i < j["processes"].size(); ++i)
    EXPECT_GE(j["processes"][i - 1]["cpu_percent"].get<double>(), j["processes"][i]["cpu_percent"].get<double>());

  const auto csv = run({"analyze", "-f", "csv"});
  ASSERT_EQ(csv.status, 0);
  EXPECT_EQ(csv.out.rfind("name,pid,cpu_percent,memory_rss,status\n", 0), 0u);
  EXPECT_GT(count_lines(csv.out), 2u);

  const auto text = run({"analyze", "-f", "CSV"});
  EXPECT_EQ(text.out.rfind("System: CPU ", 0), 0u);
}

TEST_F(Cli, InfoNamesTheRunningSystem) {
  const auto r = run({"info"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Kestoravin v1.5.4\n\nSystem:  ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" CPU cores, "), std::string::npos);
  EXPECT_NE(r.out.find("\nLinux:   "), std::string::npos) << r.out;
}

TEST_F(Cli, ScoreReportAndWatch) {
  const auto r = run({"score"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  Performance Score: "), std::string::npos);
  for (const char* name : {"CPU Headroom", "Memory Pressure", "Disk I/O", "Swap Usage", "Process Efficiency"})
    EXPECT_NE(r.out.find("    " + std::string(name)), std::string::npos) << name;
  // On Linux the disk reading comes from the kernel, never from an iostat on PATH.
  EXPECT_EQ(tool_log().find("iostat"), std::string::npos);

  const auto w = run({"score", "--watch"}, std::chrono::milliseconds(2500));
  EXPECT_EQ(w.status, 128 + SIGINT);  // only an interrupt ends it
  EXPECT_NE(w.out.find("\x1b[2J\x1b[H\n  Performance Score\n  ─────────────────\n"), std::string::npos) << w.out;
  EXPECT_NE(w.out.find("(30.0%)\n"), std::string::npos);
  EXPECT_NE(w.out.find("  Press Ctrl+C to exit\n"), std::string::npos);
}

TEST_F(Cli, CommandLineErrorsUseTheStandardForm) {
  const auto r = run({"nonsense"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "error: unrecognized subcommand 'nonsense'\n\nUsage: kestoravin [COMMAND]\n\n"
                   "For more information, try '--help'.\n");
  const auto port = run({"serve", "--port", "70000"});
  EXPECT_EQ(port.status, 2);
  EXPECT_EQ(port.err.rfind("error: ", 0), 0u);
  const auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kestoravin 1.5.4\n");
  const auto help = run({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("meeting-mode"), std::string::npos);
}

TEST_F(Cli, PortsFromCannedLsofOutput) {
  KV_ONLY_ON_MACOS();
  const auto canned = home_.dir() / "lsof.txt";
  std::ofstream(canned) << "p501\ncnode\nf23\nn*:3000\nf24\nn[::1]:3000\np77\ncpostgres\nn127.0.0.1:5432\n";
  set_env("KV_FAKE_LSOF_FILE=" + canned.string());
  const auto all = run({"ports"});
  ASSERT_EQ(all.status, 0);
  EXPECT_EQ(all.out,
            "  Port      PID  Process                         Label            Address             \n" + std::string(82, '-') +
                "\n  3000      501  node                            Dev Server       *:3000              \n"
                "  5432       77  postgres                        PostgreSQL       127.0.0.1:5432      \n");
  EXPECT_NE(tool_log().find("lsof -iTCP -P -n -sTCP:LISTEN -F pcn\n"), std::string::npos);
  const auto one = run({"ports", "-p", "5432"});
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 3);
  EXPECT_NE(one.out.find("postgres"), std::string::npos);
  EXPECT_EQ(one.out.find("node"), std::string::npos);
}

TEST_F(Cli, PortsFindsARealListener) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const auto r = run({"ports", "--port", port});
  close(fd);
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(std::string(6 - port.size(), ' ') + port + "  " +
                       kv::text::pad_left(std::to_string(::getpid()), 7) + "  "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("127.0.0.1:" + port), std::string::npos);
}

TEST_F(Cli, ExplainPrintsTheAnswer) {
  KV_ONLY_ON_MACOS();  // the Linux answers are in linux_flows_test.cpp
  const auto known = run({"explain", "kernel_task"});
  ASSERT_EQ(known.status, 0);
  EXPECT_EQ(known.out,
            "Process: kernel_task\nSource:  knowledge_base (tier 2)\n\nThe macOS kernel. Manages all hardware, memory, and "
            "process scheduling.\n\nHigh usage: Thermal throttling (intentionally uses CPU to cool the system), heavy "
            "I/O, or kernel extensions\nSafety:  ✗ dangerous\nIf quit: Instant kernel panic and system crash. This "
            "process cannot and should not be killed.\n");
  const auto daemon = run({"explain", "fancyd"});
  EXPECT_NE(daemon.out.find("Process: fancyd\nSource:  heuristic (tier 0)\n\nmacOS system process.\n"), std::string::npos);
  EXPECT_NE(daemon.out.find("Safety:  ⚠ caution\n"), std::string::npos);
}

namespace {
// Minute samples as the dashboard writes them, spread over days; hour 14 is slow with Chrome on top.
void write_samples(const fs::path& history, int count) {
  fs::create_directories(history);
  std::ofstream f(history / "2026-03-01.jsonl");
  for (int i = 0; i < count; ++i) {
    kv::patterns::DataPoint p;
    const int day = i / 12, hour = 8 + i % 12;
    p.timestamp = {1772323200 + day * 86400 + hour * 3600, 0};
    p.hour = static_cast<std::uint8_t>(hour);
    p.weekday = static_cast<std::uint8_t>(day % 7);
    const bool slow = hour == 14;
    p.performance_score = slow ? 40.0f : 85.0f;
    p.memory_percent = 50;
    p.top_process = slow ? "Google Chrome" : "Finder";
    p.top_process_cpu = slow ? 90.0f : 3.0f;
    f << kv::patterns::serialize_data_point(p) << "\n";
  }
  f << R"({"ts":1.0,"cpu":1.0,"mem":1.0,"mem_used":1,"mem_total":1,"procs":[]})" << "\n";  // the other line kind
}
}  // namespace

TEST_F(Cli, PatternsFromDayFiles) {
  const fs::path history = home_.data_dir() / "history";
  write_samples(history, 99);
  const auto few = run({"patterns", "analyze"});
  EXPECT_EQ(few.status, 0);
  EXPECT_NE(few.out.find("  Need at least 100 data points (currently have 99).\n"), std::string::npos) << few.out;
  EXPECT_FALSE(fs::exists(home_.data_dir() / "patterns.json"));

  write_samples(history, 120);
  const auto found = run({"patterns", "analyze"});
  EXPECT_NE(found.out.find("  \x1b[32m✓\x1b[0m Detected 2 pattern(s):\n\n  ⏰ " + std::string(kv::platform::machine_words().Your) +
                               " typically slows down around 2:00 PM."),
            std::string::npos)
      << found.out;
  EXPECT_NE(found.out.find("  🔥 Google Chrome is frequently the top CPU consumer (90% avg) when performance drops."),
            std::string::npos);
  const std::string saved = kv::test::slurp(home_.data_dir() / "patterns.json");
  EXPECT_EQ(saved.rfind("[\n  {\n    \"pattern_type\": \"TimeBasedSlowdown\",\n", 0), 0u) << saved;

  const auto show = run({"patterns", "show"});
  EXPECT_EQ(show.out.rfind("\n  Detected Patterns\n  ─────────────────\n\n  ⏰ ", 0), 0u) << show.out;
  const auto predict = run({"patterns", "predict"});
  EXPECT_NE(predict.out.find("  \x1b[33m⚠\x1b[0m Expected slowdown: 2:00 PM\n    Probability: "), std::string::npos)
      << predict.out;
  const auto stats = run({"patterns", "stats"});
  EXPECT_NE(stats.out.find("  Total data points: 120\n  First recorded:    2026-03-01\n  Last recorded:     2026-03-10\n"
                           "  Days analyzed:     10\n"),
            std::string::npos)
      << stats.out;
}

TEST_F(Cli, PatternsWithoutData) {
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
  const bool efficient = r.out == std::string(kv::platform::machine_words().Your) + " is running efficiently! No recommendations.\n";
  const bool advice = r.out.rfind("Kestoravin Recommendations (", 0) == 0 && r.out.find("\nPotential savings: ") != std::string::npos;
  EXPECT_TRUE(efficient || advice) << r.out;
}
