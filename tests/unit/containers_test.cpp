#include "containers/containers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/cgroup.hpp"
#include "support/canned_engine.hpp"

namespace {

using kv::containers::EngineClient;
using kv::platform::parse_container_cgroup;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kId = "6472418693db88167b4001e2101726a78579ed8bf3de9b8e96649e14c7706c86";

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KV_FIXTURES) + "/engine/" + name);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ContainerCgroup, NamesTheContainerInEveryLayout) {
  struct Case {
    const char* what;
    std::string text;
    bool found;
    std::string unified, cpuacct, memory, freezer;
  };
  const std::vector<Case> cases = {
      {"Docker, systemd driver, pure v2", "0::/system.slice/docker-" + kId + ".scope\n", true,
       "/system.slice/docker-" + kId + ".scope", "", "", ""},
      {"Podman, cgroupfs, hybrid (v1 controllers and an empty unified tree)",
       "4:memory:/libpod_parent/libpod-" + kId + "\n2:cpuacct:/libpod_parent/libpod-" + kId + "\n6:freezer:/libpod_parent/libpod-" + kId +
           "\n0::/libpod_parent/libpod-" + kId + "\n",
       true, "/libpod_parent/libpod-" + kId, "cpuacct/libpod_parent/libpod-" + kId, "memory/libpod_parent/libpod-" + kId,
       "freezer/libpod_parent/libpod-" + kId},
      {"Docker, cgroupfs driver, v1 with joined controllers", "3:cpu,cpuacct:/docker/" + kId + "\n", true, "",
       "cpu,cpuacct/docker/" + kId, "", ""},
      {"rootless Podman: a group below the container's own is the container",
       "0::/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kId + ".scope/container\n", true,
       "/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kId + ".scope", "", "", ""},
      {"Kubernetes", "0::/kubepods.slice/kubepods-pod1.slice/cri-containerd-" + kId + ".scope\n", true,
       "/kubepods.slice/kubepods-pod1.slice/cri-containerd-" + kId + ".scope", "", "", ""},
      {"the engine's monitor of the container is not in it", "0::/libpod_parent/libpod-conmon-" + kId + "\n", false, "", "", "", ""},
      {"an ordinary process", "0::/user.slice/user-1000.slice/session-2.scope\n", false, "", "", "", ""},
      {"an id one digit short", "0::/docker/" + kId.substr(1) + "\n", false, "", "", "", ""},
      {"garbage", "nothing:here", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto g = parse_container_cgroup(c.text);
    ASSERT_EQ(g.has_value(), c.found) << c.what;
    if (!g) continue;
    EXPECT_EQ(g->id, kId) << c.what;
    EXPECT_EQ(g->unified, c.unified) << c.what;
    EXPECT_EQ(g->cpuacct, c.cpuacct) << c.what;
    EXPECT_EQ(g->memory, c.memory) << c.what;
    EXPECT_EQ(g->freezer, c.freezer) << c.what;
  }
}

TEST(ContainerCgroup, CounterFiles) {
  using kv::platform::IoBytes;
  EXPECT_EQ(kv::platform::parse_cpu_stat_usage_ns("usage_usec 1500\nuser_usec 1000\nsystem_usec 500\n"), 1'500'000u);
  const auto io = kv::platform::parse_io_stat("8:0 rbytes=100 wbytes=20 rios=1 wios=1\n259:0 rbytes=1 wbytes=2 dbytes=0\n");
  ASSERT_TRUE(io);
  EXPECT_EQ(io->read, 101u);
  EXPECT_EQ(io->write, 22u);
  const auto blk = kv::platform::parse_blkio_bytes("8:0 Read 4096\n8:0 Write 512\n8:0 Sync 0\n8:0 Total 4608\nTotal 4608\n");
  ASSERT_TRUE(blk);
  EXPECT_EQ(blk->read, 4096u);
  EXPECT_EQ(blk->write, 512u);
  EXPECT_FALSE(kv::platform::parse_io_stat("8:0 rbytes=x\n"));
  EXPECT_EQ(kv::platform::parse_memory_limit("max\n"), std::nullopt);
  EXPECT_EQ(kv::platform::parse_memory_limit("9223372036854771712\n"), std::nullopt);  // v1's "no limit"
  EXPECT_EQ(kv::platform::parse_memory_limit("536870912\n"), 536870912u);
}

TEST(EngineReplies, ListsOfDockerDesktopAndPodman) {
  const auto docker = kv::containers::parse_container_list(fixture("docker_desktop_list.json"));
  ASSERT_TRUE(docker) << docker.error();
  ASSERT_EQ(docker->size(), 2u);
  EXPECT_EQ((*docker)[0].name, "pg-dev");
  EXPECT_EQ((*docker)[0].image, "postgres:16");
  EXPECT_EQ((*docker)[0].state, "running");
  // One port published on both address families is one port.
  EXPECT_EQ((*docker)[0].ports, std::vector<std::string>{"0.0.0.0:5432->5432/tcp"});
  EXPECT_EQ((*docker)[1].ports, std::vector<std::string>{"6379/tcp"});
  EXPECT_EQ((*docker)[1].state, "paused");

  const auto podman = kv::containers::parse_container_list(fixture("podman_list.json"));
  ASSERT_TRUE(podman) << podman.error();
  ASSERT_EQ(podman->size(), 1u);
  EXPECT_EQ((*podman)[0].name, "kvt1");
  EXPECT_TRUE((*podman)[0].ports.empty());  // "Ports": null

  for (const char* bad : {"", "{}", "<html>", "[1,2", "null"}) EXPECT_FALSE(kv::containers::parse_container_list(bad)) << bad;
}

TEST(EngineReplies, StatisticsLeaveOutWhatTheEngineDoesNotTell) {
  const auto docker = kv::containers::parse_container_stats(fixture("docker_stats.json"));
  ASSERT_TRUE(docker) << docker.error();
  EXPECT_EQ(docker->cpu_ns, 5'000'000'000u);
  EXPECT_EQ(docker->memory_bytes, 2147483648u - 214748364u);  // without the inactive file cache
  EXPECT_EQ(docker->memory_limit_bytes, 8589934592u);
  EXPECT_EQ(docker->net_receive_bytes, 1024u);
  EXPECT_EQ(docker->net_send_bytes, 512u);
  ASSERT_TRUE(docker->io);
  EXPECT_EQ(docker->io->read, 4096u);
  EXPECT_EQ(docker->io->write, 8192u);

  const auto podman = kv::containers::parse_container_stats(fixture("podman_stats.json"));
  ASSERT_TRUE(podman) << podman.error();
  EXPECT_EQ(podman->memory_bytes, 1167360u);
  EXPECT_EQ(podman->cpu_ns, 791660638u);
  EXPECT_FALSE(kv::containers::parse_container_stats("[]"));

  EXPECT_EQ(kv::containers::parse_started_at(R"({"State":{"StartedAt":"2027-01-04T20:47:22.5Z"}})"), 1799095642.5);
  EXPECT_EQ(kv::containers::parse_started_at(R"({"State":{"StartedAt":"0001-01-01T00:00:00Z"}})"), std::nullopt);
}

TEST(ShellWord, QuotesWhatAShellWouldRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"pg-dev", "pg-dev"},
      {"my_app.1", "my_app.1"},
      {"a b", "'a b'"},
      {"$(reboot)", "'$(reboot)'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kv::containers::shell_word(in), want) << in;
}

// The engine's side of the failure paths: each ends in an error value, in bounded time.
class EngineClientTest : public ::testing::Test {
 protected:
  fs::path dir_ = fs::temp_directory_path() / ("kv-engine-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
};

TEST_F(EngineClientTest, RefusesHugeSlowAndGarbledAnswers) {
  EngineClient client;
  {
    kv::test::CannedEngine huge(dir_ / "huge.sock");
    huge.answer("/v1.41/containers/json", "[" + std::string(50u << 20, ' ') + "]");
    const auto r = client.request(huge.path(), "GET", "/v1.41/containers/json", 5s, 8u << 20);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("over 8 MiB and was refused"), std::string::npos) << r.error();
  }
  {
    kv::test::CannedEngine hung(dir_ / "hung.sock", kv::test::CannedEngine::Mode::Hang);
    const auto start = std::chrono::steady_clock::now();
    const auto r = client.request(hung.path(), "GET", "/v1.41/containers/json", 300ms, 1u << 20);
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_NE(r.error().find("no answer from"), std::string::npos) << r.error();
  }
  {
    kv::test::CannedEngine garbage(dir_ / "garbage.sock");
    garbage.answer("/v1.41/containers/json", "<html>it works</html>");
    ::setenv("DOCKER_HOST", ("unix://" + garbage.path()).c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("KESTORAVIN_TEST_ENGINE_ROOT", dir_.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    const auto d = kv::containers::discover_engine(client, 1s);
    EXPECT_FALSE(d.engine);
    EXPECT_EQ(d.note.rfind("no containers visible (" + garbage.path(), 0), 0u) << d.note;
  }
}

TEST_F(EngineClientTest, PausesByIdAndSaysWhyNot) {
  kv::test::CannedEngine engine(dir_ / "e.sock");
  engine.answer("/v1.41/containers/" + kId + "/pause", "", 204);
  engine.answer("/v1.41/containers/gone/unpause", R"({"message":"no such container"})", 404);
  EngineClient client;
  EXPECT_TRUE(kv::containers::pause_container(client, engine.path(), kId));
  const auto gone = kv::containers::unpause_container(client, engine.path(), "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the engine answered HTTP 404: no such container");
  // An id from a file is never a path of its own.
  EXPECT_FALSE(kv::containers::pause_container(client, engine.path(), "../../images/create"));
  const auto asked = engine.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "POST /v1.41/containers/" + kId + "/pause");
}

}  // namespace
