/*
 * Checks the text form of timestamps given as seconds and nanoseconds, in a fixed local zone and
 * in UTC.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kv::timeutil;

TEST(Rfc3339, LocalOffsetAndFraction) {
  const char* old = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC-2", 1);  // POSIX sign: two hours east of UTC
  tzset();
  // 22:13:20 UTC plus two hours passes midnight, hence the 15th.
  EXPECT_EQ(rfc3339_local({1700000000, 500000000}), "2023-11-15T00:13:20.500+02:00");
  EXPECT_EQ(rfc3339_local({1700000000, 123456789}), "2023-11-15T00:13:20.123456789+02:00");
  EXPECT_EQ(rfc3339_local({1700000000, 0}), "2023-11-15T00:13:20+02:00");
  EXPECT_EQ(rfc3339_utc({1700000000, 1000}), "2023-11-14T22:13:20.000001+00:00");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}
