#include "optimize/optimize.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>

#include "platform/os.hpp"

using namespace kv::optimize;

// The macOS lists by containment; where the platform names its own lists (Linux), those, by whole name.
TEST(Optimize, ListMatching) {
  struct Case {
    const char* name;
    bool stop, pause;
  } cases[] = {
      {"ReportCrash", true, false}, {"reportcrash", true, false}, {"Report", true, false},  // the entry holds "report"
      {"com.docker.hyperkit", false, false}, {"Dock", false, false},  // the containers' VM is never ended
      {"clang", false, false},      {"clangd", true, false},      {"mdworker_shared", false, true},
      {"Thunderbird", false, true}, {"mds", false, true},         {"", false, false},
  };
  // Where the platform names its own lists (Linux), those apply instead of the macOS ones.
  const Case linux_cases[] = {
      {"apport", true, false},      {"clangd", true, false},          {"baloo_file", false, true},
      {"tracker-miner-fs-3", false, true}, {"ReportCrash", false, false}, {"mdworker_shared", false, false},
      {"", false, false},
  };
  const bool own = kv::platform::optimize_stop_list().has_value();
  const auto how = own ? kv::platform::ListMatching::Exact : kv::platform::ListMatching::Containment;
  for (const auto& c : own ? std::span<const Case>(linux_cases) : std::span<const Case>(cases)) {
    EXPECT_EQ(matches_stop_list(c.name, how), c.stop) << c.name;
    EXPECT_EQ(matches_pause_list(c.name, how), c.pause) << c.name;
  }
}

TEST(Optimize, ModesAndDuOutput) {
  EXPECT_EQ(parse_mode("AGGRESSIVE"), OptimizationMode::Aggressive);
  EXPECT_EQ(parse_mode("Balanced"), OptimizationMode::Balanced);
  EXPECT_EQ(parse_mode("fast"), std::nullopt);
  // du's figure is in KiB and the result in bytes: 1024 * 1024 = 1048576. Output that does not
  // start with a number counts as 0.
  EXPECT_EQ(parse_du_kib("1024\t/tmp/x\n"), 1048576u);
  EXPECT_EQ(parse_du_kib("du: cannot read\n"), 0u);
  EXPECT_EQ(parse_du_kib(""), 0u);
}

TEST(Optimize, ResultText) {
  OptimizationResult nothing;
  EXPECT_EQ(format_result(nothing),
            "  \x1b[32m✓\x1b[0m Optimization complete!\n\n\n  \x1b[32mEstimated savings:\x1b[0m\n    CPU:    0.0%\n"
            "    Memory: 0.0 MiB\n\n");
  OptimizationResult r;
  r.stopped.push_back({"ReportCrash", 500, 1.5f, 20.25f});
  r.paused = {"mds_stores", "mds_stores"};
  r.cache_cleared_mb = 1.0;
  r.purged = true;
  r.cpu_saved = 3.1f;
  r.memory_saved_mb = 520.25;
  EXPECT_EQ(format_result(r),
            "  \x1b[32m✓\x1b[0m Optimization complete!\n\n  Stopped 1 process:\n    • ReportCrash (PID 500) - 1.5% CPU, 20.2 MiB\n\n"
            "  Paused 2 background services:\n    • mds_stores\n    • mds_stores\n"
            "  Run 'kestoravin battery restore' to resume them.\n\n  Cleared 1.0 MiB of cache files\n"
            "  Purged inactive memory\n\n  \x1b[32mEstimated savings:\x1b[0m\n    CPU:    3.1%\n    Memory: 520.2 MiB\n\n");
}

// What the dry run counts is what `find -mtime +7` deletes: whole days of age, rounded down,
// above seven; links are not followed.
TEST(Optimize, WeekOldFilesAsFindCountsThem) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kv-weekold-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  const auto file = [&](const char* rel, double days, std::size_t bytes) {
    std::ofstream(dir / rel) << std::string(bytes, 'x');
    fs::last_write_time(dir / rel, fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                                                        std::chrono::duration<double>(days * 86400)));
  };
  file("fresh", 0, 1);
  file("seven-and-a-half", 7.5, 10);   // find -mtime +7 keeps it
  file("sub/eight-and-a-bit", 8.1, 100);
  file("sub/thirty", 30, 1000);
  fs::create_directory_symlink(dir / "sub", dir / "link");  // the same files once more through a link
  const auto old = week_old_files(dir.string());
  EXPECT_EQ(old.files, 2u);
  EXPECT_EQ(old.bytes, 1100u);
  EXPECT_EQ(week_old_files((dir / "missing").string()).files, 0u);
  fs::remove_all(dir);
}
