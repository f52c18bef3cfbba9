// End-to-end runs of the built binary with HOME in a temporary folder and fake tools first on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "util/json.hpp"

namespace fs = std::filesystem;
extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("kv-cli-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    env_ = {"HOME=" + home_.string(), "PATH=" + std::string(KV_FAKE_BIN) + ":/usr/bin:/bin",
            "KV_TOOL_LOG=" + (home_ / "tools.log").string(), "NO_COLOR=1", "TZ=UTC"};
  }
  void TearDown() override { fs::remove_all(home_); }

  // Starts the binary with stdout/stderr going to files in HOME; stops it after `limit` if given.
  Outcome run(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    args.insert(args.begin(), KV_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path out = home_ / "stdout", err = home_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (limit.count() > 0) {
      std::this_thread::sleep_for(limit);
      kill(pid, SIGINT);  // our own child, as Ctrl+C would
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  void set_env(const std::string& kv) { env_.push_back(kv); }
  std::string tool_log() { return slurp(home_ / "tools.log"); }

  fs::path home_;
  std::vector<std::string> env_;
};

std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST_F(Cli, StatusShowsTheBatteryFromPmset) {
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
  EXPECT_EQ(j["battery_percent"], 85.0);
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
  const auto r = run({"score", "--history", "7d"});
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

TEST_F(Cli, UnbuiltCommandsFailClearly) {
  const auto r = run({"ports"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "  \x1b[31m✗\x1b[0m 'ports' is not available in this build yet\n");
}
