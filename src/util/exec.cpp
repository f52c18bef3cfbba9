#include "util/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/text.hpp"

extern char** environ;

namespace kv::exec {
namespace {

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

// Every spawn and every pipe creation hold this lock. Pipes are made with pipe() and then marked
// close-on-exec (not every system has pipe2); without the lock a child started by another thread in
// between would inherit the write end, and our reader would wait for that child to end too.
std::mutex& spawn_lock() {
  static std::mutex m;
  return m;
}

bool cloexec_pipe(int fds[2]) {
  const auto lock = hold_spawns();
  if (pipe(fds) != 0) return false;
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    const int err = errno;
    close(fds[0]);
    close(fds[1]);
    errno = err;
    return false;
  }
  return true;
}

// Children start with no signal blocked and the usual dispositions, whatever the thread that
// starts them blocks or ignores (the server's worker threads block every signal, and an ignored
// SIGPIPE would otherwise carry over into every tool).
class SpawnAttr {
 public:
  SpawnAttr() {
    inited_ = posix_spawnattr_init(&attr_) == 0;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&defaults, sig);
    ok_ = inited_ && posix_spawnattr_setsigmask(&attr_, &none) == 0 && posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
          posix_spawnattr_setflags(&attr_, flags_) == 0;
  }
  ~SpawnAttr() {
    if (inited_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  // The child leads a process group of its own, so that a time limit can end it with everything
  // it started.
  bool own_group() {
    flags_ |= POSIX_SPAWN_SETPGROUP;
    return ok_ && posix_spawnattr_setpgroup(&attr_, 0) == 0 && posix_spawnattr_setflags(&attr_, flags_) == 0;
  }
  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  short flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  bool inited_ = false;
  bool ok_ = false;
};

std::string fmt_error(const std::string& tool, int err) { return tool + ": " + std::strerror(err); }

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

Result<pid_t> spawn(const std::vector<std::string>& argv, FileActions& fa, const SpawnAttr& attr = SpawnAttr{}) {
  if (argv.empty() || argv[0].empty()) return Error{"empty command"};
  if (!attr.ok() || !fa.ok() || posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0) != 0)
    return Error{"cannot prepare child process"};
  auto args = c_argv(argv);
  pid_t pid = -1;
  // posix_spawnp searches PATH only for names without a '/', like execvp.
  const auto lock = hold_spawns();
  const int rc = posix_spawnp(&pid, args[0], fa.get(), attr.get(), args.data(), environ);
  if (rc != 0) return Error{fmt_error(argv[0], rc)};
  return pid;
}

Exit wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Exit{};
  }
  if (WIFEXITED(status)) return Exit{true, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return Exit{false, WTERMSIG(status)};
  return Exit{};
}

// The child's end, or none once the deadline passes first.
std::optional<Exit> wait_child_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return Exit{true, WEXITSTATUS(status)};
      if (WIFSIGNALED(status)) return Exit{false, WTERMSIG(status)};
      return Exit{};
    }
    if (r < 0 && errno != EINTR) return Exit{};  // not ours to wait for any more
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

std::unique_lock<std::mutex> hold_spawns() { return std::unique_lock(spawn_lock()); }

Result<Captured> capture(const std::vector<std::string>& argv) { return capture(argv, CaptureOptions{}); }

Result<Captured> capture(const std::vector<std::string>& argv, const CaptureOptions& options) {
  int out_p[2], err_p[2];
  if (!cloexec_pipe(out_p)) return Error{std::strerror(errno)};
  Fd out_r(out_p[0]), out_w(out_p[1]);
  if (!cloexec_pipe(err_p)) return Error{std::strerror(errno)};
  Fd err_r(err_p[0]), err_w(err_p[1]);

  FileActions fa;
  if (!fa.ok() || posix_spawn_file_actions_adddup2(fa.get(), out_w.get(), 1) != 0 ||
      posix_spawn_file_actions_adddup2(fa.get(), err_w.get(), 2) != 0)
    return Error{"cannot prepare child process"};
  SpawnAttr attr;
  const bool limited = options.time_limit.count() > 0;
  if (limited && !attr.own_group()) return Error{"cannot prepare child process"};
  auto pid = spawn(argv, fa, attr);
  if (!pid) return Error{pid.error()};
  out_w.reset();
  err_w.reset();

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.time_limit;
  bool timed_out = false, overflow = false;
  std::string out, err;
  std::array<pollfd, 2> fds{{{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  char buf[65536];
  int open_count = 2;
  while (open_count > 0 && !overflow) {
    int wait_ms = -1;
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    const int ready = poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (!limited) break;
      // Out of kernel memory and the like: try again shortly; the time limit still holds.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (ready == 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        const std::size_t room = options.max_bytes - std::min(options.max_bytes, out.size() + err.size());
        sinks[i]->append(buf, std::min(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) {
          overflow = true;
          break;
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // negative fds are ignored by poll
        --open_count;
      }
    }
  }
  if (overflow) {
    // Ours and not yet reaped, so the pid (and the group it leads) cannot be anyone else's.
    ::kill(limited ? -*pid : *pid, SIGKILL);
    const Exit ended = wait_child(*pid);
    if (!options.keep_cut) return Error{overflow_error(argv[0], options.max_bytes)};
    Captured c;
    c.exit = ended;
    c.cut = true;
    c.out = text::sanitize_utf8(out);
    c.err = text::sanitize_utf8(err);
    return c;
  }
  // A tool may close its pipes and go on running: the limit holds until its exit is reaped.
  std::optional<Exit> exit;
  if (!timed_out) exit = limited ? wait_child_until(*pid, deadline) : wait_child(*pid);
  if (!exit) {
    // The child leads its own group (see above): end it and whatever it started.
    ::kill(-*pid, SIGKILL);
    wait_child(*pid);
    return Error{fmt::format("{} did not finish within {} s", argv[0], std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count())};
  }
  Captured c;
  c.exit = *exit;
  c.out = text::sanitize_utf8(out);
  c.err = text::sanitize_utf8(err);
  return c;
}

std::string overflow_error(const std::string& tool, std::size_t max_bytes) {
  return max_bytes >= (1u << 20) && max_bytes % (1u << 20) == 0
             ? fmt::format("{} wrote more than {} MiB and was stopped", tool, max_bytes >> 20)
             : fmt::format("{} wrote more than {} KiB and was stopped", tool, max_bytes >> 10);
}

Result<Exit> inherit(const std::vector<std::string>& argv) {
  FileActions fa;
  auto pid = spawn(argv, fa);
  if (!pid) return Error{pid.error()};
  return wait_child(*pid);
}

bool spawn_detached(const std::vector<std::string>& argv) {
  FileActions fa;
  auto pid = spawn(argv, fa);
  if (!pid) return false;
  std::thread([p = *pid] { wait_child(p); }).detach();
  return true;
}

bool spawn_quiet(const std::vector<std::string>& argv, std::function<void()> on_failure) {
  FileActions fa;
  if (!fa.ok() || posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0) != 0) {
    if (on_failure) on_failure();
    return false;
  }
  auto pid = spawn(argv, fa);
  if (!pid) {
    if (on_failure) on_failure();
    return false;
  }
  std::thread([p = *pid, on_failure = std::move(on_failure)] {
    if (!wait_child(p).success() && on_failure) on_failure();
  }).detach();
  return true;
}

Result<std::unique_ptr<Stream>> Stream::start(const std::vector<std::string>& argv) {
  int p[2];
  if (!cloexec_pipe(p)) return Error{std::strerror(errno)};
  Fd r(p[0]), w(p[1]);
  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || posix_spawn_file_actions_adddup2(fa.get(), w.get(), 1) != 0 ||
      posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0) != 0 || !attr.own_group())
    return Error{"cannot prepare child process"};
  auto pid = spawn(argv, fa, attr);
  if (!pid) return Error{pid.error()};
  return std::unique_ptr<Stream>(new Stream(*pid, r.release()));
}

Stream::~Stream() {
  ::close(fd_);
  ::kill(-pid_, SIGKILL);  // its own group, started above
  wait_child(pid_);
}

bool Stream::read(std::string& out, std::chrono::milliseconds wait) {
  pollfd fd{fd_, POLLIN, 0};
  const int ready = poll(&fd, 1, static_cast<int>(wait.count()));
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char buf[16384];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

bool run_ok(const std::vector<std::string>& argv) {
  auto r = inherit(argv);
  return r && r->success();
}

}  // namespace kv::exec
