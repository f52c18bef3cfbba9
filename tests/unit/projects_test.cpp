/*
 * Checks how long projects, meaning groups of processes that share a project folder, have been
 * idle. A tracker is fed snapshots in time order and keeps the moment each project was last busy.
 * A one-shot run has no such history and takes it from a saved record, provided the server that
 * wrote it is still running. On both paths, processes started after the stored moment shorten the
 * idle time. Snapshots are made up, with timestamps and start times on one scale of seconds.
 */
#include "projects/projects.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace kv::projects;
using kv::collector::ProcessInfo;
using kv::collector::SystemSnapshot;

namespace {

ProcessInfo proc(std::uint32_t pid, std::uint64_t start, float cpu = 0, std::optional<std::string> project = "~/src/shop") {
  ProcessInfo p;
  p.pid = pid;
  p.name = "node";
  p.start_time = start;
  p.cpu_percent = cpu;
  p.project = std::move(project);
  return p;
}
SystemSnapshot snap(double t, std::vector<ProcessInfo> procs) {
  SystemSnapshot s;
  s.timestamp = t;
  s.processes = std::move(procs);
  return s;
}
// The result points into the given groups, so they must outlive it. It is null when the project is
// absent, which most callers here do not expect.
const ProjectUsage* shop(const std::vector<ProjectUsage>& groups) {
  for (const auto& g : groups)
    if (g.project && g.name == "~/src/shop") return &g;
  return nullptr;
}

}  // namespace

// The server's own view: idle from the last busy sample, the file's list changing only with it,
// and processes that were all replaced starting the count again.
TEST(ProjectActivity, IdleSinceLastBusyAndRestartedProcessesStartAfresh) {
  ActivityTracker t;
  // Reads back what the tracker has noted, so each snapshot must be passed to note() before it is
  // asked about here.
  const auto idle_at = [&](const SystemSnapshot& s) {
    auto groups = group_by_project(s, {});
    t.fill_idle(groups, s.timestamp);
    return shop(groups)->idle_seconds;
  };
  auto s = snap(1000, {proc(10, 900), proc(11, 900)});
  t.note(s);
  const auto v0 = t.version();
  EXPECT_EQ(idle_at(s), 0.0);
  s = snap(1003, {proc(10, 900, 5.0f), proc(11, 900)});
  t.note(s);
  EXPECT_FALSE(idle_at(s)) << "busy";
  EXPECT_NE(t.version(), v0) << "a project that turned busy leaves the idle list";
  s = snap(1006, {proc(10, 900), proc(11, 900)});
  t.note(s);
  const auto v1 = t.version();
  s = snap(1600, {proc(10, 900), proc(11, 900), proc(12, 1590)});  // a pager started beside them
  t.note(s);
  EXPECT_EQ(t.version(), v1) << "staying idle rewrites nothing";
  // 1600 - 1003 = 597: the count runs from the last busy sample, not from the first quiet one at
  // 1006, and pid 12 starting at 1590 does not reset it.
  EXPECT_EQ(idle_at(s), 597.0);
  std::uint64_t version = 0;
  EXPECT_EQ(t.idle_projects(version), (std::map<std::string, double>{{"~/src/shop", 1003}}));
  // Both restarted between two samples, with no CPU seen: idle only since the new ones started.
  s = snap(1609, {proc(20, 1605), proc(21, 1606)});
  t.note(s);
  // 1609 - 1605 = 4: with no process left from before, the earliest start among the new ones
  // counts, not the 1606 of pid 21.
  EXPECT_EQ(idle_at(s), 4.0);
}

TEST(ProjectActivity, OneShotTakesTheRecordOnlyFromItsRunningServer) {
  const IdleRecord record{4242, 500, {{"~/src/shop", 1000}}};
  // Matches the record in both pid and start time. Having no project, it stays out of the group
  // under test.
  const auto server = proc(4242, 500, 0, std::nullopt);
  struct Case {
    const char* what;
    std::vector<ProcessInfo> procs;
    std::optional<IdleRecord> record;
    IdleSource source;
    std::optional<double> idle;  // of ~/src/shop
  } cases[] = {
      {"known", {server, proc(10, 900)}, record, IdleSource::Server, 86400.0},
      {"no file", {server, proc(10, 900)}, std::nullopt, IdleSource::NoServer, std::nullopt},
      {"its server ended", {proc(10, 900)}, record, IdleSource::NoServer, std::nullopt},
      {"its pid is another program's now", {proc(4242, 501, 0, std::nullopt), proc(10, 900)}, record, IdleSource::NoServer,
       std::nullopt},
      {"busy now", {server, proc(10, 900, 3.0f)}, record, IdleSource::Server, std::nullopt},
      {"not idle at the server's last look", {server, proc(10, 900)}, IdleRecord{4242, 500, {}}, IdleSource::Server, std::nullopt},
      {"restarted since", {server, proc(30, 80000)}, record, IdleSource::Server, 7400.0},
  };
  for (const auto& c : cases) {
    auto groups = group_by_project(snap(87400, c.procs), {});
    // The source tells whether the record could be used, apart from the idle time: a busy project
    // still reports Server while its idle time is empty.
    EXPECT_EQ(fill_idle_from_record(groups, c.record, snap(87400, c.procs)), c.source) << c.what;
    // At time 87400 a project idle since 1000 gives 86400; when its one process started at 80000,
    // it gives 7400.
    EXPECT_EQ(shop(groups)->idle_seconds, c.idle) << c.what;
  }
}

TEST(ProjectActivity, RecordRoundTripsAndDamageReadsAsNone) {
  const IdleRecord r{4242, 1799000000, {{"~/src/shop", 1799000100.5}, {"~/src/blog", 1799000000}}};
  const auto back = parse_idle_record(idle_record_text(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->server_pid, r.server_pid);
  EXPECT_EQ(back->server_start_time, r.server_start_time);
  EXPECT_EQ(back->idle_since, r.idle_since);
  // One bad part rejects the whole record: a negative pid or time, a number in quotes, a missing
  // start time, or a list where an object belongs.
  for (const char* bad : {"", "[]", R"({"server":{"pid":-1,"start_time":1},"idle_since":{}})",
                          R"({"server":{"pid":1,"start_time":1},"idle_since":{"~/a":-5}})",
                          R"({"server":{"pid":1,"start_time":1},"idle_since":{"~/a":"1"}})",
                          R"({"server":{"pid":1},"idle_since":{}})", R"({"server":{"pid":1,"start_time":1},"idle_since":[]})"})
    EXPECT_FALSE(parse_idle_record(bad)) << bad;
}

// A process restarted within an idle project has been idle only since it started; the rest keep
// the project's time. Apps are left out.
TEST(ProjectActivity, EachProcessIsIdleSinceTheLaterOfTheProjectAndItsStart) {
  auto s = snap(10000, {proc(10, 100), proc(11, 9000), proc(12, 100, 0, std::nullopt)});
  auto groups = group_by_project(s, {});
  for (auto& g : groups)
    if (g.project) set_idle_since(g, 1000, s.timestamp);
  // Pid 10 has run since 100, so the project keeps its full 10000 - 1000 = 9000 although pid 11 is
  // younger.
  EXPECT_EQ(shop(groups)->idle_seconds, 9000.0);
  // Pid 11 started at 9000, later than the project's 1000, so it gets 10000 - 9000 = 1000. Pid 12
  // has no project and gets no entry.
  EXPECT_EQ(idle_seconds_by_pid(groups, s.timestamp), (std::map<std::uint32_t, double>{{10, 9000}, {11, 1000}}));
}

TEST(ProjectActivity, ThisProgramIsNoPartOfAProject) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The test's own pid stands in the same project at 40 percent; if it were counted, the sum below
  // would not be zero.
  const auto groups = group_by_project(snap(1, {proc(self, 1, 40.0f), proc(10, 1)}), {});
  ASSERT_NE(shop(groups), nullptr);
  EXPECT_EQ(shop(groups)->processes.size(), 1u);
  EXPECT_EQ(shop(groups)->cpu_percent, 0.0f);
}
