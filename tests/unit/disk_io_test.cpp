#include "platform/disk_io.hpp"

#include <gtest/gtest.h>

using namespace kv::platform;

TEST(Iostat, SumsEachDisksMegabytesPerSecond) {
  struct Case {
    const char* out;
    std::optional<float> want;
  } cases[] = {
      {"              disk0               disk4 \n"
       "    KB/t  tps  MB/s     KB/t  tps  MB/s \n"
       "   25.70   30  0.75    10.00    2  1.25 \n",
       2.0f},
      {"  12.0 5 3.5\n  bogus\n  4.0 2 0.5 extra\n", 0.5f},  // the last numeric line wins
      {"    KB/t  tps  MB/s\n", std::nullopt},                // no line starts with a digit
      {"", std::nullopt},
      {"  1 2\n", 0.0f},                                     // numbers, but no MB/s column
      {"  2.0 4 1.5\n  0 nvme 5000 10 4 0 3 -9 0 0\n", 1.5f},  // a negative figure is no reading
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iostat_mbps(c.out), c.want) << c.out;
}

TEST(Diskstats, RateOverAnIntervalOfWholeDisks) {
  const char* stats =
      "   8       0 sda 100 0 2048 0 50 0 2048 0 0 0 0\n"
      "   8       1 sda1 100 0 2048 0 50 0 2048 0 0 0 0\n"
      "   7       0 loop0 100 0 99999 0 0 0 0 0 0 0 0\n";
  EXPECT_EQ(parse_diskstats_sectors(stats, {"sda"}), 4096.0);  // partitions and loop devices count the same bytes again
  EXPECT_EQ(parse_diskstats_sectors(stats, {"nvme0n1"}), std::nullopt);
  struct Case {
    DiskCounter before, after;
    std::optional<float> want;
  } cases[] = {
      {{4096, 10.0, {1024, 3072}}, {8192, 12.0, {2048, 6144}}, 1.0f},  // 4096 sectors * 512 bytes = 2 MiB over 2 seconds
      {{4096, 10.0, {1024, 3072}}, {4096, 10.5, {1024, 3072}}, 0.0f},  // an idle half second is 0, not the average since boot
      {{4096, 10.0, {1024, 3072}}, {8192, 10.0, {2048, 6144}}, std::nullopt},
      {{8192, 10.0, {2048, 6144}}, {4096, 11.0, {1024, 3072}}, std::nullopt},  // a disk went away: no reading rather than a negative one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disk_rate_mbps(c.before, c.after), c.want) << c.before.sectors << " " << c.after.at_s;
    // The same interval read and written apart: 1024 sectors read and 3072 written over 2 s.
    const auto split = disk_rates(c.before, c.after);
    EXPECT_EQ(split.has_value(), c.want.has_value());
    if (split && *c.want > 0) {
      EXPECT_EQ(std::make_pair(split->read, split->write), std::make_pair(262144.0, 786432.0));
    }
  }
  EXPECT_EQ(parse_diskstats_split(stats, {"sda"})->written, 2048.0);
}
