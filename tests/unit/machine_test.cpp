/*
 * Checks the parsers for macOS nettop and pmset output on fixed text, so they can be tested on any
 * system; only the volume test reads the real host. Network counts are parsed per pid and then
 * divided by an interval to give rates, while thermal text becomes a sample that a separate
 * pressure level may complete. Throughout, a reading that can't be had is left out or stays
 * unknown instead of turning into a zero.
 */
#include "platform/machine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace kv::platform;
namespace fs = std::filesystem;

TEST(Nettop, RowsByPidAndRatesBetweenRuns) {
  struct Case {
    const char* what;
    const char* out;
    // Three numbers per row, so six values mean two processes and an empty list means that no row
    // was accepted.
    std::vector<std::uint64_t> want;  // pid, in, out for each row
  } cases[] = {
      {"time column first", "time,,bytes_in,bytes_out,\n10:00:00.1,launchd.1,0,0,\n10:00:00.1,Google Chrome H.812,5000,1200,\n",
       {1, 0, 0, 812, 5000, 1200}},
      {"no time column", ",bytes_in,bytes_out,\ncom.apple.WebKit.Networking.77,10,20,\n", {77, 10, 20}},
      {"columns the other way round", ",bytes_out,bytes_in,\nssh.9,30,40,\n", {9, 40, 30}},
      {"a name holding a comma", ",bytes_in,bytes_out,\nOdd, Inc. helper.55,1,2,\n", {55, 1, 2}},
      {"damaged rows are left out", ",bytes_in,bytes_out,\nnopid,1,2,\nx.12,abc,2,\ny.13,-1,2,\n\n", {}},
      {"one process twice", ",bytes_in,bytes_out,\na.5,1,2,\na.5,10,20,\n", {5, 11, 22}},
  };
  // The header decides which column is which: for ssh.9 the 30 is bytes_out and the 40 bytes_in,
  // giving {9, 40, 30}. A comma in a name shifts the fields to its right, so counting them from
  // the left would misread "Odd, Inc. helper.55".
  for (const auto& c : cases) {
    std::vector<std::uint64_t> flat;
    for (const auto& r : parse_nettop(c.out)) flat.insert(flat.end(), {r.pid, r.bytes_in, r.bytes_out});
    EXPECT_EQ(flat, c.want) << c.what;
  }
  // A block of the delta stream: bytes over the interval, per pid (a name may hold dots).
  const auto block = nettop_block_rates("time,,bytes_in,bytes_out,\n10:00:01.5,node.4.2.41,600,300,\n10:00:01.5,launchd.1,0,0,\n", 3.0);
  ASSERT_EQ(block.size(), 2u);
  EXPECT_EQ(block.at(41).receive, 200.0);
  EXPECT_EQ(block.at(41).send, 100.0);
  EXPECT_TRUE(nettop_block_rates("time,,bytes_in,bytes_out,\n", 3.0).empty());
  // These are running totals from two readings, so the difference is divided: (3000 - 1000) / 2 =
  // 1000 for pid 5. Each direction is judged separately: pid 6 loses its receive rate but keeps
  // (200 - 100) / 2 = 50 for send.
  const auto rates = nettop_rates({{5, 1000, 500}, {6, 100, 100}}, {{5, 3000, 500}, {6, 50, 200}, {7, 9, 9}}, 2.0);
  EXPECT_EQ(rates.at(5).receive, 1000.0);
  EXPECT_EQ(rates.at(5).send, 0.0);
  EXPECT_EQ(rates.at(6).receive, std::nullopt);  // a connection closed: no rate rather than a negative one
  EXPECT_EQ(rates.at(6).send, 50.0);
  EXPECT_FALSE(rates.count(7));  // first seen: no interval yet
}

// A scheduler limit of 70 makes the state throttled although cpu_speed_limit still reports 100, so
// the state can't be derived from that field alone. A line with "Error:" is ignored even when it
// holds a readable level, as in "= 0 Error: no reading".
TEST(PmsetTherm, SpeedLimitAndWarningLevel) {
  struct Case {
    const char* what;
    const char* out;
    const char* state;
    std::optional<float> limit;
    std::optional<int> level;
  } cases[] = {
      // Apple silicon prints these three lines whatever the load: they tell nothing.
      {"nothing recorded",
       "Note: No thermal warning level has been recorded\nNote: No performance warning level has been recorded\n"
       "Note: No CPU power status has been recorded\n",
       "unknown", std::nullopt, std::nullopt},
      {"full speed",
       "Note: No thermal warning level has been recorded\n2024-01-02 10:00:00 +0100 CPU Power notify\n"
       "\tCPU_Scheduler_Limit \t= 100\n\tCPU_Available_CPUs \t= 8\n\tCPU_Speed_Limit \t= 100\n",
       "nominal", 100.0f, std::nullopt},
      {"the scheduler held back", "\tCPU_Scheduler_Limit \t= 70\n\tCPU_Available_CPUs \t= 8\n\tCPU_Speed_Limit \t= 100\n",
       "throttled", 100.0f, std::nullopt},
      {"a performance warning", "Performance Warning Level = 1\n", "throttled", std::nullopt, std::nullopt},
      {"an error", "Error: Thermal Warning Level = unknown (kIOReturnError)\nThermal Warning Level = 0 Error: no reading\n",
       "unknown", std::nullopt, std::nullopt},
      {"a level of 0", "Thermal Warning Level = 0\n", "nominal", std::nullopt, 0},
      {"held back", "2024-01-02 10:00:00 +0100 CPU Power notify\n\tCPU_Speed_Limit \t= 62\n", "throttled", 62.0f, std::nullopt},
      {"a warning raised", "Thermal Warning Level = 2\n\tCPU_Speed_Limit \t= 100\n", "throttled", 100.0f, 2},
      {"nothing known", "pmset: unknown option\n", "unknown", std::nullopt, std::nullopt},
      {"a limit out of range", "CPU_Speed_Limit = 250\n", "unknown", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = parse_pmset_therm(c.out);
    EXPECT_EQ(t.state, c.state) << c.what;
    EXPECT_EQ(t.cpu_speed_limit, c.limit) << c.what;
    EXPECT_EQ(t.warning_level, c.level) << c.what;
    EXPECT_EQ(t.max_temperature_c, std::nullopt) << c.what;
  }
}

TEST(PmsetTherm, ThePressureLevelSpeaksWherePmsetIsSilent) {
  // A default sample has the state "unknown", and only then does the pressure level decide: 0
  // gives nominal, 2 gives throttled. A state already known is kept, so full stays nominal even at
  // level 3.
  ThermalSample silent, limited;
  limited.state = "throttled";
  limited.cpu_speed_limit = 70.0f;
  ThermalSample full = limited;
  full.state = "nominal";
  full.cpu_speed_limit = 100.0f;
  struct Case {
    ThermalSample pmset;
    std::optional<int> level;
    const char* state;
  } cases[] = {
      {silent, std::nullopt, "unknown"}, {silent, 0, "nominal"}, {silent, 2, "throttled"},
      {limited, 0, "throttled"},  // pmset's own figures stand
      {full, 3, "nominal"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_pressure_level(c.pmset, c.level).state, c.state) << c.level.value_or(-1);
}

TEST(Volumes, EachVolumeOnceUnderItsMountPoint) {
  const auto tmp = fs::temp_directory_path().string();
  // The repeated root and the folder that doesn't exist must add nothing, which leaves at most two
  // volumes: the root and, if it is separate, the one holding the temporary folder.
  const auto v = read_volumes({"/", tmp, "/", "/no/such/folder"});
  // Stops the test here if nothing was read, since v[0] is used next.
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0].path, "/");
  EXPECT_GT(v[0].total_bytes, 0u);
  EXPECT_LE(v[0].free_bytes, v[0].total_bytes);
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_NE(v[i].path, "/");  // /tmp on its own volume or not at all
  EXPECT_LE(v.size(), 2u);
}
