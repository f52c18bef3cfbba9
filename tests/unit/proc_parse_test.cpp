#include "platform/proc_parse.hpp"

#include <gtest/gtest.h>

using namespace kv::platform;

namespace {
// Fields 3..24 after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
// cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime vsize rss
std::string stat_line(const std::string& pid_and_name, const std::string& state = "S", const std::string& rss = "25") {
  // Positions matter more than values here: the parser counts fields after the name, so adding or
  // dropping one number shifts the rest. utime is 30 and stime 12, which gives the 42 checked
  // below; 5000 is starttime and 1048576 is vsize.
  return pid_and_name + " " + state + " 1 7 7 0 -1 4194560 100 0 0 0 30 12 0 0 20 0 1 0 5000 1048576 " + rss +
         " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
}
}  // namespace

// A process may put any bytes in its name, so the name has to end at the last closing parenthesis,
// not the first. For "42 (a) b) (c) S ..." stopping at the first would yield "a" and read "b)" as
// the state.
TEST(PidStat, NamesMayHoldSpacesAndParentheses) {
  struct Case {
    std::string line;
    std::string_view comm;
  } cases[] = {
      {stat_line("42 (bash)"), "bash"},
      {stat_line("42 (Web Content)"), "Web Content"},
      {stat_line("42 (a) b) (c)"), "a) b) (c"},
      {stat_line("42 ()"), ""},
  };
  for (const auto& c : cases) {
    const auto st = parse_pid_stat(c.line);
    // Stops the test on failure, since the lines below dereference the optional.
    ASSERT_TRUE(st) << c.line;
    EXPECT_EQ(st->pid, 42u);
    EXPECT_EQ(st->comm, c.comm);
    EXPECT_EQ(st->state, 'S');
    EXPECT_EQ(st->ppid, 1u);
    EXPECT_EQ(st->utime + st->stime, 42u);
    EXPECT_EQ(st->starttime, 5000u);
    EXPECT_EQ(st->vsize, 1048576u);
    EXPECT_EQ(st->rss_pages, 25u);
  }
}

// Three kinds of damage: fields that end before the memory figures, a line with no parentheses at
// all, and a pid that is not a number. A negative rss is different: the line still parses.
TEST(PidStat, RejectsDamagedLinesAndClampsNegativeRss) {
  EXPECT_FALSE(parse_pid_stat("42 (bash) S 1 7"));
  EXPECT_FALSE(parse_pid_stat("garbage"));
  EXPECT_FALSE(parse_pid_stat(stat_line("x (bash)")));
  const auto exiting = parse_pid_stat(stat_line("42 (bash)", "X", "-1"));
  ASSERT_TRUE(exiting);
  // Stored unsigned, -1 would read as an enormous page count, so it becomes 0.
  EXPECT_EQ(exiting->rss_pages, 0u);
}

TEST(PidSchedstat, RunTimeOrNothing) {
  struct Case {
    std::string_view line;
    std::optional<std::uint64_t> ns;
  } cases[] = {
      {"123456789 4242 17\n", 123456789u},
      {"0 0 0\n", std::nullopt},  // a kernel without scheduler statistics says this of every task
      {"", std::nullopt},
      {" 5 6 7\n", std::nullopt},
      {"12x 1 1\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid_schedstat(c.line), c.ns) << c.line;
}

// Figures in kB are returned in bytes, hence the factor 1024. Without a MemAvailable line the
// estimate is free plus buffers plus cached: 100 + 50 + 200 = 350 kB.
TEST(Meminfo, AvailableFallsBackWithoutMemAvailable) {
  const auto modern = parse_meminfo(
      "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nBuffers: 50 kB\nCached: 200 kB\n"
      "SwapTotal: 2048 kB\nSwapFree: 1024 kB\n");
  EXPECT_EQ(modern.total, 1000u * 1024);
  // The kernel's own 600 wins over the sum of the other lines, which would be 350 here too.
  EXPECT_EQ(modern.available, 600u * 1024);
  EXPECT_EQ(modern.swap_total, 2048u * 1024);
  EXPECT_EQ(modern.swap_free, 1024u * 1024);

  const auto old = parse_meminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\n");
  EXPECT_EQ(old.available, 350u * 1024);
  // Missing swap lines leave 0, the same as a machine without swap.
  EXPECT_EQ(old.swap_total, 0u);
}

TEST(ProcStat, CpuUsageAveragesCpusAndToleratesBackwardCounters) {
  const auto a = parse_proc_stat(
      "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 5 0 5 40 0 0 0 0 0 0\ncpu1 5 0 5 40 0 0 0 0 0 0\nbtime 1700000000\n");
  // The "cpu " total line is not a CPU; counting it would give three entries.
  ASSERT_EQ(a.cpus.size(), 2u);
  EXPECT_EQ(a.btime, 1700000000u);
  // cpu0 fully busy for 100 ticks, cpu1 idle (iowait counts as idle).
  const auto b = parse_proc_stat("cpu0 105 0 5 40 0 0 0 0 0 0\ncpu1 5 0 5 120 20 0 0 0 0 0\n");
  // cpu0 gained 100 user ticks and no idle ones, so 100%. cpu1 gained 80 idle and 20 iowait ticks,
  // so 0%. The average is 50%.
  EXPECT_FLOAT_EQ(cpu_usage_percent(a.cpus, b.cpus), 50.0f);
  // A counter that went backwards (hot-plugged CPU) counts as idle, not as a huge number.
  EXPECT_FLOAT_EQ(cpu_usage_percent(b.cpus, a.cpus), 0.0f);
  EXPECT_FLOAT_EQ(cpu_usage_percent({}, b.cpus), 0.0f);  // first refresh
}

// An unlisted letter is reported with its character code: 'Q' is 81.
TEST(ProcessState, LettersMapToTheStateVocabulary) {
  struct Case {
    char letter;
    const char* name;
  } cases[] = {{'R', "Run"},   {'S', "Sleep"},  {'D', "UninterruptibleDiskSleep"}, {'T', "Stop"},
               {'t', "Tracing"}, {'Z', "Zombie"}, {'X', "Dead"}, {'I', "Idle"},
               {'W', "Waking"}, {'K', "Wakekill"}, {'P', "Parked"}, {'Q', "Unknown(81)"}};
  for (const auto& c : cases) EXPECT_EQ(linux_state_name(c.letter), c.name) << c.letter;
}

// Linux cuts the short name to 15 bytes. The last path component of argv[0] replaces it when it
// continues the short name: "Google Chrome H" grows to "Google Chrome Helper", while "node" does
// not begin with "node-something-" and is ignored.
TEST(ProcessName, TruncatedNamesComeFromArgv0) {
  struct Case {
    // The arguments in cmdline are separated by NUL bytes, so the rows give explicit lengths; a
    // view built from the bare literal would end at the first NUL.
    std::string_view comm, cmdline;
    const char* want;
  } cases[] = {
      {"bash", std::string_view("/bin/bash\0-l\0", 13), "bash"},
      {"Google Chrome H", std::string_view("/Applications/Google Chrome Helper\0--type\0", 42), "Google Chrome Helper"},
      {"kworker/0:1-eve", "", "kworker/0:1-eve"},                       // kernel thread: no argv
      {"node-something-", std::string_view("/usr/bin/node\0x\0", 16), "node-something-"},  // argv0 differs
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_process_name(c.comm, c.cmdline), c.want);
}

TEST(ProcStat, PerCoreAndWaitShares) {
  // user nice system idle iowait irq softirq steal
  const auto a = parse_proc_stat("cpu0 100 0 0 100 0 0 0 0\ncpu1 0 0 0 100 0 0 0 0\n");
  // cpu0 gains 50 busy and 50 idle ticks: 50%. cpu1 gains 50 idle, 30 iowait and 20 steal: 20 busy
  // ticks of 100, so 20%.
  const auto b = parse_proc_stat("cpu0 150 0 0 150 0 0 0 0\ncpu1 0 0 0 150 30 0 0 20\n");
  EXPECT_EQ(cpu_core_percents(a.cpus, b.cpus), (std::vector<float>{50.0f, 20.0f}));  // stolen time is busy to the guest
  // Shares are taken over the ticks of both CPUs together, 100 + 100, so 20 stolen ticks make 10%.
  const auto w = cpu_wait_shares(a.cpus, b.cpus);
  EXPECT_FLOAT_EQ(*w.iowait, 15.0f);  // 30 of the 200 ticks that passed
  EXPECT_FLOAT_EQ(*w.steal, 10.0f);
  EXPECT_TRUE(cpu_core_percents({}, b.cpus).empty());  // first reading: nothing to say yet
  EXPECT_FALSE(cpu_wait_shares({}, b.cpus).iowait);
  EXPECT_FALSE(cpu_wait_shares(b.cpus, a.cpus).iowait);  // counters went back: no share rather than a wrong one
}

// Both counters must be present and valid, otherwise there is no result. Keys have to match whole:
// "cancelled_write_bytes" ends in "write_bytes", and its 0 must not replace 8192.
TEST(PidIo, StorageBytesOrNothing) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  } cases[] = {
      {"rchar: 6976\nwchar: 10\nsyscr: 10\nsyscw: 1\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n", {{4096, 8192}}},
      {"read_bytes: 1\n", std::nullopt},                       // cut short
      {"read_bytes: -1\nwrite_bytes: 2\n", std::nullopt},      // not a count
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto io = parse_pid_io(c.text);
    // Comparing presence first keeps the later dereference of the expected pair valid.
    ASSERT_EQ(io.has_value(), c.want.has_value()) << c.text;
    if (io) {
      EXPECT_EQ(std::make_pair(io->read_bytes, io->write_bytes), *c.want);
    }
  }
}

// The two heading lines and the short "bad" row are left out, so lo and eth0 remain. Received
// bytes are the first number after the colon and sent bytes the ninth.
TEST(NetDevAndLoad, InterfacesAndAverages) {
  const auto devs = parse_proc_net_dev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo: 5000      50    0    0    0     0          0         0     5000      50    0    0    0     0       0          0\n"
      "  eth0:123456789 1000    0    0    0     0          0         0  987654   900    0    0    0     0       0          0\n"
      "  bad: 1 2 3\n");
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[1].name, "eth0");  // a large counter runs into the colon
  EXPECT_EQ(devs[1].received, 123456789u);
  EXPECT_EQ(devs[1].sent, 987654u);
  EXPECT_EQ(parse_loadavg("0.52 1.00 12.25 2/345 6789\n"), (std::array<double, 3>{0.52, 1.0, 12.25}));
  // Three averages are required; two are not padded with a zero.
  EXPECT_EQ(parse_loadavg("0.52 1.00\n"), std::nullopt);
  // 300 - 100 over 2 seconds is 100 per second.
  EXPECT_EQ(counter_rate(100, 300, 2.0), 100.0);
  EXPECT_EQ(counter_rate(300, 100, 2.0), std::nullopt);  // reset or reused
  // With no time elapsed there is nothing to divide by, so the rate is unknown, not infinite.
  EXPECT_EQ(counter_rate(100, 300, 0.0), std::nullopt);
}

TEST(PidStat, ReadsFlagsNiceAndThreads) {
  // A kernel thread (PF_KTHREAD in flags) at nice -20, and a program of 12 threads at nice 5.
  const auto kthread = parse_pid_stat("3 (rcu_gp) I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 0 -20 1 0 7 0 0 184467 0\n");
  ASSERT_TRUE(kthread);
  EXPECT_TRUE(kthread->flags & kPfKthread);
  EXPECT_EQ(kthread->nice, -20);
  const auto prog = parse_pid_stat("42 (node) S 1 7 7 0 -1 4194560 100 0 0 0 30 12 0 0 25 5 12 0 5000 1048576 25 0\n");
  ASSERT_TRUE(prog);
  EXPECT_FALSE(prog->flags & kPfKthread);
  EXPECT_EQ(prog->nice, 5);
  EXPECT_EQ(prog->threads, 12u);
}
