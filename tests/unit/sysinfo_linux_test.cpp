#include "platform/sysinfo.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "collector/snapshot.hpp"

namespace fs = std::filesystem;

namespace {

// A small fake /proc: host tables plus one folder per process.
class FakeProc {
 public:
  FakeProc() : root_(fs::temp_directory_path() / ("kv-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(root_);
    write("meminfo", "MemTotal: 8000 kB\nMemFree: 1000 kB\nMemAvailable: 3000 kB\nSwapTotal: 4000 kB\nSwapFree: 1000 kB\n");
    write("stat", "cpu  0 0 0 0\ncpu0 10 0 10 80 0 0 0 0\ncpu1 10 0 10 80 0 0 0 0\nbtime 1700000000\n");
  }
  ~FakeProc() { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::trunc) << text;
  }
  void process(unsigned pid, const std::string& comm, char state, unsigned ppid, unsigned ticks = 0,
               unsigned start = 100, const std::string& cmdline = "") {
    write(std::to_string(pid) + "/stat", std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid) +
                                             " 1 1 0 -1 0 0 0 0 0 " + std::to_string(ticks) + " 0 0 0 20 0 1 0 " +
                                             std::to_string(start) + " 4096000 10 0 0 0\n");
    write(std::to_string(pid) + "/cmdline", cmdline);
  }
  std::string root() const { return root_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

const kv::platform::ProcessSample* find(const std::vector<kv::platform::ProcessSample>& v, unsigned pid) {
  auto it = std::find_if(v.begin(), v.end(), [&](const auto& p) { return p.pid == pid; });
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

TEST(LinuxSysInfo, ReadsAFakeProcTree) {
  FakeProc proc;
  proc.process(1, "init", 'S', 0);
  proc.process(10, "parent", 'S', 1);
  proc.process(11, "child", 'R', 10);
  proc.process(12, "zombie", 'Z', 10);
  proc.process(13, "Google Chrome H", 'S', 10, 0, 100, std::string("/opt/Google Chrome Helper\0", 26));
  proc.process(20, "orphan", 'S', 999);  // parent not in the list
  proc.write("30/status", "Name: nostat\n");  // a process folder without stat is skipped
  proc.write("self", "not a process");

  kv::platform::SystemInfo info(proc.root());
  info.refresh_all();
  const auto& procs = info.processes();
  EXPECT_EQ(procs.size(), 6u);
  EXPECT_EQ(find(procs, 30), nullptr);
  EXPECT_FALSE(find(procs, 1)->ppid.has_value());
  EXPECT_EQ(find(procs, 12)->status, "Zombie");
  EXPECT_EQ(find(procs, 11)->status, "Run");
  EXPECT_EQ(find(procs, 13)->name, "Google Chrome Helper");
  EXPECT_EQ(find(procs, 20)->ppid, 999u);
  EXPECT_EQ(find(procs, 10)->rss_bytes, 10u * static_cast<unsigned>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(find(procs, 10)->vms_bytes, 4096000u);
  EXPECT_EQ(info.host().memory_total, 8000u * 1024);
  EXPECT_EQ(info.host().memory_used, 5000u * 1024);
  EXPECT_EQ(info.host().swap_free, 1000u * 1024);
  EXPECT_EQ(info.host().cpu_count, 2u);
  EXPECT_EQ(info.boot_time_s(), 1700000000u);

  const auto snap = kv::collector::build_snapshot(info);
  auto info_of = [&](unsigned pid) {
    return *std::find_if(snap.processes.begin(), snap.processes.end(), [&](const auto& p) { return p.pid == pid; });
  };
  EXPECT_EQ(info_of(10).children_count, 3u);
  EXPECT_EQ(info_of(1).children_count, 1u);
  EXPECT_EQ(info_of(20).children_count, 0u);
  EXPECT_EQ(info_of(20).ppid, 999u);
  EXPECT_EQ(snap.swap_used, 3000u * 1024);
  EXPECT_EQ(kv::collector::count_zombies(snap.processes), 1u);
}

TEST(LinuxSysInfo, CpuIsMeasuredBetweenRefreshesAndResetsForAReusedPid) {
  FakeProc proc;
  proc.process(5, "worker", 'R', 1, 100);
  kv::platform::SystemInfo info(proc.root());
  info.refresh_all();
  EXPECT_EQ(find(info.processes(), 5)->cpu_percent, 0.0f);  // no previous reading yet

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long hz = sysconf(_SC_CLK_TCK);
  proc.process(5, "worker", 'R', 1, 100 + static_cast<unsigned>(hz / 10));  // 0.1 s of CPU in >= 0.2 s
  proc.write("stat", "cpu0 60 0 10 80 0 0 0 0\ncpu1 10 0 10 130 0 0 0 0\nbtime 1700000000\n");
  info.refresh_all();
  const float cpu = find(info.processes(), 5)->cpu_percent;
  EXPECT_GT(cpu, 5.0f);
  EXPECT_LE(cpu, 50.0f);
  EXPECT_FLOAT_EQ(info.host().cpu_percent, 50.0f);

  // Same pid, new start time: a different process, no delta against the old one.
  proc.process(5, "other", 'S', 1, 900, 777);
  info.refresh_all();
  EXPECT_EQ(find(info.processes(), 5)->cpu_percent, 0.0f);
  EXPECT_EQ(find(info.processes(), 5)->name, "other");

  // Ended processes leave the handle.
  fs::remove_all(proc.root() + "/5");
  info.refresh_all();
  EXPECT_TRUE(info.processes().empty());
}

TEST(LinuxSysInfo, ANewShortNameOfTheSameProcessIsLookedUpAgain) {
  FakeProc proc;
  const std::string script("bash\0/usr/local/bin/start-app\0", 30);
  proc.process(7, "bash", 'S', 1, 10, 50, script);
  kv::platform::SystemInfo info(proc.root());
  info.refresh_all();
  EXPECT_EQ(find(info.processes(), 7)->name, "bash");

  struct Step {
    const char* comm;
    std::string cmdline;
    const char* want;
  } steps[] = {
      {"bash", std::string("bash\0/usr/local/bin/other\0", 26), "bash"},  // the same short name: the name stands
      {"kvaud3verylongn", std::string("/opt/kvaud3verylongname\0-x\0", 27), "kvaud3verylongname"},  // exec, cut name
      {"renamed", std::string("/opt/kvaud3verylongname\0-x\0", 27), "renamed"},  // a rename after start
  };
  for (const auto& s : steps) {
    proc.process(7, s.comm, 'S', 1, 10, 50, s.cmdline);  // same pid, same start: the same process
    info.refresh_all();
    EXPECT_EQ(find(info.processes(), 7)->name, s.want) << s.comm;
  }
}

// A single-threaded process whose run time has not moved keeps its figures without its stat line
// being read again; one that ran, or one with more threads than schedstat speaks for, is read.
TEST(LinuxSysInfo, OnlyProcessesThatRanAreReadAgain) {
  FakeProc proc;
  const auto stat = [&](unsigned pid, unsigned ticks, unsigned threads, unsigned rss, unsigned ppid = 1) {
    proc.write(std::to_string(pid) + "/stat", std::to_string(pid) + " (p" + std::to_string(pid) + ") S " + std::to_string(ppid) +
                                                  " 1 1 0 -1 0 0 0 0 0 " +
                                                  std::to_string(ticks) + " 0 0 0 20 0 " + std::to_string(threads) +
                                                  " 0 100 4096000 " + std::to_string(rss) + " 0 0 0\n");
  };
  stat(20, 10, 1, 10);
  stat(21, 10, 4, 10);
  stat(22, 10, 1, 10, 23);
  stat(23, 10, 1, 10);
  for (unsigned pid : {20u, 21u, 22u, 23u}) proc.write(std::to_string(pid) + "/schedstat", "5000 0 1\n");
  kv::platform::SystemInfo info(proc.root());
  for (int i = 0; i < 4; ++i) info.refresh_all();  // a one-shot command's two readings, then a server's

  const long page = sysconf(_SC_PAGESIZE);
  stat(20, 10, 1, 30);  // memory the process did not touch itself: seen at the next full read
  stat(21, 50, 4, 30);  // another thread ran; the leader's run time says nothing of it
  info.refresh_all();
  EXPECT_EQ(find(info.processes(), 20)->rss_bytes, 10u * page);
  EXPECT_EQ(find(info.processes(), 20)->name, "p20");
  EXPECT_EQ(find(info.processes(), 20)->threads, 1u);
  EXPECT_EQ(find(info.processes(), 21)->rss_bytes, 30u * page);
  EXPECT_GT(find(info.processes(), 21)->cpu_percent, 0.0f);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stat(20, 60, 1, 40);
  proc.write("20/schedstat", "9000 0 2\n");
  info.refresh_all();
  EXPECT_EQ(find(info.processes(), 20)->rss_bytes, 40u * page);
  EXPECT_GT(find(info.processes(), 20)->cpu_percent, 0.0f);

  // A parent that ends gives its children a new one, without their running: read again then.
  fs::remove_all(proc.root() + "/23");
  stat(22, 10, 1, 10, 1);
  info.refresh_all();
  info.refresh_all();
  EXPECT_EQ(find(info.processes(), 22)->ppid, 1u);
}

TEST(LinuxSysInfo, DiskBytesPerProcessAndMachineCounters) {
  FakeProc proc;
  const auto io = [](unsigned long long rd, unsigned long long wr) {
    return "rchar: 1\nwchar: 1\nsyscr: 1\nsyscw: 1\nread_bytes: " + std::to_string(rd) + "\nwrite_bytes: " +
           std::to_string(wr) + "\ncancelled_write_bytes: 0\n";
  };
  proc.process(5, "writer", 'R', 1);
  proc.write("5/io", io(4096, 8192));
  proc.process(6, "noio", 'S', 1);  // no io row: unknown, not zero
  proc.process(7, "damaged", 'S', 1);
  proc.write("7/io", "read_bytes: lots\n");
  proc.write("loadavg", "0.50 0.25 0.10 1/100 999\n");
  proc.write("net/dev", "h\nh\n    lo: 100 0 0 0 0 0 0 0 100 0 0 0 0 0 0 0\n  eth0: 1000 0 0 0 0 0 0 0 500 0 0 0 0 0 0 0\n");
  kv::platform::SystemInfo info(proc.root());
  info.refresh_all();
  const auto* w = find(info.processes(), 5);
  EXPECT_EQ(w->disk_read_bytes, 4096u);
  EXPECT_EQ(w->disk_write_bytes, 8192u);
  EXPECT_EQ(w->disk_write_rate, std::nullopt);  // a first reading has no interval
  for (unsigned pid : {6u, 7u}) {
    EXPECT_EQ(find(info.processes(), pid)->disk_write_bytes, std::nullopt) << pid;
    EXPECT_EQ(find(info.processes(), pid)->disk_write_rate, std::nullopt) << pid;
  }
  EXPECT_EQ(info.host().load_average, (std::array<double, 3>{0.5, 0.25, 0.1}));
  EXPECT_TRUE(info.host().network.empty());
  EXPECT_TRUE(info.host().cpu_per_core.empty());

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  proc.process(5, "writer", 'R', 1, 3);  // it ran
  proc.write("5/io", io(4096, 8192 + (1 << 20)));
  proc.write("net/dev", "h\nh\n    lo: 900 0 0 0 0 0 0 0 900 0 0 0 0 0 0 0\n  eth0: 2000 0 0 0 0 0 0 0 500 0 0 0 0 0 0 0\n");
  proc.write("stat", "cpu0 60 0 10 80 0 0 0 0\ncpu1 10 0 10 130 0 0 0 0\nbtime 1700000000\n");
  info.refresh_all();
  w = find(info.processes(), 5);
  EXPECT_EQ(w->disk_read_rate, 0.0);  // known and idle
  ASSERT_TRUE(w->disk_write_rate);
  EXPECT_GT(*w->disk_write_rate, 0.0);
  EXPECT_LE(*w->disk_write_rate, (1 << 20) / 0.2);  // 1 MiB over at least 0.2 s
  ASSERT_EQ(info.host().network.size(), 1u);  // loopback left out
  EXPECT_EQ(info.host().network[0].name, "eth0");
  EXPECT_GT(info.host().network[0].receive_rate, 0.0);
  EXPECT_EQ(info.host().network[0].send_rate, 0.0);
  EXPECT_EQ(info.host().cpu_per_core, (std::vector<float>{100.0f, 0.0f}));

  // A process whose counters stood still, and that has used no CPU since, is not asked again: the
  // counters it had, no bytes since. Once it runs, what it did in between counts in full over both
  // intervals.
  info.refresh_all();  // still
  const auto after_still = std::chrono::steady_clock::now();
  EXPECT_EQ(find(info.processes(), 5)->disk_write_rate, 0.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  proc.write("5/io", io(4096, 8192 + (3 << 20)));
  info.refresh_all();
  w = find(info.processes(), 5);
  EXPECT_EQ(w->disk_write_bytes, 8192u + (1 << 20));
  EXPECT_EQ(w->disk_write_rate, 0.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  proc.process(5, "writer", 'R', 1, 4);
  const double between = std::chrono::duration<double>(std::chrono::steady_clock::now() - after_still).count();
  info.refresh_all();
  w = find(info.processes(), 5);
  EXPECT_EQ(w->disk_write_bytes, 8192u + (3 << 20));
  ASSERT_TRUE(w->disk_write_rate);
  EXPECT_LE(*w->disk_write_rate, (2 << 20) / between);  // 2 MiB over both intervals, not the last 0.1 s
  EXPECT_GT(*w->disk_write_rate, 0.0);

  // The counters went back (a reused pid's process): no rate, the new totals.
  proc.process(5, "writer", 'R', 1, 0, 555);
  proc.write("5/io", io(0, 10));
  info.refresh_all();
  w = find(info.processes(), 5);
  EXPECT_EQ(w->disk_write_bytes, 10u);
  EXPECT_EQ(w->disk_write_rate, std::nullopt);
}

// Another user's process refuses its io row: its figures stay unknown while our own are read.
TEST(LinuxSysInfo, AnotherUsersDiskBytesAreUnknown) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As root every row is readable: become nobody so that pid 1 is someone else's.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    // A change of user makes the process undumpable, which would hide its own rows from it too.
    prctl(PR_SET_DUMPABLE, 1);
    kv::platform::SystemInfo info;
    info.refresh_all();
    const auto* self = find(info.processes(), static_cast<unsigned>(getpid()));
    const auto* init = find(info.processes(), 1);
    if (!self || !self->disk_write_bytes) _exit(11);
    if (!init) _exit(12);
    if (init->disk_write_bytes || init->disk_read_rate) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become nobody, 11: own row unread, 12: no pid 1, 13: pid 1's row read";
}

TEST(Snapshot, MemoryPercentIsZeroWithoutTotal) {
  kv::platform::SystemInfo empty("/nonexistent-proc-root");
  const auto s = kv::collector::build_snapshot(empty);
  EXPECT_EQ(s.memory_percent, 0.0f);
  EXPECT_TRUE(s.processes.empty());
}
