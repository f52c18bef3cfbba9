#pragma once
// The parsed command line: one optional command, each variant holding its converted arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kv::cli {

struct Serve {
  std::uint16_t port = 7575;
  bool no_open = false;
  // Shortened only by tests (hidden options): the claude time limit and the length of a minute.
  std::uint32_t tool_limit_s = 120;
  std::uint32_t minute_ms = 60000;
  std::uint32_t fleet_interval_ms = 0;  // 0: the interval of remote_write.json
  std::uint32_t fleet_timeout_ms = 0;   // 0: a push's own 10 s
  std::uint32_t cadence_ms = 0;         // 0: 3 s watched (15 s unwatched, 30 s on battery)
};
struct Status {};
struct Top {};
struct Ports { std::optional<std::uint16_t> port; };
struct Projects { std::string format = "text"; };
struct Recommend {};
struct Analyze { std::string format = "text"; bool tree = false; };
struct Containers { std::string format = "text"; };
struct Explain { std::string process; };
struct Info {};
struct Score { bool watch = false; std::optional<std::string> history; std::string format = "text"; };

struct MeetingMode {
  enum class Action { On, Off, Status } action = Action::Status;
  std::uint32_t minute_ms = 60000;  // shortened only by tests (a hidden option of `on`)
};

struct ProfileList {};
struct ProfileActivate { std::string profile; };
struct ProfileDeactivate {};
struct ProfileStatus {};
struct ProfileCreate {
  std::string id;
  std::string name;
  std::optional<std::string> priority;
  std::optional<std::string> auto_kill;
};
struct ProfileDelete { std::string profile; };
struct ProfileExport { std::string profile; };
struct Profile {
  std::variant<ProfileList, ProfileActivate, ProfileDeactivate, ProfileStatus, ProfileCreate, ProfileDelete, ProfileExport> action;
};

struct Optimize {
  std::string mode = "balanced";
  bool dry_run = false;
  bool scheduled = false;        // the timer's or launchd job's run: freezes get a deadline
  std::uint32_t hold_ms = 0;     // for tests only: that deadline, instead of 30 minutes
};

struct StartupList { bool all = false; };
struct StartupEnable { std::string label; };
struct StartupDisable { std::string label; };
struct StartupSummary {};
struct Startup { std::variant<StartupList, StartupEnable, StartupDisable, StartupSummary> action; };

struct BatteryStatus {};
struct BatteryImpact { bool all = false; };
struct BatteryOptimize {};
struct BatteryRestore {};
struct BatteryReport {};
struct Battery { std::variant<BatteryStatus, BatteryImpact, BatteryOptimize, BatteryRestore, BatteryReport> action; };

struct ReportSnapshot {};
struct ReportGenerate { std::string mode = "balanced"; std::string format = "text"; };
struct ReportHistory { std::uint64_t count = 5; };
struct Report { std::variant<ReportSnapshot, ReportGenerate, ReportHistory> action; };

struct ScheduleSet { std::string time; std::string days = "daily"; std::string mode = "balanced"; };
struct ScheduleDisable {};
struct ScheduleStatus {};
struct ScheduleLog { std::uint64_t lines = 20; };
struct Schedule { std::variant<ScheduleSet, ScheduleDisable, ScheduleStatus, ScheduleLog> action; };

struct AlertsAdd { std::string name; std::string webhook_type = "generic"; std::string url; std::uint32_t threshold = 60; };
struct AlertsRemove { std::string name; };
struct AlertsList {};
struct AlertsTest { std::string name; };
struct AlertsToggle { std::string name; bool enable = false; };
struct Alerts { std::variant<AlertsAdd, AlertsRemove, AlertsList, AlertsTest, AlertsToggle> action; };

struct FleetSet {
  std::string url;
  std::vector<std::string> labels;
  std::optional<std::uint32_t> interval_seconds;
  std::optional<std::string> bearer_token_file, basic_user, password_file;
};
struct FleetStatus {};
struct FleetTest {};
struct FleetOff {};
struct Fleet { std::variant<FleetSet, FleetStatus, FleetTest, FleetOff> action; };

struct Patterns {
  enum class Action { Analyze, Show, Predict, Stats } action = Action::Show;
};

struct Service {
  enum class Action { Install, Uninstall, Status } action = Action::Status;
  std::uint16_t port = 7575;  // install only
};

struct Completions {
  enum class Action { Bash, Zsh, Fish, ProfileIds } action = Action::Bash;
};

// The hidden --manpage flag: the manual page, generated from this grammar.
struct ManualPage {};

// The hidden `meeting-watch` word: the detached watcher that thaws meeting mode at its deadline.
struct MeetingWatch {};

using Command = std::variant<Serve, Status, Top, Ports, Recommend, Analyze, Explain, Info, Score, MeetingMode, Profile,
                             Optimize, Startup, Battery, Report, Schedule, Alerts, Fleet, Patterns, Service, Completions,
                             ManualPage, MeetingWatch, Containers, Projects>;

struct Cli {
  std::optional<Command> command;  // none when no command word was given
};

// Parses argv. On help or version output, or on a command-line error, the text is printed and
// the returned exit status is set (0 for help/version, 2 for errors); otherwise cli is set.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
};
ParseOutcome parse_command_line(int argc, const char* const* argv);

// Runs the parsed command and returns the process's exit status.
int dispatch(const Cli& cli);

}  // namespace kv::cli
