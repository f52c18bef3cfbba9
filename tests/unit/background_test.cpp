/*
 * Checks that service_of_cgroup names a unit only when the process's own group is a service, not
 * when a service is merely a parent of that group.
 */
#include "platform/background.hpp"

#include <gtest/gtest.h>

TEST(ServiceGroup, AProcessIsInAServiceOnlyWhenItsGroupIsOne) {
  struct Case {
    const char* cgroup;
    const char* unit;  // nullptr: in no service
  } cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/kestoravin-dashboard.service\n", "kestoravin-dashboard.service"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/run-r1.scope\n", nullptr},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", nullptr},
      {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", nullptr},
      {"0::/user.slice/user-1000.slice/user@1000.service\n", nullptr},  // the user manager itself
      {"0::/\n", nullptr},
      {"", nullptr},
      // The older layout names the group on the systemd line.
      {"12:memory:/x\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/a.service\n0::/\n", "a.service"},
  };
  for (const auto& c : cases) {
    const auto unit = kv::platform::service_of_cgroup(c.cgroup);
    // Null is handled apart, since a std::string must not be built from it.
    if (c.unit) EXPECT_EQ(unit, std::string(c.unit)) << c.cgroup;
    else EXPECT_EQ(unit, std::nullopt) << c.cgroup;
  }
}
