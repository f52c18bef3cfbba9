/*
 * Checks which processes may be acted on and how names are compared with the lists that select
 * them. The first half judges a pid and name against a protection record, once hand-made and once
 * taken from the running test. The second half runs the stop, pause, battery and meeting-mode
 * lists under both matching rules. The rule is passed as an argument, so either one can be tested
 * on either system; what differs between systems is the content of the built-in lists.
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

// A process can fit several reasons, so the order of the checks shows in the result. Pid 1 is also
// listed as an ancestor below, yet the verdict must be Init. The name is irrelevant for the
// pid-based verdicts: "ReportCrash" is allowed as pid 81 and refused as 4000.
TEST(ProcessGuard, NeverTheProgramItsAncestorsInitTheKernelOrTheSession) {
  process_guard::Protection p;
  p.self = 4000;
  p.ancestors = {3999, 3000, 1};
  // Compared without regard to case and against the last path component, so a full path ending in
  // /loginwindow is caught, while "kestoravin-helper" is not.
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
  for (const auto& c : cases) EXPECT_EQ(process_guard::judge(p, c.pid, c.name, c.kernel), c.want) << c.pid << " " << c.name;
}

// Uses the real process, so the values come from getpid and getppid. Ancestors are stored nearest
// first, with the direct parent at the front.
TEST(ProcessGuard, CurrentProtectionHoldsThisProcessAndItsParents) {
  const auto p = process_guard::current_protection();
  EXPECT_EQ(p.self, static_cast<std::uint32_t>(getpid()));
  ASSERT_FALSE(p.ancestors.empty());
  EXPECT_EQ(p.ancestors.front(), static_cast<std::uint32_t>(getppid()));
  // The harmless name and the false kernel flag leave the ancestor list as the reason for the
  // refusal.
  EXPECT_EQ(process_guard::judge(p, static_cast<std::uint32_t>(getppid()), "anything", false), Verdict::Ancestor);
}

TEST(ListMatching, ExactOnOneSystemContainmentOnTheOther) {
  // The system's own rule serves here just to pick the table whose names fit its built-in lists.
  const bool linux_lists = platform::list_matching() == ListMatching::Exact;
  struct Case {
    const char* name;
    // One expected answer per list and rule. Exact compares whole names in any case. Containment
    // also accepts a name that holds an entry, or is held by one: "apport-gtk" holds "apport", and
    // "Report" is part of "ReportCrash".
    bool stop_exact, stop_contained, pause_exact, pause_contained;
    const char* battery_exact;  // description, or nullptr when not throttled
    const char* battery_contained;
  } cases[] = {
      {"ReportCrash", true, true, false, false, nullptr, nullptr},
      {"REPORTCRASH", true, true, false, false, nullptr, nullptr},
      {"Report", false, true, false, false, nullptr, nullptr},           // part of an entry
      {"systemd-homed", false, true, false, false, nullptr, nullptr},    // holds "homed"
      {"docker", false, true, false, false, nullptr, nullptr},           // the CLI, part of com.docker.hyperkit
      {"com.docker.hyperkit", true, true, false, false, nullptr, nullptr},
      {"qemu-system-x86_64", true, true, false, false, nullptr, nullptr},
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
  // The two arrays have different lengths and therefore different types; wrapping both in a span
  // lets the conditional expression choose between them.
  for (const auto& c : linux_lists ? std::span<const Case>(linux_cases) : std::span<const Case>(cases)) {
    EXPECT_EQ(optimize::matches_stop_list(c.name, ListMatching::Exact), c.stop_exact) << c.name;
    EXPECT_EQ(optimize::matches_stop_list(c.name, ListMatching::Containment), c.stop_contained) << c.name;
    EXPECT_EQ(optimize::matches_pause_list(c.name, ListMatching::Exact), c.pause_exact) << c.name;
    EXPECT_EQ(optimize::matches_pause_list(c.name, ListMatching::Containment), c.pause_contained) << c.name;
    // Turns nullptr into an empty optional, since a string_view must not be built from a null
    // pointer.
    auto want = [](const char* d) { return d ? std::optional<std::string_view>(d) : std::nullopt; };
    EXPECT_EQ(battery::throttle_description(c.name, ListMatching::Exact), want(c.battery_exact)) << c.name;
    EXPECT_EQ(battery::throttle_description(c.name, ListMatching::Containment), want(c.battery_contained)) << c.name;
  }
}

TEST(ListMatching, MeetingModeTargetsAndTheEmptyTarget) {
  // The command is the last column and may hold spaces, so "Docker Desktop" has to stay in one
  // piece with its path.
  const auto lines = meeting_mode::parse_ps(
      "  PID UID %CPU RSS COMM\n"
      "  300 501 1.0 1024 /Applications/Docker.app/Contents/MacOS/Docker Desktop\n"
      "  301 501 1.0 1024 slack\n"
      "  302 501 1.0 1024 Slack\n"
      "  303 501 1.0 1024 docker-proxy\n");
  // Returns the pids chosen for a list of targets, in input order. The four lines carry uid 501,
  // the one passed in, so the names alone decide.
  auto pids = [&](std::vector<std::string> targets, ListMatching how) {
    meeting_mode::MeetingModeConfig config;
    config.target_processes = std::move(targets);
    std::vector<std::uint32_t> out;
    for (const auto& l : meeting_mode::candidates(lines, 501, config, how)) out.push_back(l.pid);
    return out;
  };
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(pids({"Docker", "Slack"}, ListMatching::Containment), (V{300, 302}));  // case-sensitive parts
  // Pid 300 drops out because its name is "Docker Desktop", not "Docker"; pid 301 comes in because
  // case no longer counts.
  EXPECT_EQ(pids({"Docker", "Slack"}, ListMatching::Exact), (V{301, 302}));        // whole names, any case
  EXPECT_EQ(pids({"docker"}, ListMatching::Containment), (V{303}));
  EXPECT_EQ(pids({"docker"}, ListMatching::Exact), V{});
  // Every string contains the empty string, so without a rule of its own an empty target would
  // select every process under Containment.
  for (auto how : {ListMatching::Exact, ListMatching::Containment}) EXPECT_EQ(pids({""}, how), V{});  // matches nothing
}
