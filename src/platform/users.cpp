/*
 * Turns a uid into a login name through getpwuid_r and keeps each answer in a process-wide map;
 * one mutex covers both, so other callers wait while a lookup runs.
 */
#include "platform/users.hpp"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "util/text.hpp"

namespace kv::platform {

std::string user_name(std::uint32_t uid) {
  static std::mutex mu;
  static std::unordered_map<std::uint32_t, std::string> names;
  std::lock_guard lock(mu);
  if (const auto it = names.find(uid); it != names.end()) return it->second;
  // The number stays the answer when the lookup fails, and is remembered too.
  std::string name = std::to_string(uid);
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    name = text::sanitize_utf8(found->pw_name);
  return names.emplace(uid, std::move(name)).first->second;
}

}  // namespace kv::platform
