#include "top/top.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kv;

namespace {
std::size_t rows_in(const std::string& frame) { return static_cast<std::size_t>(std::count(frame.begin(), frame.end(), '\n')) - 3; }
}  // namespace

TEST(Top, RowsFollowTheTerminalHeight) {
  std::vector<platform::ProcessSample> procs(30);
  for (std::size_t i = 0; i < procs.size(); ++i) {
    procs[i].pid = static_cast<std::uint32_t>(i + 1);
    procs[i].name = "p" + std::to_string(i);
    procs[i].cpu_percent = static_cast<float>(i);
    procs[i].status = "UninterruptibleDiskSleep";
  }
  platform::HostSample host;
  host.cpu_percent = 12.5f;
  host.memory_total = 8ULL << 30;
  host.memory_used = 2ULL << 30;
  EXPECT_EQ(rows_in(top::render_frame(host, procs, 24)), 20u);
  EXPECT_EQ(rows_in(top::render_frame(host, procs, 3)), 0u);
  EXPECT_EQ(rows_in(top::render_frame(host, procs, std::nullopt)), 21u);
  const std::string frame = top::render_frame(host, procs, 5);
  EXPECT_EQ(frame.rfind("\x1b[1;1H\x1b[2JKestoravin — CPU: 12.5%  Memory: 25%  (2.0 / 8.0 GiB)\r\n", 0), 0u) << frame;
  EXPECT_NE(frame.find("p29                                 30   29.0%      0 MiB Uninterrup\r\n"), std::string::npos) << frame;
}
