#pragma once
// Test support: run the built binary with its own environment, output going to files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "support/files.hpp"

// The environment of this process; declared by glibc's <unistd.h> but by no macOS header.
extern char** environ;

namespace kv::test {

// ctest runs the command-line and HTTP tests twice at once (the macOS pass too), and some actions
// pick processes by name: each pass names its own processes apart. A tag in front for both, so
// that neither name holds the other (macOS lists match a name that holds an entry, or the reverse).
inline std::string pass_name(const char* name) { return (std::getenv("KESTORAVIN_TEST_OS") ? "m" : "l") + std::string(name); }

// A loopback port nobody listens on right now (the kernel picks it).
inline std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A temporary HOME for one test, with fake tools first on PATH and a log of what they were asked.
class TempHome {
 public:
  explicit TempHome(const std::string& tag) {
    dir_ = std::filesystem::temp_directory_path() / ("kv-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    env_ = {"HOME=" + dir_.string(), "PATH=" + std::string(KV_FAKE_BIN) + ":/usr/bin:/bin",
            "KV_TOOL_LOG=" + (dir_ / "tools.log").string(), "NO_COLOR=1", "TZ=UTC",
            // The system's container-engine sockets are looked for below this home only.
            "KESTORAVIN_TEST_ENGINE_ROOT=" + dir_.string()};
    // A test run under KESTORAVIN_TEST_OS takes the same system's paths in the binary it runs.
    if (const char* os = std::getenv(kTestOs)) env_.push_back(std::string(kTestOs) + "=" + os);
  }
  // The binary takes the macOS paths from here on: natively on a Mac, under KESTORAVIN_TEST_OS
  // elsewhere (with the fake tools on PATH). On Linux such a test runs in ctest's macOS pass only
  // (false in the other): two copies at once would each see the other's processes.
  bool take_macos_paths() {
#if defined(__linux__)
    const char* os = std::getenv(kTestOs);
    if (!os || std::string_view(os) != "macos") return false;
#endif
    set_test_os("macos");
    macos_ = true;
    return true;
  }
  // The binary takes the Linux paths from here on; false on any other system, where it cannot,
  // and in ctest's macOS pass, as the plain pass runs the test.
  bool take_linux_paths() {
#if defined(__linux__)
    if (std::getenv(kTestOs)) return false;
    set_test_os(nullptr);
    macos_ = false;
    return true;
#else
    return false;
#endif
  }
  bool macos_paths() const { return macos_; }
  // The browser opener the binary runs.
  std::string opener() const { return macos_ ? "open" : "xdg-open"; }
  ~TempHome() {
    // A meeting-mode watcher outlives the command that started it; none outlives the test.
    if (const auto w = meeting_watcher()) ::kill(*w, SIGKILL);
    // The fake kill marks every pid the system cannot have (0, 1, beyond pid_max): whatever a
    // test is about, no such number may ever reach kill.
    if (const std::string log = tool_log(); log.find("BAD-PID") != std::string::npos)
      ADD_FAILURE() << "kill was asked to signal a pid out of range:\n" << log;
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& dir() const { return dir_; }
  // Where the binary keeps a new user's data on this system (no XDG_DATA_HOME is passed).
  std::filesystem::path data_dir() const {
    return macos_ ? dir_ / "Library/Application Support/kestoravin" : dir_ / ".local/share/kestoravin";
  }
  std::vector<std::string>& env() { return env_; }
  std::string tool_log() const { return slurp(dir_ / "tools.log"); }
  // The meeting-mode watcher started with this HOME, while it runs: the pid its lock file names,
  // taken only for a live run of this build's binary as `meeting-watch` with this HOME, so that
  // a test never signals a process it did not start. (Linux: it reads /proc.)
  std::optional<pid_t> meeting_watcher() const {
    const std::string text = slurp(data_dir() / "meeting_mode_watch.lock");
    pid_t pid = 0;
    std::from_chars(text.data(), text.data() + text.size(), pid);
    if (pid <= 1) return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const std::string exe = std::filesystem::canonical(KV_BINARY, ec).string();
    if (slurp(proc + "/cmdline") != exe + '\0' + "meeting-watch" + '\0') return std::nullopt;
    if (('\0' + slurp(proc + "/environ")).find('\0' + ("HOME=" + dir_.string()) + '\0') == std::string::npos) return std::nullopt;
    const std::string stat = slurp(proc + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return std::nullopt;
    return pid;
  }
  // Processes other than this test still running with this HOME, after waiting up to `limit` for
  // them to end (Linux reads /proc; elsewhere none are seen).
  std::size_t running_with_this_home(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const {
    const std::string mark = std::string(1, '\0') + "HOME=" + dir_.string() + '\0';
    const auto count = [&] {
      std::size_t n = 0;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(getpid())) continue;
        const std::string stat = slurp(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        n += ('\0' + slurp(e.path() / "environ")).find(mark) != std::string::npos;
      }
      return n;
    };
    std::size_t n = count();
    for (auto end = std::chrono::steady_clock::now() + limit; n > 0 && std::chrono::steady_clock::now() < end; n = count())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return n;
  }
  // Whether a watcher of ours is still there after waiting up to `limit` for it to end.
  bool meeting_watcher_after(std::chrono::milliseconds limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit; meeting_watcher() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return meeting_watcher().has_value();
  }
  // The log once it holds `line`, or as it is after two seconds (tools started without waiting
  // may write a little after their starter has moved on).
  std::string tool_log_with(const std::string& line) const {
    for (int i = 0; i < 40 && tool_log().find(line) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return tool_log();
  }

 private:
  static constexpr const char* kTestOs = "KESTORAVIN_TEST_OS";
  void set_test_os(const char* value) {
    const std::string key = std::string(kTestOs) + "=";
    std::erase_if(env_, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
    if (value) env_.push_back(key + value);
  }

  std::filesystem::path dir_;
  std::vector<std::string> env_;
  bool macos_ = kv::platform::current_os() == kv::platform::Os::MacOS;
};

// A started child; stdout and stderr go to files in HOME.
class Child {
 public:
  // program: a copy of the binary elsewhere, for paths the binary reports about itself.
  Child(TempHome& home, std::vector<std::string> args, const std::string& tag = "run", const std::string& program = KV_BINARY)
      : out_(home.dir() / (tag + ".out")), err_(home.dir() / (tag + ".err")) {
    args.insert(args.begin(), program);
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
  pid_t pid() const { return pid_; }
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
  // kill -9: no chance to tidy up.
  int kill_hard() {
    if (pid_ > 0 && !done_) kill(pid_, SIGKILL);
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
