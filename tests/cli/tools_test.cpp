// The macOS tools a command starts, on the macOS paths with the fake tools logging their starts.
#include "support/cli_fixture.hpp"


// A one-shot report starts no nettop (its rates need two readings a report would not wait for)
// and no streaming iostat, and reads the disks and heat with runs it waits for: nothing of it
// runs on once it has printed.
TEST_F(Cli, OneShotCommandsLeaveNoToolRunning) {
  KV_TAKE_MACOS_PATHS();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"info"}, {"score"}, {"analyze", "-f", "json"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(home_.running_with_this_home(), 0u) << args[0];
  }
  EXPECT_EQ(tool_log().find("nettop"), std::string::npos) << tool_log();
  EXPECT_EQ(tool_log().find("iostat -d -w"), std::string::npos) << tool_log();
  EXPECT_NE(tool_log().find("iostat -d -c 2 -w 1\n"), std::string::npos) << tool_log();
  EXPECT_NE(tool_log().find("pmset -g therm\n"), std::string::npos) << tool_log();
}
