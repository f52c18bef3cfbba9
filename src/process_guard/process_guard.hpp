#pragma once
// The one gate every signal to another process passes (meeting mode, optimize, battery
// throttling, top). Which processes a list of names reaches is identity's rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_tree.hpp"

namespace kv::process_guard {

// Processes this program must never stop or end, taken once per run.
struct Protection {
  std::uint32_t self = 0;
  std::vector<std::uint32_t> ancestors;  // parent first
  std::vector<std::string> names;        // lower case: this program and the session's programs
  std::vector<std::string> updaters;     // lower case: never frozen (package and update locks)
  std::uint32_t pid_limit = 4194304;     // the largest pid the system hands out
};
Protection current_protection();

// A number from outside (a store, a tool's column) as a pid this system can have: 2 up to
// limit. Anything else (0, 1, negative, beyond the limit, 2^31 and up, which `kill` reads as
// process groups or as -1) is none: never clamped or wrapped.
std::optional<std::uint32_t> signalable_pid(std::int64_t n, std::uint32_t limit);
std::optional<std::uint32_t> signalable_pid(std::string_view decimal, std::uint32_t limit);

enum class Verdict { Allowed, NoProcess, Self, Ancestor, Init, KernelThread, ProtectedName, OutOfRange, Updater };
// name may be a path (ps shows some commands in full); its last part is what counts.
Verdict judge(const Protection& p, std::uint32_t pid, std::string_view name, bool kernel_thread);
// judge, and for a freeze also never a program that installs software or holds a package lock
// (holds_lock: what platform::holds_package_lock says of the pid).
Verdict judge_freeze(const Protection& p, std::uint32_t pid, std::string_view name, bool kernel_thread, bool holds_lock);

// Sends sig ("-STOP", "-15", ...) with `kill` when judge allows it (judge_freeze for "-STOP").
// False when refused or when `kill` fails.
bool send_signal(const Protection& p, const char* sig, std::uint32_t pid, std::string_view name);

}  // namespace kv::process_guard
