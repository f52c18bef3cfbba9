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

TEST(DarwinConvert, PagesToBytes) {
  struct Case {
    VmPages pages;
    std::uint64_t page_size, used, available;
  } cases[] = {
      {{100, 200, 300, 50, 10, 20, 40}, 4096, (200 + 50 + 40 + 10) * 4096ULL, (100 + 300 + 20 - 40) * 4096ULL},
      {{100, 200, 300, 50, 10, 20, 40}, 16384, 300 * 16384ULL, 380 * 16384ULL},
      {{10, 0, 10, 0, 0, 5, 100}, 16384, 100 * 16384ULL, 0},  // more compressed than reclaimable: clamps at 0
  };
  for (const auto& c : cases) {
    const auto m = memory_from_pages(c.pages, c.page_size);
    EXPECT_EQ(m.used, c.used);
    EXPECT_EQ(m.available, c.available);
  }
}

TEST(DarwinConvert, StatesAndThreadStates) {
  struct Case {
    int p_stat;
    std::optional<int> thread;
    const char* name;
  } cases[] = {
      {SIDL, std::nullopt, "Idle"},         {SRUN, std::nullopt, "Run"},
      {SRUN, TH_STATE_RUNNING, "Run"},      {SRUN, TH_STATE_STOPPED, "Stop"},
      {SRUN, TH_STATE_WAITING, "Sleep"},    {SRUN, TH_STATE_UNINTERRUPTIBLE, "Dead"},
      {SRUN, TH_STATE_HALTED, "Parked"},    {SRUN, 9, "Unknown(9)"},
      {SSLEEP, TH_STATE_RUNNING, "Sleep"},  {SSTOP, std::nullopt, "Stop"},
      {SZOMB, std::nullopt, "Zombie"},      {7, std::nullopt, "Unknown(7)"},
  };
  for (const auto& c : cases) EXPECT_EQ(state_name(c.p_stat, c.thread), c.name) << c.p_stat;
  EXPECT_EQ(state_name(SRUN, thread_state_from_running(2)), "Run");
  EXPECT_EQ(state_name(SRUN, thread_state_from_running(0)), "Sleep");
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
  KinfoFields k{42, 1, SRUN, "com.apple.WebKi", 1700000000};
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
  const KinfoFields gone{7, 0, SZOMB, std::string("\xFFx"), 0};
  s = make_process_sample(gone, std::nullopt, std::nullopt, {1, 1}, 5, 1000, cpu_ns);
  EXPECT_EQ(s.status, "Zombie");
  EXPECT_FALSE(s.ppid.has_value());
  EXPECT_EQ(s.rss_bytes, 0u);
  EXPECT_EQ(s.cpu_percent, 0.0f);
  EXPECT_EQ(s.name, "\xEF\xBF\xBDx");
}
