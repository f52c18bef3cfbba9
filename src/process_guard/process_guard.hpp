#pragma once
// The one gate every signal to another process passes (meeting mode, optimize, battery
// throttling). Which processes a list of names reaches is identity's rule.
#include <cstdint>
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
};
Protection current_protection();

enum class Verdict { Allowed, NoProcess, Self, Ancestor, Init, KernelThread, ProtectedName };
// name may be a path (ps shows some commands in full); its last part is what counts.
Verdict judge(const Protection& p, std::uint32_t pid, std::string_view name, bool kernel_thread);

// Sends sig ("-STOP", "-15", ...) with `kill` when judge allows it. False when refused or
// when `kill` fails.
bool send_signal(const Protection& p, const char* sig, std::uint32_t pid, std::string_view name);

}  // namespace kv::process_guard
