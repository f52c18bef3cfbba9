// The command-line grammar, declared once for the parser; help, usage and errors come from it.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <charconv>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

#include "cli/command.hpp"
#include "cli/grammar.hpp"
#include "platform/os.hpp"

namespace kv::cli {
namespace {

// Serves twice: as the description given to the top-level CLI::App and as the opening of the long
// help that help_text prints for the top command. One word depends on the operating system, so the
// text is built at run time.
std::string long_about() {
  const bool mac = platform::current_os() == platform::Os::MacOS;
  return std::string("Kestoravin — AI-powered ") + (mac ? "Mac" : "system") +
         " performance monitor.\n"
         "Real-time process monitoring, port mapping, and speed-up recommendations.";
}

// Numbers on the command line are plain decimal digits (a transform, since it also rewrites
// the value in canonical form): no sign, no hexadecimal or octal
// readings, no fraction or exponent, and a value past the type's range is an error that names
// the range rather than a number bent or rounded into it.
template <class T>
CLI::Validator decimal(std::uint64_t min = 0) {
  // Widened to 64 bits so that the range test compares like with like: for std::uint16_t it is
  // 65535. Being constexpr it can be used inside the lambda without a capture, whereas min is a
  // run-time argument and has to be captured.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  return CLI::Validator(
      [min](std::string& v) -> std::string {
        std::uint64_t n = 0;
        const char* end = v.data() + v.size();
        // from_chars alone would stop quietly at the first stray character and return what it had
        // read so far. Requiring digits throughout, and at least one of them, turns away "", "+80"
        // and "80x" before any conversion.
        bool ok = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
        if (ok) {
          // Digits that overflow 64 bits come back with an error code, while 70000 for a port
          // parses well and then fails n <= max. Both end in the same message below, so the user
          // sees one wording for every out-of-range number.
          auto [p, ec] = std::from_chars(v.data(), end, n);
          ok = ec == std::errc() && p == end && n >= min && n <= max;
        }
        if (ok) {
          v = std::to_string(n);  // the parser itself would read a leading 0 as octal
          return {};
        }
        // error_message searches for the exact pieces "invalid value '" and "': " to move the
        // option's name behind the value. Change the wording here and that rewriting has to change
        // with it.
        return "invalid value '" + v + "': must be a decimal number between " + std::to_string(min) + " and " + std::to_string(max);
      },
      "", "decimal");
}
// Every port on the command line: 0 would mean "any free port" to the system, never what is meant.
CLI::Validator port_number() { return decimal<std::uint16_t>(1); }
// -h shows this one-line description, --help the long one.
constexpr const char* kShortAbout = "A developer's activity monitor: processes, ports, score and speed-ups";

// Values the parser fills in; the chosen sub-command decides which of them become the command.
struct Staging {
  std::uint16_t port = 7575;
  std::uint32_t tool_limit_s = 120, minute_ms = 60000, fleet_interval_ms = 0, fleet_timeout_ms = 0, cadence_ms = 0;
  std::vector<std::string> labels;
  std::optional<std::uint32_t> interval;
  std::optional<std::string> bearer_token_file, basic_user, password_file;
  std::optional<std::uint16_t> port_filter;
  std::string format = "text";
  std::string process;
  bool watch = false;
  std::optional<std::string> history;
  std::string mode = "balanced";
  bool dry_run = false, scheduled = false;
  std::uint32_t hold_ms = 0;
  std::string profile, id, name, label, time, days = "daily", url, webhook_type = "generic", enable;
  std::optional<std::string> priority, auto_kill;
  bool all = false;
  std::uint64_t count = 5, lines = 20;
  std::uint32_t threshold = 60;
  std::vector<std::string> help_path;
  bool no_open = false, manpage = false;
  bool tree = false;
};

struct Grammar {
  // With the name given here, usage lines and errors say "kestoravin" whatever path the program
  // was started by; without it the parser would take the name from argv[0].
  CLI::App app{long_about(), "kestoravin"};
  Staging v;
  // Sub-command -> how to build the command from the staged values.
  std::vector<std::pair<CLI::App*, std::function<Command(const Staging&)>>> leaves;
  // The `help` sub-commands have no entry in leaves, since they produce no Command.
  // parse_command_line recognises them by looking up the selected sub-command's pointer in this
  // list.
  std::vector<CLI::App*> helps;

  // Exactly one sub-command must follow a group's name. The non-zero minimum also marks an App as
  // a group elsewhere: the end of the constructor uses it to decide who gets a `help`, usage_line
  // to write <COMMAND>, and error_message to report a missing sub-command.
  CLI::App* group(const char* name, const std::string& help_text) {
    CLI::App* g = app.add_subcommand(name, help_text);
    g->require_subcommand(1);
    return g;
  }
  // Adds a command that can be run and remembers how to build it. The make function is called
  // after a successful parse, so it sees the final staged values. The returned pointer lets the
  // caller attach options, often in the same expression.
  CLI::App* leaf(CLI::App* parent, const char* name, const std::string& help_text, std::function<Command(const Staging&)> make) {
    CLI::App* s = parent->add_subcommand(name, help_text);
    leaves.emplace_back(s, std::move(make));
    return s;
  }

  Grammar() {
    // A flag is its own value: `--dry-run=false` must not quietly mean "dry run" (or the reverse).
    app.option_defaults()->disable_flag_override();
    // Help names what this OS has: launchd labels and bundle IDs on macOS, systemd units elsewhere.
    const bool on_mac = platform::current_os() == platform::Os::MacOS;
    app.set_version_flag("-V,--version", "kestoravin 1.5.4", "Print version");
    app.set_help_flag("-h", "Print help");
    app.set_help_all_flag("--help", "Print help");
    app.require_subcommand(0, 1);
    app.fallthrough(false);

    auto* serve = leaf(&app, "serve", "Start the web dashboard server",
                       [](const Staging& v) { return Command{Serve{v.port, v.no_open, v.tool_limit_s, v.minute_ms, v.fleet_interval_ms, v.fleet_timeout_ms, v.cadence_ms}}; });
    serve->add_option("-p,--port", v.port, "Port to listen on")->default_str("7575")->type_name("PORT")->transform(port_number());
    serve->add_flag("--no-open", v.no_open, "Do not open the dashboard in the browser");
    // For tests only, so they need not wait minutes; left out of the help.
    serve->add_option("--test-tool-limit", v.tool_limit_s)->check(CLI::Range(1u, 120u))->group("");
    serve->add_option("--test-minute-ms", v.minute_ms)->check(CLI::Range(500u, 60000u))->group("");
    // The push interval in milliseconds instead of remote_write.json's seconds (at least 15).
    serve->add_option("--test-fleet-interval-ms", v.fleet_interval_ms)->check(CLI::Range(500u, 60000u))->group("");
    // A push's time limit in milliseconds instead of 10 s, so that a late receiver is quick to test.
    serve->add_option("--test-fleet-timeout-ms", v.fleet_timeout_ms)->check(CLI::Range(200u, 60000u))->group("");
    // The watched sampling period; unwatched and battery periods and the watch window follow it
    // in their proportions (5x, 10x, 10x).
    serve->add_option("--test-cadence-ms", v.cadence_ms)->check(CLI::Range(100u, 60000u))->group("");
    leaf(&app, "status", "Show quick system status", [](const Staging&) { return Command{Status{}}; });
    leaf(&app, "top", "Live terminal process monitor (press 'q' to quit)", [](const Staging&) { return Command{Top{}}; });
    auto* ports = leaf(&app, "ports", "List all listening ports with process info",
                       [](const Staging& v) { return Command{Ports{v.port_filter}}; });
    ports->add_option("-p,--port", v.port_filter, "Show only a specific port")->type_name("PORT")->transform(port_number());
    auto* projects = leaf(&app, "projects", "Show what each project's processes cost, with their ports and idle time",
                          [](const Staging& v) { return Command{Projects{v.format}}; });
    projects->add_option("-f,--format", v.format, "Output format (text, json)")
        ->default_str("text")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "json"}));
    leaf(&app, "recommend", "Get performance recommendations", [](const Staging&) { return Command{Recommend{}}; });
    auto* analyze = leaf(&app, "analyze", "Run system analysis and output as text, JSON or CSV",
                         [](const Staging& v) { return Command{Analyze{v.format, v.tree}}; });
    analyze->add_option("-f,--format", v.format, "Output format (text, json, csv)")
        ->default_str("text")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "json", "csv"}));
    analyze->add_flag("--tree", v.tree, "List every process under its parent (text format)");
    auto* containers = leaf(&app, "containers", "List the container engine's containers with their CPU, memory, disk and network",
                            [](const Staging& v) { return Command{Containers{v.format}}; });
    containers->add_option("-f,--format", v.format, "Output format (text, json)")
        ->default_str("text")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "json"}));
    auto* explain = leaf(&app, "explain", "Explain what a process does", [](const Staging& v) { return Command{Explain{v.process}}; });
    explain->add_option("process", v.process, on_mac ? "Process name or bundle ID" : "Process name")->required()->type_name("PROCESS");
    leaf(&app, "info", "Show system information", [](const Staging&) { return Command{Info{}}; });
    auto* score = leaf(&app, "score", "Show performance score (0-100)",
                       [](const Staging& v) { return Command{Score{v.watch, v.history, v.format}}; });
    auto* watch = score->add_flag("-w,--watch", v.watch, "Watch mode: continuously update the score (not with --history or --format)");
    // A history and a JSON document are printed once; a watch screen is redrawn: the parser
    // refuses the pairs rather than quietly doing one of them.
    watch->excludes(score->add_option("--history", v.history, "Show score history for a time period: 1d, 7d or 30d")->type_name("HISTORY"));
    watch->excludes(score->add_option("-f,--format", v.format, "Output format (text, json)")
                        ->default_str("text")
                        ->type_name("FORMAT")
                        ->check(CLI::IsMember({"text", "json"})));

    auto* mm = group("meeting-mode", "Toggle meeting mode to pause resource-heavy background processes");
    leaf(mm, "on", "Enable meeting mode", [](const Staging& v) { return Command{MeetingMode{MeetingMode::Action::On, v.minute_ms}}; })
        ->add_option("--test-minute-ms", v.minute_ms)  // for tests only: the restore deadline in seconds, not minutes
        ->check(CLI::Range(500u, 60000u))
        ->group("");
    leaf(mm, "off", "Disable meeting mode", [](const Staging&) { return Command{MeetingMode{MeetingMode::Action::Off}}; });
    leaf(mm, "status", "Show meeting mode status", [](const Staging&) { return Command{MeetingMode{MeetingMode::Action::Status}}; });

    auto* pr = group("profile", "Manage developer profiles");
    leaf(pr, "list", "List available profiles", [](const Staging&) { return Command{Profile{ProfileList{}}}; });
    leaf(pr, "activate", "Activate a profile", [](const Staging& v) { return Command{Profile{ProfileActivate{v.profile}}}; })
        ->add_option("profile", v.profile, "Profile ID (e.g., react-node, ios-xcode)")->required()->type_name("PROFILE");
    leaf(pr, "deactivate", "Deactivate current profile", [](const Staging&) { return Command{Profile{ProfileDeactivate{}}}; });
    leaf(pr, "status", "Show current profile status", [](const Staging&) { return Command{Profile{ProfileStatus{}}}; });
    auto* create = leaf(pr, "create", "Create a new custom profile", [](const Staging& v) {
      return Command{Profile{ProfileCreate{v.id, v.name, v.priority, v.auto_kill}}};
    });
    create->add_option("id", v.id, "Profile ID (lowercase, no spaces)")->required()->type_name("ID");
    create->add_option("-n,--name", v.name, "Profile display name")->required()->type_name("NAME");
    create->add_option("-p,--priority", v.priority, "Priority processes (comma-separated)")->type_name("PRIORITY");
    create->add_option("-k,--auto-kill", v.auto_kill, "Auto-kill processes (comma-separated)")->type_name("AUTO_KILL");
    leaf(pr, "delete", "Delete a custom profile", [](const Staging& v) { return Command{Profile{ProfileDelete{v.profile}}}; })
        ->add_option("profile", v.profile, "Profile ID to delete")->required()->type_name("PROFILE");
    leaf(pr, "export", "Export a profile to JSON", [](const Staging& v) { return Command{Profile{ProfileExport{v.profile}}}; })
        ->add_option("profile", v.profile, "Profile ID to export")->required()->type_name("PROFILE");

    auto* opt = leaf(&app, "optimize", (std::string("One-click optimization to speed up ") + std::string(platform::machine_words().your)).c_str(),
                     [](const Staging& v) { return Command{Optimize{v.mode, v.dry_run, v.scheduled, v.hold_ms}}; });
    opt->add_option("-m,--mode", v.mode, "Optimization mode")->default_str("balanced")->type_name("MODE");
    opt->add_flag("--dry-run", v.dry_run, "Dry run - show what would be optimized without doing it");
    // What the timer and the launchd job run: nobody is there to thaw, so the watcher does, at a
    // deadline. Left out of the help, like the tests' own option below.
    opt->add_flag("--scheduled", v.scheduled)->group("");
    opt->add_option("--test-hold-ms", v.hold_ms)->check(CLI::Range(500u, 1800000u))->group("");

    auto* st = group("startup", on_mac ? "Manage startup items (LaunchAgents and LaunchDaemons)"
                                        : "Manage startup items (systemd units and autostart entries)");
    leaf(st, "list", "List all startup items", [](const Staging& v) { return Command{Startup{StartupList{v.all}}}; })
        ->add_flag("-a,--all", v.all, on_mac ? "Show all items including system agents" : "Show all items including system units");
    leaf(st, "enable", "Enable a startup item", [](const Staging& v) { return Command{Startup{StartupEnable{v.label}}}; })
        ->add_option("label", v.label, on_mac ? "Item label (e.g., com.docker.helper)" : "Item label (e.g., syncthing.service)")->required()->type_name("LABEL");
    leaf(st, "disable", "Disable a startup item", [](const Staging& v) { return Command{Startup{StartupDisable{v.label}}}; })
        ->add_option("label", v.label, "")->required()->type_name("LABEL");
    leaf(st, "summary", "Show startup summary", [](const Staging&) { return Command{Startup{StartupSummary{}}}; });

    auto* bat = group("battery", "Battery optimization and monitoring");
    leaf(bat, "status", "Show battery status", [](const Staging&) { return Command{Battery{BatteryStatus{}}}; });
    leaf(bat, "impact", "Show energy impact by process", [](const Staging& v) { return Command{Battery{BatteryImpact{v.all}}}; })
        ->add_flag("-a,--all", v.all, "Show all processes (default: top 10)");
    leaf(bat, "optimize", "Optimize battery by throttling background processes",
         [](const Staging&) { return Command{Battery{BatteryOptimize{}}}; });
    leaf(bat, "restore", "Restore throttled processes", [](const Staging&) { return Command{Battery{BatteryRestore{}}}; });
    leaf(bat, "report", "Show full battery report", [](const Staging&) { return Command{Battery{BatteryReport{}}}; });

    auto* rep = group("report", "Generate before/after optimization reports");
    leaf(rep, "snapshot", "Take a system snapshot (for before/after comparison)",
         [](const Staging&) { return Command{Report{ReportSnapshot{}}}; });
    auto* gen = leaf(rep, "generate", "Run optimization and generate before/after report",
                     [](const Staging& v) { return Command{Report{ReportGenerate{v.mode, v.format}}}; });
    gen->add_option("-m,--mode", v.mode, "Optimization mode (conservative, balanced, aggressive)")->default_str("balanced")->type_name("MODE");
    gen->add_option("-f,--format", v.format, "Output format (text, json)")
        ->default_str("text")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "json"}));
    leaf(rep, "history", "Show recent optimization reports", [](const Staging& v) { return Command{Report{ReportHistory{v.count}}}; })
        ->add_option("-c,--count", v.count, "Number of reports to show")
        ->default_str("5")
        ->type_name("COUNT")
        ->transform(decimal<std::uint64_t>());

    auto* sch = group("schedule", "Schedule automatic optimization runs");
    auto* set = leaf(sch, "set", "Set up scheduled optimization",
                     [](const Staging& v) { return Command{Schedule{ScheduleSet{v.time, v.days, v.mode}}}; });
    set->add_option("time", v.time, "Time to run (24h format, e.g., 02:00)")->required()->type_name("TIME");
    set->add_option("-d,--days", v.days, "Days to run (daily, weekdays, weekends, or mon,wed,fri)")->default_str("daily")->type_name("DAYS");
    set->add_option("-m,--mode", v.mode, "")->default_str("balanced")->type_name("MODE");
    leaf(sch, "disable", "Disable scheduled optimization", [](const Staging&) { return Command{Schedule{ScheduleDisable{}}}; });
    leaf(sch, "status", "Show schedule status", [](const Staging&) { return Command{Schedule{ScheduleStatus{}}}; });
    leaf(sch, "log", "Show recent schedule logs", [](const Staging& v) { return Command{Schedule{ScheduleLog{v.lines}}}; })
        ->add_option("-l,--lines", v.lines, "Number of log lines to show")
        ->default_str("20")
        ->type_name("LINES")
        ->transform(decimal<std::uint64_t>());

    auto* al = group("alerts", "Configure webhook alerts for performance issues");
    auto* add = leaf(al, "add", "Add a webhook for alerts",
                     [](const Staging& v) { return Command{Alerts{AlertsAdd{v.name, v.webhook_type, v.url, v.threshold}}}; });
    add->add_option("name", v.name, "Webhook name")->required()->type_name("NAME");
    add->add_option("-w,--webhook-type", v.webhook_type, "Webhook type (slack, discord, generic)")->default_str("generic")->type_name("WEBHOOK_TYPE");
    add->add_option("url", v.url, "Webhook URL")->required()->type_name("URL");
    add->add_option("-t,--threshold", v.threshold, "Score threshold to trigger alert")->default_str("60")->type_name("THRESHOLD")->transform(decimal<std::uint32_t>());
    leaf(al, "remove", "", [](const Staging& v) { return Command{Alerts{AlertsRemove{v.name}}}; })
        ->add_option("name", v.name, "Webhook name or ID")->required()->type_name("NAME");
    leaf(al, "list", "List configured webhooks", [](const Staging&) { return Command{Alerts{AlertsList{}}}; });
    leaf(al, "test", "Test a webhook", [](const Staging& v) { return Command{Alerts{AlertsTest{v.name}}}; })
        ->add_option("name", v.name, "")->required()->type_name("NAME");
    auto* toggle = leaf(al, "toggle", "Enable or disable a webhook",
                        [](const Staging& v) { return Command{Alerts{AlertsToggle{v.name, v.enable == "true"}}}; });
    toggle->add_option("name", v.name, "")->required()->type_name("NAME");
    toggle->add_option("-e,--enable", v.enable, "Enable or disable")
        ->required()
        ->type_name("ENABLE")
        ->check(CLI::IsMember({"true", "false"}));

    auto* fl = group("fleet", "Push this machine's metrics to a team's Prometheus (remote write)");
    auto* fset = leaf(fl, "set", "Push to a remote write URL (turns pushing on)", [](const Staging& v) {
      return Command{Fleet{FleetSet{v.url, v.labels, v.interval, v.bearer_token_file, v.basic_user, v.password_file}}};
    });
    fset->add_option("url", v.url, "Remote write URL, e.g. https://prometheus.example/api/v1/write")->required()->type_name("URL");
    fset->add_option("-l,--label", v.labels, "Extra label on every series, e.g. team=web (repeatable; instance overrides the host name)")
        ->type_name("NAME=VALUE");
    fset->add_option("-i,--interval", v.interval, "Seconds between pushes (15-86400)")
        ->default_str("60")
        ->type_name("SECONDS")
        ->transform(decimal<std::uint32_t>());
    fset->add_option("--bearer-token-file", v.bearer_token_file, "File holding a bearer token")->type_name("FILE");
    fset->add_option("--basic-user", v.basic_user, "User name for basic auth")->type_name("USER");
    fset->add_option("--password-file", v.password_file, "File holding the basic auth password")->type_name("FILE");
    leaf(fl, "status", "Show the push settings, the queue, the last success and the last error",
         [](const Staging&) { return Command{Fleet{FleetStatus{}}}; });
    leaf(fl, "test", "Send one test sample to the receiver now", [](const Staging&) { return Command{Fleet{FleetTest{}}}; });
    leaf(fl, "off", "Stop pushing and discard what waits to be sent", [](const Staging&) { return Command{Fleet{FleetOff{}}}; });

    auto* pat = group("patterns", "AI-powered pattern detection and predictions");
    leaf(pat, "analyze", "Analyze collected data for patterns", [](const Staging&) { return Command{Patterns{Patterns::Action::Analyze}}; });
    leaf(pat, "show", "Show detected patterns", [](const Staging&) { return Command{Patterns{Patterns::Action::Show}}; });
    leaf(pat, "predict", "Show predictions based on patterns", [](const Staging&) { return Command{Patterns{Patterns::Action::Predict}}; });
    leaf(pat, "stats", "Show data collection statistics", [](const Staging&) { return Command{Patterns{Patterns::Action::Stats}}; });

    auto* svc = group("service", "Run the dashboard at login as a user service");
    leaf(svc, "install", "Install the dashboard service and start it",
         [](const Staging& v) { return Command{Service{Service::Action::Install, v.port}}; })
        ->add_option("-p,--port", v.port, "Port the dashboard listens on")
        ->default_str("7575")
        ->type_name("PORT")
        ->transform(port_number());
    leaf(svc, "uninstall", "Stop the dashboard service and remove it",
         [](const Staging&) { return Command{Service{Service::Action::Uninstall}}; });
    leaf(svc, "status", "Show whether the dashboard service is installed and running",
         [](const Staging&) { return Command{Service{Service::Action::Status}}; });

    auto* comp = group("completions", "Print a shell completion script (bash, zsh or fish)");
    leaf(comp, "bash", "Print the bash completion script", [](const Staging&) { return Command{Completions{Completions::Action::Bash}}; });
    leaf(comp, "zsh", "Print the zsh completion script", [](const Staging&) { return Command{Completions{Completions::Action::Zsh}}; });
    leaf(comp, "fish", "Print the fish completion script", [](const Staging&) { return Command{Completions{Completions::Action::Fish}}; });
    // What the completion scripts ask at completion time; not for people, so not in the help.
    leaf(comp, "profile-ids", "Print the profile IDs, one a line",
         [](const Staging&) { return Command{Completions{Completions::Action::ProfileIds}}; })
        ->group("");
    // Started by whatever turns meeting mode on; never typed by people.
    leaf(&app, "meeting-watch", "", [](const Staging&) { return Command{MeetingWatch{}}; })->group("");
    // The build generates the manual page with this; hidden for the same reason.
    app.add_flag("--manpage", v.manpage, "Print the manual page (troff)")->group("");

    // `help` at the top and in every group: `kestoravin alerts help add` is `kestoravin help alerts add`.
    std::vector<CLI::App*> with_help{&app};
    for (CLI::App* g : app.get_subcommands({}))
      if (g->get_require_subcommand_min() > 0) with_help.push_back(g);
    for (CLI::App* parent : with_help) {
      CLI::App* h = parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
      h->add_option("command", v.help_path, "")->type_name("COMMAND");
      helps.push_back(h);
    }
  }
};

}  // namespace
}  // namespace kv::cli

namespace kv::cli {
namespace {

// The first rule that applies wins: a non-empty CLICOLOR_FORCE other than "0" turns colour on even
// when NO_COLOR is set, then a non-empty NO_COLOR turns it off, then CLICOLOR=0 does.
// CLICOLOR_FORCE=0 does not switch colour off; it just leaves the decision to the later rules.
// With none of them, colour depends on stderr being a terminal.
bool stderr_colour() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force && *force && std::string_view(force) != "0") return true;
  if (const char* nc = std::getenv("NO_COLOR"); nc && *nc) return false;
  if (const char* cc = std::getenv("CLICOLOR"); cc && std::string_view(cc) == "0") return false;
  return isatty(STDERR_FILENO) == 1;
}

// Follows the sub-commands the parser actually met, so `kestoravin alerts add x` leads from the
// top through alerts to add. It is also used after a failed parse, where it yields the command the
// error should be reported against. On a grammar that has not parsed anything it returns its
// argument.
const CLI::App* deepest(const CLI::App* app) {
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// Climbs from the command to the top and puts each name in front of the path so far: "add", then
// "alerts add", then "kestoravin alerts add".
std::string command_path(const CLI::App* app) {
  std::string path;
  for (const CLI::App* a = app; a; a = a->get_parent()) path = a->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

// Compares pointers, not names. Sub-commands inherit the two help flags but not the version flag,
// so for them the version pointer is null and simply matches nothing.
bool is_help_option(const CLI::App* app, const CLI::Option* o) {
  return o == app->get_help_ptr() || o == app->get_help_all_ptr() || o == app->get_version_ptr();
}

// Entries in the unnamed group serve the completion scripts and the build, not people.
bool hidden(const CLI::Option* o) { return o->get_group().empty(); }
bool hidden(const CLI::App* a) { return a->get_group().empty(); }

// A flag expects no argument, whatever the type of the variable it sets.
bool takes_value(const CLI::Option* o) { return o->get_expected_max() != 0; }

// How an argument is written in usage lines, help and errors: <NAME> for a positional,
// --long <VALUE> for an option, --long for a flag.
// The parser appends a check's values to the type name ("ENABLE:{true,false}"); only the name is shown.
std::string bare_type_name(const CLI::Option* o) {
  // A type name without a colon is returned whole, because find then gives npos and substr takes
  // everything.
  const std::string t = o->get_type_name();
  return t.substr(0, t.find(':'));
}
std::string value_name(const CLI::Option* o) { return "<" + bare_type_name(o) + ">"; }

// <NAME> when required, [NAME] when not, with "..." when it takes several.
std::string positional_display(const CLI::Option* o) {
  // A required url shows as <URL>, and the argument of the `help` sub-commands, which is optional
  // and takes several words, shows as [COMMAND]...
  std::string v = o->get_required() ? value_name(o) : "[" + bare_type_name(o) + "]";
  if (o->get_expected_max() > 1) v += "...";
  return v;
}

std::string arg_display(const CLI::Option* o) {
  if (o->get_positional()) return positional_display(o);
  // The long name is preferred, as in "--port <PORT>" or "--dry-run". The short one is used only
  // when there is no long name, and front() then relies on a non-positional option having at least
  // one of the two.
  std::string name = !o->get_lnames().empty() ? "--" + o->get_lnames().front() : "-" + o->get_snames().front();
  return takes_value(o) ? name + " " + value_name(o) : name;
}

// One form for help and errors alike: the command path, [OPTIONS] when there are any besides
// help, required options, positionals, then <COMMAND> (required) or [COMMAND] (optional).
std::string usage_line(const CLI::App* app) {
  // For `profile create` this gives "kestoravin profile create [OPTIONS] --name <NAME> <ID>". A
  // required option is spelled out in addition to being covered by [OPTIONS]. The top command,
  // whose visible options are just help and version, gives "kestoravin [COMMAND]".
  std::string u = command_path(app);
  bool has_options = false;
  std::string required, positionals;
  for (const CLI::Option* o : app->get_options()) {
    if (o->get_positional()) {
      positionals += " " + positional_display(o);
    } else if (!is_help_option(app, o) && !hidden(o)) {
      has_options = true;
      if (o->get_required()) required += " " + arg_display(o);
    }
  }
  if (has_options) u += " [OPTIONS]";
  u += required + positionals;
  if (!app->get_subcommands({}).empty()) u += app->get_require_subcommand_min() > 0 ? " <COMMAND>" : " [COMMAND]";
  return u;
}

// Only prints; the caller supplies the exit status. With colour off the escape strings are empty,
// so the layout is the same either way. The message goes in as an argument and not as the format,
// so a percent sign typed by the user is printed as it is.
void print_error(const CLI::App* app, const std::string& message) {
  const bool c = stderr_colour();
  const char* red = c ? "\x1b[1;31m" : "";
  const char* bold = c ? "\x1b[1m" : "";
  const char* ul = c ? "\x1b[1;4m" : "";
  const char* reset = c ? "\x1b[0m" : "";
  std::fprintf(stderr, "%serror:%s %s\n\n%sUsage:%s %s\n\nFor more information, try '%s--help%s'.\n", red, reset,
               message.c_str(), ul, reset, usage_line(app).c_str(), bold, reset);
}

// Help in the same shape for every command: description, usage line, then the sub-commands,
// positionals and options, each in an aligned two-column list.
std::string help_text(const CLI::App* app, bool long_form) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // An empty list yields an empty string, so its title disappears too. The second column starts
  // two spaces after the widest left entry: with "summary" as the widest, "list" is followed by 7
  // - 4 + 2 = 5 spaces. Widths are counted in bytes, so left entries need to be plain ASCII to
  // line up. Rows without a description get no trailing spaces.
  auto section = [](const char* title, const Rows& rows) {
    if (rows.empty()) return std::string();
    std::size_t w = 0;
    for (const auto& r : rows) w = std::max(w, r.first.size());
    std::string out = std::string("\n") + title + ":\n";
    for (const auto& [left, right] : rows) {
      std::string line = "  " + left;
      if (!right.empty()) line += std::string(w - left.size() + 2, ' ') + right;
      out += line + "\n";
    }
    return out;
  };
  Rows commands, args, options;
  for (const CLI::App* sub : app->get_subcommands({}))
    if (!hidden(sub)) commands.emplace_back(sub->get_name(), sub->get_description());
  auto described = [](const CLI::Option* o) {
    std::string d = o->get_description();
    // For `schedule set --mode`, whose description is empty, this gives "[default: balanced]" with
    // no leading space; for a port it gives "Port to listen on [default: 7575]".
    if (!o->get_default_str().empty() && takes_value(o)) d += (d.empty() ? "" : " ") + std::string("[default: ") + o->get_default_str() + "]";
    return d;
  };
  for (const CLI::Option* o : app->get_options()) {
    if (o->get_positional()) {
      args.emplace_back(positional_display(o), described(o));
      continue;
    }
    if (is_help_option(app, o) || hidden(o)) continue;  // help and version are listed last
    // The four spaces take the place of "-p, ", so long names stay in one column whether or not an
    // option has a short form.
    std::string left = o->get_snames().empty() ? "    " : "-" + o->get_snames().front() + (o->get_lnames().empty() ? "" : ", ");
    if (!o->get_lnames().empty()) left += "--" + o->get_lnames().front();
    if (takes_value(o)) left += " " + value_name(o);
    options.emplace_back(left, described(o));
  }
  // The parser knows -h and --help as two separate options; they were skipped in the loop above
  // and are listed here as one row. The version row appears only where a version flag exists,
  // which is the top command.
  options.emplace_back("-h, --help", "Print help");
  if (app->get_version_ptr()) options.emplace_back("-V, --version", "Print version");
  const bool top = app->get_parent() == nullptr;
  // The short and long forms differ for the top command only; other commands print their own
  // description in both cases.
  std::string out = top ? (long_form ? long_about() : std::string(kShortAbout)) : app->get_description();
  out += "\n\nUsage: " + usage_line(app) + "\n";
  out += section("Commands", commands) + section("Arguments", args) + section("Options", options);
  return out;
}

// Looks at the command's own options and positionals, and lists those that are required but did
// not occur, one to a line. An empty result tells error_message that the failure has some other
// cause.
std::string missing_required(const CLI::App* app) {
  std::string list;
  for (const CLI::Option* o : app->get_options())
    if (o->get_required() && o->count() == 0) list += "\n  " + arg_display(o);
  return list;
}

// The option an argument-count error names ("--port: At Most 1 required but received 2").
// A flag given a value is named bare ("watch was given a disallowed flag override").
const CLI::Option* named_option(const CLI::App* app, const std::string& what) {
  const std::string name = what.substr(0, what.find_first_of(": "));
  for (const std::string& n : {name, "--" + name, "-" + name})
    for (const CLI::Option* o : app->get_options())
      if (o->get_positional() ? o->get_name() == n : o->check_name(n)) return o;
  return nullptr;
}

// The parser's own wording ("At Most 1 required but received 2") never reaches the user: each
// kind of error gets one plain sentence.
std::string error_message(const CLI::App* app, const CLI::ParseError& e, const std::vector<std::string>& extras) {
  const std::string what = e.what();
  if (!extras.empty()) {
    if (!app->get_subcommands({}).empty() && extras.front().rfind('-', 0) != 0)
      return "unrecognized subcommand '" + extras.front() + "'";
    return "unexpected argument '" + extras.front() + "' found";
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    if (app->get_require_subcommand_min() > 0 && app->get_subcommands().empty()) {
      std::string names;
      for (const CLI::App* s : app->get_subcommands({}))
        if (!s->get_group().empty()) names += (names.empty() ? "" : ", ") + s->get_name();
      return "'" + command_path(app) + "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]";
    }
    const std::string list = missing_required(app);
    if (!list.empty()) return "the following required arguments were not provided:" + list;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    // One exception for every count fault, told apart in its text only, whose wording changes
    // between releases ("At Most", "At most"): the option's own state says which fault it was.
    const CLI::Option* o = named_option(app, what);
    const std::string shown = o ? arg_display(o) : what.substr(0, what.find_first_of(": "));
    if (o) {
      const auto given = o->count();
      const int most = o->get_items_expected_max(), least = o->get_items_expected_min();
      if (given > static_cast<std::size_t>(std::max(most, 1))) return "the argument '" + shown + "' cannot be used multiple times";
      if (most == 0) return "the flag '" + shown + "' takes no value";
      if (given < static_cast<std::size_t>(std::max(least, 1))) return "a value is required for '" + shown + "' but none was supplied";
    }
    return "invalid use of '" + shown + "'";
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&e)) {
    // "--watch excludes --history"
    const auto at = what.find(" excludes ");
    const CLI::Option* a = at == std::string::npos ? nullptr : named_option(app, what.substr(0, at));
    const CLI::Option* b = at == std::string::npos ? nullptr : named_option(app, what.substr(at + 10));
    if (a && b) return "the argument '" + arg_display(a) + "' cannot be used with '" + arg_display(b) + "'";
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e)) {
    // The parser words it "Could not convert: --port = 70000".
    const std::string prefix = "Could not convert: ";
    const auto eq = what.find(" = ");
    if (what.rfind(prefix, 0) == 0 && eq != std::string::npos) {
      const std::string name = what.substr(prefix.size(), eq - prefix.size());
      const CLI::Option* o = named_option(app, name);
      return "invalid value '" + what.substr(eq + 3) + "' for '" + (o ? arg_display(o) : name) + "'";
    }
  }
  if (dynamic_cast<const CLI::ValidationError*>(&e)) {
    // "--port: invalid value '0x1F90': must be ..." reads better with the option after the value.
    const auto sep = what.find(": invalid value '");
    const auto close = sep == std::string::npos ? sep : what.find("': ", sep + 17);
    if (close != std::string::npos)
      return what.substr(sep + 2, close + 1 - sep - 2) + " for '" + what.substr(0, sep) + "'" + what.substr(close + 1);
    // "--enable: maybe not in {true,false}"
    const CLI::Option* o = named_option(app, what);
    const auto not_in = what.find(" not in {");
    const auto colon = what.find(": ");
    if (o && not_in != std::string::npos && colon != std::string::npos && what.back() == '}') {
      std::string values = what.substr(not_in + 9, what.size() - not_in - 10);
      for (std::size_t i = 0; (i = values.find(',', i)) != std::string::npos; i += 2) values.replace(i, 1, ", ");
      return "invalid value '" + what.substr(colon + 2, not_in - colon - 2) + "' for '" + arg_display(o) +
             "'\n  [possible values: " + values + "]";
    }
    if (o && colon != std::string::npos) return "invalid value for '" + arg_display(o) + "': " + what.substr(colon + 2);
  }
  return "invalid command line: " + what;
}

// The command a `help` sub-command points at: its parent, then the words after it.
const CLI::App* help_target(const CLI::App* from, const std::vector<std::string>& words, const CLI::App** bad_at,
                            std::string* bad_word) {
  // With no words the starting command itself is the answer, so `kestoravin alerts help` describes
  // alerts. Names must match exactly, and hidden commands can be found too. The two output
  // parameters are written only on failure: for `help serve x` they hold serve and "x", so the
  // error shows the usage of the last command that was understood.
  const CLI::App* target = from;
  for (const auto& word : words) {
    const CLI::App* next = nullptr;
    for (const CLI::App* s : target->get_subcommands({}))
      if (s->get_name() == word) next = s;
    if (!next) {
      *bad_at = target;
      *bad_word = word;
      return nullptr;
    }
    target = next;
  }
  return target;
}

// The words after the first "--", in the order given: the parser keeps the ones nothing took
// in reverse. top_level: only a "--" before any command word counts (after one, the command's
// own arguments may follow it, `explain -- -name`).
std::vector<std::string> words_after_dashes(const CLI::App& app, int argc, const char* const* argv, bool top_level) {
  std::vector<std::string> out;
  bool after = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (after) {
      out.emplace_back(word);
      continue;
    }
    if (word == "--") after = true;
    else if (top_level)
      for (const CLI::App* s : app.get_subcommands({}))
        if (s->get_name() == word) return out;
  }
  return out;
}

// What the parser left unused, first word first; the "--" it keeps beside a command's
// arguments is no word of the user's.
std::vector<std::string> left_over(const CLI::App& app, const std::vector<std::string>& after_dashes) {
  std::vector<std::string> left = app.remaining(true);
  std::erase(left, std::string("--"));
  if (left.size() > 1 && left.size() <= after_dashes.size() &&
      std::equal(left.rbegin(), left.rend(), after_dashes.end() - static_cast<long>(left.size())))
    std::reverse(left.begin(), left.end());
  return left;
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  Grammar g;
  const auto after_dashes = words_after_dashes(g.app, argc, argv, false);
  try {
    g.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(help_text(deepest(&g.app), false).c_str(), stdout);
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(help_text(deepest(&g.app), true).c_str(), stdout);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    std::fprintf(stdout, "%s\n", e.what());
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    const CLI::App* at = deepest(&g.app);
    auto extras = at->remaining(true);
    if (extras.empty() && dynamic_cast<const CLI::ExtrasError*>(&e)) extras = left_over(g.app, after_dashes);
    else if (extras.size() > 1) extras = left_over(*at, after_dashes);
    print_error(at, error_message(at, e, extras));
    return {std::nullopt, 2};
  }

  const CLI::App* at = deepest(&g.app);
  // A word nothing took (`kestoravin -- status`, which the parser drops) is an error like any
  // other, never a dashboard started in its place.
  auto left = left_over(g.app, after_dashes);
  if (left.empty()) left = words_after_dashes(g.app, argc, argv, true);
  if (!left.empty()) {
    print_error(at, "unexpected argument '" + left.front() + "' found");
    return {std::nullopt, 2};
  }
  if (std::find(g.helps.begin(), g.helps.end(), at) != g.helps.end()) {
    // Help is printed from an unparsed grammar, whose help text no parsed sub-command redirects.
    Grammar fresh;
    const CLI::App* from = &fresh.app;
    for (const CLI::App* a = at->get_parent(); a != &g.app; a = a->get_parent()) {
      const std::string name = a->get_name();
      for (const CLI::App* s : fresh.app.get_subcommands({}))
        if (s->get_name() == name) from = s;
    }
    const CLI::App* bad_at = nullptr;
    std::string bad_word;
    const CLI::App* target = help_target(from, g.v.help_path, &bad_at, &bad_word);
    if (!target) {
      print_error(bad_at, "unrecognized subcommand '" + bad_word + "'");
      return {std::nullopt, 2};
    }
    std::fputs(help_text(target, true).c_str(), stdout);
    return {std::nullopt, 0};
  }
  Cli cli;
  for (const auto& [app, make] : g.leaves)
    if (app == at) cli.command = make(g.v);
  if (g.v.manpage) cli.command = Command{ManualPage{}};
  return {cli, 0};
}

// The returned pointer leads to the App but shares ownership of the whole Grammar, so the staged
// values that the options refer to live as long as the caller keeps it. The grammar is built
// afresh and has not parsed anything.
std::shared_ptr<const CLI::App> command_line_definition() {
  auto g = std::make_shared<Grammar>();
  return std::shared_ptr<const CLI::App>(g, &g->app);
}

}  // namespace kv::cli
