#pragma once
// Child processes: argv only (never a shell), found on PATH unless argv[0] holds a '/',
// standard input from /dev/null, no time limit unless one is asked for.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace kv::exec {

struct Exit {
  bool exited = false;  // ended normally (not by a signal)
  int code = -1;        // exit status when exited, else the signal number
  bool success() const { return exited && code == 0; }
};

struct Captured {
  std::string out;  // decoded as UTF-8, invalid sequences replaced by U+FFFD
  std::string err;
  Exit exit;
  bool cut = false;  // the tool wrote more than max_bytes and was stopped (keep_cut only)
};

// What one capture reads at most, standard output and error together, unless a caller asks for
// another limit: far above what ps, lsof, du or launchctl print on a busy machine, and a bound
// on what a runaway tool costs in memory.
inline constexpr std::size_t kCaptureLimit = 4u << 20;

// Runs the tool with its standard output and error captured (at most kCaptureLimit bytes).
// Fails when the tool cannot be started (not found, not executable) or writes more than that.
Result<Captured> capture(const std::vector<std::string>& argv);

struct CaptureOptions {
  // Zero: no limit. Otherwise the tool runs in a process group of its own, and when the limit
  // passes the whole group is killed and capture fails with "<tool> did not finish within N s".
  std::chrono::milliseconds time_limit{0};
  // Once the tool has written more than this, it is killed (with its group when it leads one)
  // and capture fails with "<tool> wrote more than N KiB and was stopped"; with keep_cut the
  // first max_bytes are returned instead, marked cut.
  std::size_t max_bytes = kCaptureLimit;
  bool keep_cut = false;
};
// The failure text of capture for a tool stopped at max_bytes.
std::string overflow_error(const std::string& tool, std::size_t max_bytes);
Result<Captured> capture(const std::vector<std::string>& argv, const CaptureOptions& options);

// While held, no child is started: a descriptor made and marked close-on-exec under it is never
// inherited by a tool (for systems without the atomic forms of pipe, accept and the like).
std::unique_lock<std::mutex> hold_spawns();

// Runs the tool on the caller's terminal and waits for it.
Result<Exit> inherit(const std::vector<std::string>& argv);

// True when the tool could be started and ended normally with status 0.
bool run_ok(const std::vector<std::string>& argv);

// Starts the tool and does not wait for it; its end is collected in the background.
// False when it cannot be started.
bool spawn_detached(const std::vector<std::string>& argv);

// Starts the tool with its standard output and error going to /dev/null and does not wait for it.
// on_failure runs once when the tool cannot be started (before this returns false) or, on the
// thread that collects its end, when it ends other than with status 0.
bool spawn_quiet(const std::vector<std::string>& argv, std::function<void()> on_failure);

// A tool left running whose standard output is read as it comes (standard error goes to
// /dev/null). It leads a process group of its own, ended with everything it started when the
// Stream goes. Should this program die first, the tool's next write finds no reader and ends it.
class Stream {
 public:
  static Result<std::unique_ptr<Stream>> start(const std::vector<std::string>& argv);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Waits up to `wait` for output and appends what came; false once the tool closed its output.
  bool read(std::string& out, std::chrono::milliseconds wait);

 private:
  Stream(int pid, int fd) : pid_(pid), fd_(fd) {}
  int pid_;
  int fd_;
};
}  // namespace kv::exec
