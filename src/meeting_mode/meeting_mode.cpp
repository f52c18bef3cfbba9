/*
 * Freezes the processes and containers a configuration names, and thaws them on request or once a
 * deadline has passed. Enabling saves a record, starts the watcher, then adds each target to the
 * record before stopping it; disabling and automatic restore read that record back and thaw what
 * it lists. The record on disk is shared between running instances, so the order of saving and
 * signalling, and the comparison before erasing, keep a stopped process from being forgotten. Pids
 * from files and from ps are range-checked, and start marks tell a reused pid from the process
 * that was frozen. The rest turns results into JSON replies and terminal text.
 */
#include "meeting_mode/meeting_mode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "identity/identity.hpp"
#include "platform/os.hpp"
#include "platform/process_tree.hpp"
#include "process_guard/process_guard.hpp"
#include "util/exec.hpp"
#include "util/fail.hpp"
#include "util/store.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::meeting_mode {

// at() throws on a missing key, so a configuration has to carry all three.
void from_json(const json::Generic& j, MeetingModeConfig& c) {
  j.at("target_processes").get_to(c.target_processes);
  j.at("excluded_processes").get_to(c.excluded_processes);
  c.auto_restore_minutes = store::integer<std::uint32_t>(j.at("auto_restore_minutes"));
}

template <class J>
void to_json(J& j, const MeetingModeState& s) {
  j = J{{"enabled", s.enabled},
        {"paused_pids", s.paused_pids},
        {"paused_names", s.paused_names},
        {"enabled_since", s.enabled_since ? J(*s.enabled_since) : J(nullptr)},
        {"auto_restore_at", s.auto_restore_at ? J(*s.auto_restore_at) : J(nullptr)}};
  // Optional keys are written only when they hold something, and from_json accepts their absence.
  // Missing marks read back as an empty list, which thaw takes to mean that no marks are known.
  if (!s.paused_start_marks.empty()) j["paused_start_marks"] = s.paused_start_marks;
  if (!s.paused_containers.empty()) {
    j["paused_containers"] = s.paused_containers;
    j["paused_container_names"] = s.paused_container_names;
    j["container_engine"] = s.container_engine;
  }
}

namespace {

// Once per value and process: the watch reads the store every minute.
void warn_dropped(const char* file, const json::Generic& entry, std::uint32_t limit) {
  static std::mutex mu;
  static std::vector<std::string> warned;
  // The file name is part of the remembered text, so the same bad value in two files is reported
  // once for each.
  const std::string shown = std::string(file) + ": " + entry.dump();
  std::lock_guard lock(mu);
  if (std::find(warned.begin(), warned.end(), shown) != warned.end()) return;
  warned.push_back(shown);
  std::fprintf(stderr, "  \x1b[33m⚠\x1b[0m %s is not a process id here (2 to %u); it is left out\n", text::printable(shown).c_str(),
               limit);
}

// A paused pid that names no process of this system is left out with its name and mark, never
// bent into range: `kill -CONT 4294967295` is `kill(-1)`. The rest stays, so whatever else was
// frozen can still be thawed.
void drop_unsignalable(const char* file, const json::Generic& list, MeetingModeState& s) {
  // Call this only after the names and marks have been read into s: it filters them along with the
  // pids, by index. From [500, 0, 600] with names a, b, c it keeps 500 and 600 with a and c.
  // Leaving the name of a dropped pid in place would shift the later names onto the wrong
  // processes.
  if (!list.is_array()) throw std::invalid_argument("not a list");
  const std::uint32_t limit = platform::pid_limit();
  std::vector<std::uint32_t> pids;
  std::vector<std::string> names;
  std::vector<std::uint64_t> marks;
  // Compared with the raw list, before anything is dropped, because the marks were written one per
  // pid of that list.
  const bool marked = s.paused_start_marks.size() == list.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    std::optional<std::uint32_t> pid;
    // The size is checked while the value is still unsigned. Converted first, 18446744073709551615
    // would become -1, which kill takes for every process it may signal. Strings, fractions and
    // other types match neither branch, leave pid empty and are dropped with a warning.
    if (e.is_number_unsigned()) pid = e.get<std::uint64_t>() <= limit ? process_guard::signalable_pid(e.get<std::int64_t>(), limit) : std::nullopt;
    else if (e.is_number_integer()) pid = process_guard::signalable_pid(e.get<std::int64_t>(), limit);
    if (!pid) {
      warn_dropped(file, e, limit);
      continue;
    }
    pids.push_back(*pid);
    if (i < s.paused_names.size()) names.push_back(s.paused_names[i]);
    if (marked) marks.push_back(s.paused_start_marks[i]);
  }
  // Names beyond the pids (a record cut short) stay as they were written.
  for (std::size_t i = list.size(); i < s.paused_names.size(); ++i) names.push_back(s.paused_names[i]);
  s.paused_pids = std::move(pids);
  s.paused_names = std::move(names);
  if (marked) s.paused_start_marks = std::move(marks);
}

}  // namespace

void from_json(const json::Generic& j, MeetingModeState& s) {
  j.at("enabled").get_to(s.enabled);
  j.at("paused_names").get_to(s.paused_names);
  // A missing key and an explicit null both mean "not set"; any other value that is not a number
  // throws, so it can't pass for an absent time.
  auto opt = [&](const char* key) -> std::optional<double> {
    if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
    if (!j.at(key).is_number()) throw std::runtime_error("not a number");
    return j.at(key).get<double>();
  };
  s.enabled_since = opt("enabled_since");
  s.auto_restore_at = opt("auto_restore_at");
  if (j.contains("paused_start_marks")) s.paused_start_marks = store::integers<std::uint64_t>(j.at("paused_start_marks"));
  // Has to follow the reading of names and marks above, which it trims together with the pids.
  drop_unsignalable("meeting_mode_state.json", j.at("paused_pids"), s);
  if (j.contains("paused_containers")) {
    j.at("paused_containers").get_to(s.paused_containers);
    if (j.contains("paused_container_names")) j.at("paused_container_names").get_to(s.paused_container_names);
    if (j.contains("container_engine")) j.at("container_engine").get_to(s.container_engine);
    // A name list out of step must not cost the record of what is paused: ids are what unpause.
    s.paused_container_names.resize(s.paused_containers.size());
  }
}

template <class J>
void to_json(J& j, const HeldFreeze& h) {
  j = J{{"pids", h.pids},
        {"names", h.names},
        {"start_marks", h.start_marks},
        {"containers", h.containers},
        {"container_names", h.container_names},
        {"container_engine", h.container_engine},
        {"thaw_at", h.thaw_at}};
}

void from_json(const json::Generic& j, HeldFreeze& h) {
  j.at("names").get_to(h.names);
  h.start_marks = store::integers<std::uint64_t>(j.at("start_marks"));
  h.thaw_at = store::number(j.at("thaw_at"));
  // The same rule as the meeting-mode state: a pid that is no pid here goes, the rest stays.
  MeetingModeState s;
  // A temporary state carries the three parallel lists through the shared filter. Names and marks
  // go in before the call, and all three come back out of it, so they stay aligned.
  s.paused_names = h.names;
  s.paused_start_marks = h.start_marks;
  drop_unsignalable("held_freeze.json", j.at("pids"), s);
  h.pids = std::move(s.paused_pids);
  h.names = std::move(s.paused_names);
  h.start_marks = std::move(s.paused_start_marks);
  // Records written before containers were held have none.
  if (j.contains("containers")) {
    j.at("containers").get_to(h.containers);
    if (j.contains("container_names")) j.at("container_names").get_to(h.container_names);
    if (j.contains("container_engine")) j.at("container_engine").get_to(h.container_engine);
    h.container_names.resize(h.containers.size());
  }
}

// A list supplied by the platform replaces the one below as a whole; the two are not merged.
std::vector<std::string> default_meeting_targets() {
  if (auto own = platform::meeting_mode_targets()) return std::vector<std::string>(own->begin(), own->end());
  return {"com.docker", "Docker",       "docker",   "Docker Desktop", "Slack",          "Slack Helper",
          "Microsoft Teams", "Teams Helper", "Dropbox", "Google Drive", "OneDrive",       "Creative Cloud",
          "Adobe",      "webpack",      "vite",     "esbuild",        "turbo"};
}

namespace {

constexpr const char* kConfigFile = "meeting_mode.json";
constexpr const char* kStateFile = "meeting_mode_state.json";
constexpr const char* kHeldFile = "held_freeze.json";

// The whole text must be one number that fits T: "12x", an empty string and an overflowing value
// all give the fallback.
template <class T>
T parse_or(std::string_view s, T fallback) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : fallback;
}

// Gives nothing when `id` fails or prints something other than a number. candidates then selects
// no process at all, which is better than falling back to some default user.
std::optional<std::uint32_t> current_uid() {
  auto r = exec::capture({"id", "-u"});
  if (!r) return std::nullopt;
  const auto t = text::trim(r->out);
  std::uint32_t uid = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), uid);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return uid;
}

// By pid, through the guard, and only where the pid still is the process that was frozen.
DisableResult thaw(const MeetingModeState& s) {
  // Counts per entry instead of stopping at the first failure, so one process that has gone does
  // not leave the others frozen.
  DisableResult r;
  const auto guard = process_guard::current_protection();
  // Marks can only be matched to pids when there is one for each. Otherwise they are ignored and
  // pids are thawed without the identity check.
  const bool marked = s.paused_start_marks.size() == s.paused_pids.size();
  for (std::size_t i = 0; i < s.paused_pids.size(); ++i) {
    const std::uint32_t pid = s.paused_pids[i];
    // A mark of 0 means it was unknown when the process was frozen, so there is nothing to
    // compare. A pid that has no mark now also differs from the recorded one and counts as failed.
    if (marked && s.paused_start_marks[i] != 0 && platform::process_start_mark(pid) != s.paused_start_marks[i]) {
      ++r.failed;  // it ended; the pid is free or another process's now
      continue;
    }
    const std::string name = i < s.paused_names.size() ? s.paused_names[i] : std::string();
    (process_guard::send_signal(guard, "-CONT", pid, name) ? r.thawed : r.failed)++;
  }
  // Containers are added to the same two counters, so the totals cover both kinds.
  unpause_containers(s, r);
  return r;
}

}  // namespace

// Expects the columns pid, uid, pcpu, rss and comm, in that order, as enable_meeting_mode asks of
// ps. Pass null for dropped when the rejected lines are of no interest.
std::vector<PsLine> parse_ps(std::string_view output, std::uint32_t pid_limit, std::vector<std::string>* dropped) {
  std::vector<PsLine> out;
  for (auto line : text::lines(output)) {
    const auto f = text::split_whitespace(line);
    if (f.size() < 5) continue;
    PsLine l;
    // The header and pids 0 and 1 are never candidates; a number beyond the system's pids is
    // not a process (and may be `kill`'s -1), so the line goes.
    if (const auto pid = process_guard::signalable_pid(f[0], pid_limit)) {
      // Lines that take neither branch, such as the header, stay in the result with the pid a
      // PsLine starts with; candidates is what sifts them out by pid.
      l.pid = *pid;
    } else if (std::all_of(f[0].begin(), f[0].end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               parse_or<std::uint64_t>(f[0], 0) > 1) {
      if (dropped) dropped->emplace_back(line);
      continue;
    }
    l.uid = parse_or<std::uint32_t>(f[1], 0);
    l.cpu = text::parse_f32(f[2]).value_or(0.0f);
    // ps gives the resident size in KiB, so 204800 becomes 200 MiB.
    l.memory_mb = text::parse_f32(f[3]).value_or(0.0f) / 1024.0f;
    // The command is the last column and may hold spaces, so all remaining fields are joined
    // again: "Google" and "Drive" become "Google Drive". A run of several spaces comes back as
    // one.
    for (std::size_t i = 4; i < f.size(); ++i) l.name += (i > 4 ? " " : "") + std::string(f[i]);
    out.push_back(std::move(l));
  }
  return out;
}

// Run this before candidates: targets and exclusions are compared with the name set here, and the
// same name is then recorded and handed to the guard.
void name_as_shown(std::vector<PsLine>& lines) {
  for (auto& l : lines) l.name = identity::display_name(l.pid, l.name);
}

std::vector<PsLine> candidates(const std::vector<PsLine>& lines, std::optional<std::uint32_t> uid,
                               const MeetingModeConfig& config, platform::ListMatching how) {
  std::vector<PsLine> out;
  // Without a known user nothing is selected, because ownership could not be checked.
  if (!uid) return out;
  // Container targets share the configured list but name no process; pause_containers handles
  // them.
  std::vector<std::string> names;
  for (const auto& t : config.target_processes)
    if (!std::string_view(t).starts_with(kContainerTarget)) names.push_back(t);
  const identity::NameList targets(names, {how, identity::Parts::EitherWay, false});
  for (const auto& l : lines) {
    if (l.uid != *uid || l.pid <= 1) continue;
    if (!targets.matches(l.name)) continue;
    bool excluded = false;
    // An exclusion beats a target and works by containment: excluding "Slack" also spares "Slack
    // Helper".
    for (const auto& e : config.excluded_processes) excluded = excluded || text::contains(l.name, e);
    if (!excluded) out.push_back(l);
  }
  return out;
}

HeldFreeze load_held_freeze() { return store::load_store<HeldFreeze>(kHeldFile); }
Status save_held_freeze(const HeldFreeze& h) { return store::save_store(kHeldFile, h); }

bool thaw_held_if_due(const HeldFreeze& h) {
  // A deadline equal to the current time already counts as due.
  if (h.empty() || h.thaw_at > timeutil::now_epoch()) return false;
  // Copied into a meeting-mode state so that the same thaw, with its mark checks and its container
  // handling, serves both kinds of record.
  MeetingModeState s;
  s.paused_pids = h.pids;
  s.paused_names = h.names;
  s.paused_start_marks = h.start_marks;
  s.paused_containers = h.containers;
  s.paused_container_names = h.container_names;
  s.container_engine = h.container_engine;
  (void)thaw(s);
  // Only the record that was thawed goes: a run that froze more meanwhile keeps its own.
  if (load_held_freeze() == h) (void)save_held_freeze(HeldFreeze{});
  // True means the record was due and thawing was attempted, not that every process in it was
  // resumed.
  return true;
}

MeetingModeConfig load_config() { return store::load_store<MeetingModeConfig>(kConfigFile); }
MeetingModeState load_state() { return store::load_store<MeetingModeState>(kStateFile); }
Status save_state(const MeetingModeState& state) { return store::save_store(kStateFile, state); }

// minute is the real length of one configured minute. On any error after the first save, what was
// frozen is thawed and the record is reset before returning.
Result<EnableResult> enable_meeting_mode(std::chrono::milliseconds minute) {
  check_auto_restore();  // a session whose time has passed no longer stands in the way
  // Going on would overwrite the running session's record, and with it the only list of what is
  // frozen.
  if (load_state().enabled) return Error{"Meeting mode is already enabled"};
  const MeetingModeConfig config = load_config();
  const auto uid = current_uid();
  // If ps fails this stays empty: no process is paused, but containers still can be and the
  // session still starts.
  std::vector<PsLine> lines;
  if (auto ps = exec::capture({"ps", "-A", "-o", "pid,uid,pcpu,rss,comm"})) {
    std::vector<std::string> dropped;
    lines = parse_ps(ps->out, platform::pid_limit(), &dropped);
    for (const auto& d : dropped)
      std::fprintf(stderr, "  \x1b[33m⚠\x1b[0m ps listed a pid this system does not have; the line is left out: %s\n",
                   text::printable(text::trim(d)).c_str());
  }
  name_as_shown(lines);

  EnableResult result;
  MeetingModeState state;
  const double now = timeutil::now_epoch();
  state.enabled = true;
  state.enabled_since = now;
  // With 30 configured minutes and a minute of 60000 ms this is now + 1800 s; with a minute of 100
  // ms it is now + 3 s.
  state.auto_restore_at = now + static_cast<double>(config.auto_restore_minutes) *
                                    std::chrono::duration<double>(minute).count();
  // Saved as enabled before the watcher starts and before anything is frozen, so the deadline is
  // already on disk if this run is cut short.
  if (auto saved = save_state(state); !saved) return Error{saved.error()};
  // A watcher that cannot start does not end the session. The error travels in the result, and the
  // deadline is also checked whenever mode is enabled or its status is read.
  if (auto w = start_watcher(); !w) result.watcher_error = w.error();

  // False comes only from a failed save. By then state lists just the containers that were really
  // paused, so thaw resumes exactly those.
  if (!pause_containers(config, state, result)) {
    (void)thaw(state);
    (void)save_state(MeetingModeState{});
    return Error{"the meeting-mode state could not be saved"};
  }

  const auto guard = process_guard::current_protection();
  // Marks are kept one per pid (0 where unknown) while freezing, and dropped at the end when
  // none is known at all.
  bool any_mark = false;
  for (const auto& c : candidates(lines, uid, config)) {
    const auto mark = platform::process_start_mark(c.pid);  // before the signal: the process judged
    // The three lists are parallel: every push has its matching pop on both ways out below.
    // Changing one list alone would pair a pid with another process's name or mark.
    state.paused_pids.push_back(c.pid);
    state.paused_names.push_back(c.name);
    state.paused_start_marks.push_back(mark.value_or(0));
    // On record before the signal: a thaw of a process that was never stopped does no harm, a
    // stopped process nobody remembers would stay stopped.
    if (auto saved = save_state(state); !saved) {
      // This process was not signalled yet, so it leaves the lists before the earlier ones are
      // thawed.
      state.paused_pids.pop_back();
      state.paused_names.pop_back();
      state.paused_start_marks.pop_back();
      (void)thaw(state);
      (void)save_state(MeetingModeState{});
      return Error{saved.error()};
    }
    if (!process_guard::send_signal(guard, "-STOP", c.pid, c.name)) {  // protected, exited, or not ours
      // Only memory is corrected here. The file keeps the entry until the next save, in a later
      // round or after the loop, which is why that final save is needed.
      state.paused_pids.pop_back();
      state.paused_names.pop_back();
      state.paused_start_marks.pop_back();
      continue;
    }
    any_mark = any_mark || mark;
    result.paused.push_back({c.name, c.pid, c.cpu, c.memory_mb});
    result.cpu_percent += c.cpu;
    result.memory_mb += c.memory_mb;
  }
  // Clearing the list makes its length differ from that of the pids, and thaw then skips the
  // comparison.
  if (!any_mark) state.paused_start_marks.clear();
  if (auto saved = save_state(state); !saved) {
    // The record may still name a process that was not stopped; it must not outlive this call
    // unthawed, so everything is thawed now rather than left to a record that may be wrong.
    (void)thaw(state);
    (void)save_state(MeetingModeState{});
    return Error{saved.error()};
  }
  return result;
}

// Thaws first and erases the record afterwards, so an interruption in between leaves the list on
// disk for another try. Processes that could not be resumed are counted in the result and don't
// make the call fail; a record that can't be erased does, even though the thawing has been done by
// then.
Result<DisableResult> disable_meeting_mode() {
  const MeetingModeState state = load_state();
  if (!state.enabled) return Error{"Meeting mode is not enabled"};
  const DisableResult r = thaw(state);
  if (auto saved = save_state(MeetingModeState{}); !saved) return Error{saved.error()};
  return r;
}

bool restore_if_due(const MeetingModeState& s) {
  // A session without a deadline is never restored automatically.
  if (!s.enabled || !s.auto_restore_at || *s.auto_restore_at > timeutil::now_epoch()) return false;
  // Written off only while the file still holds this session: one started meanwhile (from the
  // terminal or the dashboard) keeps its record and its processes stay remembered. A session
  // still being turned on records pids as it freezes them: those recorded since are thawed too
  // before the record goes.
  MeetingModeState thawing = s;
  // Say the record held pid 500 when it was thawed, and 600 was added meanwhile. The reload
  // differs, so the next round thaws both; once a reload equals what was just thawed, the record
  // is erased. Resuming 500 twice does no harm. The limit keeps a record that changes constantly
  // from holding the loop forever; after it, the record stays on disk.
  for (int round = 0; round < 1000; ++round) {
    (void)thaw(thawing);
    const MeetingModeState now = load_state();
    // enabled_since identifies the session: another value means someone started a new one, whose
    // record must be left alone.
    if (!now.enabled || now.enabled_since != s.enabled_since) break;
    if (now.paused_pids == thawing.paused_pids && now.paused_containers == thawing.paused_containers) {
      (void)save_state(MeetingModeState{});
      break;
    }
    thawing = now;
  }
  return true;
}

void check_auto_restore() { (void)restore_if_due(load_state()); }

MeetingModeStatus meeting_mode_status() {
  // Runs before the state is loaded, so a session past its deadline is normally thawed first and
  // then reported as off.
  check_auto_restore();
  const MeetingModeState s = load_state();
  const MeetingModeConfig config = load_config();
  MeetingModeStatus st{s.enabled, s.paused_pids, s.paused_names, s.enabled_since, std::nullopt, s.paused_container_names};
  // The minutes field has two meanings: the configured length while the mode is off, the time left
  // while it is on. It stays empty for a session without a deadline.
  if (!s.enabled) {
    st.auto_restore_minutes = config.auto_restore_minutes;
  } else if (s.auto_restore_at) {
    // Rounded down: 150 seconds left give 2.5 and are shown as 2. The clamp matters because
    // converting a negative double to an unsigned integer is undefined.
    const double minutes = std::max(0.0, (*s.auto_restore_at - timeutil::now_epoch()) / 60.0);
    st.auto_restore_minutes = static_cast<std::uint32_t>(minutes);
  }
  return st;
}

// Every reply carries "success"; a failed one has only that and "error", so callers should look at
// it before reading other keys.
json::Generic enable_reply(const Result<EnableResult>& r) {
  using J = json::Generic;
  if (!r) return J{{"error", r.error()}, {"success", false}};
  J paused = J::array();
  for (const auto& p : r->paused)
    paused.push_back(J{{"cpu_percent", json::f32<J>(p.cpu_percent)}, {"memory_mb", json::f32<J>(p.memory_mb)},
                       {"name", p.name}, {"pid", p.pid}});
  J containers = J::array();
  for (const auto& c : r->containers)
    containers.push_back(J{{"cpu_percent", json::f32<J>(c.cpu_percent)}, {"id", c.id}, {"image", c.image},
                           {"memory_mb", json::f32<J>(c.memory_mb)}, {"name", c.name}});
  // The count and the savings cover both kinds: 3 processes and 2 containers give a paused_count
  // of 5, though paused_processes lists only 3.
  J reply{{"estimated_cpu_savings", json::f32<J>(r->cpu_percent)},
          {"estimated_memory_savings_mb", json::f32<J>(r->memory_mb)},
          {"paused_count", r->paused.size() + r->containers.size()},
          {"paused_processes", std::move(paused)},
          {"success", true}};
  // The key is left out when no container was paused, so readers must allow for its absence;
  // status_reply does the same.
  if (!containers.empty()) reply["paused_containers"] = std::move(containers);
  return reply;
}

json::Generic disable_reply(const Result<DisableResult>& r) {
  using J = json::Generic;
  if (!r) return J{{"error", r.error()}, {"success", false}};
  // Both counts include containers, since thaw adds them to the same totals.
  return J{{"failed_count", r->failed}, {"restored_count", r->thawed}, {"success", true}};
}

json::Generic status_reply(const MeetingModeStatus& s) {
  using J = json::Generic;
  J reply{{"auto_restore_minutes", s.auto_restore_minutes ? J(*s.auto_restore_minutes) : J(nullptr)},
          {"enabled", s.enabled},
          {"enabled_since", s.enabled_since ? J(*s.enabled_since) : J(nullptr)},
          {"paused_names", s.paused_names},
          {"paused_pids", s.paused_pids}};
  if (!s.paused_containers.empty()) reply["paused_containers"] = s.paused_containers;
  return reply;
}

// Any action other than "on" and "off" shows the status. The text is collected in out and written
// once at the end, while warnings go to stderr and don't mix with it.
int run_meeting_mode_command(std::string_view action, std::chrono::milliseconds minute) {
  std::string out;
  if (action == "on") {
    const auto r = enable_meeting_mode(minute);
    if (!r) return fail("Failed to enable meeting mode: " + r.error());
    if (!r->watcher_error.empty())
      std::fputs(fmt::format("  Automatic restore will wait for the next command or the dashboard: {}\n", r->watcher_error).c_str(), stderr);
    out = fmt::format("\n  \x1b[32m✓\x1b[0m Meeting Mode enabled\n\n  Paused {}:\n", text::count_noun(r->paused.size(), "process", "processes"));
    for (const auto& p : r->paused) out += fmt::format("    • {} (PID {})\n", text::printable(p.name), p.pid);
    if (!r->containers.empty()) {
      out += fmt::format("\n  Paused {}:\n", text::count_noun(r->containers.size(), "container", "containers"));
      for (const auto& c : r->containers)
        out += fmt::format("    • {}{}\n", text::printable(c.name), c.image.empty() ? "" : " (" + text::printable(c.image) + ")");
    }
    out += fmt::format("\n  Estimated savings:\n    CPU:    {:.1f}%\n    Memory: {:.1f} MiB\n\n", r->cpu_percent, r->memory_mb);
    out += "  Run 'kestoravin meeting-mode off' to restore.\n";
  } else if (action == "off") {
    const auto r = disable_meeting_mode();
    if (!r) return fail("Failed to disable meeting mode: " + r.error());
    out = fmt::format("\n  \x1b[32m✓\x1b[0m Meeting Mode disabled\n\n  Restored {}.\n", text::count_noun(r->thawed, "process", "processes"));
  } else {
    const auto s = meeting_mode_status();
    out = "\n";
    if (!s.enabled) {
      out += "  Meeting Mode: \x1b[33mDisabled\x1b[0m\n";
    } else {
      out += fmt::format("  Meeting Mode: \x1b[32mEnabled\x1b[0m\n\n  Paused processes: {}\n", s.paused_pids.size());
      if (!s.paused_containers.empty()) out += fmt::format("  Paused containers: {}\n", s.paused_containers.size());
      // Whole minutes, rounded down: 119 seconds show as 1. The clamp covers a clock set back
      // since the start, which would make the difference negative.
      if (s.enabled_since)
        out += fmt::format("  Duration: {}\n",
                           text::count_noun(static_cast<std::uint64_t>(std::max(0.0, timeutil::now_epoch() - *s.enabled_since) / 60.0),
                                            "minute", "minutes"));
      if (s.auto_restore_minutes) out += fmt::format("  Auto-restore in: {}\n", text::count_noun(*s.auto_restore_minutes, "minute", "minutes"));
    }
    out += "\n";
  }
  // The result of the write is not looked at here; main flushes stdout after the command and
  // reports a failure.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::meeting_mode
