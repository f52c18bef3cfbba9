#include "platform/darwin_convert.hpp"

#include <gtest/gtest.h>

using namespace kv::platform;
using namespace kv::platform::darwin;

TEST(DarwinConvert, MachTimeToNanoseconds) {
  EXPECT_EQ(mach_to_ns(1000, {1, 1}), 1000u);                        // Intel
  EXPECT_EQ(mach_to_ns(24, {125, 3}), 1000u);                        // Apple silicon: 24 MHz ticks
  EXPECT_EQ(mach_to_ns(1ULL << 60, {125, 3}), (1ULL << 60) / 3 * 125 + (1ULL << 60) % 3 * 125 / 3);  // no overflow
  EXPECT_EQ(mach_to_ns(7, {1, 0}), 7u);
}

TEST(DarwinConvert, TaskTimesCountInTheHardwareTicks) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> tb_frequency;
    Timebase mach;
    std::uint64_t ticks, ns;
  } cases[] = {
      {"Apple silicon", 24'000'000, {125, 3}, 24'000'000, 1'000'000'000},
      {"Intel", 1'000'000'000, {1, 1}, 1'000'000'000, 1'000'000'000},
      // An Intel build under Rosetta is told 1/1 while task times stay in 24 MHz ticks.
      {"Rosetta", 24'000'000, {1, 1}, 24'000'000, 1'000'000'000},
      {"no tick rate", std::nullopt, {125, 3}, 24, 1000},
      {"tick rate 0", 0, {125, 3}, 24, 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(mach_to_ns(c.ticks, task_timebase(c.tb_frequency, c.mach)), c.ns) << c.what;
}

TEST(DarwinConvert, PagesToBytes) {
  // Fields: free (speculative included), active, inactive, wired, speculative, purgeable, compressor.
  // used = active + wired + compressor + speculative; available = (free - speculative) + inactive
  // + purgeable - compressor, not below 0.
  struct Case {
    VmPages pages;
    std::uint64_t page_size, used, available;
  } cases[] = {
      // Speculative pages come off free (vm_stat's "Pages free") and count as used.
      {{1000, 0, 0, 0, 400, 0, 0}, 4096, 400 * 4096ULL, 600 * 4096ULL},
      {{100, 200, 300, 50, 10, 20, 0}, 4096, 260 * 4096ULL, 410 * 4096ULL},
      {{100, 200, 300, 50, 10, 20, 40}, 16384, 300 * 16384ULL, 370 * 16384ULL},
      // Counts read a moment apart: more speculative than free pages, more compressed than the rest.
      {{100, 0, 0, 0, 150, 0, 0}, 4096, 150 * 4096ULL, 0},
      {{10, 0, 10, 0, 0, 5, 100}, 16384, 100 * 16384ULL, 0},
      // A Mac with 16 GiB (16 KiB pages) and 2 GiB compressed.
      {{65536, 262144, 327680, 131072, 16384, 8192, 131072}, 16384, 540672 * 16384ULL, 253952 * 16384ULL},
  };
  for (const auto& c : cases) {
    const auto m = memory_from_pages(c.pages, c.page_size);
    EXPECT_EQ(m.used, c.used) << c.pages.free;
    EXPECT_EQ(m.available, c.available) << c.pages.free;
  }
}

TEST(DarwinConvert, StatesAndThreadStates) {
  struct Case {
    int p_stat;
    std::optional<int> thread;
    const char* name;
  } cases[] = {
      {kStateIdle, std::nullopt, "Idle"},         {kStateRun, std::nullopt, "Run"},
      {kStateRun, kThreadRunning, "Run"},      {kStateRun, kThreadStopped, "Stop"},
      {kStateRun, kThreadWaiting, "Sleep"},    {kStateRun, kThreadUninterruptible, "Dead"},
      {kStateRun, kThreadHalted, "Parked"},    {kStateRun, 9, "Unknown(9)"},
      {kStateSleep, kThreadRunning, "Sleep"},  {kStateStop, std::nullopt, "Stop"},
      {kStateZombie, std::nullopt, "Zombie"},      {7, std::nullopt, "Unknown(7)"},
  };
  for (const auto& c : cases) EXPECT_EQ(state_name(c.p_stat, c.thread), c.name) << c.p_stat;
  EXPECT_EQ(state_name(kStateRun, thread_state_from_running(2)), "Run");
  EXPECT_EQ(state_name(kStateRun, thread_state_from_running(0)), "Sleep");
}

TEST(DarwinConvert, CpuFiguresNeverGoNegative) {
  const std::vector<CpuTicks> prev{cpu_ticks(100, 50, 850, 0), cpu_ticks(0, 0, 1000, 0)};
  const std::vector<CpuTicks> cur{cpu_ticks(150, 100, 850, 0), cpu_ticks(0, 0, 1100, 0)};
  EXPECT_FLOAT_EQ(cpu_usage_percent(prev, cur), 50.0f);  // one CPU fully busy, one idle
  EXPECT_FLOAT_EQ(cpu_usage_percent(cur, prev), 0.0f);   // counters went backwards (sleep/wake)
  EXPECT_FLOAT_EQ(process_cpu_percent(1'000'000, 1'500'000, 1'000'000), 50.0f);
  EXPECT_FLOAT_EQ(process_cpu_percent(4'000'000, 1'000'000, 1'000'000), 0.0f);  // a reused pid
  EXPECT_FLOAT_EQ(process_cpu_percent(0, 8'000'000, 2'000'000), 400.0f);        // four cores
  EXPECT_FLOAT_EQ(process_cpu_percent(0, 1, 0), 0.0f);
}

TEST(DarwinConvert, ProcessRecords) {
  KinfoFields k{42, 1, kStateRun, "com.apple.WebKi", 1700000000};
  TaskFields t{24'000'000, 24'000'000, 1 << 20, 4ULL << 30, 1};
  std::uint64_t cpu_ns = 0;
  // First sight: no previous reading, no CPU figure yet; the longer name wins over p_comm.
  auto s = make_process_sample(k, t, std::string("com.apple.WebKit.WebContent"), {125, 3}, std::nullopt, 1'000'000'000, cpu_ns);
  EXPECT_EQ(s.name, "com.apple.WebKit.WebContent");
  EXPECT_EQ(cpu_ns, 2'000'000'000u);
  EXPECT_EQ(s.cpu_percent, 0.0f);
  EXPECT_EQ(s.status, "Run");
  EXPECT_EQ(s.ppid, 1u);
  EXPECT_EQ(s.rss_bytes, 1u << 20);
  // One second later with one more second of CPU: 100 % of one core.
  t.total_user += 24'000'000;
  t.running_threads = 0;
  s = make_process_sample(k, t, std::nullopt, {125, 3}, cpu_ns, 1'000'000'000, cpu_ns);
  EXPECT_FLOAT_EQ(s.cpu_percent, 100.0f);
  EXPECT_EQ(s.status, "Sleep");
  EXPECT_EQ(s.name, "com.apple.WebKi");
  // Ended (or another user's) between listing and reading: kept with what the table says.
  const KinfoFields gone{7, 0, kStateZombie, std::string("\xFFx"), 0};
  s = make_process_sample(gone, std::nullopt, std::nullopt, {1, 1}, 5, 1000, cpu_ns);
  EXPECT_EQ(s.status, "Zombie");
  EXPECT_FALSE(s.ppid.has_value());
  EXPECT_EQ(s.rss_bytes, 0u);
  EXPECT_EQ(s.cpu_percent, 0.0f);
  EXPECT_EQ(s.name, "\xEF\xBF\xBDx");
}

TEST(DarwinConvert, LongNamesFromTheExecutablePath) {
  struct Case {
    const char* comm;
    const char* path;
    const char* want;
  } cases[] = {
      {"com.apple.WebKi", "/System/Library/Frameworks/WebKit.framework/XPCServices/com.apple.WebKit.WebContent", "com.apple.WebKit.WebContent"},
      {"Google Chrome H", "/Applications/Google Chrome.app/Contents/Frameworks/Google Chrome Helper (Renderer)", "Google Chrome Helper (Renderer)"},
      {"node", "/usr/local/bin/node", "node"},            // not truncated: unchanged
      {"launchd", "/sbin/other", "launchd"},              // path names something else: keep the short name
      {"python3.1", "", "python3.1"},                     // no path
      {"", "/usr/bin/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(long_name_from_path(c.comm, c.path), c.want) << c.path;
}

TEST(DarwinConvert, LongNamesFromWhatTheSystemAnswers) {
  const std::string teams = "/Applications/Microsoft Teams.app/Contents/Helpers/Microsoft Teams Helper (Renderer)";
  struct Case {
    const char* comm;
    std::optional<std::string> proc_name, path, want;
  } cases[] = {
      {"Code Helper (Re", "Code Helper (Renderer)", std::nullopt, "Code Helper (Renderer)"},
      // proc_name stops at 31 bytes: the executable's name is the whole one.
      {"Microsoft Teams", "Microsoft Teams Helper (Rendere", teams, "Microsoft Teams Helper (Renderer)"},
      {"Microsoft Teams", "Microsoft Teams Helper (Rendere", std::nullopt, "Microsoft Teams Helper (Rendere"},
      {"Microsoft Teams", "Microsoft Teams Helper (Rendere", "/usr/bin/python3", "Microsoft Teams Helper (Rendere"},
      // Refused (another user's process): the path, when it begins with p_comm.
      {"Microsoft Teams", std::nullopt, teams, "Microsoft Teams Helper (Renderer)"},
      {"Microsoft Teams", std::nullopt, std::nullopt, "Microsoft Teams"},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(long_name_from(c.comm, c.proc_name, c.path), c.want) << c.proc_name.value_or("-");
}

TEST(DarwinConvert, KeptNamesHoldUntilExec) {
  const KeptProcess kept{100, "bash", 5, std::string("bash"), std::nullopt, std::nullopt, "", ""};
  struct Case {
    const char* what;
    KinfoFields now;
    bool same, name_holds;
  } cases[] = {
      {"unchanged", {42, 1, kStateRun, "bash", 100}, true, true},
      // exec keeps the pid and start time; the name is looked up again.
      {"name changed after exec", {42, 1, kStateRun, "Microsoft Teams", 100}, true, false},
      {"pid reused", {42, 1, kStateRun, "bash", 200}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_process(kept, c.now), c.same) << c.what;
    EXPECT_EQ(kept_name_holds(kept, c.now), c.name_holds) << c.what;
  }
}
