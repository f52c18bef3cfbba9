#include "quick/quick.hpp"

#include <gtest/gtest.h>

using namespace kv;

namespace {
collector::SystemSnapshot sample() {
  collector::SystemSnapshot s;
  s.cpu_percent = 12.34f;
  s.memory_total = 16ULL << 30;
  s.memory_used = 4ULL << 30;
  s.memory_percent = 25;
  s.uptime = 90061;
  return s;
}
collector::ProcessInfo proc(std::string name, std::uint32_t pid, float cpu, std::uint64_t rss) {
  collector::ProcessInfo p;
  p.name = std::move(name);
  p.pid = pid;
  p.cpu_percent = cpu;
  p.memory_rss = rss;
  p.status = "Sleep";
  return p;
}
}  // namespace

TEST(Status, FourLinesWithoutBatteryFiveWithIt) {
  auto s = sample();
  EXPECT_EQ(quick::format_status(s),
            "CPU:     12.3%\nMemory:  4.0 / 16.0 GiB (25%)\nProcs:   0\nUptime:  1d 1h 1m\n");
  s.battery_percent = 85;
  s.battery_charging = std::nullopt;  // unknown reads as discharging
  EXPECT_NE(quick::format_status(s).find("\nBattery: 85% (discharging)\nUptime:"), std::string::npos);
  s.battery_charging = true;
  EXPECT_NE(quick::format_status(s).find("Battery: 85% (charging)\n"), std::string::npos);
}

TEST(Analyze, MemoryText) {
  EXPECT_EQ(quick::memory_text(1073741824), "1.0 GiB");
  EXPECT_EQ(quick::memory_text(1073741823), "1023 MiB");
  EXPECT_EQ(quick::memory_text(0), "0 MiB");
}

TEST(Analyze, TextReportSortsCutsAndLimits) {
  auto s = sample();
  const std::string forty(40, 'n');
  s.processes = {proc("low", 1, 1, 0), proc(forty, 2, 50, 1073741824), proc("tie-a", 3, 5, 0), proc("tie-b", 4, 5, 0)};
  const std::string out = quick::format_analyze(s, "CSV");  // not "csv": the text report
  EXPECT_EQ(out.rfind("System: CPU 12.3% | Memory 4.0/16.0 GiB (25%) | 4 processes\n\n", 0), 0u);
  EXPECT_NE(out.find("Name                               PID    CPU%        MEM Status    \n" + std::string(68, '-') + "\n"),
            std::string::npos);
  EXPECT_NE(out.find(std::string(30, 'n') + "       2   50.0%    1.0 GiB Sleep     \n"), std::string::npos);
  EXPECT_EQ(out.find(std::string(31, 'n')), std::string::npos);
  // Stable: equal CPU keeps the snapshot's order.
  EXPECT_LT(out.find("tie-a"), out.find("tie-b"));
  EXPECT_LT(out.find("tie-b"), out.find("low"));

  s.processes.assign(40, proc("p", 9, 0, 0));
  const std::string many = quick::format_analyze(s, "text");
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 4 + 30);
}

TEST(Analyze, CsvAndJsonKeepFullNames) {
  auto s = sample();
  const std::string forty(40, 'n');
  s.processes = {proc("a", 1, 1.25f, 10), proc(forty, 2, 2, 20)};
  EXPECT_EQ(quick::format_analyze(s, "csv"),
            "name,pid,cpu_percent,memory_rss,status\n" + forty + ",2,2.0,20,Sleep\na,1,1.2,10,Sleep\n");
  const auto j = nlohmann::json::parse(quick::format_analyze(s, "json"));
  EXPECT_EQ(j["processes"][0]["name"], forty);
  EXPECT_EQ(j["processes"][1]["cpu_percent"], 1.25);
  const std::string text = quick::format_analyze(s, "json");
  EXPECT_EQ(text.rfind("{\n  \"timestamp\": ", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
}

TEST(Analyze, CsvQuotesOnlyFieldsThatNeedIt) {
  struct Case {
    const char* name;
    const char* field;
    bool terminal = false;
  } cases[] = {
      {"Code Helper (Renderer)", "Code Helper (Renderer)"},  // spaces and brackets stay bare
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"'single'", "'single'"},
      // Escape codes reach a file whole (quoted), a terminal as '?'.
      {"\x1b[2J\x1b[31mX", "\"\x1b[2J\x1b[31mX\""},
      {"\x1b[2J\x1b[31mX", "?[2J?[31mX", true},
      {"two\nlines", "two?lines", true},
  };
  for (const auto& c : cases) {
    auto s = sample();
    s.processes = {proc(c.name, 7, 1, 2)};
    EXPECT_EQ(quick::format_analyze(s, "csv", c.terminal), std::string("name,pid,cpu_percent,memory_rss,status\n") + c.field + ",7,1.0,2,Sleep\n")
        << c.name;
  }
}
