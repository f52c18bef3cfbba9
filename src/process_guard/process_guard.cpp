#include "process_guard/process_guard.hpp"

#include <unistd.h>

#include <algorithm>

#include "platform/paths.hpp"
#include "util/exec.hpp"
#include "util/text.hpp"

namespace kv::process_guard {
namespace {

std::string_view last_part(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

Protection current_protection() {
  Protection p;
  p.self = static_cast<std::uint32_t>(::getpid());
  // The shell that started us and everything above it: stopping one would hang the user's terminal.
  std::optional<std::uint32_t> up = static_cast<std::uint32_t>(::getppid());
  for (int hops = 0; up && *up > 0 && hops < 256; ++hops) {
    if (std::find(p.ancestors.begin(), p.ancestors.end(), *up) != p.ancestors.end()) break;
    p.ancestors.push_back(*up);
    if (*up == 1) break;
    up = platform::parent_pid(*up);
  }
  // Another run of this program (the dashboard thawing on schedule) is never a target either.
  p.names.push_back("kestoravin");
  if (const auto exe = platform::executable_path()) p.names.push_back(text::to_lower_unicode(last_part(*exe)));
  for (auto n : platform::session_program_names()) p.names.emplace_back(n);
  return p;
}

Verdict judge(const Protection& p, std::uint32_t pid, std::string_view name, bool kernel_thread) {
  if (pid == 0) return Verdict::NoProcess;  // `kill 0` would reach our whole process group
  if (pid == 1) return Verdict::Init;
  if (pid == p.self) return Verdict::Self;
  if (std::find(p.ancestors.begin(), p.ancestors.end(), pid) != p.ancestors.end()) return Verdict::Ancestor;
  if (kernel_thread) return Verdict::KernelThread;
  const std::string lower = text::to_lower_unicode(last_part(name));
  if (std::find(p.names.begin(), p.names.end(), lower) != p.names.end()) return Verdict::ProtectedName;
  return Verdict::Allowed;
}

bool send_signal(const Protection& p, const char* sig, std::uint32_t pid, std::string_view name) {
  if (judge(p, pid, name, platform::is_kernel_thread(pid)) != Verdict::Allowed) return false;
  return exec::run_ok({"kill", sig, std::to_string(pid)});
}

}  // namespace kv::process_guard
