/*
 * Checks the battery code on canned tool text and made-up figures. The pmset and ioreg parsers
 * each fill a BatteryStatus passed in, one with source, charge and time, the other with health and
 * cycles; a list of process loads becomes energy impacts; and report_from joins such a status and
 * list into a gain and advice. The expected advice and the pids to resume differ by OS, so those
 * tests branch on the platform they run on.
 */
#include "battery/battery.hpp"

#include <gtest/gtest.h>

#include "platform/os.hpp"

using namespace kv::battery;

TEST(Battery, PmsetLines) {
  // Time is turned into minutes, so 4:32 is 4 * 60 + 32 = 272, and 0:00 stays 0, which is not the
  // same as no estimate. "Not charging" and "discharging" both contain "charging" but must not
  // count as it. The fourth row lacks "present: true" and still expects a battery, so the battery
  // line itself is what counts.
  struct Case {
    const char* out;
    const char* source;
    bool present, charging;
    double percent;
    std::optional<std::uint32_t> minutes;
    const char* words = "On Battery";
  } cases[] = {
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t85%; AC attached; not charging present: true\n", "AC", true,
       false, 85, std::nullopt, "Not charging"},
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t100%; charged; 0:00 remaining present: true\n", "AC", true,
       false, 100, 0, "Charged"},
      {"Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t64%; discharging; 4:32 remaining present: true\n",
       "Battery", true, false, 64, 272},
      {"Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t40%; charging; (no estimate) remaining\n", "Battery",
       true, true, 40, std::nullopt},
      {"Now drawing from 'UPS Power'\n", "Unknown", false, false, 0, std::nullopt},
      {"", "Unknown", false, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    BatteryStatus s;
    apply_pmset(c.out, s);
    EXPECT_EQ(s.power_source, c.source) << c.out;
    EXPECT_EQ(s.is_present, c.present) << c.out;
    EXPECT_EQ(s.is_charging, c.charging) << c.out;
    EXPECT_EQ(s.percent, c.percent) << c.out;
    EXPECT_EQ(s.time_remaining_minutes, c.minutes) << c.out;
    // Rows without a battery have no charge state to put into words.
    if (c.present) {
      EXPECT_EQ(charge_words(s), c.charging ? "Charging" : c.words) << c.out;
    }
  }
}

TEST(Battery, IoregLines) {
  // Health is the present full capacity over the design capacity: 4382 / 4563 is about 96 percent,
  // 4100 / 5100 about 80. Without a design figure 4500 gives 90, and 6000 stops at 100.
  // DesignMaxCapacity ends in the wanted key but must not match it.
  struct Case {
    const char* out;
    std::optional<double> health;
    std::optional<std::uint32_t> cycles;
  } cases[] = {
      {"    \"MaxCapacity\" = 4500\n    \"CycleCount\" = 812\n", 90.0, 812},
      {"    \"MaxCapacity\" = 6000\n", 100.0, std::nullopt},
      {"    \"DesignMaxCapacity\" = 4500\n", std::nullopt, std::nullopt},
      {"    \"CycleCount\" = none\n", std::nullopt, std::nullopt},
      {"    \"MaxCapacity\" 4500\n", std::nullopt, std::nullopt},  // no "=": ignored
      // Apple silicon: MaxCapacity is a percentage, the mAh figures sit beside it, and keys that
      // merely contain "CycleCount" or "MaxCapacity" (before or after the real ones) count for nothing.
      {"  | |   \"AppleRawMaxCapacity\" = 4382\n  | |   \"CycleCount\" = 212\n  | |   \"DesignCapacity\" = 4563\n"
       "  | |   \"DesignCycleCount9C\" = 1000\n  | |   \"MaxCapacity\" = 100\n"
       "  | |   \"BatteryData\" = {\"CycleCount\"=2,\"MaxCapacity\"=2}\n  | |   \"NominalChargeCapacity\" = 4423\n",
       4382.0 / 4563.0 * 100.0, 212},
      {"    \"MaxCapacity\" = 91\n", 91.0, std::nullopt},                                  // a percentage alone
      {"    \"MaxCapacity\" = 4100\n    \"DesignCapacity\" = 5100\n", 4100.0 / 5100.0 * 100.0, std::nullopt},  // Intel mAh
  };
  for (const auto& c : cases) {
    BatteryStatus s;
    apply_ioreg(c.out, s);
    // Compared exactly, so the expected ratios divide first and then multiply by 100; another
    // order could differ in the last bit.
    EXPECT_EQ(s.health_percent, c.health) << c.out;
    EXPECT_EQ(s.cycle_count, c.cycles) << c.out;
  }
}

TEST(Battery, EnergyImpactLevelsAndLines) {
  auto proc = [](std::string name, float cpu, std::uint64_t mib) {
    kv::collector::ProcessInfo p;
    p.name = std::move(name);
    p.cpu_percent = cpu;
    p.memory_rss = mib << 20;
    return p;
  };
  const auto impact = list_energy_impact({proc("idle", 0.5f, 10), proc("caffeinate", 4, 1), proc("heavy", 30, 600),
                                          proc("mid", 10, 10), proc("hot", 60, 10)});
  ASSERT_EQ(impact.size(), 4u);  // 0.5 is not above the cut
  EXPECT_EQ(impact[0].name, "hot");
  EXPECT_EQ(impact[0].level, ImpactLevel::VeryHigh);
  // 30 for CPU plus 6 for 600 MiB gives 36. The list comes back sorted by impact, highest first,
  // whatever the input order.
  EXPECT_DOUBLE_EQ(impact[1].energy_impact, 36.0);
  EXPECT_EQ(impact[1].level, ImpactLevel::High);
  EXPECT_EQ(impact[2].level, ImpactLevel::Medium);
  EXPECT_EQ(impact[3].level, ImpactLevel::Low);
  EXPECT_TRUE(impact[3].prevents_sleep);
  EXPECT_EQ(format_energy_line(impact[3]),
            "  \x1b[32m4.0  \x1b[0m  caffeinate                      4.0% CPU  ⏰ Prevents Sleep");
}

TEST(Battery, ReportGainAndRecommendations) {
  // Sets the level by hand, apart from the impact: a and b have 30 each, more than the 20 of the
  // first two, but being Medium they do not count towards the gain.
  auto entry = [](std::string name, double impact, ImpactLevel level) {
    EnergyImpact e;
    e.name = std::move(name);
    e.energy_impact = impact;
    e.level = level;
    return e;
  };
  BatteryStatus s;
  s.is_present = true;
  s.power_source = "Battery";
  s.percent = 15;
  // Just past both limits: 79.9 is below 80 and 801 above 800. The advice prints 79, so the figure
  // is cut, not rounded.
  s.health_percent = 79.9;
  s.cycle_count = 801;
  // High entries hold 40 of 100: no time estimate, so the gain is 40 * 2.
  const auto rep = report_from(s, {entry("Google Chrome", 20, ImpactLevel::High), entry("com.docker.backend", 20, ImpactLevel::High),
                                   entry("a", 30, ImpactLevel::Medium), entry("b", 30, ImpactLevel::Medium)});
  EXPECT_EQ(rep.estimated_battery_gain_minutes, 80u);
  // Advice names what this OS has.
  const bool mac = kv::platform::current_os() == kv::platform::Os::MacOS;
  // The order is checked as well: advice on programs found in the list comes first, then charge,
  // health and cycles.
  EXPECT_EQ(rep.recommendations,
            (std::vector<std::string>{mac ? "Switch to Safari - it uses 30-50% less energy than Chrome."
                                          : "Close Chrome tabs and windows you do not need - each one keeps using energy.",
                                      "Pause Docker containers or switch to AC power for development.",
                                      mac ? "Low battery. Enable Low Power Mode in System Preferences."
                                          : "Low battery. Switch to the power-saver profile (powerprofilesctl set power-saver, or the power menu).",
                                      "Battery health is 79%. Consider service if below 80%.",
                                      "Battery has 801 cycles. Consider replacement after 1000 cycles."}));
  // With a time estimate the gain is a share of the time left: x holds 90 of 100, which is cut to
  // half, and half of 100 minutes is 50.
  s.time_remaining_minutes = 100;
  // 800 cycles is not above the limit, so the health advice becomes the last one.
  s.cycle_count = 800;
  const auto capped = report_from(s, {entry("x", 90, ImpactLevel::VeryHigh), entry("y", 10, ImpactLevel::Low)});
  EXPECT_EQ(capped.estimated_battery_gain_minutes, 50u);  // share capped at 50 %
  EXPECT_EQ(capped.recommendations.back(), "Battery health is 79%. Consider service if below 80%.");
}

TEST(Battery, StatusText) {
  BatteryStatus s;
  s.percent = 85;
  s.is_charging = true;
  s.power_source = "AC";
  s.time_remaining_minutes = 272;
  s.health_percent = 90.5;
  s.cycle_count = 12;
  EXPECT_EQ(format_battery_status(s),
            "  ⚡ 85% (Charging)\n  Power source: AC\n  Time remaining: 4h 32m\n  Health: \x1b[32m90%\x1b[0m\n  Cycle count: 12\n");
  s.is_charging = false;
  s.percent = 50;
  // rfind from position 0 matches only at the start, so this checks the first line alone.
  EXPECT_EQ(format_battery_status(s).rfind("  🪫 50% (On Battery)\n", 0), 0u);
}

// Whatever paused a service is undone by the same rule: the throttle table's and the optimizer's
// pause list's stopped processes, whole names in any case on Linux, parts of names elsewhere.
TEST(Battery, RestoreFindsWhatWasPausedByTheSameRule) {
  auto sample = [](std::uint32_t pid, const char* name, const char* status) {
    kv::platform::ProcessSample s;
    s.pid = pid;
    s.name = name;
    s.status = status;
    return s;
  };
  using V = std::vector<std::uint32_t>;
  if (kv::platform::battery_throttle_list()) {
    const std::vector<kv::platform::ProcessSample> procs = {
        sample(10, "tracker-miner-fs-3", "Stop"),  // 18 bytes: paused by name, resumed by pid
        sample(11, "Dropbox", "Stop"),             // paused ignoring case, so resumed ignoring case
        sample(12, "dropbox", "Sleep"),            // not stopped: nothing to resume
        sample(13, "dropbox-helper", "Stop"),      // another program
        sample(14, "baloo_file_extractor", "Stop"),  // the optimizer's list only
        sample(15, "tracker-miner-fs", "Tracing"),   // held by a debugger, not by us
    };
    // The throttle table's order (indexers before sync clients), then the optimizer's list.
    EXPECT_EQ(pids_to_resume(procs), (V{10, 11, 14}));
  } else {
    const std::vector<kv::platform::ProcessSample> procs = {
        sample(20, "bird", "Stop"), sample(21, "mds_stores", "Stop"), sample(22, "mdworker_shared", "Sleep"),
        sample(23, "nsurlsessiond", "Stop"),  // the optimizer's list only
    };
    // Pid 21 comes before 20 although it was sampled later, since the table's order decides; 22 is
    // asleep, not stopped, so it is left out.
    EXPECT_EQ(pids_to_resume(procs), (V{21, 20, 23}));
  }
}
