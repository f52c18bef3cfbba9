/*
 * Checks the command-line grammar by turning whole command lines into argument arrays, running
 * them through parse_command_line and looking at the outcome. An accepted line yields a cli whose
 * command is an optional variant; a refused one, or one that asks for help or the version, yields
 * no cli and an exit status. Tables cover acceptance and number ranges, and single checks cover
 * defaults and converted values. Error and help wording is read by capturing stderr or stdout
 * around the parse.
 */
#include "cli/command.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using namespace kv::cli;

namespace {
// Words are split at whitespace with no quoting, so a test line cannot hold an argument containing
// a space. An empty line still passes the program name, giving argc 1. The array has no closing
// null pointer, so argc alone bounds it.
ParseOutcome parse(const std::string& line) {
  std::vector<std::string> words{"kestoravin"};
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<const char*> argv;
  // Pointers are taken in a second pass, once words has stopped growing: a push_back that
  // reallocates would leave earlier c_str() results dangling.
  for (const auto& w : words) argv.push_back(w.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}
// T must be a direct alternative of the command variant; nested actions such as AlertsAdd need a
// further std::get on the result. A line that parses as something else records a failure and
// returns a default T, so the caller's remaining checks still run.
template <class T>
T parsed_as(const std::string& line) {
  const auto r = parse(line);
  // ASSERT_TRUE cannot be used in a function that returns a value, and EXPECT_TRUE does not stop,
  // so the condition is tested again before anything is dereferenced.
  EXPECT_TRUE(r.cli && r.cli->command) << line;
  if (!r.cli || !r.cli->command || !std::holds_alternative<T>(*r.cli->command)) {
    ADD_FAILURE() << line << " did not parse as the expected command";
    return T{};
  }
  return std::get<T>(*r.cli->command);
}
}  // namespace

TEST(Grammar, AcceptsAndRejectsWithExitStatus) {
  struct Case {
    const char* line;
    bool accepted;
    // An accepted row's 0 is never compared. Rows with false and 0, such as --version, are
    // requests that end successfully without a command to run.
    int status;  // exit status when not accepted
  } cases[] = {
      {"", true, 0},
      {"serve", true, 0},
      {"serve -p 8080", true, 0},
      {"serve --port 70000", false, 2},
      {"serve --port abc", false, 2},
      {"ports -p 3000", true, 0},
      {"score --history 7d -f json", true, 0},
      // A watch screen with a one-off report, or a format nobody writes: refused, not guessed at.
      {"score -w --history 7d", false, 2},
      {"score -w -f json", false, 2},
      {"score -f xml", false, 2},
      {"analyze -f CSV", false, 2},
      {"report generate -f yaml", false, 2},
      {"battery", false, 2},
      {"battery nope", false, 2},
      {"nonsense", false, 2},
      {"explain", false, 2},
      {"alerts add hook https://example.invalid/x", true, 0},
      {"alerts toggle hook", false, 2},
      {"alerts toggle hook --enable maybe", false, 2},
      {"alerts toggle hook -e false", true, 0},
      {"profile create web -p node", false, 2},
      {"profile create web -n Web -p node,npm -k Slack", true, 0},
      {"report history -c -1", false, 2},
      {"schedule set 02:00", true, 0},
      {"status --bogus", false, 2},
      {"--version", false, 0},
      {"-V", false, 0},
      {"--help", false, 0},
      {"help", false, 0},
      {"help battery impact", false, 0},
      {"help nonsense", false, 2},
      {"meeting-mode status", true, 0},
      {"patterns stats", true, 0},
      // A flag takes no value: none that could turn it off, nor a number.
      {"optimize --dry-run=false", false, 2},
      {"score --watch=2", false, 2},
      {"serve --no-open=0", false, 2},
      {"startup list --all=yes", false, 2},
      {"service install -p 0", false, 2},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.line);
    EXPECT_EQ(r.cli.has_value(), c.accepted) << c.line;
    if (!c.accepted) {
      EXPECT_EQ(r.exit_status, c.status) << c.line;
    }
  }
}

// Where a nested action is expected, std::get throws if the parser chose another one, which
// GoogleTest reports as a failure of this test.
TEST(Grammar, DefaultsAndConvertedValues) {
  EXPECT_FALSE(parse("").cli->command.has_value());  // dispatch runs serve on 7575
  EXPECT_EQ(parsed_as<Serve>("serve").port, 7575);
  EXPECT_EQ(parsed_as<Serve>("serve -p 8080").port, 8080);
  // Unlike serve, which fills in 7575, ports keeps a missing port distinguishable from a given
  // one.
  EXPECT_EQ(parsed_as<Ports>("ports").port, std::nullopt);
  EXPECT_EQ(parsed_as<Ports>("ports -p 3000").port, 3000);
  EXPECT_EQ(parsed_as<Analyze>("analyze").format, "text");
  EXPECT_EQ(parsed_as<Analyze>("analyze -f csv").format, "csv");
  const auto score = parsed_as<Score>("score --history 7d -f json");
  EXPECT_FALSE(score.watch);
  EXPECT_EQ(score.history, "7d");
  EXPECT_EQ(score.format, "json");
  const auto opt = parsed_as<Optimize>("optimize --dry-run");
  EXPECT_EQ(opt.mode, "balanced");
  EXPECT_TRUE(opt.dry_run);

  // The action is taken out of a temporary, so it is held by value; a reference into it would
  // dangle after this statement.
  const auto add = std::get<AlertsAdd>(parsed_as<Alerts>("alerts add hook https://h.invalid/x").action);
  EXPECT_EQ(add.name, "hook");
  EXPECT_EQ(add.url, "https://h.invalid/x");
  EXPECT_EQ(add.webhook_type, "generic");
  EXPECT_EQ(add.threshold, 60u);
  const auto toggle = std::get<AlertsToggle>(parsed_as<Alerts>("alerts toggle hook --enable true").action);
  EXPECT_TRUE(toggle.enable);

  const auto set = std::get<ScheduleSet>(parsed_as<Schedule>("schedule set 02:00").action);
  EXPECT_EQ(set.time, "02:00");
  EXPECT_EQ(set.days, "daily");
  EXPECT_EQ(set.mode, "balanced");
  EXPECT_EQ(std::get<ScheduleLog>(parsed_as<Schedule>("schedule log").action).lines, 20u);
  EXPECT_EQ(std::get<ReportHistory>(parsed_as<Report>("report history").action).count, 5u);
  const auto gen = std::get<ReportGenerate>(parsed_as<Report>("report generate -m aggressive -f json").action);
  EXPECT_EQ(gen.mode, "aggressive");
  EXPECT_EQ(gen.format, "json");

  const auto create = std::get<ProfileCreate>(parsed_as<Profile>("profile create web -n Web -k Slack").action);
  EXPECT_EQ(create.id, "web");
  EXPECT_EQ(create.name, "Web");
  EXPECT_EQ(create.priority, std::nullopt);
  EXPECT_EQ(create.auto_kill, "Slack");
  EXPECT_TRUE(std::get<StartupList>(parsed_as<Startup>("startup list -a").action).all);
  EXPECT_TRUE(std::get<BatteryImpact>(parsed_as<Battery>("battery impact --all").action).all);
  EXPECT_EQ(parsed_as<MeetingMode>("meeting-mode on").action, MeetingMode::Action::On);
  EXPECT_EQ(parsed_as<Patterns>("patterns predict").action, Patterns::Action::Predict);
  EXPECT_EQ(parsed_as<Explain>("explain com.apple.WebKit").process, "com.apple.WebKit");
}

// Each option is tried around the limits of its range: 4294967295 is accepted as a threshold and
// 4294967296 is refused. Prefixes, signs, fractions and exponents are refused even where the
// number would fit, as with 0x1F90, which is 8080. 0110000 would fit as octal (36864), but as
// decimal 110000 it exceeds 65535.
TEST(Grammar, NumbersAreDecimalAndWithinRange) {
  struct Case {
    const char* line;
    const char* error;  // nullptr when accepted
  } cases[] = {
      {"serve -p 8080", nullptr},
      {"serve -p 08080", nullptr},  // leading zeros are still decimal
      {"serve -p 65535", nullptr},
      {"serve -p 0x1F90", "invalid value '0x1F90' for '--port': must be a decimal number between 1 and 65535"},
      {"serve -p 70000", "invalid value '70000' for '--port': must be a decimal number between 1 and 65535"},
      {"serve -p 8080.0", "invalid value '8080.0' for '--port': must be a decimal number between 1 and 65535"},
      {"serve -p +80", "invalid value '+80' for '--port': must be a decimal number between 1 and 65535"},
      {"ports -p 0110000", "invalid value '0110000' for '--port': must be a decimal number between 1 and 65535"},
      {"ports -p 0b11", "invalid value '0b11' for '--port': must be a decimal number between 1 and 65535"},
      {"alerts add h http://127.0.0.1/ -t 4294967295", nullptr},
      {"alerts add h http://127.0.0.1/ -t 4294967296",
       "invalid value '4294967296' for '--threshold': must be a decimal number between 0 and 4294967295"},
      {"alerts add h http://127.0.0.1/ -t 1e3",
       "invalid value '1e3' for '--threshold': must be a decimal number between 0 and 4294967295"},
      {"report history -c 18446744073709551615", nullptr},
      {"report history -c 99999999999999999999",
       "invalid value '99999999999999999999' for '--count': must be a decimal number between 0 and 18446744073709551615"},
      {"report history -c 1e400",
       "invalid value '1e400' for '--count': must be a decimal number between 0 and 18446744073709551615"},
      {"schedule log -l 010", nullptr},
      {"service install -p 010", nullptr},
      {"service install --port 0x1F90", "invalid value '0x1F90' for '--port': must be a decimal number between 1 and 65535"},
      {"serve -p 0", "invalid value '0' for '--port': must be a decimal number between 1 and 65535"},
      {"schedule log -l 0x10",
       "invalid value '0x10' for '--lines': must be a decimal number between 0 and 18446744073709551615"},
  };
  for (const auto& c : cases) {
    // The capture has to start before the parse and be collected in the same round, since
    // GoogleTest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    const auto r = parse(c.line);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.cli.has_value(), c.error == nullptr) << c.line;
    if (c.error) {
      EXPECT_EQ(r.exit_status, 2) << c.line;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The line feed makes the message the entire first line, while later output is left open.
      EXPECT_EQ(err.rfind(std::string("error: ") + c.error + "\n", 0), 0u) << c.line << "\n" << err;
    }
  }
  // Acceptance alone would not show the base used: 010 must come out as 10, where an octal reading
  // would give 8.
  EXPECT_EQ(std::get<Serve>(*parse("serve -p 08080").cli->command).port, 8080);
  EXPECT_EQ(std::get<ScheduleLog>(std::get<Schedule>(*parse("schedule log -l 010").cli->command).action).lines, 10u);
  EXPECT_EQ(std::get<Service>(*parse("service install -p 010").cli->command).port, 10);
}

// Help is expected on stdout, whereas the refusals above are read from stderr.
TEST(Grammar, HelpShowsFlagsWithoutAValue) {
  for (const char* line : {"score -h", "optimize -h", "serve -h", "startup list -h"}) {
    testing::internal::CaptureStdout();
    (void)parse(line);
    const std::string help = testing::internal::GetCapturedStdout();
    // An empty placeholder, or one after --watch, would tell users that a plain flag takes a
    // value.
    EXPECT_EQ(help.find("<>"), std::string::npos) << help;
    EXPECT_EQ(help.find("--watch <"), std::string::npos) << help;
  }
  testing::internal::CaptureStdout();
  (void)parse("score -h");
  const std::string help = testing::internal::GetCapturedStdout();
  // The leading line feed and the trailing spaces pin the whole option column, so a placeholder
  // after --watch would break the match; --format, which does take a value, must show one.
  EXPECT_NE(help.find("\n  -w, --watch  "), std::string::npos) << help;
  EXPECT_NE(help.find("\n  -f, --format <FORMAT>  "), std::string::npos) << help;
  EXPECT_NE(help.find("1d, 7d or 30d"), std::string::npos) << help;
}
