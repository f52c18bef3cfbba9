#pragma once
// Test support: run the built binary with its own environment, output going to files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.hpp"

namespace kv::test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary HOME for one test, with fake tools first on PATH and a log of what they were asked.
class TempHome {
 public:
  explicit TempHome(const std::string& tag) {
    dir_ = std::filesystem::temp_directory_path() / ("kv-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    env_ = {"HOME=" + dir_.string(), "PATH=" + std::string(KV_FAKE_BIN) + ":/usr/bin:/bin",
            "KV_TOOL_LOG=" + (dir_ / "tools.log").string(), "NO_COLOR=1", "TZ=UTC"};
  }
  ~TempHome() { std::filesystem::remove_all(dir_); }
  const std::filesystem::path& dir() const { return dir_; }
  // Where the binary keeps a new user's data on this system (no XDG_DATA_HOME is passed).
  std::filesystem::path data_dir() const {
    return kv::platform::current_os() == kv::platform::Os::MacOS ? dir_ / "Library/Application Support/kestoravin"
                                                                 : dir_ / ".local/share/kestoravin";
  }
  std::vector<std::string>& env() { return env_; }
  std::string tool_log() const { return slurp(dir_ / "tools.log"); }
  // The log once it holds `line`, or as it is after two seconds (tools started without waiting
  // may write a little after their starter has moved on).
  std::string tool_log_with(const std::string& line) const {
    for (int i = 0; i < 40 && tool_log().find(line) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return tool_log();
  }

 private:
  std::filesystem::path dir_;
  std::vector<std::string> env_;
};

// A started child; stdout and stderr go to files in HOME.
class Child {
 public:
  Child(TempHome& home, std::vector<std::string> args, const std::string& tag = "run")
      : out_(home.dir() / (tag + ".out")), err_(home.dir() / (tag + ".err")) {
    args.insert(args.begin(), KV_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : home.env()) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);  // our own child only
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Exit status, or 128 + signal.
  int wait() {
    if (done_ || pid_ <= 0) return status_;
    int st = 0;
    waitpid(pid_, &st, 0);
    done_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  int interrupt() {
    if (pid_ > 0 && !done_) kill(pid_, SIGINT);
    return wait();
  }
  bool running() {
    if (done_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      done_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
};

}  // namespace kv::test
