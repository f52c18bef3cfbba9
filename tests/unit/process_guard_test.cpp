/*
 * Checks which processes may be signalled or frozen, and which names the stop, pause, throttle and
 * meeting lists match. A raw number first passes a range check, then a verdict comes from the pid,
 * the name and a kernel flag held against a protection record; freezing adds a refusal for
 * software installers. The list tests run each name under both exact and containment matching,
 * because the rule in use depends on the platform. Protection records are built by hand, except in
 * the one test that reads the live process.
 */
#include "process_guard/process_guard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <span>

#include "battery/battery.hpp"
#include "meeting_mode/meeting_mode.hpp"
#include "optimize/optimize.hpp"

using namespace kv;
using process_guard::Verdict;
using platform::ListMatching;

TEST(ProcessGuard, NeverTheProgramItsAncestorsInitTheKernelOrTheSession) {
  process_guard::Protection p;
  p.self = 4000;
  // Pid 1 is listed here too, yet its case expects Init, so the init check has to come before the
  // ancestor check.
  p.ancestors = {3999, 3000, 1};
  p.names = {"kestoravin", "loginwindow", "gdm-session-worker"};
  struct Case {
    std::uint32_t pid;
    const char* name;
    bool kernel;
    Verdict want;
  } cases[] = {
      {0, "kernel_task", false, Verdict::NoProcess},  // `kill 0` means our own process group
      {1, "ReportCrash", false, Verdict::Init},
      {4000, "ReportCrash", false, Verdict::Self},
      {3999, "sh", false, Verdict::Ancestor},
      {3000, "mds_stores", false, Verdict::Ancestor},
      {2, "kthreadd", true, Verdict::KernelThread},
      {77, "kestoravin", false, Verdict::ProtectedName},  // the dashboard, which thaws on schedule
      {78, "KESTORAVIN", false, Verdict::ProtectedName},
      {79, "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow", false, Verdict::ProtectedName},
      {80, "gdm-session-worker", false, Verdict::ProtectedName},
      {81, "ReportCrash", false, Verdict::Allowed},
      {82, "kestoravin-helper", false, Verdict::Allowed},  // whole names only
  };
  // Pids 78 and 79 show how names are compared: letter case is ignored, and a full path counts by
  // its last component.
  for (const auto& c : cases) EXPECT_EQ(process_guard::judge(p, c.pid, c.name, c.kernel), c.want) << c.pid << " " << c.name;
}

TEST(ProcessGuard, OnlyPidsTheSystemCanHaveReachASignal) {
  process_guard::Protection p;
  p.self = 4000;
  p.ancestors = {3999, 1};
  // The limit is the highest pid allowed, not one past it: 32767 passes and 32768 is refused.
  p.pid_limit = 32767;  // pid_max 32768
  p.updaters = {"packagekitd", "dpkg", "softwareupdated"};
  // Numbers as a store or a tool hands them over: -1 and everything from 2^31 are what `kill`
  // turns into "every process" or a process group.
  struct Case {
    // Signed and 64 bits wide, so that -1 and 4294967295 stay two different inputs instead of
    // wrapping into one another.
    std::int64_t n;
    bool kernel;
    Verdict want;  // Verdict::OutOfRange also for numbers that do not fit a pid at all
  } cases[] = {
      {-1, false, Verdict::OutOfRange},
      {0, false, Verdict::NoProcess},
      {1, false, Verdict::Init},
      {4000, false, Verdict::Self},
      {3999, false, Verdict::Ancestor},
      {2147483648, false, Verdict::OutOfRange},
      {4294967295, false, Verdict::OutOfRange},
      {32768, false, Verdict::OutOfRange},
      {2, true, Verdict::KernelThread},
      {32767, false, Verdict::Allowed},
      {4321, false, Verdict::Allowed},
  };
  for (const auto& c : cases) {
    const auto pid = process_guard::signalable_pid(std::to_string(c.n), p.pid_limit);
    // The text and the number overload must agree on every case, whichever form a caller holds.
    EXPECT_EQ(pid, process_guard::signalable_pid(c.n, p.pid_limit)) << c.n;
    // This is a range check alone. It refuses 0 and 1 but lets 3999 and 4000 through, although
    // they are the ancestor and the program itself, so a caller still has to ask for the verdict.
    EXPECT_EQ(pid.has_value(), c.n >= 2 && c.n <= 32767) << c.n;
    // The verdict takes a 32-bit pid, and the cast would turn -1 into 4294967295. Such numbers can
    // be stopped by the range check alone; 4294967295 itself fits and goes on to be judged.
    if (c.n < 0 || c.n > 0xFFFFFFFFll) {
      EXPECT_EQ(c.want, Verdict::OutOfRange);
      continue;
    }
    EXPECT_EQ(process_guard::judge(p, static_cast<std::uint32_t>(c.n), "victim", c.kernel), c.want) << c.n;
  }
  // The whole text must be plain digits: no sign, blank, suffix or hex prefix. The last one is all
  // digits but too large for a pid.
  for (auto text : {"", "+5", " 5", "5x", "0x10", "99999999999"}) EXPECT_FALSE(process_guard::signalable_pid(text, 32767)) << text;

  // Freezing: never a program that installs software, by name or by the lock it holds.
  EXPECT_EQ(process_guard::judge_freeze(p, 4321, "victim", false, false), Verdict::Allowed);
  // The last argument says whether the process holds an installer's lock. Here it is false, so the
  // name alone decides.
  EXPECT_EQ(process_guard::judge_freeze(p, 4321, "packagekitd", false, false), Verdict::Updater);
  EXPECT_EQ(process_guard::judge_freeze(p, 4321, "/usr/bin/dpkg", false, false), Verdict::Updater);
  // python3 is not in the updater list; the held lock is enough to refuse it.
  EXPECT_EQ(process_guard::judge_freeze(p, 4321, "python3", false, true), Verdict::Updater);
  // The general refusals come before the updater ones: pid 1 is reported as Init even with an
  // updater's name and a lock.
  EXPECT_EQ(process_guard::judge_freeze(p, 1, "packagekitd", false, true), Verdict::Init);
  EXPECT_EQ(process_guard::judge(p, 4321, "packagekitd", false), Verdict::Allowed);  // ending one is not freezing it
}

TEST(ProcessGuard, HeldLocksOfTheKernelTable) {
  const auto locks = platform::parse_proc_locks(
      "1: POSIX  ADVISORY  WRITE 1234 08:02:131 0 EOF\n"
      "1: -> POSIX  ADVISORY  WRITE 999 08:02:131 0 EOF\n"  // waiting, holds nothing
      "2: FLOCK  ADVISORY  WRITE 77 fd:1a:4096 0 EOF\n"
      "3: OFDLCK ADVISORY  READ  -1 00:19:55 0 EOF\n"       // no process to name
      "4: garbage\n");
  // Device numbers in the table are hexadecimal and the inode is decimal: "fd:1a:4096" gives 0xfd,
  // 0x1a and 4096. Lines with no usable holder are dropped without spoiling the rest.
  EXPECT_EQ(locks, (std::vector<platform::HeldLock>{{1234, 8, 2, 131}, {77, 0xfd, 0x1a, 4096}}));
}

TEST(ProcessGuard, CurrentProtectionHoldsThisProcessAndItsParents) {
  const auto p = process_guard::current_protection();
  EXPECT_EQ(p.self, static_cast<std::uint32_t>(getpid()));
  ASSERT_FALSE(p.ancestors.empty());
  // Ancestors run from the nearest outwards, so the direct parent is first.
  EXPECT_EQ(p.ancestors.front(), static_cast<std::uint32_t>(getppid()));
  EXPECT_EQ(process_guard::judge(p, static_cast<std::uint32_t>(getppid()), "anything", false), Verdict::Ancestor);
  EXPECT_EQ(p.pid_limit, platform::pid_limit());
  EXPECT_GE(p.pid_limit, static_cast<std::uint32_t>(getpid()));
  // 4194304 is 2^22, the highest pid_max that 64-bit Linux accepts.
  EXPECT_LE(p.pid_limit, 4194304u);
}

TEST(ListMatching, ExactOnOneSystemContainmentOnTheOther) {
  // The platform picks which table of names is used; both matching rules are then tried on that
  // table.
  const bool linux_lists = platform::list_matching() == ListMatching::Exact;
  struct Case {
    const char* name;
    // Expected answers per rule. Whatever the exact rule accepts in these tables, containment
    // accepts too, but not the other way round.
    bool stop_exact, stop_contained, pause_exact, pause_contained;
    const char* battery_exact;  // description, or nullptr when not throttled
    const char* battery_contained;
  } cases[] = {
      {"ReportCrash", true, true, false, false, nullptr, nullptr},
      {"REPORTCRASH", true, true, false, false, nullptr, nullptr},
      {"Report", false, true, false, false, nullptr, nullptr},           // part of an entry
      {"systemd-homed", false, true, false, false, nullptr, nullptr},    // holds "homed"
      {"VBox", false, true, false, false, nullptr, nullptr},             // part of VBoxHeadless
      {"VBoxHeadless", true, true, false, false, nullptr, nullptr},
      // The containers' VM is never ended: that would stop every container.
      {"com.docker.hyperkit", false, false, false, false, nullptr, nullptr},
      {"qemu-system-x86_64", false, false, false, false, nullptr, nullptr},
      {"mds_stores", false, false, true, true, "Spotlight indexing", "Spotlight indexing"},
      {"Thunderbird", false, false, false, true, nullptr, "iCloud sync"},
      {"mdworker_shared", false, false, true, true, nullptr, "Spotlight indexer"},
      {"", false, false, false, false, nullptr, nullptr},
  };
  // The lists of a Linux desktop: the same two rules over other names.
  const Case linux_cases[] = {
      {"apport", true, true, false, false, nullptr, nullptr},
      {"APPORT", true, true, false, false, nullptr, nullptr},
      {"apport-gtk", false, true, false, false, nullptr, nullptr},
      {"port", false, false, false, false, nullptr, nullptr},  // too short to match as part of an entry
      {"dropbox", false, false, true, true, "Dropbox sync", "Dropbox sync"},
      {"dropbox-helper", false, false, false, true, nullptr, "Dropbox sync"},
      {"fwupdmgr", false, false, false, true, nullptr, "Firmware updates"},
      {"", false, false, false, false, nullptr, nullptr},
  };
  // The arrays have different lengths and so different types; as spans both branches of the
  // conditional have one type.
  for (const auto& c : linux_lists ? std::span<const Case>(linux_cases) : std::span<const Case>(cases)) {
    EXPECT_EQ(optimize::matches_stop_list(c.name, ListMatching::Exact), c.stop_exact) << c.name;
    // Containment works in both directions: the name may be part of an entry, or an entry part of
    // the name.
    EXPECT_EQ(optimize::matches_stop_list(c.name, ListMatching::Containment), c.stop_contained) << c.name;
    EXPECT_EQ(optimize::matches_pause_list(c.name, ListMatching::Exact), c.pause_exact) << c.name;
    EXPECT_EQ(optimize::matches_pause_list(c.name, ListMatching::Containment), c.pause_contained) << c.name;
    // A string_view must not be built from a null pointer, so nullptr becomes an empty optional
    // first.
    auto want = [](const char* d) { return d ? std::optional<std::string_view>(d) : std::nullopt; };
    EXPECT_EQ(battery::throttle_description(c.name, ListMatching::Exact), want(c.battery_exact)) << c.name;
    EXPECT_EQ(battery::throttle_description(c.name, ListMatching::Containment), want(c.battery_contained)) << c.name;
  }
}

TEST(ListMatching, MeetingModeTargetsAndTheEmptyTarget) {
  const auto lines = meeting_mode::parse_ps(
      "  PID UID %CPU RSS COMM\n"
      "  300 501 1.0 1024 /Applications/Docker.app/Contents/MacOS/Docker Desktop\n"
      "  301 501 1.0 1024 slack\n"
      "  302 501 1.0 1024 Slack\n"
      "  303 501 1.0 1024 docker-proxy\n");
  // Returns the pids chosen for user 501 in the order of the ps lines; settings other than the
  // targets keep their defaults.
  auto pids = [&](std::vector<std::string> targets, ListMatching how) {
    meeting_mode::MeetingModeConfig config;
    config.target_processes = std::move(targets);
    std::vector<std::uint32_t> out;
    for (const auto& l : meeting_mode::candidates(lines, 501, config, how)) out.push_back(l.pid);
    return out;
  };
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(pids({"Docker", "Slack"}, ListMatching::Containment), (V{300, 302}));  // case-sensitive parts
  // Exact loses 300, whose name is "Docker Desktop" rather than "Docker", and gains 301, whose
  // lower-case "slack" the case-sensitive rule above passed over.
  EXPECT_EQ(pids({"Docker", "Slack"}, ListMatching::Exact), (V{301, 302}));        // whole names, any case
  EXPECT_EQ(pids({"docker"}, ListMatching::Containment), (V{303}));
  EXPECT_EQ(pids({"docker"}, ListMatching::Exact), V{});
  for (auto how : {ListMatching::Exact, ListMatching::Containment}) EXPECT_EQ(pids({""}, how), V{});  // matches nothing
}
