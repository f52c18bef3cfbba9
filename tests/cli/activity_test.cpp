// Disk and network per process, seen by `analyze` as this test process's own traffic.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "support/cli_fixture.hpp"
#include "support/loopback.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Our own row of an `analyze -f json` run.
kv::json::Record own_row(const std::string& out) {
  const auto j = kv::json::Record::parse(out);
  for (const auto& p : j["processes"])
    if (p["pid"] == static_cast<std::uint32_t>(::getpid())) return p;
  return nullptr;
}

// What the kernel says we sent to storage; none where it keeps no such row (macOS).
std::optional<std::uint64_t> own_write_bytes() {
  std::ifstream io("/proc/self/io");
  if (!io) return std::nullopt;
  std::string key;
  std::uint64_t v = 0;
  while (io >> key >> v)
    if (key == "write_bytes:") return v;
  return 0;
}

// Keeps doing `step` until stopped, and says how many bytes per second it moved while a run lasted.
class Steady {
 public:
  template <class Step>
  explicit Steady(Step step)
      : thread_([this, step] {
          while (!stop_) moved_ += step();
        }) {}
  ~Steady() {
    stop_ = true;
    thread_.join();
  }
  template <class Run>
  auto measure(Run run) {
    const std::uint64_t before = moved_;
    const auto start = Clock::now();
    auto r = run();
    rate_ = static_cast<double>(moved_ - before) / std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  }
  double rate() const { return rate_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> moved_{0};
  double rate_ = 0;
  std::thread thread_;
};

}  // namespace

TEST_F(Cli, AnalyzeShowsOwnDiskWrites) {
  const fs::path file = home_.dir() / "written.bin";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(256 << 10, 'x');
  // write_bytes counts what goes to storage: without fsync it could stay in the page cache.
  const auto before = own_write_bytes();
  for (int i = 0; i < 16; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ASSERT_EQ(::fsync(fd), 0);
  if (before && *own_write_bytes() - *before < (4u << 20)) {
    ::close(fd);
    GTEST_SKIP() << "the kernel counts no storage writes for " << file << " (tmpfs or overlay): nothing to see";
  }

  Outcome r;
  double written_rate = 0;
  {
    Steady writer([&]() -> std::uint64_t {
      if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) || ::fsync(fd) != 0) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return block.size();
    });
    r = writer.measure([&] { return run({"analyze", "-f", "json"}); });
    written_rate = writer.rate();
  }
  ::close(fd);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto me = own_row(r.out);
  ASSERT_TRUE(me.is_object()) << "no row for our pid";
  EXPECT_GE(me["disk_write_total"].get<std::uint64_t>(), 4u << 20);
  ASSERT_TRUE(me["disk_write_rate"].is_number()) << me.dump();
  const double seen = me["disk_write_rate"].get<double>();
  // The program's interval is a part of the run: the same order of magnitude.
  EXPECT_GT(seen, written_rate / 10) << written_rate;
  EXPECT_LT(seen, written_rate * 10) << written_rate;
  EXPECT_TRUE(me["disk_read_total"].is_number());
}

TEST_F(Cli, AnalyzeShowsOwnLoopbackTraffic) {
  if (home_.take_macos_paths()) {
    // nettop (faked) speaks for the processes; a one-shot report ends before its second run.
    const auto r = run({"analyze", "-f", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto me = own_row(r.out);
    ASSERT_TRUE(me.is_object());
    EXPECT_TRUE(me["net_receive_rate"].is_null());
    const auto j = kv::json::Record::parse(r.out);
    EXPECT_EQ(j["thermal"]["state"], "throttled") << j["thermal"].dump();  // the fake pmset's speed limit of 80 %
    EXPECT_EQ(j["thermal"]["cpu_speed_limit"], 80.0);
    EXPECT_NE(tool_log().find("pmset -g therm\n"), std::string::npos);
    return;
  }
  const kv::test::LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  const int sender = pair.sender(), receiver = pair.receiver();

  const std::string chunk(64 << 10, 'y');
  Outcome r;
  double sent_rate = 0;
  {
    std::atomic<bool> draining{true};
    std::thread drain([&] {
      char buf[65536];
      while (draining && ::recv(receiver, buf, sizeof buf, 0) > 0) {
      }
    });
    {
      Steady sending([&]() -> std::uint64_t {
        const ssize_t n = ::send(sender, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return n > 0 ? static_cast<std::uint64_t>(n) : 0;
      });
      r = sending.measure([&] { return run({"analyze", "-f", "json"}); });
      sent_rate = sending.rate();
    }
    draining = false;
    ::shutdown(sender, SHUT_RDWR);
    drain.join();
  }

  ASSERT_EQ(r.status, 0) << r.err;
  const auto me = own_row(r.out);
  ASSERT_TRUE(me.is_object()) << "no row for our pid";
  // Both ends are ours: what one sends, the other receives.
  for (const char* field : {"net_send_rate", "net_receive_rate"}) {
    ASSERT_TRUE(me[field].is_number()) << field << " " << me.dump();
    EXPECT_GT(me[field].get<double>(), sent_rate / 10) << field << " " << sent_rate;
    EXPECT_LT(me[field].get<double>(), sent_rate * 10) << field << " " << sent_rate;
  }
  // The machine shows that traffic as loopback, its own figure (others' local traffic only adds
  // to it), not as nothing beside a busy process.
  const auto loopback = kv::json::Record::parse(r.out)["loopback_rate"];
  ASSERT_TRUE(loopback.is_number()) << r.out.substr(r.out.rfind("\"network\""));
  EXPECT_GT(loopback.get<double>(), sent_rate / 10) << sent_rate;
  EXPECT_NE(run({"analyze"}).out.find(" | Loopback "), std::string::npos);
}

TEST_F(Cli, AnalyzeReadsHeatFromTheSensorTree) {
  if (!home_.take_linux_paths()) GTEST_SKIP() << "pmset speaks for the macOS paths (the test above)";
  const fs::path sys = home_.dir() / "sys-root";
  const auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((sys / rel).parent_path());
    std::ofstream(sys / rel) << text;
  };
  put("sys/class/hwmon/hwmon0/temp1_input", "83000\n");
  put("sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", "2400000\n");
  put("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3200000\n");
  set_env("KESTORAVIN_TEST_SYSFS_ROOT=" + sys.string());
  // The frequency cap alone is a setting: no heat.
  auto r = run({"analyze", "-f", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kv::json::Record::parse(r.out)["thermal"],
            kv::json::Record::parse(R"({"state":"capped","cpu_speed_limit":75.0,"warning_level":null,"max_temperature_c":83.0})"));
  // A zone past its passive trip point is the kernel slowing the CPU down for heat.
  put("sys/class/thermal/thermal_zone0/temp", "83000\n");
  put("sys/class/thermal/thermal_zone0/trip_point_0_type", "passive\n");
  put("sys/class/thermal/thermal_zone0/trip_point_0_temp", "80000\n");
  r = run({"analyze", "-f", "json"});
  EXPECT_EQ(kv::json::Record::parse(r.out)["thermal"],
            kv::json::Record::parse(R"({"state":"throttled","cpu_speed_limit":75.0,"warning_level":null,"max_temperature_c":83.0})"));
  EXPECT_NE(run({"analyze"}).out.find("Heat: throttled, 83°C, CPU speed limit 75%\n"), std::string::npos);
}
