// Routing: each command word to the feature that owns it.
#include <cstdio>
#include <string_view>

#include "cli/command.hpp"
#include "battery/battery.hpp"
#include "knowledge/knowledge.hpp"
#include "meeting_mode/meeting_mode.hpp"
#include "optimize/optimize.hpp"
#include "ports/ports.hpp"
#include "patterns/patterns.hpp"
#include "quick/quick.hpp"
#include "recommend/recommend.hpp"
#include "reports/reports.hpp"
#include "score/score.hpp"
#include "server/server.hpp"
#include "util/fail.hpp"

namespace kv::cli {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Commands whose feature is not part of this build end clearly instead of pretending.
int not_built(std::string_view word) {
  return fail(std::string("'") + std::string(word) + "' is not available in this build yet");
}

}  // namespace

int dispatch(const Cli& cli) {
  const Command command = cli.command.value_or(Command{Serve{7575}});
  return std::visit(Overloaded{
                        [](const Serve& s) { return server::run_server(s.port); },
                        [](const Status&) { return quick::run_status(); },
                        [](const Top&) { return not_built("top"); },
                        [](const Ports& p) { return ports::run_ports_command(p.port); },
                        [](const Recommend&) { return recommend::run_recommend_command(); },
                        [](const Analyze& a) { return quick::run_analyze(a.format); },
                        [](const Explain& e) { return knowledge::run_explain_command(e.process); },
                        [](const Info&) { return quick::run_info(); },
                        [](const Score& s) { return score::run_score_command(s.watch, s.history); },
                        [](const MeetingMode& m) {
                          using A = MeetingMode::Action;
                          return meeting_mode::run_meeting_mode_command(m.action == A::On    ? "on"
                                                                        : m.action == A::Off ? "off"
                                                                                             : "status");
                        },
                        [](const Profile&) { return not_built("profile"); },
                        [](const Optimize& o) { return optimize::run_optimize_command(o.mode, o.dry_run); },
                        [](const Startup&) { return not_built("startup"); },
                        [](const Battery& b) {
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
                          return std::visit(Overloaded{
                                                [](const ReportSnapshot&) { return reports::run_report_snapshot(); },
                                                [](const ReportGenerate& g) { return reports::run_report_generate(g.mode, g.format); },
                                                [](const ReportHistory& h) { return reports::run_report_history(h.count); },
                                            },
                                            r.action);
                        },
                        [](const Schedule&) { return not_built("schedule"); },
                        [](const Alerts&) { return not_built("alerts"); },
                        [](const Patterns& p) {
                          constexpr const char* actions[] = {"analyze", "show", "predict", "stats"};
                          return patterns::run_patterns_command(actions[static_cast<int>(p.action)]);
                        },
                    },
                    command);
}

}  // namespace kv::cli
