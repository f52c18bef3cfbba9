#include "collector/snapshot.hpp"

#include <gtest/gtest.h>

using namespace kv::collector;

// The words count in capitals or small letters, as "WARN" and "Critical" show, and text with
// neither word means "normal".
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
  // The pair holds the percentage and whether the battery is charging. "not charging",
  // "discharging" and "charged" must all give false, so looking for "charging" anywhere in the
  // line would not do.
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

TEST(BatteryCharge, PowerSourceFromTheFirstLine) {
  struct Case {
    std::optional<std::string_view> out;
    std::optional<bool> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t42%; discharging; 3:10 remaining\n", true},
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t100%; charged\n", false},
      {"Now drawing from 'UPS Power'\n", std::nullopt},
      {" -InternalBattery-0 (id=1)\t42%; discharging\n", std::nullopt},  // a battery line says nothing of the source
  };
  for (const auto& c : cases) EXPECT_EQ(parse_on_battery_power(c.out), c.want) << (c.out ? *c.out : "none");
}

TEST(TimedCache, ToolRunsOncePerPeriod) {
  // The caller passes in both the time and the reading function, so the test can step through the
  // period without sleeping.
  TimedCache<int> cache(std::chrono::seconds(10));
  int runs = 0;
  auto read = [&] { return ++runs; };
  const auto t0 = TimedCache<int>::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(cache.get(t0, read), 1);
  // Nine seconds is within the period: the stored 1 comes back and read is not called.
  EXPECT_EQ(cache.get(t0 + std::chrono::seconds(9), read), 1);
  EXPECT_EQ(runs, 1);
  // At 10.001 seconds the period is over, so read runs again and its new result, 2, replaces the
  // old one.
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
            R"("cpu_percent":0.6,"memory_rss":0,"memory_vms":0,"status":"Run","ppid":null,"children_count":0,)"
            R"("disk_read_rate":null,"disk_write_rate":null,"disk_read_total":null,"disk_write_total":null,)"
            R"("net_receive_rate":null,"net_send_rate":null,"gpu_percent":null,"kernel_thread":false,"container":null,)"
            R"("command":null,"user":null,"threads":null,"nice":null,"start_time":0,"project":null}],)"
            R"("cpu_per_core":[],"load_average":null,)"
            R"("iowait_percent":null,"steal_percent":null,"disk_read_rate":null,"disk_write_rate":null,"network":[],)"
            R"("loopback_rate":null,"volumes":[],"thermal":{"state":"unknown","cpu_speed_limit":null,"warning_level":null,"max_temperature_c":null},)"
            R"("gpus":[],"containers":[],"containers_note":null,"container_engine":null})");

  // Known figures print as numbers, in the same places.
  s.processes[0].disk_write_rate = 2048.5;
  s.processes[0].disk_write_total = 1u << 20;
  s.processes[0].net_receive_rate = 0.0;  // known to be idle: 0, not null
  s.cpu_per_core = {10.5f, 0.6f};
  s.load_average = std::array<double, 3>{1.5, 0.25, 0.0};
  s.iowait_percent = 0.6f;
  s.network = {{"eth0", 100.0, 50.0}};
  s.volumes = {{"/", 1000, 250}};
  s.thermal = {"throttled", 80.0f, 2, 71.5f};
  s.processes[0].gpu_percent = 0.6f;
  s.gpus = {{"card0", "AMD GPU", 37.0f, 1024, std::nullopt, std::nullopt, 54.5f}};
  const std::string known = kv::json::compact(to_json_value<kv::json::Record>(s));
  for (const char* part : {R"("disk_write_rate":2048.5,"disk_read_total":null,"disk_write_total":1048576,"net_receive_rate":0.0,)",
                           R"("cpu_per_core":[10.5,0.6],"load_average":[1.5,0.25,0.0],"iowait_percent":0.6,"steal_percent":null,)",
                           R"("network":[{"name":"eth0","receive_rate":100.0,"send_rate":50.0}],"loopback_rate":null,"volumes":[{"path":"/","total":1000,"free":250}],)",
                           R"("net_send_rate":null,"gpu_percent":0.6,"kernel_thread":false,"container":null,"command":null,)",
                           R"("thermal":{"state":"throttled","cpu_speed_limit":80.0,"warning_level":2,"max_temperature_c":71.5},)",
                           R"("gpus":[{"device":"card0","name":"AMD GPU","utilization_percent":37.0,"memory_used":1024,)"
                           R"("memory_total":null,"frequency_mhz":null,"temperature_c":54.5}],)"})
    EXPECT_NE(known.find(part), std::string::npos) << part << "\n" << known;

  const std::string generic = kv::json::compact(to_json_value<kv::json::Generic>(s));
  EXPECT_EQ(generic.substr(0, 44), R"({"battery_charging":null,"battery_percent":n)");
  EXPECT_NE(generic.find(R"("memory_percent":0.6000000238418579)"), std::string::npos);
}
