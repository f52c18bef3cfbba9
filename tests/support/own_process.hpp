#pragma once
// Test support: processes a test starts itself, the only ones it may really signal.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"

namespace kv::test {

// n pids that the system can hand out but no process holds right now, for canned tool output
// (fake tools act on none of them). Taken just behind the last pid handed out: the kernel moves
// forward and comes back to them only after going round every other pid. (Linux: it reads /proc.)
inline std::vector<std::uint32_t> free_pids(std::size_t n) {
  auto number = [](const std::string& text, long fallback) {
    long v = 0;
    const auto t = text.substr(0, text.find('\n'));
    return std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc() ? v : fallback;
  };
  const long max = number(slurp("/proc/sys/kernel/pid_max"), 32768);
  long at = number(slurp("/proc/sys/kernel/ns_last_pid"), max - 1);
  std::vector<std::uint32_t> out;
  for (long tries = 0; out.size() < n && tries < max; ++tries, --at) {
    if (at < 300) at = max - 1;  // the low pids belong to the boot
    std::error_code ec;
    if (!std::filesystem::exists("/proc/" + std::to_string(at), ec) && !ec) out.push_back(static_cast<std::uint32_t>(at));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A process of our own under a chosen name: a copy of a system program, so its command name is
// that name. Ended when the test is over. `cwd`: the folder it starts in (default: ours).
// `family`: it leads a process group of its own, and everything it started ends with it.
class OwnProcess {
 public:
  OwnProcess(const std::filesystem::path& dir, const std::string& name, const char* program, std::vector<std::string> args,
             const std::filesystem::path& cwd = {}, bool family = false)
      : family_(family) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path exe = dir / name;
    std::filesystem::copy_file(program, exe, std::filesystem::copy_options::overwrite_existing);
    args.insert(args.begin(), exe.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (family) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    if (posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~OwnProcess() {
    if (pid_ > 1) {
      kill(family_ ? -pid_ : pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  OwnProcess(const OwnProcess&) = delete;
  OwnProcess& operator=(const OwnProcess&) = delete;
  pid_t pid() const { return pid_; }
  // The state letter of /proc/<pid>/stat: 'T' when stopped.
  char state() const {
    const std::string stat = slurp("/proc/" + std::to_string(pid_) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  }
  // The state once it reads `want`, or the last one read after two seconds: a signal sent to a
  // process running on another core takes effect a moment after kill returns.
  char state_becomes(char want) const {
    char now = state();
    for (int i = 0; i < 100 && now != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = state();
    }
    return now;
  }

 private:
  bool family_ = false;
  pid_t pid_ = -1;
};

}  // namespace kv::test
