// Every store reads a number that is not an integer of its field's range as a damaged file.
#include "util/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "alerts/alerts.hpp"
#include "meeting_mode/meeting_mode.hpp"
#include "profiles/profiles.hpp"
#include "reports/reports.hpp"
#include "schedule/schedule.hpp"

namespace fs = std::filesystem;
using namespace kv;

namespace {

class StoreNumbersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("kv-numbers-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same pid may have left behind if it ended before
    // TearDown.
    fs::remove_all(home_);
    // HOME has to be set before data_dir() is called, so that a path derived from it lies under
    // home_ and not in the real home.
    setenv("HOME", home_.c_str(), 1);
    fs::create_directories(store::data_dir());
  }
  void TearDown() override { fs::remove_all(home_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // loader opens the file. Truncating lets one round write alerts.json twice.
  void write(const std::string& file, const std::string& text) { std::ofstream(store::store_path(file), std::ios::trunc) << text; }
  fs::path home_;
};

// Serializes a valid report and swaps the number in the text, because the typed pid field could
// not hold 2.9 or true. The brackets make it a list of one report.
std::string report_with_pid(const std::string& pid) {
  reports::ComparisonReport r;
  r.before.timestamp = r.after.timestamp = r.generated_at = "2026-01-02T03:04:05+00:00";
  r.before.top_cpu_processes.push_back({"x", 7, 1.0f, 2.0});
  std::string text = json::compact(reports::to_record(r));
  const std::string from = R"("pid":7)";
  // Should the serialized form ever differ from the searched text, find returns npos and replace
  // throws, so the test fails instead of passing on an unchanged record.
  text.replace(text.find(from), from.size(), R"("pid":)" + pid);
  return "[" + text + "]";
}

}  // namespace

TEST_F(StoreNumbersTest, BadNumbersMakeEachStoreInvalid) {
  // "7" is the control: it must load, so the other rows show the number alone was refused.
  for (const std::string n : {"7", "-5", "99999999999", "2.9", "true"}) {
    const bool good = n == "7";
    write("meeting_mode.json",
          R"({"target_processes":["x"],"excluded_processes":[],"auto_restore_minutes":)" + n + "}");
    const auto mm = meeting_mode::load_config();
    EXPECT_EQ(mm.auto_restore_minutes, good ? 7u : 60u) << n;
    // The target list is checked too: one bad number drops the whole config to its defaults, not
    // just the minutes.
    EXPECT_EQ(mm.target_processes.size(), good ? 1u : meeting_mode::default_meeting_targets().size()) << n;

    // A paused pid that is no pid is left out with its name; the session, and the other pids
    // frozen with it, stay to be thawed.
    write("meeting_mode_state.json", R"({"enabled":true,"paused_pids":[)" + n +
                                         R"(,8],"paused_names":["x","y"],"enabled_since":null,"auto_restore_at":null})");
    const auto state = meeting_mode::load_state();
    EXPECT_TRUE(state.enabled) << n;
    // Pids and names pair up by position, so dropping the first pid must drop "x" and leave 8 with
    // "y".
    EXPECT_EQ(state.paused_pids, good ? (std::vector<std::uint32_t>{7, 8}) : std::vector<std::uint32_t>{8}) << n;
    EXPECT_EQ(state.paused_names, good ? (std::vector<std::string>{"x", "y"}) : std::vector<std::string>{"y"}) << n;

    write("alerts.json", R"({"webhooks":[{"id":"1","name":"h","webhook_type":"Generic","url":"http://127.0.0.1/",)"
                         R"("threshold":)" + n + R"(,"enabled":true}],"enabled":true,"cooldown_minutes":30,"last_alert":null})");
    EXPECT_EQ(alerts::load_alert_config().webhooks.size(), good ? 1u : 0u) << n;
    write("alerts.json", R"({"webhooks":[],"enabled":false,"cooldown_minutes":)" + n + R"(,"last_alert":)" + n + "}");
    EXPECT_EQ(alerts::load_alert_config().enabled, !good) << n;  // default is enabled

    // 99999999999 fits in 64 bits and would be accepted here, so 2^64, one past the largest value,
    // takes its place.
    const std::string wide = n == "99999999999" ? "18446744073709551616" : n;  // idle timeouts are 64-bit
    write("profiles.json", R"({"active_profile":"mine","profiles":[{"id":"mine","name":"Mine","description":null,)"
                           R"("priority_processes":[],"auto_kill_processes":[],"idle_timeouts":{"x":)" + wide +
                               R"(},"is_builtin":false,"created_at":null}]})");
    EXPECT_EQ(profiles::load_profiles().active_profile.has_value(), good) << n;

    write("schedule.json", R"({"enabled":true,"time":"02:00","days":[)" + n + R"(],"mode":"balanced","log_results":true})");
    // The file says enabled, so false can only come from the fallback.
    EXPECT_EQ(schedule::load_schedule_config().enabled, good) << n;

    write("reports.json", report_with_pid(n));
    EXPECT_EQ(reports::load_reports().size(), good ? 1u : 0u) << n;
  }
}
