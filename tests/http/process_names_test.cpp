// A running server names a process as every other view does, and follows it through exec: the
// kernel's short name changes then, the process (pid and start time) does not.
#include <gtest/gtest.h>

#include <fstream>

#include "support.hpp"
#include "platform/os.hpp"
#include "support/own_process.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class ProcessNames : public kv::test::ServerFixture {
 protected:
  void SetUp() override {
    if (kv::platform::current_os() != kv::platform::Os::Linux) GTEST_SKIP() << "exec and the 15-byte name are Linux's";
  }
  // The snapshot's name for pid once it is `want`, or whatever it is after `limit`.
  std::string snapshot_name_within(pid_t pid, const std::string& want, std::chrono::milliseconds limit) {
    std::string name;
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      const auto snap = kv::json::Generic::parse(request("GET", "/api/snapshot").body, nullptr, false);
      if (snap.is_object())
        for (const auto& p : snap["processes"])
          if (p["pid"] == pid) name = p["name"].get<std::string>();
      if (name == want || std::chrono::steady_clock::now() > end) return name;
      std::this_thread::sleep_for(200ms);
    }
  }
  // The snapshot's command line for pid ("" when not listed).
  std::string snapshot_command(pid_t pid) {
    const auto snap = kv::json::Generic::parse(request("GET", "/api/snapshot").body, nullptr, false);
    if (snap.is_object())
      for (const auto& p : snap["processes"])
        if (p["pid"] == pid && p["command"].is_string()) return p["command"].get<std::string>();
    return "";
  }
  // /api/ports's entry for the port: (pid, name).
  std::pair<std::int64_t, std::string> port_owner(std::uint16_t port) {
    const auto ports = kv::json::Generic::parse(request("GET", "/api/ports").body, nullptr, false);
    if (ports.is_array())
      for (const auto& p : ports)
        if (p["port"] == port) return {p["pid"].get<std::int64_t>(), p["process_name"].get<std::string>()};
    return {-1, ""};
  }
};

}  // namespace

TEST_F(ProcessNames, PortsAndSnapshotAgreeAndFollowAnExec) {
  start();
  const fs::path dir = home_.dir() / "own";
  const std::string after = "kvafter-exec-long1";  // 18 bytes: the kernel keeps 15
  fs::create_directories(dir);
  fs::copy_file("/bin/sleep", dir / after);
  const fs::path go = home_.dir() / "go";

  // Our listener, inherited by the shell and kept through its exec.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  const kv::test::OwnProcess own(dir, "kvbeforeexec", "/bin/sh",
                                 {"-c", "while [ ! -e \"$1\" ]; do sleep 0.1; done; exec \"$0\" 60", (dir / after).string(), go.string()});
  close(fd);
  ASSERT_GT(own.pid(), 0);

  EXPECT_EQ(snapshot_name_within(own.pid(), "kvbeforeexec", 15s), "kvbeforeexec");
  EXPECT_EQ(snapshot_command(own.pid()).rfind((dir / "kvbeforeexec").string() + " -c while [ ! -e ", 0), 0u);
  EXPECT_EQ(port_owner(port), std::make_pair(std::int64_t{own.pid()}, std::string("kvbeforeexec")));

  std::ofstream(go) << "";
  EXPECT_EQ(snapshot_name_within(own.pid(), after, 15s), after);
  // The command line is read again with the new name: the program's own arguments now.
  EXPECT_EQ(snapshot_command(own.pid()), (dir / after).string() + " 60");
  EXPECT_EQ(port_owner(port), std::make_pair(std::int64_t{own.pid()}, after));
}
