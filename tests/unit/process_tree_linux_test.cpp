/*
 * Tests parent lookup and kernel-thread detection, first on fixed stat lines and then on the
 * running test process.
 */
#include "platform/process_tree.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace kv::platform;

// The true rows share bit 0x200000 in the flags field, which 0x400100 and 4194304 (0x400000) lack.
// A line too short to hold flags counts as an ordinary process.
TEST(ProcessTree, KernelThreadFlagOfAStatLine) {
  struct Case {
    const char* line;
    bool kernel;
  } cases[] = {
      {"2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0", true},     // 0x208040
      {"37 (kworker/0:1-events) I 2 0 0 0 -1 69238880 0 0", true},                    // 0x4208060
      {"812 (bash) S 811 812 812 34816 900 4194560 1000 0 0 0", false},               // 0x400100
      {"900 (a ) b) 4194560) S 1 900 900 0 -1 4194304 0 0", false},                   // name holds ") " and digits
      {"901 (short) S 1", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stat_line_is_kernel_thread(c.line), c.kernel) << c.line;
}

TEST(ProcessTree, ParentsAndKernelThreadsOfTheRunningSystem) {
  EXPECT_EQ(parent_pid(static_cast<std::uint32_t>(getpid())), static_cast<std::uint32_t>(getppid()));
  EXPECT_FALSE(is_kernel_thread(static_cast<std::uint32_t>(getpid())));
  // This expectation holds on Linux.
  EXPECT_EQ(list_matching(), ListMatching::Exact);
}
