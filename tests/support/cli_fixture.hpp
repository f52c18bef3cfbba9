#pragma once
// Test support: a fixture that runs the built binary to its end with HOME in a temporary folder.
#include <gtest/gtest.h>

#include "support/child.hpp"
#include "util/json.hpp"

// For tests of a flow that only macOS takes (launchd, pmset, lsof): on Linux the binary takes it
// under KESTORAVIN_TEST_OS=macos, with the fake tools on PATH, in ctest's macOS pass.
#define KV_TAKE_MACOS_PATHS()                                                                      \
  do {                                                                                             \
    if (!home_.take_macos_paths()) GTEST_SKIP() << "a macOS flow: it runs in the macOS pass (macos:)"; \
  } while (0)

struct Outcome {
  int status = -1;
  std::string out, err;
};

class Cli : public ::testing::Test {
 protected:
  Cli() : home_(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

  // Runs the binary to its end; with a limit, interrupts it after that long as Ctrl+C would.
  Outcome run(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    kv::test::Child child(home_, std::move(args));
    EXPECT_TRUE(child.started());
    if (limit.count() > 0) std::this_thread::sleep_for(limit);
    const int status = limit.count() > 0 ? child.interrupt() : child.wait();
    return Outcome{status, child.out(), child.err()};
  }
  void set_env(const std::string& kv) { home_.env().push_back(kv); }
  std::string tool_log() { return home_.tool_log(); }

  kv::test::TempHome home_;
};
