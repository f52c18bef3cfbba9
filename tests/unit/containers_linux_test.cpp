// Containers found by cgroup in a fake /proc and /sys tree: hybrid v1 (as Podman with cgroupfs
// lays it out) and pure v2 (as Docker with systemd does).
#include <gtest/gtest.h>

#include <fstream>

#include "containers/containers.hpp"
#include "platform/cgroup.hpp"

namespace {

namespace fs = std::filesystem;
const std::string kTreeId = "6472418693db88167b4001e2101726a78579ed8bf3de9b8e96649e14c7706c86";

class CgroupTree : public ::testing::Test {
 protected:
  fs::path root_ = fs::temp_directory_path() / ("kv-cgroups-" + std::to_string(::getpid()));
  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(root_);
    // No engine: only the tree speaks.
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("KESTORAVIN_TEST_ENGINE_ROOT", root_.c_str(), 1);
    ::unsetenv("DOCKER_HOST");
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  static kv::collector::ProcessInfo proc(std::uint32_t pid, std::optional<std::uint32_t> ppid, const char* name) {
    kv::collector::ProcessInfo p;
    p.pid = pid;
    p.ppid = ppid;
    p.name = name;
    return p;
  }
};

TEST_F(CgroupTree, HybridV1GroupsGiveTheFiguresAndNameTheProcesses) {
  const std::string group = "/libpod_parent/libpod-" + kTreeId;
  const std::string lines = "4:memory:" + group + "\n2:cpuacct:" + group + "\n7:blkio:" + group + "\n6:freezer:" + group + "\n0::" + group + "\n";
  write("proc/101/cgroup", lines);
  write("proc/102/cgroup", lines);
  write("proc/200/cgroup", "0::/user.slice\n");  // never read: not under a container monitor
  write("sys/fs/cgroup/cpuacct" + group + "/cpuacct.usage", "1000000000\n");
  write("sys/fs/cgroup/memory" + group + "/memory.usage_in_bytes", "300000000\n");
  write("sys/fs/cgroup/memory" + group + "/memory.stat", "cache 1\ntotal_inactive_file 100000000\n");
  write("sys/fs/cgroup/memory" + group + "/memory.limit_in_bytes", "9223372036854771712\n");
  write("sys/fs/cgroup/blkio" + group + "/blkio.throttle.io_service_bytes_recursive", "8:0 Read 0\n8:0 Write 0\nTotal 0\n");
  write("sys/fs/cgroup/freezer" + group + "/freezer.state", "THAWED\n");

  kv::containers::MonitorOptions o;
  o.proc_root = root_.string();
  o.sys_root = root_.string();
  kv::containers::Monitor monitor(o);
  kv::collector::SystemSnapshot snap;
  snap.processes = {proc(100, 1, "conmon"), proc(101, 100, "postgres"), proc(102, 101, "postgres"), proc(200, 1, "bash")};
  monitor.sample(snap);
  ASSERT_EQ(snap.containers.size(), 1u);
  const auto& c = snap.containers[0];
  EXPECT_EQ(c.id, kTreeId);
  EXPECT_EQ(c.name, kTreeId.substr(0, 12));  // no engine to name it
  EXPECT_EQ(c.state, "running");
  EXPECT_EQ(c.memory_bytes, 200000000u);
  EXPECT_EQ(c.memory_limit_bytes, std::nullopt);
  EXPECT_EQ(c.pids, (std::vector<std::uint32_t>{101, 102}));
  EXPECT_EQ(snap.processes[1].container, kTreeId.substr(0, 12));
  EXPECT_EQ(snap.processes[0].container, "");  // the monitor itself is the engine's
  EXPECT_EQ(snap.processes[3].container, "");

  // A second reading: the group's CPU time and writes grew, and the engine froze it.
  write("sys/fs/cgroup/cpuacct" + group + "/cpuacct.usage", "1500000000\n");
  write("sys/fs/cgroup/blkio" + group + "/blkio.throttle.io_service_bytes_recursive", "8:0 Read 0\n8:0 Write 4096\nTotal 4096\n");
  write("sys/fs/cgroup/freezer" + group + "/freezer.state", "FROZEN\n");
  kv::collector::SystemSnapshot again;
  again.processes = snap.processes;
  monitor.sample(again);
  ASSERT_EQ(again.containers.size(), 1u);
  EXPECT_GT(again.containers[0].cpu_percent, 0.0f);
  EXPECT_GT(again.containers[0].disk_write_rate.value_or(0), 0.0);
  EXPECT_EQ(again.containers[0].disk_read_rate, 0.0);
  EXPECT_EQ(again.containers[0].state, "paused");

  // Its group gone (the container stopped): it is no longer listed.
  fs::remove_all(root_ / "sys/fs/cgroup");
  kv::collector::SystemSnapshot after;
  after.processes = snap.processes;
  monitor.sample(after);
  EXPECT_TRUE(after.containers.empty());
}

TEST_F(CgroupTree, PureV2FilesAndLimits) {
  const std::string group = "/system.slice/docker-" + kTreeId + ".scope";
  write("sys/fs/cgroup/cgroup.controllers", "cpu io memory\n");
  write("sys/fs/cgroup" + group + "/cpu.stat", "usage_usec 2000\n");
  write("sys/fs/cgroup" + group + "/memory.current", "5000\n");
  write("sys/fs/cgroup" + group + "/memory.stat", "anon 4000\ninactive_file 1000\n");
  write("sys/fs/cgroup" + group + "/memory.max", "1048576\n");
  write("sys/fs/cgroup" + group + "/io.stat", "8:0 rbytes=10 wbytes=20\n");
  write("sys/fs/cgroup" + group + "/cgroup.events", "populated 1\nfrozen 1\n");
  const auto g = kv::platform::parse_container_cgroup("0::" + group + "\n");
  ASSERT_TRUE(g);
  const auto u = kv::platform::read_cgroup_usage(root_.string(), *g);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->cpu_ns, 2'000'000u);
  EXPECT_EQ(u->memory_bytes, 4000u);
  EXPECT_EQ(u->memory_limit_bytes, 1048576u);
  ASSERT_TRUE(u->io);
  EXPECT_EQ(u->io->write, 20u);
  EXPECT_TRUE(u->frozen);
}

}  // namespace
