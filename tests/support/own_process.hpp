#pragma once
// Test support: processes a test starts itself, the only ones it may really signal.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"

namespace kv::test {

// A process of our own under a chosen name: a copy of a system program, so its command name is
// that name. Ended when the test is over.
class OwnProcess {
 public:
  OwnProcess(const std::filesystem::path& dir, const std::string& name, const char* program, std::vector<std::string> args) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path exe = dir / name;
    std::filesystem::copy_file(program, exe, std::filesystem::copy_options::overwrite_existing);
    args.insert(args.begin(), exe.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~OwnProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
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
  pid_t pid_ = -1;
};

}  // namespace kv::test
