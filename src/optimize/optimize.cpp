#include "optimize/optimize.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>

#include "containers/containers.hpp"
#include "identity/identity.hpp"
#include "meeting_mode/meeting_mode.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "util/exec.hpp"
#include "util/fail.hpp"
#include "process_guard/process_guard.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::optimize {
namespace {

// The containers' virtual machine (com.docker.hyperkit, qemu-system-x86_64) is not on the list:
// ending it stops every container, busy ones too. Idle containers are paused through the
// engine's API instead.
constexpr std::array<std::string_view, 28> kStopList = {
    "analyticsd", "ReportCrash", "spindump", "sysdiagnose", "diagnosticd", "symptomsd", "endpointsecurityd", "remindd",
    "suggestd", "photoanalysisd", "mediaanalysisd", "photolibraryd", "cloudphotod", "callservicesd", "routined",
    "parsecd", "intelligenceplatformd", "knowledgeconstructiond", "biomed", "homed", "familycircled", "coreduetd",
    "duetexpertd", "gradle", "kotlin-daemon", "clangd", "sourcekit-lsp", "VBoxHeadless"};
constexpr std::array<std::string_view, 9> kPauseList = {"mds",     "mds_stores",     "mdworker", "mdworker_shared", "backupd",
                                                        "backupd-helper", "bird", "cloudd",   "nsurlsessiond"};
constexpr std::array<std::string_view, 5> kCacheDirectories = {"~/Library/Caches", "~/Library/Logs", "/private/var/log",
                                                               "~/.npm/_cacache", "~/.cache"};

// Only "~" alone or a leading "~/" is expanded, so "~bob/x" is returned as it is. Dropping just
// the tilde keeps the slash: with home /home/u, "~/.cache" becomes "/home/u/.cache". Without a
// usable home the entry comes back unchanged, and callers test it with is_directory before using
// it.
std::string expand_home(std::string_view entry) {
  if (entry != "~" && entry.substr(0, 2) != "~/") return std::string(entry);
  const auto home = platform::home_dir();
  if (!home || !text::is_valid_utf8(*home)) return std::string(entry);
  return *home + std::string(entry.substr(1));
}

// Follows links, so a link to a folder counts as one; a path that is missing or cannot be examined
// gives false, and the callers skip it.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Letter case does not matter, so "Balanced" is accepted; other text gives nullopt, leaving the
// caller to report it.
std::optional<OptimizationMode> parse_mode(std::string_view text) {
  const std::string l = text::to_lower_unicode(text);
  if (l == "conservative") return OptimizationMode::Conservative;
  if (l == "balanced") return OptimizationMode::Balanced;
  if (l == "aggressive") return OptimizationMode::Aggressive;
  return std::nullopt;
}

// Both matching variants are built on the first call, whichever is asked for, and live until the
// program ends, so the returned reference may be kept. The entries have to be declared before the
// lists built from them.
const identity::NameList& stop_list(platform::ListMatching how) {
  // Prepared once, not per process.
  static const auto entries = platform::optimize_stop_list().value_or(kStopList);
  static const identity::NameList exact(entries, {platform::ListMatching::Exact, identity::Parts::EitherWay});
  static const identity::NameList contained(entries, {platform::ListMatching::Containment, identity::Parts::EitherWay});
  return how == platform::ListMatching::Exact ? exact : contained;
}

// Works like stop_list but leaves the parts option at its default, so the two functions should not
// be merged without carrying that difference over.
const identity::NameList& pause_list(platform::ListMatching how) {
  static const auto entries = platform::optimize_pause_list().value_or(kPauseList);
  static const identity::NameList exact(entries, {platform::ListMatching::Exact});
  static const identity::NameList contained(entries, {platform::ListMatching::Containment});
  return how == platform::ListMatching::Exact ? exact : contained;
}

bool matches_stop_list(std::string_view name, platform::ListMatching how) { return stop_list(how).matches(name); }
bool matches_pause_list(std::string_view name, platform::ListMatching how) { return pause_list(how).matches(name); }

// du prints the size first, then the path: "204800\t/x" gives 204800 * 1024 = 209715200 bytes.
// Empty output, or a first word that is not entirely a number, gives 0.
std::uint64_t parse_du_kib(std::string_view output) {
  const auto words = text::split_whitespace(output);
  if (words.empty()) return 0;
  std::uint64_t kib = 0;
  auto [p, ec] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), kib);
  if (ec != std::errc() || p != words[0].data() + words[0].size()) return 0;
  return kib * 1024;
}

// In bytes. Zero can mean an empty folder or a size that could not be read, so it is no proof that
// nothing is there.
std::uint64_t directory_size(const std::string& path) {
  auto r = exec::capture({"du", "-sk", path});
  return r ? parse_du_kib(r->out) : 0;
}

namespace {

// A held run's freezes: the watcher is started first, and each pid is on record before its
// STOP, so that however the run ends nothing stays frozen past the deadline.
void freeze_held(const collector::SystemSnapshot& snap, const process_guard::Protection& guard, std::chrono::milliseconds hold_for,
                 OptimizationResult& r) {
  meeting_mode::HeldFreeze held = meeting_mode::load_held_freeze();
  const double thaw_at = timeutil::now_epoch() + std::chrono::duration<double>(hold_for).count();
  held.thaw_at = std::max(held.thaw_at, thaw_at);
  if (auto saved = meeting_mode::save_held_freeze(held); !saved) {
    r.hold_error = saved.error();
    return;
  }
  if (auto w = meeting_mode::start_watcher(); !w) r.hold_error = "no watcher could be started: " + w.error();
  if (!r.hold_error.empty()) return;
  for (const auto& p : snap.processes) {
    if (!matches_pause_list(p.name)) continue;
    held.pids.push_back(p.pid);
    held.names.push_back(p.name);
    held.start_marks.push_back(platform::process_start_mark(p.pid).value_or(0));
    if (auto saved = meeting_mode::save_held_freeze(held); !saved) {
      r.hold_error = saved.error();
      held.pids.pop_back();
      held.names.pop_back();
      held.start_marks.pop_back();
      break;
    }
    if (!process_guard::send_signal(guard, "-STOP", p.pid, p.name)) {
      held.pids.pop_back();
      held.names.pop_back();
      held.start_marks.pop_back();
      (void)meeting_mode::save_held_freeze(held);
      continue;
    }
    r.paused.push_back(p.name);
    r.paused_pids.push_back(p.pid);
    r.cpu_saved += 0.8f * p.cpu_percent;
  }
  if (!r.paused_pids.empty()) r.thaw_at = held.thaw_at;
}

}  // namespace

OptimizationResult optimize_snapshot(const collector::SystemSnapshot& snap, OptimizationMode mode,
                                     const std::function<void(const std::string&)>& progress,
                                     std::optional<std::chrono::milliseconds> hold_for) {
  OptimizationResult r;
  const auto guard = process_guard::current_protection();
  for (const auto& p : snap.processes) {
    if (!matches_stop_list(p.name) || !process_guard::send_signal(guard, "-15", p.pid, p.name)) continue;
    r.stopped.push_back({p.name, p.pid, p.cpu_percent, static_cast<float>(p.memory_rss) / 1048576.0f});
    r.cpu_saved += p.cpu_percent;
    r.memory_saved_mb += static_cast<double>(p.memory_rss) / 1048576.0;
  }
  if (mode == OptimizationMode::Conservative) return r;

  if (hold_for) {
    freeze_held(snap, guard, *hold_for, r);
  } else {
    for (const auto& p : snap.processes) {
      if (!matches_pause_list(p.name) || !process_guard::send_signal(guard, "-STOP", p.pid, p.name)) continue;
      r.paused.push_back(p.name);
      r.paused_pids.push_back(p.pid);
      r.cpu_saved += 0.8f * p.cpu_percent;
    }
  }
  pause_idle_containers(snap, hold_for.value_or(kScheduledHold), r);
  if (mode == OptimizationMode::Balanced) return r;

  for (const auto& path : cache_folders()) {
    if (!is_directory(path)) continue;
    if (progress) progress(path);
    const std::uint64_t before = directory_size(path);
    (void)exec::inherit({"find", path, "-type", "f", "-mtime", "+7", "-delete"});
    const std::uint64_t after = directory_size(path);
    if (after < before) r.cache_cleared_mb += static_cast<double>(before - after) / 1048576.0;
  }
  if (auto skip = purge_skipped()) {
    r.skipped.push_back(*skip);
  } else if (exec::run_ok({"purge"})) {
    r.purged = true;
    r.memory_saved_mb += 500.0;
  }
  return r;
}

namespace {
// The modes that pause idle containers need their figures (the same two readings, half a second
// apart); only the engine's API is asked, and only for reading.
collector::SystemSnapshot snapshot_for(OptimizationMode mode) {
  return mode == OptimizationMode::Conservative ? collector::take_snapshot() : containers::take_snapshot_with_containers();
}
}  // namespace

Result<OptimizationResult> run_optimization(OptimizationMode mode, const std::function<void(const std::string&)>& progress,
                                            std::optional<std::chrono::milliseconds> hold_for) {
  return optimize_snapshot(snapshot_for(mode), mode, progress, hold_for);
}

// Gives the reason for leaving purge out, or nullopt where it can be run. The real run and the
// plan both ask here, so they agree on the step and on the wording.
std::optional<std::string> purge_skipped() {
  if (platform::current_os() == platform::Os::MacOS) return std::nullopt;
  return std::string("Skipped purge: it exists only on macOS; Linux frees its page cache by itself when memory is needed");
}

// For pids 12 and 34 this gives "kill -CONT 12 34". With no pids the result is empty, because kill
// without a target is not a usable command.
std::string thaw_command(const std::vector<std::uint32_t>& pids) {
  if (pids.empty()) return "";
  std::string out = "kill -CONT";
  for (auto pid : pids) out += " " + std::to_string(pid);
  return out;
}

std::string format_frozen_and_skipped(const OptimizationResult& r) {
  std::string out;
  if (!r.hold_error.empty()) out += "  \x1b[33m⚠\x1b[0m Nothing was frozen: " + text::printable(r.hold_error) + "\n";
  if (!r.paused_pids.empty()) {
    out += r.thaw_at ? "  \x1b[33m❄\x1b[0m Frozen until " + timeutil::format_local(static_cast<std::time_t>(*r.thaw_at), "%H:%M") + ", when they are thawed: "
                     : "  \x1b[33m❄\x1b[0m Frozen until you thaw them or they are restarted: ";
    for (std::size_t i = 0; i < r.paused.size() && i < r.paused_pids.size(); ++i)
      out += fmt::format("{}{} (PID {})", i ? ", " : "", text::printable(r.paused[i]), r.paused_pids[i]);
    out += "\n    To thaw: " + thaw_command(r.paused_pids) + "\n";
  }
  if (!r.container_error.empty()) out += "  \x1b[33m⚠\x1b[0m No container was paused: " + text::printable(r.container_error) + "\n";
  if (!r.containers.empty() && r.containers_thaw_at) {
    out += "  \x1b[33m❄\x1b[0m Containers paused until " + timeutil::format_local(static_cast<std::time_t>(*r.containers_thaw_at), "%H:%M") +
           ", when the watcher unpauses them: ";
    for (std::size_t i = 0; i < r.containers.size(); ++i)
      out += fmt::format("{}{} ({})", i ? ", " : "", text::printable(r.containers[i].name), text::printable(r.containers[i].image));
    out += "\n    To unpause now: " + text::printable(unpause_command(r)) + "\n";
  }
  for (const auto& s : r.skipped) out += "  \x1b[33mℹ\x1b[0m " + s + "\n";
  return out;
}

std::vector<std::string> cache_folders() {
  std::vector<std::string> out;
  const auto own = platform::optimize_cache_folders();
  for (auto entry : own ? *own : std::span<const std::string_view>(kCacheDirectories)) out.push_back(expand_home(entry));
  return out;
}

WeekOld week_old_files(const std::string& path) {
  namespace fs = std::filesystem;
  // find's -mtime counts whole days of age, rounding down: +7 is eight days or more.
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  WeekOld total;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e2;
    if (it->is_symlink(e2) || !it->is_regular_file(e2)) continue;
    const auto when = it->last_write_time(e2);
    if (e2 || when > cutoff) continue;
    const auto size = it->file_size(e2);
    if (e2) continue;
    total.bytes += size;
    ++total.files;
  }
  return total;
}

OptimizationPlan plan_optimization(const collector::SystemSnapshot& snap, OptimizationMode mode) {
  OptimizationPlan plan;
  const auto guard = process_guard::current_protection();
  auto allowed = [&](const collector::ProcessInfo& p) {
    return process_guard::judge(guard, p.pid, p.name, platform::is_kernel_thread(p.pid, p.ppid)) == process_guard::Verdict::Allowed;
  };
  auto freezable = [&](const collector::ProcessInfo& p) {
    return process_guard::judge_freeze(guard, p.pid, p.name, platform::is_kernel_thread(p.pid, p.ppid),
                                       platform::holds_package_lock(p.pid)) == process_guard::Verdict::Allowed;
  };
  auto entry = [](const collector::ProcessInfo& p) {
    return StoppedProcess{p.name, p.pid, p.cpu_percent, static_cast<float>(p.memory_rss) / 1048576.0f};
  };
  for (const auto& p : snap.processes)
    if (matches_stop_list(p.name) && allowed(p)) plan.end.push_back(entry(p));
  if (mode == OptimizationMode::Conservative) return plan;
  plan.freezes = true;
  for (const auto& p : snap.processes)
    if (matches_pause_list(p.name) && freezable(p)) plan.freeze.push_back(entry(p));
  if (!snap.container_engine.empty())
    for (const auto& c : snap.containers)
      if (idle_container(c)) plan.pause_containers.push_back({c.name, c.id, c.image});
  if (mode == OptimizationMode::Balanced) return plan;
  for (const auto& path : cache_folders())
    if (is_directory(path)) {
      const auto old = week_old_files(path);
      plan.clean.push_back({path, old.bytes, old.files});
    }
  if (auto skip = purge_skipped()) plan.skipped.push_back(*skip);
  else plan.purge = true;
  return plan;
}

std::string format_plan(const OptimizationPlan& p, std::size_t process_count) {
  std::string out = fmt::format("  Would analyze {}\n\n", text::count_noun(process_count, "process", "processes"));
  auto processes = [&](const char* verb, const std::vector<StoppedProcess>& list) {
    if (list.empty()) return fmt::format("  Would {} no processes\n\n", verb);
    std::string s = fmt::format("  Would {} {}:\n", verb, text::count_noun(list.size(), "process", "processes"));
    for (const auto& e : list)
      s += fmt::format("    • {} (PID {}) - {:.1f}% CPU, {:.1f} MiB\n", text::printable(e.name), e.pid, e.cpu_percent, e.memory_mb);
    return s + "\n";
  };
  out += processes("end", p.end);
  if (p.freezes) out += processes("freeze", p.freeze);
  for (const auto& c : p.pause_containers)
    out += fmt::format("  Would pause container {} ({})\n", text::printable(c.name), text::printable(c.image.empty() ? c.id.substr(0, 12) : c.image));
  if (!p.pause_containers.empty())
    out += fmt::format("    The watcher unpauses them {} minutes later\n\n", kScheduledHold.count());
  if (!p.clean.empty()) {
    std::uint64_t total = 0;
    std::uint64_t files = 0;
    out += "  Would delete files older than 7 days in:\n";
    for (const auto& c : p.clean) {
      out += fmt::format("    • {} - {}, {:.1f} MiB\n", text::printable(c.path), text::count_noun(c.files, "file", "files"),
                         static_cast<double>(c.bytes) / 1048576.0);
      total += c.bytes;
      files += c.files;
    }
    out += fmt::format("    Total: {}, {:.1f} MiB\n\n", text::count_noun(files, "file", "files"), static_cast<double>(total) / 1048576.0);
  }
  if (p.purge) out += "  Would purge inactive memory\n\n";
  for (const auto& s : p.skipped) out += "  \x1b[33mℹ\x1b[0m " + s + "\n\n";
  return out;
}

std::string format_result(const OptimizationResult& r) {
  std::string out = "  \x1b[32m✓\x1b[0m Optimization complete!\n\n";
  if (!r.stopped.empty()) {
    out += fmt::format("  Stopped {}:\n", text::count_noun(r.stopped.size(), "process", "processes"));
    for (const auto& s : r.stopped)
      out += fmt::format("    • {} (PID {}) - {:.1f}% CPU, {:.1f} MiB\n", text::printable(s.name), s.pid, s.cpu_percent, s.memory_mb);
    out += "\n";
  }
  if (!r.paused.empty()) {
    out += fmt::format("  Paused {}:\n", text::count_noun(r.paused.size(), "background service", "background services"));
    for (const auto& n : r.paused) out += fmt::format("    • {}\n", text::printable(n));
    out += "  Run 'kestoravin battery restore' to resume them.\n\n";
  }
  if (r.cache_cleared_mb > 0) out += fmt::format("  Cleared {:.1f} MiB of cache files\n", r.cache_cleared_mb);
  if (r.purged) out += "  Purged inactive memory\n";
  out += format_frozen_and_skipped(r);
  out += fmt::format("\n  \x1b[32mEstimated savings:\x1b[0m\n    CPU:    {:.1f}%\n    Memory: {:.1f} MiB\n\n", r.cpu_saved,
                     r.memory_saved_mb);
  return out;
}

int run_optimize_command(const std::string& mode_text, bool dry_run, std::optional<std::chrono::milliseconds> hold_for) {
  const auto mode = parse_mode(mode_text);
  if (!mode) return fail("Invalid mode. Use: conservative, balanced, or aggressive");
  std::string head = fmt::format("\n  \x1b[34m⚡\x1b[0m Optimizing {} ({} mode)...\n\n", platform::machine_words().your, mode_text);
  std::fputs(head.c_str(), stdout);
  std::fflush(stdout);
  if (dry_run) {
    std::fputs("  \x1b[33m[DRY RUN]\x1b[0m - No changes will be made\n\n", stdout);
    std::fflush(stdout);
    const auto snap = snapshot_for(*mode);
    const std::string out = format_plan(plan_optimization(snap, *mode), snap.processes.size());
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  // Cleaning folders can take a while: say which one on a terminal, then clear the line.
  const bool tty = isatty(STDERR_FILENO) == 1;
  auto progress = [tty](const std::string& path) {
    if (tty) std::fprintf(stderr, "\r\x1b[K  \x1b[34m…\x1b[0m Cleaning %s", path.c_str());
  };
  const auto r = run_optimization(*mode, progress, hold_for);
  if (tty) std::fputs("\r\x1b[K", stderr);
  if (!r) return fail("Optimization failed: " + r.error());
  const std::string out = format_result(*r);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kv::optimize
