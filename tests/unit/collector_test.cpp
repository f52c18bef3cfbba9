#include "collector/snapshot.hpp"

#include <gtest/gtest.h>

using namespace kv::collector;

TEST(MemoryPressure, WordsMapToLevels) {
  struct Case {
    std::optional<std::string_view> out;
    const char* want;
  } cases[] = {
      {std::nullopt, "normal"},  // tool missing
      {"The system has 17179869184 (1048576 pages with a page size of 16384).\nSystem-wide memory free percentage: 61%",
       "normal"},
      {"Memory pressure: WARN", "warn"},
      {"level warning then Critical", "critical"},  // both words: critical wins
  };
  for (const auto& c : cases) EXPECT_EQ(parse_memory_pressure(c.out), c.want);
}

TEST(BatteryCharge, InternalBatteryLines) {
  using Charge = std::pair<std::optional<float>, std::optional<bool>>;
  struct Case {
    std::optional<std::string_view> out;
    Charge want;
  } cases[] = {
      {std::nullopt, {}},
      {"Now drawing from 'AC Power'\n", {}},  // no battery
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t85%; charging; 0:41 remaining present: true\n",
       {85.0f, true}},
      {" -InternalBattery-0 (id=1)\t85%; AC attached; not charging present: true\r\n", {85.0f, false}},
      {" -InternalBattery-0 (id=1)\t100%; charged; 0:00 remaining\n", {100.0f, false}},
      // No digits right before the first '%': that line is skipped and the next one is used.
      {" -InternalBattery-0 (id=1) %; charging\n -InternalBattery-1 (id=2)\t42%; discharging\n", {42.0f, false}},
      {" -InternalBattery-0 no percent here\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_battery_charge(c.out), c.want) << (c.out ? *c.out : "none");
}

TEST(TimedCache, ToolRunsOncePerPeriod) {
  TimedCache<int> cache(std::chrono::seconds(10));
  int runs = 0;
  auto read = [&] { return ++runs; };
  const auto t0 = TimedCache<int>::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(cache.get(t0, read), 1);
  EXPECT_EQ(cache.get(t0 + std::chrono::seconds(9), read), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(cache.get(t0 + std::chrono::milliseconds(10001), read), 2);
  EXPECT_EQ(runs, 2);
}

TEST(SnapshotJson, RecordOrderAndGenericForm) {
  SystemSnapshot s;
  s.timestamp = 1700000000.5;
  s.cpu_percent = 12.3f;
  s.cpu_count = 8;
  s.memory_total = 100;
  s.memory_percent = 0.6f;
  ProcessInfo p;
  p.pid = 7;
  p.name = "Tom & Jerry";
  p.cpu_percent = 0.6f;
  p.status = "Run";
  s.processes.push_back(p);

  const std::string record = kv::json::compact(to_json_value<kv::json::Record>(s));
  EXPECT_EQ(record,
            R"({"timestamp":1700000000.5,"cpu_percent":12.3,"cpu_count":8,"memory_total":100,"memory_available":0,)"
            R"("memory_used":0,"memory_percent":0.6,"memory_pressure":"normal","swap_total":0,"swap_used":0,)"
            R"("battery_percent":null,"battery_charging":null,"uptime":0,"processes":[{"pid":7,"name":"Tom & Jerry",)"
            R"("cpu_percent":0.6,"memory_rss":0,"memory_vms":0,"status":"Run","ppid":null,"children_count":0}]})");

  const std::string generic = kv::json::compact(to_json_value<kv::json::Generic>(s));
  EXPECT_EQ(generic.substr(0, 44), R"({"battery_charging":null,"battery_percent":n)");
  EXPECT_NE(generic.find(R"("memory_percent":0.6000000238418579)"), std::string::npos);
}
