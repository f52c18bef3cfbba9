// Routing: each command word to the feature that owns it.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "cli/command.hpp"
#include "alerts/alerts.hpp"
#include "battery/battery.hpp"
#include "completions/completions.hpp"
#include "fleet/fleet.hpp"
#include "knowledge/knowledge.hpp"
#include "meeting_mode/meeting_mode.hpp"
#include "optimize/optimize.hpp"
#include "containers/containers.hpp"
#include "ports/ports.hpp"
#include "patterns/patterns.hpp"
#include "projects/projects.hpp"
#include "quick/quick.hpp"
#include "recommend/recommend.hpp"
#include "profiles/profiles.hpp"
#include "reports/reports.hpp"
#include "schedule/schedule.hpp"
#include "score/score.hpp"
#include "server/server.hpp"
#include "service/service.hpp"
#include "startup/startup.hpp"
#include "top/top.hpp"

namespace kv::cli {
namespace {

// Takes the parsed command line and makes one call into the feature that owns it, returning that
// feature's int as its own result. A missing command first becomes the dashboard server; then, for
// commands that qualify, the meeting-mode check runs ahead of the feature. The choice itself is a
// visit of the command variant: a set of lambdas, merged into one callable by inheriting from them
// all, offers one overload per command type. Commands with sub-commands hold a second variant and
// are visited again in the same way. An alternative without a lambda does not compile, so a new
// command type needs its handler here.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduces the base classes from the lambdas between the braces, whose types have no names that
// could be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Frozen processes must not wait for someone to ask about meeting mode: any run of the program
// thaws a session whose time has passed. Left out: `meeting-mode off` (it thaws everything
// itself and would otherwise find meeting mode already off), the watcher, and the output
// generated for shells and the manual.
bool checks_meeting_mode(const Command& c) {
  // get_if gives null unless the command is a MeetingMode, so other commands fall through to the
  // list below. `on` and `status` do run the check; `off` alone among the actions skips it.
  if (const auto* m = std::get_if<MeetingMode>(&c)) return m->action != MeetingMode::Action::Off;
  return !std::holds_alternative<MeetingWatch>(c) && !std::holds_alternative<Completions>(c) &&
         !std::holds_alternative<ManualPage>(c);
}

}  // namespace

// An empty cli.command is normal input: the grammar accepts zero sub-commands, and a bare
// `kestoravin` then matches no leaf and leaves it unset.
int dispatch(const Cli& cli) {
  // Copies the command, so the handlers below get references into this local, not into cli. The
  // fallback sets the port alone; its other fields come from Serve's own defaults, not from the
  // values staged by the grammar. The grammar stages 7575 as well, so a change of default port has
  // to be made in both places for the bare program and `serve` to agree.
  const Command command = cli.command.value_or(Command{Serve{7575}});
  // Comes before the visit because some handlers, such as the server or the live monitor, keep
  // running: a check placed after them would leave an expired session frozen until they ended.
  if (checks_meeting_mode(command)) meeting_mode::restore_or_watch();
  // Each lambda takes a different type, so their order does not matter. They must all return the
  // same type, as std::visit demands.
  return std::visit(Overloaded{
                        [](const Serve& s) {
                          // The fields are filled by position, so this order must follow
                          // ServeOptions. no_open is inverted on the way, and the bare numbers get
                          // their units here: seconds for the tool limit, milliseconds for the
                          // rest. A cadence of 0 means the option was not given, since the grammar
                          // accepts 100 to 60000; it selects the default periods, while 200 calls
                          // scaled with 200 ms.
                          return server::run_server(server::ServeOptions{s.port, !s.no_open, std::chrono::seconds(s.tool_limit_s),
                                                                         std::chrono::milliseconds(s.minute_ms),
                                                                         std::chrono::milliseconds(s.fleet_interval_ms),
                                                                         std::chrono::milliseconds(s.fleet_timeout_ms),
                                                                         s.cadence_ms ? server::CadencePeriods::scaled(std::chrono::milliseconds(s.cadence_ms))
                                                                                      : server::CadencePeriods{}});
                        },
                        [](const Status&) { return quick::run_status(); },
                        [](const Top&) { return top::run_top(); },
                        [](const Ports& p) { return ports::run_ports_command(p.port); },
                        [](const Projects& c) { return projects::run_projects_command(c.format); },
                        [](const Recommend&) { return recommend::run_recommend_command(); },
                        [](const Analyze& a) { return quick::run_analyze(a.format, a.tree); },
                        [](const Containers& c) { return containers::run_containers_command(c.format); },
                        [](const Explain& e) { return knowledge::run_explain_command(e.process); },
                        [](const Info&) { return quick::run_info(); },
                        [](const Score& s) { return score::run_score_command(s.watch, s.history, s.format); },
                        [](const MeetingMode& m) {
                          using A = MeetingMode::Action;
                          // Status is the last arm, so an action added to the enum would be
                          // reported as "status" until it gets an arm of its own. The grammar
                          // passes minute_ms for `on` only, 60000 unless the test option changes
                          // it.
                          return meeting_mode::run_meeting_mode_command(m.action == A::On    ? "on"
                                                                        : m.action == A::Off ? "off"
                                                                                             : "status",
                                                                        std::chrono::milliseconds(m.minute_ms));
                        },
                        [](const Profile& p) {
                          // The outer visit has settled that this is a profile command; this one
                          // picks the sub-command from the variant inside it.
                          return std::visit(
                              Overloaded{
                                  [](const ProfileList&) { return profiles::run_profile_list(); },
                                  [](const ProfileActivate& a) { return profiles::run_profile_activate(a.profile); },
                                  [](const ProfileDeactivate&) { return profiles::run_profile_deactivate(); },
                                  [](const ProfileStatus&) { return profiles::run_profile_status(); },
                                  [](const ProfileCreate& c) {
                                    // Priority and auto_kill are staged as optionals, so an option
                                    // left out stays distinct from one given an empty text.
                                    return profiles::run_profile_create(c.id, c.name, c.priority, c.auto_kill);
                                  },
                                  [](const ProfileDelete& d) { return profiles::run_profile_delete(d.profile); },
                                  [](const ProfileExport& e) { return profiles::run_profile_export(e.profile); },
                              },
                              p.action);
                        },
                        [](const Optimize& o) {
                          // Stays empty for a run started by hand, which tells the feature that no
                          // hold was asked for. A hold_ms given without `--scheduled` is therefore
                          // ignored.
                          std::optional<std::chrono::milliseconds> hold;
                          // Zero stands for "not given", as the grammar accepts no hold below 500.
                          // `--scheduled --test-hold-ms 500` holds for 500 ms; `--scheduled` alone
                          // uses kScheduledHold.
                          if (o.scheduled) hold = o.hold_ms ? std::chrono::milliseconds(o.hold_ms) : optimize::kScheduledHold;
                          // The grammar sets no list of values for mode, so whatever word was
                          // typed arrives here unchanged.
                          return optimize::run_optimize_command(o.mode, o.dry_run, hold);
                        },
                        [](const Startup& s) {
                          return std::visit(Overloaded{
                                                [](const StartupList& l) { return startup::run_startup_list(l.all); },
                                                [](const StartupEnable& e) { return startup::run_startup_enable(e.label); },
                                                [](const StartupDisable& d) { return startup::run_startup_disable(d.label); },
                                                [](const StartupSummary&) { return startup::run_startup_summary(); },
                                            },
                                            s.action);
                        },
                        [](const Battery& b) {
                          // All five share one entry point and are told apart by the word, which
                          // must match what it expects. Only `impact` has an `--all` flag; the
                          // others pass false.
                          return std::visit(Overloaded{
                                                [](const BatteryStatus&) { return battery::run_battery_command("status", false); },
                                                [](const BatteryImpact& i) { return battery::run_battery_command("impact", i.all); },
                                                [](const BatteryOptimize&) { return battery::run_battery_command("optimize", false); },
                                                [](const BatteryRestore&) { return battery::run_battery_command("restore", false); },
                                                [](const BatteryReport&) { return battery::run_battery_command("report", false); },
                                            },
                                            b.action);
                        },
                        [](const Report& r) {
                          // The grammar limits format to text or json but lets any mode through.
                          // The count is 5 when not given, and 0 is accepted too.
                          return std::visit(Overloaded{
                                                [](const ReportSnapshot&) { return reports::run_report_snapshot(); },
                                                [](const ReportGenerate& g) { return reports::run_report_generate(g.mode, g.format); },
                                                [](const ReportHistory& h) { return reports::run_report_history(h.count); },
                                            },
                                            r.action);
                        },
                        [](const Schedule& s) {
                          // Time, days and mode are all staged as strings, so swapping two would
                          // probably still compile. `schedule set 02:00` arrives as "02:00",
                          // "daily", "balanced".
                          return std::visit(Overloaded{
                                                [](const ScheduleSet& x) { return schedule::run_schedule_set(x.time, x.days, x.mode); },
                                                [](const ScheduleDisable&) { return schedule::run_schedule_disable(); },
                                                [](const ScheduleStatus&) { return schedule::run_schedule_status(); },
                                                [](const ScheduleLog& l) { return schedule::run_schedule_log(l.lines); },
                                            },
                                            s.action);
                        },
                        [](const Alerts& a) {
                          // The webhook type goes before the URL here, although the URL is the
                          // positional argument typed after the name. For toggle, the grammar has
                          // already turned the word "true" or "false" into a bool.
                          return std::visit(
                              Overloaded{
                                  [](const AlertsAdd& x) { return alerts::run_alerts_add(x.name, x.webhook_type, x.url, x.threshold); },
                                  [](const AlertsRemove& x) { return alerts::run_alerts_remove(x.name); },
                                  [](const AlertsList&) { return alerts::run_alerts_list(); },
                                  [](const AlertsTest& x) { return alerts::run_alerts_test(x.name); },
                                  [](const AlertsToggle& x) { return alerts::run_alerts_toggle(x.name, x.enable); },
                              },
                              a.action);
                        },
                        [](const Fleet& f) {
                          return std::visit(
                              Overloaded{
                                  [](const FleetSet& x) {
                                    // Filled by position, like ServeOptions. The 60 seconds shown
                                    // in the help is display text only: without `--interval` the
                                    // staged optional stays empty, and the default is left to the
                                    // fleet feature. The token and password travel as file paths,
                                    // not as their contents.
                                    return fleet::run_fleet_set(fleet::SetOptions{x.url, x.labels, x.interval_seconds, x.bearer_token_file,
                                                                                  x.basic_user, x.password_file});
                                  },
                                  [](const FleetStatus&) { return fleet::run_fleet_status(); },
                                  [](const FleetTest&) { return fleet::run_fleet_test(); },
                                  [](const FleetOff&) { return fleet::run_fleet_off(); },
                              },
                              f.action);
                        },
                        [](const Patterns& p) {
                          // Indexed by the enumerator's value, so the words must keep the order of
                          // Patterns::Action, counted from 0. The index is not checked: a new
                          // action needs its word at the matching place.
                          constexpr const char* actions[] = {"analyze", "show", "predict", "stats"};
                          return patterns::run_patterns_command(actions[static_cast<int>(p.action)]);
                        },
                        [](const Service& s) {
                          using A = Service::Action;
                          // Only install uses the port, 7575 unless `--port` was given. Status is
                          // the fallback arm.
                          return s.action == A::Install     ? service::run_service_install(s.port)
                                 : s.action == A::Uninstall ? service::run_service_uninstall()
                                                            : service::run_service_status();
                        },
                        [](const Completions& c) {
                          using A = Completions::Action;
                          // Has no default label, so a compiler that warns about unhandled
                          // enumerators can point out a shell added later.
                          switch (c.action) {
                            case A::Bash: return completions::run_completions(completions::Shell::Bash);
                            case A::Zsh: return completions::run_completions(completions::Shell::Zsh);
                            case A::Fish: return completions::run_completions(completions::Shell::Fish);
                            // Leaves the switch for the return below it, which also gives the
                            // lambda a result on every path.
                            case A::ProfileIds: break;
                          }
                          return completions::run_profile_ids();
                        },
                        [](const ManualPage&) { return completions::run_manpage(); },
                        [](const MeetingWatch&) { return meeting_mode::run_watcher(); },
                    },
                    command);
}

}  // namespace kv::cli
