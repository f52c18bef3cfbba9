/*
 * Checks what lies behind scheduled runs: turning time and day texts into numbers, building
 * launchd and systemd job descriptions, trimming the run log, and reading what systemctl prints.
 * The parsers and the builders share one form, days from 0 for Sunday to 6 for Saturday plus an
 * hour and a minute. The parsers and the service builder return either a value or an error, so
 * tests check which one they got before reading it. The log tests work on real files and point
 * HOME at a scratch directory before they ask for the log path.
 */
#include "schedule/schedule.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kv::schedule;

// The error texts are compared exactly, so rewording a message breaks this table. Two hours that
// are too large get different answers: 24 is read as a number and reported as out of range, while
// 300 is reported as no hour at all. Single digits and a leading plus are accepted, but a leading
// space is not.
TEST(Schedule, TimeTexts) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: valid
  } cases[] = {{"02:00", nullptr},       {"9:5", nullptr},
               {"+9:05", nullptr},       {"24:00", "Hour must be 0-23"},
               {"300:00", "Invalid hour"}, {"12:60", "Minute must be 0-59"},
               {"12:xx", "Invalid minute"}, {"1200", "Invalid time format. Use HH:MM (e.g., 02:00)"},
               {"12:00:00", "Invalid time format. Use HH:MM (e.g., 02:00)"}, {" 1:00", "Invalid hour"}};
  for (const auto& c : cases) {
    const auto r = parse_schedule_time(c.text);
    if (c.error) {
      // ASSERT leaves the test at once, so error() is not read from a result that holds a value.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      EXPECT_TRUE(r) << c.text;
    }
  }
  // The table checks only whether a text is accepted; this line pins the order of the pair, hour
  // first, and shows that "9:5" means five minutes past nine.
  EXPECT_EQ(*parse_schedule_time("9:5"), std::make_pair(9u, 5u));
}

// The parsed list comes back sorted and without duplicates, whatever the order typed: "sat,sun"
// gives 0, 6 and "mon,mon,1" gives a single 1. An empty item is an error, so a trailing comma
// fails with nothing after the colon. Spaces around an item are dropped, as in "Sunday, 6", but a
// keyword for a whole set must be the entire text: " daily" is treated as a day name and refused.
TEST(Schedule, DayTexts) {
  struct Case {
    const char* text;
    // Left empty for the failing texts, where it is not compared.
    std::vector<std::uint8_t> days;
    const char* error;
  } cases[] = {{"daily", {0, 1, 2, 3, 4, 5, 6}, nullptr}, {"WEEKDAYS", {1, 2, 3, 4, 5}, nullptr},
               {"weekends", {0, 6}, nullptr},            {"Mon,wed,FRI", {1, 3, 5}, nullptr},
               {"mon,mon,1", {1}, nullptr},              {"sat,sun", {0, 6}, nullptr},
               {"Sunday, 6", {0, 6}, nullptr},           {"mon,,wed", {}, "Invalid day: "},
               {"mon,", {}, "Invalid day: "},            {"7", {}, "Invalid day: 7"},
               {" daily", {}, "Invalid day: daily"}};
  for (const auto& c : cases) {
    const auto r = parse_schedule_days(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.days) << c.text;
    }
  }
  // Only the full week is folded into a word. Monday to Friday is spelled out, although the parser
  // accepts "weekdays" for it.
  EXPECT_EQ(format_schedule_days({1, 2, 3, 4, 5}), "Mon, Tue, Wed, Thu, Fri");
  EXPECT_EQ(format_schedule_days({0, 6}), "Sun, Sat");
  EXPECT_EQ(format_schedule_days({0, 1, 2, 3, 4, 5, 6}), "daily");
}

// The whole text is compared, so key order and indentation count too. Each day becomes its own
// dict repeating the hour and minute, because a launchd calendar entry holds one weekday; the
// array is what lets one job fire on several days. Numbers are plain integers here, so minute 5 is
// not padded.
TEST(Schedule, JobDescription) {
  const std::string plist = build_schedule_plist("/usr/local/bin/kestoravin", "balanced", {1, 3}, 9, 5, "/h/scheduler.log");
  EXPECT_EQ(plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n    <key>Label</key>\n    <string>com.kestoravin.scheduler</string>\n"
            "    <key>ProgramArguments</key>\n    <array>\n        <string>/usr/local/bin/kestoravin</string>\n"
            "        <string>optimize</string>\n        <string>--mode</string>\n        <string>balanced</string>\n"
            "        <string>--scheduled</string>\n"
            "    </array>\n    <key>StartCalendarInterval</key>\n    <array>\n"
            "        <dict>\n            <key>Weekday</key>\n            <integer>1</integer>\n            <key>Hour</key>\n"
            "            <integer>9</integer>\n            <key>Minute</key>\n            <integer>5</integer>\n        </dict>\n"
            "        <dict>\n            <key>Weekday</key>\n            <integer>3</integer>\n            <key>Hour</key>\n"
            "            <integer>9</integer>\n            <key>Minute</key>\n            <integer>5</integer>\n        </dict>\n"
            "    </array>\n    <key>StandardOutPath</key>\n    <string>/h/scheduler.log</string>\n"
            "    <key>StandardErrorPath</key>\n    <string>/h/scheduler.log</string>\n"
            "    <key>RunAtLoad</key>\n    <false/>\n</dict>\n</plist>\n");
  // A mode with XML's reserved characters cannot break out of its string.
  const std::string hostile = build_schedule_plist("/a&b", "x</string><string>--evil", {0}, 1, 2, "/l");
  // Looking for the complete element, closing tag included, proves the mode stayed one argument
  // instead of ending its string early.
  EXPECT_NE(hostile.find("<string>x&lt;/string&gt;&lt;string&gt;--evil</string>"), std::string::npos);
  // The program path is escaped as well, not just the mode.
  EXPECT_NE(hostile.find("<string>/a&amp;b</string>"), std::string::npos);
}

TEST(Schedule, LogTrimmedPastTheLimit) {
  const auto home = std::filesystem::temp_directory_path() / ("kv-sched-" + std::to_string(::getpid()));
  // Process ids are reused, so a directory left by an earlier run could have the same name.
  std::filesystem::remove_all(home);
  setenv("HOME", home.c_str(), 1);
  // An inherited XDG_DATA_HOME could otherwise send the log somewhere other than the scratch
  // directory.
  unsetenv("XDG_DATA_HOME");
  std::filesystem::create_directories(std::filesystem::path(scheduler_log_path()).parent_path());
  // Writes exactly the given number of bytes in the given number of lines. The last line takes the
  // remainder of the division: 512001 bytes in 1001 lines gives 511 bytes a line and 1001 for the
  // last.
  auto write_log = [](std::size_t lines, std::size_t bytes) {
    std::ofstream f(scheduler_log_path(), std::ios::trunc);
    const std::size_t per = bytes / lines;
    for (std::size_t i = 0; i < lines; ++i) {
      const std::size_t len = i + 1 == lines ? bytes - per * (lines - 1) : per;
      std::string line = std::to_string(i);
      // One byte is kept back for the newline. The line's number stays in front of the padding, so
      // any surviving line tells which one it was.
      line.resize(len - 1, 'x');
      f << line << "\n";
    }
  };
  write_log(1000, 512000);
  trim_scheduler_log();
  EXPECT_EQ(std::filesystem::file_size(scheduler_log_path()), 512000u);  // not past the limit
  write_log(1001, 512001);
  trim_scheduler_log();
  std::ifstream in(scheduler_log_path());
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first.substr(0, 4), "500x");  // 500 of 1001 lines dropped, 501 kept
  std::filesystem::remove_all(home);
}

// Covers trimming while another descriptor is open on the log. Were the log replaced by a new
// file, that descriptor would still point at the old one and later output would vanish from the
// visible log.
TEST(Schedule, LogTrimmedInPlaceKeepsAWritersLines) {
  const auto home = std::filesystem::temp_directory_path() / ("kv-sched-inplace-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  setenv("HOME", home.c_str(), 1);
  std::filesystem::create_directories(std::filesystem::path(scheduler_log_path()).parent_path());
  {
    // The inner scope closes the stream, so all 708890 bytes are in the file, well past the limit,
    // before the trim reads it.
    std::ofstream f(scheduler_log_path());
    for (int i = 0; i < 10000; ++i) f << "line " << i << " " << std::string(60, 'x') << "\n";
  }
  // A scheduled run holds the log open for appending, as the service manager leaves it.
  const int job = ::open(scheduler_log_path().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(job, 0);
  struct stat before {};
  ::stat(scheduler_log_path().c_str(), &before);
  trim_scheduler_log();
  const std::string late = "written after the trim\n";
  // With O_APPEND the kernel moves to the current end before each write, so this lands after the
  // kept lines although the file has shrunk since the descriptor was opened.
  ASSERT_EQ(::write(job, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  ::close(job);
  struct stat after {};
  ::stat(scheduler_log_path().c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a replacement
  std::ifstream in(scheduler_log_path());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // rfind with position 0 is a prefix test. Half of the 10000 lines were dropped, and the space
  // after the number makes the match exact.
  EXPECT_EQ(text.rfind("line 5000 ", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - late.size()), late);
  // The 5000 kept lines of 71 bytes and the late line of 23 come to 355023 bytes.
  EXPECT_LT(text.size(), 512000u);
  std::filesystem::remove_all(home);
}

TEST(ScheduleSystemd, TimerAndServiceUnits) {
  using namespace kv::schedule;
  // With all seven days the weekday part is left out, and the date pattern alone matches every
  // day.
  EXPECT_EQ(build_timer_unit({0, 1, 2, 3, 4, 5, 6}, 2, 0),
            "[Unit]\nDescription=Kestoravin scheduled optimization\n\n"
            "[Timer]\nOnCalendar=*-*-* 02:00:00\nPersistent=false\nUnit=kestoravin-optimize.service\n\n"
            "[Install]\nWantedBy=timers.target\n");
  // Unlike the plist, the timer needs padded fields: 9 and 5 become 09:05:00. The leading line
  // break in the search text makes sure the setting starts its own line.
  EXPECT_NE(build_timer_unit({1, 3, 5}, 9, 5).find("\nOnCalendar=Mon,Wed,Fri *-*-* 09:05:00\n"), std::string::npos);
  EXPECT_NE(build_timer_unit({0, 6}, 23, 59).find("\nOnCalendar=Sun,Sat *-*-* 23:59:00\n"), std::string::npos);

  // The mode is one argument exactly as typed: quotes, specifiers and variables cannot change it.
  const std::string service = *build_service_unit("/opt/kv bin/kestoravin", "a\"b %n $HOME\\", "/home/u/.local/share/kestoravin/scheduler.log");
  // Inside the quotes a quote and a backslash each gain a backslash, while "%" and "$" are
  // doubled; systemd undoes all four, and the program receives the mode as typed.
  EXPECT_NE(service.find("\nExecStart=\"/opt/kv bin/kestoravin\" optimize --mode \"a\\\"b %%n $$HOME\\\\\" --scheduled\n"), std::string::npos)
      << service;
  // The append form opens the log for appending, which the in-place trim relies on.
  EXPECT_NE(service.find("\nStandardOutput=append:/home/u/.local/share/kestoravin/scheduler.log\n"), std::string::npos);
  EXPECT_NE(service.find("\nStandardError=append:/home/u/.local/share/kestoravin/scheduler.log\n"), std::string::npos);
  EXPECT_NE(service.find("\nType=oneshot\n"), std::string::npos);
  // A line break in the mode cannot start a new setting.
  EXPECT_EQ(build_service_unit("/k", "x\nExecStartPre=/bin/evil", "/l")->find("\nExecStartPre"), std::string::npos);

  // The program path: systemd expands specifiers in it but no variables, and keeps "$$" as two
  // characters; a path it cannot run is refused rather than written.
  struct PathCase {
    // Quotes, backslashes and relative paths are refused. Spaces, a semicolon, "$" and "%" are
    // accepted, with only "%" changed.
    const char* program;
    const char* exec_start;  // nullptr: refused
  } paths[] = {
      {"/d $HOME %h;x/kestoravin", "\nExecStart=\"/d $HOME %%h;x/kestoravin\" optimize"},
      {"/opt/100%/kestoravin", "\nExecStart=\"/opt/100%%/kestoravin\" optimize"},
      {"/opt/say \"hi\"/kestoravin", nullptr},
      {"/opt/back\\slash/kestoravin", nullptr},
      {"relative/kestoravin", nullptr},
  };
  for (const auto& c : paths) {
    const auto unit = build_service_unit(c.program, "balanced", "/l");
    if (!c.exec_start) {
      EXPECT_FALSE(unit) << c.program;
      continue;
    }
    // The streamed message is evaluated only on failure, so error() is not called on a unit that
    // was built.
    ASSERT_TRUE(unit) << c.program << ": " << unit.error();
    EXPECT_NE(unit->find(c.exec_start), std::string::npos) << *unit;
  }
}

// The key has to match up to the equals sign: LastTriggerUSecMonotonic begins with the wanted name
// but is another property. Both "n/a" and an empty value mean no time.
TEST(ScheduleSystemd, TimerTimesAndBusErrors) {
  const std::string shown = "NextElapseUSecRealtime=Mon 2026-12-14 02:00:00 UTC\nLastTriggerUSec=n/a\n";
  EXPECT_EQ(timer_time(shown, "NextElapseUSecRealtime"), "Mon 2026-12-14 02:00:00 UTC");
  EXPECT_EQ(timer_time(shown, "LastTriggerUSec"), std::nullopt);
  EXPECT_EQ(timer_time("LastTriggerUSecMonotonic=5\n", "LastTriggerUSec"), std::nullopt);
  EXPECT_EQ(timer_time("NextElapseUSecRealtime=\n", "NextElapseUSecRealtime"), std::nullopt);
  EXPECT_EQ(systemctl_error_sentence("Access denied\n"), "Access denied");
  const auto bus = systemctl_error_sentence("Failed to connect to bus: No medium found\n");
  // The original message is kept in parentheses with its line break removed; advice naming
  // XDG_RUNTIME_DIR follows it.
  EXPECT_EQ(bus.rfind("no systemd user manager could be reached (Failed to connect to bus: No medium found). ", 0), 0u) << bus;
  EXPECT_NE(bus.find("XDG_RUNTIME_DIR"), std::string::npos);
}
