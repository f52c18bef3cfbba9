/*
 * Reads the battery state, scores running processes by energy use, and from the two prints a
 * status, a ranking or a report, or pauses and resumes background services. The state comes from
 * the platform layer when it has a reading, otherwise from the text of pmset and ioreg, which two
 * parsers merge into one BatteryStatus. The ranking is sorted heaviest first, and both the pausing
 * loop and the top-ten listing depend on that order. No record of a pause is kept here: resuming
 * finds stopped processes again by name, so pausing and resuming must draw on the same name table.
 */
#include "battery/battery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "identity/identity.hpp"
#include "optimize/optimize.hpp"
#include "platform/os.hpp"
#include "platform/power_supply.hpp"
#include "process_guard/process_guard.hpp"
#include "util/exec.hpp"
#include "util/text.hpp"

namespace kv::battery {
namespace {

using Throttle = platform::ThrottleEntry;
// The description ends up in parentheses after the process name in the list of throttled
// processes. An entry's position matters too, because throttle_description uses the index found in
// the name list to look up this table.
constexpr Throttle kThrottle[] = {{"mds_stores", "Spotlight indexing"}, {"mdworker", "Spotlight indexer"},
                                  {"backupd", "Time Machine"},          {"bird", "iCloud sync"},
                                  {"cloudd", "CloudKit sync"},          {"photolibraryd", "Photos library"},
                                  {"photoanalysisd", "Photo analysis"}};
// Both sides are lowercased before comparing, so the case used here is free. A process name only
// has to contain one of these words.
constexpr std::string_view kSleepPreventers[] = {"caffeinate", "pmset", "Amphetamine", "KeepingYouAwake", "NoSleep", "InsomniaX"};

// This OS's services where it names its own, else the table above.
std::span<const Throttle> throttle_table() { return platform::battery_throttle_list().value_or(std::span<const Throttle>(kThrottle)); }

// Returns only the opening escape sequence, so the caller has to append the reset. VeryHigh falls
// to the default branch.
const char* colour(ImpactLevel l) {
  switch (l) {
    case ImpactLevel::Low: return "\x1b[32m";
    case ImpactLevel::Medium: return "\x1b[33m";
    case ImpactLevel::High: return "\x1b[31m";
    default: return "\x1b[35m";
  }
}

// The whole text must be a number once a leading '+' is dropped. Empty text, stray characters and
// values too large for 32 bits give 0, which a caller can't tell from a real zero.
std::uint32_t parse_minutes_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// The result is a view into the argument, and is empty when the text doesn't start with a digit.
std::string_view leading_digits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return s.substr(0, n);
}

std::string no_battery_text() {
  return fmt::format("  No battery detected. {} may be a desktop.\n\n", platform::machine_words().This);
}

// Advice names what this OS offers.
std::string_view browser_advice() {
  return platform::current_os() == platform::Os::MacOS ? "Switch to Safari - it uses 30-50% less energy than Chrome."
                                                       : "Close Chrome tabs and windows you do not need - each one keeps using energy.";
}
std::string_view low_battery_advice() {
  return platform::current_os() == platform::Os::MacOS
             ? "Low battery. Enable Low Power Mode in System Preferences."
             : "Low battery. Switch to the power-saver profile (powerprofilesctl set power-saver, or the power menu).";
}

// Covers every impact of 20 or more, going by the limits in list_energy_impact.
bool high(const EnergyImpact& e) { return e.level == ImpactLevel::High || e.level == ImpactLevel::VeryHigh; }

}  // namespace

// Fields that the text doesn't mention keep the value they had. A battery line such as
// "-InternalBattery-0 85%; discharging; 3:45 remaining present: true" sets percent to 85 and the
// time to 225 minutes.
void apply_pmset(std::string_view output, BatteryStatus& s) {
  for (auto line : text::lines(output)) {
    if (text::contains(line, "drawing from")) {
      if (text::contains(line, "AC Power"))
        s.power_source = "AC";
      else if (text::contains(line, "Battery Power"))
        s.power_source = "Battery";
    }
    // The power source stands on a line of its own, so this check has to come after it. Everything
    // below applies to the internal battery's line alone.
    if (!text::contains(line, "InternalBattery")) continue;
    // "discharging" holds the word "charging" too; a battery running down is not charging.
    s.is_charging = text::contains(line, "charging") && !text::contains(line, "not charging") &&
                    !text::contains(line, "discharging");
    // On AC a battery may hold its charge ("AC attached; not charging", "charged"): that is not
    // running on battery.
    if (text::contains(line, "not charging"))
      s.charge_state = "Not charging";
    else if (text::contains(line, "; charged"))
      s.charge_state = "Charged";
    std::size_t start = 0;
    // Goes through the parts between semicolons. The <= is deliberate: after a trailing semicolon,
    // start equals the line's length, which substr still accepts and answers with an empty piece.
    while (start <= line.size()) {
      const auto semi = line.find(';', start);
      const std::string_view piece = text::trim(line.substr(start, semi == std::string_view::npos ? line.npos : semi - start));
      if (const auto pct = piece.find('%'); pct != std::string_view::npos) {
        // Walks back from the percent sign over the digits, because the same piece also holds the
        // battery's name: "-InternalBattery-0 85%" yields "85".
        std::size_t b = pct;
        while (b > 0 && piece[b - 1] >= '0' && piece[b - 1] <= '9') --b;
        const std::string_view digits = piece.substr(b, pct - b);
        if (auto v = text::parse_f64(digits); v && !digits.empty()) s.percent = *v;
      }
      if (text::contains(piece, "remaining")) {
        for (auto word : text::split_whitespace(piece)) {
          const auto colon = word.find(':');
          if (colon == std::string_view::npos) continue;
          // Hours and minutes are parsed separately, so "3:45" becomes 3 * 60 + 45 = 225.
          s.time_remaining_minutes = parse_minutes_part(word.substr(0, colon)) * 60 + parse_minutes_part(word.substr(colon + 1));
          // Stops at the first word with a colon. In "3:45 remaining present: true" the word
          // "present:" has one as well, and would replace the 225 with 0.
          break;
        }
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    s.is_present = true;
  }
}

namespace {

// The value of a top-level key of `ioreg -r` ("    |   \"CycleCount\" = 1000"), matched as the whole
// key: "DesignCycleCount9C" or "BatteryData" = {"CycleCount"=..} must not stand in for it.
std::optional<std::uint64_t> ioreg_number(std::string_view line, std::string_view key) {
  // Skips the indentation and tree bars that ioreg draws before a key, so that the quoted key is
  // at the front.
  std::size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '|')) ++at;
  line.remove_prefix(at);
  // The length test comes first because the later tests index up to the closing quote, at
  // key.size() + 1. Requiring that quote right after the key is what rules out longer keys with
  // the same beginning.
  if (line.size() < key.size() + 2 || line[0] != '"' || line.substr(1, key.size()) != key || line[key.size() + 1] != '"')
    return std::nullopt;
  line.remove_prefix(key.size() + 2);
  line = text::trim(line);
  if (line.empty() || line[0] != '=') return std::nullopt;
  // Only the digits at the front of the value count. A value that starts with something else, such
  // as a quote or a brace, gives no digits and so no number.
  const auto digits = leading_digits(text::trim(line.substr(1)));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

void apply_ioreg(std::string_view output, BatteryStatus& s) {
  // All lines are read before anything is worked out, since the health needs several keys and they
  // may come in any order. If a key occurs twice, the later number wins.
  std::optional<std::uint64_t> cycles, max, raw_max, design;
  for (auto line : text::lines(output)) {
    if (auto v = ioreg_number(line, "CycleCount")) cycles = v;
    if (auto v = ioreg_number(line, "MaxCapacity")) max = v;
    if (auto v = ioreg_number(line, "AppleRawMaxCapacity")) raw_max = v;
    if (auto v = ioreg_number(line, "DesignCapacity")) design = v;
  }
  // A count that doesn't fit in 32 bits is dropped instead of being cut down to a wrong number.
  if (cycles && *cycles <= UINT32_MAX) s.cycle_count = static_cast<std::uint32_t>(*cycles);
  // Apple silicon reports MaxCapacity as a percentage (100) and the full charge in mAh as
  // AppleRawMaxCapacity; Intel Macs give mAh in MaxCapacity. Either is set against the design.
  const auto full = raw_max ? raw_max : max && *max > 100 ? max : std::nullopt;
  // With a full charge of 4500 and a design of 5000 the health is 90%; a battery above its design
  // is capped at 100%. Without a usable design, a MaxCapacity up to 100 is taken as the percentage
  // itself, and a larger one is measured against a fixed 5000, so 4000 gives 80%.
  if (full && design && *design > 0)
    s.health_percent = std::min(static_cast<double>(*full) / static_cast<double>(*design) * 100.0, 100.0);
  else if (max && *max <= 100)
    s.health_percent = static_cast<double>(*max);
  else if (max)
    s.health_percent = std::min(static_cast<double>(*max) / 5000.0 * 100.0, 100.0);
}

// Without a battery only the power source is copied and the other fields keep their defaults, so
// callers should check is_present before they use the percentage.
BatteryStatus status_from(const platform::PowerReading& r) {
  BatteryStatus s;
  if (!r.battery_present) {
    s.power_source = r.power_source;  // mains without a battery: a desktop on AC
    return s;
  }
  s.is_present = true;
  s.percent = r.percent;
  s.is_charging = r.charging;
  s.power_source = r.power_source;
  s.time_remaining_minutes = r.time_remaining_minutes;
  s.health_percent = r.health_percent;
  s.cycle_count = r.cycle_count;
  s.charge_state = r.state;
  return s;
}

// The platform's reading, when there is one, is used alone. Otherwise the two commands fill
// separate fields: pmset gives charge, source and time, ioreg gives health and cycles. If one
// fails, the other's fields are still set.
BatteryStatus read_battery_status() {
  if (auto own = platform::read_power_supply()) return status_from(*own);
  BatteryStatus s;
  if (auto r = exec::capture({"pmset", "-g", "batt"})) apply_pmset(r->out, s);
  if (auto r = exec::capture({"ioreg", "-r", "-c", "AppleSmartBattery"})) apply_ioreg(r->out, s);
  return s;
}

// The score is the CPU percentage, raised by a fifth for processes above 500 MiB: 600 MiB at 10%
// CPU scores 12, which is Medium. Scores of 0.5 or less are left out.
std::vector<EnergyImpact> list_energy_impact(const std::vector<collector::ProcessInfo>& processes) {
  std::vector<EnergyImpact> out;
  for (const auto& p : processes) {
    const double mib = static_cast<double>(p.memory_rss) / 1048576.0;
    const double impact = (mib > 500.0 ? 1.2 : 1.0) * static_cast<double>(p.cpu_percent);
    if (impact <= 0.5) continue;
    EnergyImpact e;
    e.name = p.name;
    e.pid = p.pid;
    e.cpu_percent = p.cpu_percent;
    e.energy_impact = impact;
    // Each limit belongs to the level above it: exactly 5 is Medium, 20 is High and 50 is
    // VeryHigh.
    e.level = impact < 5 ? ImpactLevel::Low : impact < 20 ? ImpactLevel::Medium : impact < 50 ? ImpactLevel::High : ImpactLevel::VeryHigh;
    const std::string lower = text::to_lower_unicode(p.name);
    // This is a guess from the name alone. mark_sleep_preventers overwrites it where the system
    // can tell which processes hold a sleep inhibitor.
    for (auto s : kSleepPreventers) e.prevents_sleep = e.prevents_sleep || text::contains(lower, text::to_lower_unicode(s));
    out.push_back(std::move(e));
  }
  // The stable sort keeps processes with equal scores in the order they were given.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.energy_impact > b.energy_impact; });
  return out;
}

// The lists are built once, on the first call, and live until the program ends, so the returned
// reference stays valid. Names are added in table order, which keeps an index into a list usable
// as an index into throttle_table().
const identity::NameList& throttle_names(platform::ListMatching how) {
  static const auto names = [] {
    std::vector<std::string> out;
    for (const auto& t : throttle_table()) out.emplace_back(t.name);
    return out;
  }();
  static const identity::NameList exact(names, {platform::ListMatching::Exact});
  static const identity::NameList contained(names, {platform::ListMatching::Containment});
  return how == platform::ListMatching::Exact ? exact : contained;
}

void mark_sleep_preventers(std::vector<EnergyImpact>& impact) {
  const auto pids = platform::sleep_inhibitor_pids();
  // No answer from the platform leaves the guesses by name in place. An answer, even an empty set,
  // replaces them and so can clear a mark as well as set one.
  if (!pids) return;
  for (auto& e : impact) e.prevents_sleep = pids->count(e.pid) > 0;
}

// Only states that add something, such as "Charged" or "Not charging", are shown in their own
// words. A missing state reads as "On Battery".
std::string charge_words(const BatteryStatus& s) {
  if (s.is_charging) return "Charging";
  if (!s.charge_state || *s.charge_state == "Discharging" || *s.charge_state == "Charging") return "On Battery";
  return text::printable(*s.charge_state);
}

std::optional<std::string_view> throttle_description(std::string_view name, platform::ListMatching how) {
  if (const auto i = throttle_names(how).find(name)) return throttle_table()[*i].description;
  return std::nullopt;
}

BatteryOptimizeResult optimize_battery() {
  const auto impact = list_energy_impact(collector::take_snapshot().processes);
  const BatteryStatus status = read_battery_status();
  BatteryOptimizeResult r;
  // Pausing goes ahead only when the source is known to be the battery. An unknown source is
  // refused too, with a message of its own.
  if (status.power_source != "Battery") {
    r.message = status.power_source == "AC" ? "Optimization skipped: Currently on AC power."
                : !status.is_present        ? "Optimization skipped: no battery detected."
                                            : "Optimization skipped: the power source is unknown, so this may not be battery power.";
    return r;
  }
  const auto guard = process_guard::current_protection();
  // The list is sorted by impact, so the heaviest matching services are tried first. Only a signal
  // that succeeds counts towards the limit of five; after a failure the loop moves on to the next
  // candidate.
  for (const auto& e : impact) {
    if (r.throttled.size() >= 5) break;
    const auto description = throttle_description(e.name);
    if (description && process_guard::send_signal(guard, "-STOP", e.pid, e.name)) {
      r.throttled.push_back(fmt::format("{} ({})", e.name, *description));
      // A flat estimate of 3 minutes for each paused process, so at most 15.
      r.estimated_gain_minutes += 3;
    }
  }
  r.success = !r.throttled.empty();
  r.message = r.success ? fmt::format("Paused {} to save ~{} of battery.",
                                      text::count_noun(r.throttled.size(), "background service", "background services"),
                                      text::count_noun(r.estimated_gain_minutes, "minute", "minutes"))
                        : "No safe processes to throttle. System is already optimized.";
  return r;
}

// optimize_battery keeps no list of what it paused, so candidates are the processes in state
// "Stop" whose name matches the throttle list or the optimizer's pause list. A process can match
// several entries or both lists, hence the check that its pid is taken once.
std::vector<std::uint32_t> pids_to_resume(const std::vector<platform::ProcessSample>& processes, platform::ListMatching how) {
  std::vector<std::uint32_t> out;
  auto take = [&](const identity::NameList& list) {
    for (std::size_t i = 0; i < list.size(); ++i)
      for (const auto& p : processes)
        if (p.status == "Stop" && list.entry_matches(i, p.name) && std::find(out.begin(), out.end(), p.pid) == out.end())
          out.push_back(p.pid);
  };
  take(throttle_names(how));
  take(optimize::pause_list(how));
  return out;
}

void restore_throttled() {
  platform::SystemInfo table;
  table.refresh_processes();
  const auto guard = process_guard::current_protection();
  for (const auto pid : pids_to_resume(table.processes(), platform::list_matching())) {
    // The pid was picked from this same table, which isn't refreshed in between, so the search
    // finds its entry and the iterator can be dereferenced.
    const auto it = std::find_if(table.processes().begin(), table.processes().end(), [&](const auto& p) { return p.pid == pid; });
    (void)process_guard::send_signal(guard, "-CONT", pid, it->name);
  }
}

// Works only on its arguments and reads nothing from the system, so the caller decides how fresh
// the data is and whether the sleep marks were corrected.
BatteryReport report_from(const BatteryStatus& status, const std::vector<EnergyImpact>& impact) {
  BatteryReport rep;
  rep.status = status;
  double total = 0, high_sum = 0;
  for (const auto& e : impact) {
    total += e.energy_impact;
    if (high(e)) {
      rep.high_impact_processes.push_back(e);
      high_sum += e.energy_impact;
    }
  }
  // The share of the total score held by high-impact processes, capped at 50%. With 60 of 100
  // points the share is 50: 300 minutes left gives a gain of 150, and with no time estimate the
  // gain is 50 * 2 = 100. The test on total avoids dividing by zero when no process is listed.
  const double share = total > 0 ? std::min(high_sum / total * 100.0, 50.0) : 0.0;
  // Without a battery there is no battery time to gain.
  const double gain = !status.is_present ? 0.0
                      : status.time_remaining_minutes ? share * *status.time_remaining_minutes / 100.0
                                                      : share * 2.0;
  // The cast drops the fraction, so a gain below one minute becomes 0 and run_battery_command
  // leaves out its line.
  rep.estimated_battery_gain_minutes = static_cast<std::uint32_t>(gain);
  // Only the process name is lowercased, so the word passed in must already be in lower case.
  auto any_high = [&](std::string_view word) {
    for (const auto& e : rep.high_impact_processes)
      if (text::contains(text::to_lower_unicode(e.name), word)) return true;
    return false;
  };
  // Advice on saving charge is given only on battery power. The health and cycle advice further
  // down is independent of the source and needs only a value to have been read.
  if (status.power_source == "Battery") {
    if (rep.high_impact_processes.size() > 3)
      rep.recommendations.push_back(fmt::format("Close {} high-energy processes to extend battery life by ~{}.",
                                                rep.high_impact_processes.size(),
                                                text::count_noun(rep.estimated_battery_gain_minutes, "minute", "minutes")));
    if (any_high("chrome")) rep.recommendations.push_back(std::string(browser_advice()));
    if (any_high("docker")) rep.recommendations.push_back("Pause Docker containers or switch to AC power for development.");
    if (status.percent < 20) rep.recommendations.push_back(std::string(low_battery_advice()));
  }
  if (status.health_percent && *status.health_percent < 80)
    rep.recommendations.push_back(fmt::format("Battery health is {}%. Consider service if below 80%.",
                                              static_cast<std::uint32_t>(*status.health_percent)));
  if (status.cycle_count && *status.cycle_count > 800)
    rep.recommendations.push_back(fmt::format("Battery has {} cycles. Consider replacement after 1000 cycles.", *status.cycle_count));
  return rep;
}

BatteryReport build_battery_report() {
  auto impact = list_energy_impact(collector::take_snapshot().processes);
  mark_sleep_preventers(impact);
  return report_from(read_battery_status(), impact);
}

std::string format_battery_status(const BatteryStatus& s) {
  const char* icon = s.is_charging ? "⚡" : s.percent > 50 ? "🔋" : "🪫";
  std::string out = fmt::format("  {} {:.0f}% ({})\n", icon, s.percent, charge_words(s));
  out += fmt::format("  Power source: {}\n", s.power_source);
  // 225 minutes are shown as "3h 45m".
  if (s.time_remaining_minutes)
    out += fmt::format("  Time remaining: {}h {}m\n", *s.time_remaining_minutes / 60, *s.time_remaining_minutes % 60);
  if (s.health_percent) {
    // The limits are strict: exactly 80 is yellow and exactly 60 is red.
    const char* c = *s.health_percent > 80 ? "\x1b[32m" : *s.health_percent > 60 ? "\x1b[33m" : "\x1b[31m";
    out += fmt::format("  Health: {}{}%\x1b[0m\n", c, static_cast<std::uint32_t>(*s.health_percent));
  }
  if (s.cycle_count) out += fmt::format("  Cycle count: {}\n", *s.cycle_count);
  return out;
}

// The number is padded inside the colour codes, so the escape bytes don't count towards its width
// and the columns stay aligned. The line has no newline; callers add it.
std::string format_energy_line(const EnergyImpact& e) {
  return fmt::format("  {}{:<5.1f}\x1b[0m  {}  {:.1f}% CPU{}", colour(e.level), e.energy_impact,
                     text::cell(e.name, 30), e.cpu_percent, e.prevents_sleep ? "  ⏰ Prevents Sleep" : "");
}

// The output is gathered in one string and written once at the end. An action that isn't one of
// the four named here gets the full report, and `all` matters only for "impact". The result is 0
// on each path, including a skipped optimization.
int run_battery_command(std::string_view action, bool all) {
  std::string out = "\n";
  if (action == "status") {
    const auto s = read_battery_status();
    if (!s.is_present)
      out += no_battery_text();
    else
      out += "  Battery Status\n  " + text::repeat("─", 14) + "\n\n" + format_battery_status(s) + "\n";
  } else if (action == "impact") {
    auto impact = list_energy_impact(collector::take_snapshot().processes);
    // Corrects the name-based sleep marks before the lines are formatted.
    mark_sleep_preventers(impact);
    out += "  Energy Impact by Process\n  " + text::repeat("─", 24) + "\n\n";
    // The width of 30 has to match the name cell in format_energy_line, or the CPU column shifts
    // away from its heading.
    out += fmt::format("\n  Impact  {}  CPU Usage\n  {}\n", text::pad_right("Process", 30), text::repeat("─", 60));
    const std::size_t shown = all ? impact.size() : std::min<std::size_t>(10, impact.size());
    for (std::size_t i = 0; i < shown; ++i) out += format_energy_line(impact[i]) + "\n";
    out += "\n";
    if (!all && impact.size() > 10)
      out += fmt::format("  Showing top 10 of {} processes. Use --all to see all.\n\n", impact.size());
  } else if (action == "optimize") {
    const auto r = optimize_battery();
    if (r.success) {
      out += "  \x1b[32m✓\x1b[0m Battery optimization complete!\n\n  " + r.message + "\n\n";
      if (!r.throttled.empty()) {
        out += "  Throttled processes:\n";
        for (const auto& t : r.throttled) out += "    • " + text::printable(t) + "\n";
        out += "\n";
      }
      out += fmt::format("  Estimated battery gain: ~{}\n\n", text::count_noun(r.estimated_gain_minutes, "minute", "minutes"));
      out += "  Run 'kestoravin battery restore' to resume normal operation.\n\n";
    } else {
      // Also reached when the optimization was skipped or nothing could be paused; the message
      // says which.
      out += "  \x1b[33mℹ\x1b[0m " + r.message + "\n\n";
    }
  } else if (action == "restore") {
    restore_throttled();
    out += "  \x1b[32m✓\x1b[0m Restored all throttled processes\n\n";
  } else {
    const auto rep = build_battery_report();
    out += "  Battery Report\n  " + text::repeat("─", 14) + "\n\n" +
           (rep.status.is_present ? format_battery_status(rep.status) + "\n" : no_battery_text());
    if (!rep.high_impact_processes.empty()) {
      out += "  High Energy Impact Processes:\n";
      for (const auto& e : rep.high_impact_processes) out += format_energy_line(e) + "\n";
      out += "\n";
    }
    if (!rep.recommendations.empty()) {
      out += "  Recommendations:\n";
      for (const auto& r : rep.recommendations) out += "    • " + text::printable(r) + "\n";
      out += "\n";
    }
    if (rep.estimated_battery_gain_minutes != 0)
      out += fmt::format("  \x1b[32mPotential battery gain:\x1b[0m ~{}\n",
                         text::count_noun(rep.estimated_battery_gain_minutes, "minute", "minutes")) +
             "  Run 'kestoravin battery optimize' to apply optimizations.\n\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::battery
