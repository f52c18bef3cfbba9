// The Linux platform readings against fake kernel trees: batteries, memory pressure, the data
// folder and listening sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "battery/battery.hpp"
#include "collector/snapshot.hpp"
#include "platform/data_dir.hpp"
#include "platform/linux/sysfs.hpp"
#include "platform/listeners.hpp"
#include "platform/os.hpp"
#include "platform/power_supply.hpp"
#include "platform/pressure.hpp"

namespace fs = std::filesystem;
using namespace kv::platform;

namespace {

// Recorded tree that the tests below only read. Their expected numbers (62 %, 150 minutes, 412
// cycles, "warn") come from its files, so a change there has to be made here too.
const fs::path kLaptop = fs::path(KV_FIXTURES) / "linux/laptop";

// A fake root folder for trees a test writes itself.
class FakeRoot {
 public:
  // The pid keeps test programs running side by side apart, and the counter keeps several roots
  // within one program apart, as in a loop that builds one per case.
  FakeRoot() : root_(fs::temp_directory_path() / ("kv-root-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
    fs::create_directories(root_);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the fake descriptors
  // that point at /dev/null or at no real file do no harm here.
  ~FakeRoot() { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    // An ofstream creates no folders, so the parents come first. The temporary stream closes at
    // the end of its statement, which puts the text on disk before a reader opens the file.
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  // Writes one file per attribute, each ending in a newline as in sysfs. A second call with the
  // same name overwrites the attributes it lists and leaves the others as they were.
  void supply(const std::string& name, std::initializer_list<std::pair<const char*, const char*>> attrs) {
    for (const auto& [k, v] : attrs) write("sys/class/power_supply/" + name + "/" + k, std::string(v) + "\n");
  }
  const fs::path& path() const { return root_; }

 private:
  static inline int n_ = 0;
  fs::path root_;
};

}  // namespace

TEST(PowerSupply, LaptopOnBatteryIgnoresAPeripheralsBattery) {
  const PowerReading r = read_sysfs_power(kLaptop);
  EXPECT_TRUE(r.battery_present);
  EXPECT_DOUBLE_EQ(r.percent, 62);  // the kernel's capacity, not the mouse's 5 %
  EXPECT_FALSE(r.charging);
  EXPECT_EQ(r.power_source, "Battery");
  EXPECT_EQ(r.time_remaining_minutes, 150u);  // 31 Wh at 12.4 W
  ASSERT_TRUE(r.health_percent.has_value());
  EXPECT_NEAR(*r.health_percent, 87.72, 0.01);  // 50 of 57 Wh
  EXPECT_EQ(r.cycle_count, 412u);

  const auto s = kv::battery::status_from(r);
  // The health of 87.72 is cut to 87 here, not rounded to 88, and 150 minutes become 2h 30m.
  EXPECT_EQ(kv::battery::format_battery_status(s),
            "  🔋 62% (On Battery)\n  Power source: Battery\n  Time remaining: 2h 30m\n  Health: \x1b[32m87%\x1b[0m\n"
            "  Cycle count: 412\n");
}

TEST(PowerSupply, ChargeUnitsChargingAndSeveralBatteries) {
  FakeRoot root;
  // Charge counters (µAh) instead of energy; charging on mains; no capacity file, no cycle count.
  root.supply("BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"charge_now", "2000000"}, {"charge_full", "4000000"},
                       {"charge_full_design", "4000000"}, {"cycle_count", "0"}});
  root.supply("BAT1", {{"type", "Battery"}, {"status", "Full"}, {"charge_now", "4000000"}, {"charge_full", "4000000"},
                       {"charge_full_design", "5000000"}});
  root.supply("ADP1", {{"type", "Mains"}, {"online", "1"}});
  // BAT0 is charging while BAT1 is full: one charging battery is enough for the whole reading to
  // count as charging.
  const PowerReading r = read_sysfs_power(root.path());
  EXPECT_TRUE(r.battery_present);
  EXPECT_DOUBLE_EQ(r.percent, 75);  // 6 of 8 Ah over both
  EXPECT_TRUE(r.charging);
  EXPECT_EQ(r.power_source, "AC");
  // Neither battery has a file that gives a rate, so there is nothing to divide the charge by.
  EXPECT_FALSE(r.time_remaining_minutes.has_value());
  // Full charges are summed before dividing: (4 + 4) of (4 + 5) Ah is 88.9 %. The mean of the two
  // batteries' own health, 100 % and 80 %, would be 90 % and fail here.
  EXPECT_NEAR(*r.health_percent, 8.0 / 9.0 * 100, 0.001);
  EXPECT_FALSE(r.cycle_count.has_value());  // 0 is the driver's "not known"
}

TEST(PowerSupply, NoBatteryIsNeverZeroPercent) {
  FakeRoot root;
  // Both passes share one root: the first has only the mouse, the second adds mains beside it. The
  // mouse is left out because of its "Device" scope, so its 40 % must not turn up as the machine's
  // charge.
  for (bool with_mains : {false, true}) {
    if (with_mains) root.supply("AC", {{"type", "Mains"}, {"online", "1"}});
    root.supply("hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "40"}});
    const PowerReading r = read_sysfs_power(root.path());
    EXPECT_FALSE(r.battery_present);
    EXPECT_EQ(r.power_source, with_mains ? "AC" : "Unknown");
    const auto s = kv::battery::status_from(r);
    EXPECT_FALSE(s.is_present);
    // The report of a machine without a battery promises no battery time.
    const auto rep = kv::battery::report_from(s, {{"busy", 1, 90, 90, kv::battery::ImpactLevel::VeryHigh, false}});
    // The process passed in has a very high impact, so the 0 comes from the missing battery and
    // not from an empty list.
    EXPECT_EQ(rep.estimated_battery_gain_minutes, 0u);
  }
  // A root that does not exist reads as a machine without a battery; it does not throw.
  EXPECT_FALSE(read_sysfs_power(root.path() / "nothing-here").battery_present);
}

// With no mains supply listed, the source has to follow from the battery's status alone: "Full"
// and "Not charging" imply AC, while "Unknown" stays unknown and is not taken for battery use.
TEST(PowerSupply, StateAsTheKernelSaysIt) {
  struct Case {
    const char* status;
    const char* mains_online;  // nullptr: no mains supply listed
    const char* state;
    const char* source;
    const char* line;
  } cases[] = {
      {"Full", nullptr, "Full", "AC", "  🔋 100% (Full)\n"},
      {"Full", "1", "Full", "AC", "  🔋 100% (Full)\n"},
      {"Not charging", "1", "Not charging", "AC", "  🔋 100% (Not charging)\n"},  // held at a charge limit
      {"Not charging", nullptr, "Not charging", "AC", "  🔋 100% (Not charging)\n"},
      {"Unknown", nullptr, "Unknown", "Unknown", "  🔋 100% (Unknown)\n"},
      {"Discharging", "0", "Discharging", "Battery", "  🔋 100% (On Battery)\n"},
      {"Charging", "1", "Charging", "AC", "  ⚡ 100% (Charging)\n"},
  };
  for (const auto& c : cases) {
    // A fresh root for each case, because a mains supply left over from the case before would
    // change the source of those that list none.
    FakeRoot root;
    root.supply("BAT0", {{"type", "Battery"}, {"status", c.status}, {"capacity", "100"}});
    if (c.mains_online) root.supply("AC", {{"type", "Mains"}, {"online", c.mains_online}});
    const PowerReading r = read_sysfs_power(root.path());
    EXPECT_EQ(r.state, c.state) << c.status;
    EXPECT_EQ(r.power_source, c.source) << c.status;
    const std::string text = kv::battery::format_battery_status(kv::battery::status_from(r));
    // Compares the first line only, its newline included. Were there no newline, npos + 1 wraps to
    // 0 and the empty string fails the comparison.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.line) << c.status;
  }
}

// A row counts when its mode is "block" and it holds off sleep or idle; delays and the lid switch
// do not count. The first and the next-to-last columns may contain spaces, and "42 of 7" puts
// numbers in the reason, so the pid cannot be found by counting words from the left or by taking
// just any number.
TEST(PowerSupply, SleepInhibitorsThatBlock) {
  const std::string list =
      "GNOME Shell 1000 ada  2001 gnome-shell  sleep             GNOME needs to lock the screen delay\n"
      "Video player 1000 ada 2002 mpv          idle              Playing video                  block\n"
      "ModemManager 0    root 723 ModemManager sleep             ModemManager needs to reset    delay\n"
      "kestoravin   1000 ada  2003 make        sleep:shutdown    Long build 42 of 7             block\n"
      "NetworkManager 0  root 801 NetworkManager handle-lid-switch Lid                          block\n"
      "broken line\n";
  EXPECT_EQ(parse_sleep_inhibitors(list), (std::set<std::uint32_t>{2002, 2003}));
  EXPECT_TRUE(parse_sleep_inhibitors("").empty());
}

TEST(Pressure, LevelsFromStallShares) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The pairs sit on either side of the limits. "some" gives warn from 10 and critical from 40;
  // "full" gives critical from 5, even where "some" is only 6. A missing "full" line is accepted,
  // a missing "some" line is not. The longer averages are 0 throughout, so avg10 alone decides.
  const Case cases[] = {
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", "normal"},
      {"some avg10=9.99 avg60=0 avg300=0 total=1\nfull avg10=4.99 avg60=0 avg300=0 total=1\n", "normal"},
      {"some avg10=10.00 avg60=0 avg300=0 total=1\nfull avg10=0.00 avg60=0 avg300=0 total=1\n", "warn"},
      {"some avg10=39.99 avg60=0 avg300=0 total=1\n", "warn"},
      {"some avg10=40.00 avg60=0 avg300=0 total=1\nfull avg10=0.00 avg60=0 avg300=0 total=1\n", "critical"},
      {"some avg10=6.00 avg60=0 avg300=0 total=1\nfull avg10=5.00 avg60=0 avg300=0 total=1\n", "critical"},
      {"full avg10=50.00 avg60=0 avg300=0 total=1\n", "unknown"},  // no "some" line: not a reading
      {"some avg10=abc\n", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_pressure_from_psi(c.text), c.want) << c.text;
  EXPECT_EQ(read_psi_memory_pressure(kLaptop), "warn");
  EXPECT_EQ(read_psi_memory_pressure(kLaptop / "no-such-root"), "unknown");  // a kernel without PSI
}

TEST(DataDir, XdgRulesAndTheOlderFolder) {
  std::set<fs::path> dirs, with_files;
  // Both lambdas look into the sets by reference, so each insert below changes the pretended disk
  // for the calls after it. The steps therefore build on one another and cannot be reordered.
  auto is_dir = [&](const fs::path& p) { return dirs.count(p) > 0; };
  auto holds = [&](const fs::path& p) { return with_files.count(p) > 0; };
  const std::string home = "/home/ada";
  const fs::path legacy = "/home/ada/Library/Application Support/kestoravin";

  auto c = xdg_data_dir(home, std::nullopt, is_dir, holds);
  EXPECT_EQ(c.path, "/home/ada/.local/share/kestoravin");  // a new user: never ~/Library
  EXPECT_FALSE(c.standard_path.has_value());
  EXPECT_EQ(xdg_data_dir(home, "/data/xdg", is_dir, holds).path, "/data/xdg/kestoravin");
  EXPECT_EQ(xdg_data_dir(home, "relative/xdg", is_dir, holds).path, "/home/ada/.local/share/kestoravin");  // must be absolute
  // With neither a home nor an XDG folder, only the bare name is left, relative to the working
  // directory.
  EXPECT_EQ(xdg_data_dir(std::nullopt, std::nullopt, is_dir, holds).path, "kestoravin");
  EXPECT_EQ(xdg_data_dir(std::nullopt, "/data/xdg", is_dir, holds).path, "/data/xdg/kestoravin");

  dirs.insert(legacy);  // an empty older folder is nothing to keep
  EXPECT_EQ(xdg_data_dir(home, std::nullopt, is_dir, holds).path, "/home/ada/.local/share/kestoravin");
  with_files.insert(legacy);  // only the older folder holds data: it stays in use, and says where it would go
  c = xdg_data_dir(home, std::nullopt, is_dir, holds);
  EXPECT_EQ(c.path, legacy);
  EXPECT_EQ(c.standard_path, fs::path("/home/ada/.local/share/kestoravin"));

  // The standard folder is added to dirs but not to with_files: that it exists is enough to win,
  // even though only the older one holds files.
  dirs.insert("/home/ada/.local/share/kestoravin");  // both: the standard one wins
  c = xdg_data_dir(home, std::nullopt, is_dir, holds);
  EXPECT_EQ(c.path, "/home/ada/.local/share/kestoravin");
  EXPECT_FALSE(c.standard_path.has_value());
}

TEST(Listeners, ProcNetTcpAndAddresses) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1538 00000000:0000 0A 00000000:00000000 00:00000000 00000000   108        0 21001 1 0\n"
      "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 21002 1 0\n"
      "   2: 0100007F:1538 0100007F:D431 01 00000000:00000000 00:00000000 00000000   108        0 21003 1 0\n";  // established
  const auto a = parse_proc_net_tcp(v4, false);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].port, 5432);
  EXPECT_EQ(a[0].local_address, "127.0.0.1:5432");
  EXPECT_EQ(a[0].inode, 21001u);
  EXPECT_EQ(a[1].local_address, "*:22");

  // An IPv6 address is four 32-bit words, each with its bytes reversed: B80D0120 gives 2001:0db8,
  // and a last word of 01000000 gives ::1. This table has no heading line, unlike the one above,
  // so the first row must not be skipped blindly.
  const std::string v6 =
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
      "00000000  1000        0 31001 1 0\n"
      "   1: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
      "00000000  1000        0 31002 1 0\n"
      "   2: B80D0120000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
      "00000000  1000        0 31003 1 0\n";
  const auto b = parse_proc_net_tcp(v6, true);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].local_address, "[::1]:8080");
  // The all-zero IPv6 address is shown as "*", just like the IPv4 one.
  EXPECT_EQ(b[1].local_address, "*:3000");
  EXPECT_EQ(b[2].local_address, "[2001:db8::1]:80");
}

// A fake /proc: descriptors are symbolic links whose text is what the kernel would show.
TEST(Listeners, OwnersFromAFakeProcTree) {
  FakeRoot proc;
  // The targets need not exist: only the text of the link matters, and "socket:[500]" is tied to a
  // listener by the inode number in brackets.
  auto fd = [&](const std::string& pid, int n, const std::string& target) {
    fs::create_directories(proc.path() / pid / "fd");
    fs::create_symlink(target, proc.path() / pid / "fd" / std::to_string(n));
  };
  fd("1", 0, "/dev/null");
  fd("1", 3, "socket:[500]");
  proc.write("1/comm", "init\n");
  fd("7", 4, "socket:[5000]");  // a connected socket, not a listener
  fd("7", 5, "socket:[600");    // cut short: not a socket link
  fd("7", 6, "socket:[600]");
  proc.write("7/comm", "web server\n");
  // More descriptors than one directory read returns, with listeners spread among them.
  for (int n = 0; n < 600; ++n)
    fd("31", n, n % 100 == 99 ? "socket:[" + std::to_string(700 + n / 100) + "]" : "pipe:[" + std::to_string(90000 + n) + "]");
  proc.write("31/comm", "db\n");
  // "systemd-resolve" has 15 characters, the longest name the kernel keeps in comm, so a name of
  // that length may have lost its end.
  fd("12", 3, "socket:[650]");  // the kernel's name was cut: the command line's is the name
  proc.write("12/comm", "systemd-resolve\n");
  // The length of 30 keeps the closing NUL that separates arguments in a real cmdline; without it
  // the string would end before that byte.
  proc.write("12/cmdline", std::string("/lib/systemd/systemd-resolved\0", 30));
  proc.write("40/comm", "gone\n");  // no fd folder: another user's process, or one that ended
  fd("self", 9, "socket:[800]");     // not a pid
  // A listener inherited by children, one of them with a pid wrapped below its parent's: the
  // parent's, whichever of them the listing shows first.
  fd("29", 3, "socket:[900]");
  proc.write("29/comm", "sleep\n");
  // The fourth field is the parent's pid, here 300. Choosing the lowest pid that holds socket 900
  // would name this child instead of the server.
  proc.write("29/stat", "29 (sleep) S 300 300 300 0 -1 4194304 90 0 0 0 2 1 0 0 20 0 1 0 500 8192000 250\n");
  fd("300", 3, "socket:[900]");
  proc.write("300/comm", "dev server\n");
  // The name in parentheses contains a space, so splitting the line at spaces would shift the
  // parent's pid out of its place.
  proc.write("300/stat", "300 (dev server) S 1 300 300 0 -1 4194304 90 0 0 0 2 1 0 0 20 0 1 0 500 8192000 250\n");
  fd("310", 3, "socket:[900]");
  proc.write("310/comm", "sleep\n");
  proc.write("310/stat", "310 (sleep) S 300 300 300 0 -1 4194304 90 0 0 0 2 1 0 0 20 0 1 0 500 8192000 250\n");
  proc.write("net/tcp", "");

  std::vector<ListenSocket> sockets = {{600, 8080, "*:8080"}, {500, 22, "*:22"}, {800, 9000, "[::1]:9000"},
                                      {650, 53, "127.0.0.53:53"}, {900, 3000, "127.0.0.1:3000"}};
  // Owners come back in the order of the sockets passed in, and the loop below compares by index.
  // Socket 800 has no owner and leaves no gap.
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::string, std::string>> want = {
      {8080, 7, "web server", "*:8080"}, {22, 1, "init", "*:22"}, {53, 12, "systemd-resolved", "127.0.0.53:53"},
      {3000, 300, "dev server", "127.0.0.1:3000"}};
  // Process 31 holds sockets 700 to 705 at descriptors 99, 199 and so on up to 599. Each is paired
  // with a port from 5432 to 5437, so a directory read that stops early loses some of them.
  for (std::uint16_t k = 0; k < 6; ++k) {
    const std::uint16_t port = static_cast<std::uint16_t>(5432 + k);
    sockets.push_back({700u + k, port, "127.0.0.1:" + std::to_string(port)});
    want.emplace_back(port, 31, "db", "127.0.0.1:" + std::to_string(port));
  }
  const ListenerScan scan = attach_owners(sockets, proc.path());
  ASSERT_EQ(scan.owned.size(), want.size());
  EXPECT_EQ(scan.unowned, 1u);  // 800 is held by nothing with a pid
  for (std::size_t i = 0; i < want.size(); ++i) {
    const TcpListener& l = scan.owned[i];
    EXPECT_EQ(std::tie(l.port, l.pid, l.process_name, l.local_address),
              std::tie(std::get<0>(want[i]), std::get<1>(want[i]), std::get<2>(want[i]), std::get<3>(want[i])));
  }

  // Without owners the two on every interface are listed apart from the count.
  const ListenerScan none = attach_owners(sockets, proc.path() / "missing");
  // Eleven sockets were passed in. Those on *:8080 and *:22 are listed by themselves, which leaves
  // nine in the count.
  EXPECT_EQ(none.unowned, sockets.size() - 2);
  ASSERT_EQ(none.unowned_any_address.size(), 2u);
  EXPECT_EQ(none.unowned_any_address[0].local_address, "*:8080");
  EXPECT_TRUE(attach_owners({}, proc.path()).owned.empty());
}

TEST(Listeners, FindsThisProcessAsTheOwnerOfItsListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the kernel picks a free one, and getsockname reads it back below. A
  // fixed port could already be taken.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  // The scan has to run while the socket is still open. The socket is closed before the checks, so
  // a failed ASSERT, which returns at once, does not leak it.
  const auto scan = list_tcp_listeners();
  ::close(fd);
  ASSERT_TRUE(scan.has_value());
  const auto it = std::find_if(scan->owned.begin(), scan->owned.end(), [&](const TcpListener& l) { return l.port == port; });
  ASSERT_NE(it, scan->owned.end());
  EXPECT_EQ(it->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(it->local_address, "127.0.0.1:" + std::to_string(port));
  std::ifstream comm("/proc/self/comm");
  std::string own_name;
  std::getline(comm, own_name);
  EXPECT_EQ(it->process_name, own_name);
}

TEST(Os, KernelThreadsSortAfterUserProcessesOfEqualCpu) {
  using kv::collector::ProcessInfo;
  std::vector<ProcessInfo> ps = {
      {30, "kworker/0:1", 0, 0, 0, "Idle", 2, 0},   {2, "kthreadd", 0, 0, 0, "Sleep", 0, 0},
      {40, "bash", 0, 4 << 20, 0, "Sleep", 1, 0},   {41, "vim", 0, 9 << 20, 0, "Sleep", 1, 0},
      {31, "ksoftirqd/0", 1.5, 0, 0, "Sleep", 2, 0}, {42, "node", 1.5, 1 << 20, 0, "Run", 1, 0},
  };
  // The order is CPU first, then user processes before kernel threads, then memory: vim with 9 MiB
  // precedes bash with 4. Where the comparison finds two entries equal, stable_sort keeps them in
  // their input order.
  std::stable_sort(ps.begin(), ps.end(), [](const auto& a, const auto& b) { return kv::collector::busier_first(a, b); });
  std::vector<std::string> names;
  for (const auto& p : ps) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"node", "ksoftirqd/0", "vim", "bash", "kworker/0:1", "kthreadd"}));
  EXPECT_TRUE(is_kernel_thread(2, 0));
  // Pid 1 has parent 0 just like kthreadd, so a parent of 0 alone does not make a kernel thread.
  EXPECT_FALSE(is_kernel_thread(1, 0));
}

TEST(Os, EveryLinuxServiceThatIsPausedIsResumed) {
  // Whatever optimize or battery optimize freezes, battery restore finds again, long names included.
  const auto throttle = battery_throttle_list();
  const auto pause = optimize_pause_list();
  // The lists are optional and are dereferenced below, so this must come first and end the test if
  // one is absent.
  ASSERT_TRUE(throttle && pause && meeting_mode_targets() && optimize_stop_list());
  std::vector<ProcessSample> stopped;
  auto add = [&](std::string_view name) {
    ProcessSample& s = stopped.emplace_back();
    // The new entry is already counted in size(), so pids run from 1001 and stay distinct, even
    // for a name that appears in both lists.
    s.pid = 1000 + static_cast<std::uint32_t>(stopped.size());
    s.name = std::string(name);
    s.status = "Stop";
  };
  for (const auto& t : *throttle) add(t.name);
  for (auto n : *pause) add(n);
  // Comparing sizes is enough because each sample has a pid of its own: one name that is not
  // recognised makes the result shorter.
  EXPECT_EQ(kv::battery::pids_to_resume(stopped).size(), stopped.size());
}
