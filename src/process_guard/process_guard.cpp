/*
 * Decides whether a process may be signalled and, if so, runs `kill` on it. current_protection
 * takes a snapshot of our own pid, the parent chain, the pid limit and the protected names; judge
 * and judge_freeze test a target against it without changing it. send_signal ties these together
 * and launches `kill` only on Allowed.
 */
#include "process_guard/process_guard.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/paths.hpp"
#include "util/exec.hpp"
#include "util/text.hpp"

namespace kv::process_guard {
namespace {

std::string_view last_part(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Only the name is lowered here, so list entries must be lower case already. The whole last part
// must match: "/bin/ZSH" matches "zsh", "zsh-helper" doesn't.
bool named(const std::vector<std::string>& list, std::string_view name) {
  const std::string lower = text::to_lower_unicode(last_part(name));
  return std::find(list.begin(), list.end(), lower) != list.end();
}

}  // namespace

Protection current_protection() {
  Protection p;
  p.self = static_cast<std::uint32_t>(::getpid());
  p.pid_limit = platform::pid_limit();
  // The shell that started us and everything above it: stopping one would hang the user's terminal.
  std::optional<std::uint32_t> up = static_cast<std::uint32_t>(::getppid());
  // The walk ends at pid 1, at an unknown parent, or at a pid seen before; the hop limit bounds it
  // in any case.
  for (int hops = 0; up && *up > 0 && hops < 256; ++hops) {
    if (std::find(p.ancestors.begin(), p.ancestors.end(), *up) != p.ancestors.end()) break;
    p.ancestors.push_back(*up);
    if (*up == 1) break;
    up = platform::parent_pid(*up);
  }
  // Another run of this program (the dashboard thawing on schedule) is never a target either.
  p.names.push_back("kestoravin");
  // Covers a binary that was installed under another name.
  if (const auto exe = platform::executable_path()) p.names.push_back(text::to_lower_unicode(last_part(*exe)));
  for (auto n : platform::session_program_names()) p.names.emplace_back(n);
  for (auto n : platform::updater_names()) p.updaters.emplace_back(n);
  return p;
}

std::optional<std::uint32_t> signalable_pid(std::int64_t n, std::uint32_t limit) {
  // Compared in 64 bits before narrowing: 4294967298 is refused here, where a cast first would
  // turn it into 2.
  if (n < 2 || n > static_cast<std::int64_t>(limit)) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<std::uint32_t> signalable_pid(std::string_view decimal, std::uint32_t limit) {
  // Ten digits hold any 32-bit pid and can't overflow the 64-bit parse.
  if (decimal.empty() || decimal.size() > 10) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), n);
  if (ec != std::errc() || end != decimal.data() + decimal.size()) return std::nullopt;
  return signalable_pid(n, limit);
}

// The first match wins, so cheap pid checks settle a target before its name matters.
Verdict judge(const Protection& p, std::uint32_t pid, std::string_view name, bool kernel_thread) {
  if (pid == 0) return Verdict::NoProcess;  // `kill 0` would reach our whole process group
  if (pid == 1) return Verdict::Init;
  if (pid > p.pid_limit) return Verdict::OutOfRange;
  if (pid == p.self) return Verdict::Self;
  if (std::find(p.ancestors.begin(), p.ancestors.end(), pid) != p.ancestors.end()) return Verdict::Ancestor;
  if (kernel_thread) return Verdict::KernelThread;
  if (named(p.names, name)) return Verdict::ProtectedName;
  return Verdict::Allowed;
}

Verdict judge_freeze(const Protection& p, std::uint32_t pid, std::string_view name, bool kernel_thread, bool holds_lock) {
  if (const auto v = judge(p, pid, name, kernel_thread); v != Verdict::Allowed) return v;
  if (holds_lock || named(p.updaters, name)) return Verdict::Updater;
  return Verdict::Allowed;
}

bool send_signal(const Protection& p, const char* sig, std::uint32_t pid, std::string_view name) {
  const bool freeze = std::strcmp(sig, "-STOP") == 0;
  // Range first: nothing about a number that names no process is looked up.
  if (judge(p, pid, name, false) != Verdict::Allowed) return false;
  // The first judge call assumed no kernel thread; now that the pid is known to be in range, the
  // real answer is fetched and judged again.
  const bool kernel = platform::is_kernel_thread(pid);
  const Verdict v = freeze ? judge_freeze(p, pid, name, kernel, platform::holds_package_lock(pid)) : judge(p, pid, name, kernel);
  if (v != Verdict::Allowed) return false;
  return exec::run_ok({"kill", sig, std::to_string(pid)});
}

}  // namespace kv::process_guard
