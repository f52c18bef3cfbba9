#include "top/top.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "collector/snapshot.hpp"
#include "containers/containers.hpp"
#include "platform/machine.hpp"
#include "process_guard/process_guard.hpp"
#include "util/fail.hpp"
#include "util/term.hpp"

namespace kv::top {
namespace {

// Raw mode, left again on every way out: normal return, or a terminating signal (the signal's
// default action then runs with the terminal restored).
termios g_saved{};
volatile sig_atomic_t g_raw = 0;

void restore_terminal() {
  if (g_raw) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    g_raw = 0;
  }
}

void on_fatal_signal(int sig) {
  restore_terminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

bool enter_raw_mode() {
  if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return false;
  termios raw = g_saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) signal(sig, on_fatal_signal);
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
  g_raw = 1;
  return true;
}

// A resize arrives as SIGWINCH; the handler only writes a byte to this pipe, which the input wait
// polls beside the keyboard, so the new size is drawn at once rather than at the next tick.
int g_winch_pipe[2] = {-1, -1};

void on_winch(int) {
  const int saved = errno;
  const char b = 'w';
  [[maybe_unused]] const ssize_t n = ::write(g_winch_pipe[1], &b, 1);  // a full pipe already holds a wake-up
  errno = saved;
}

bool watch_resizes() {
  if (pipe(g_winch_pipe) != 0) return false;
  for (int fd : g_winch_pipe) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(SIGWINCH, &sa, nullptr) == 0;
}

void stop_watching_resizes() {
  signal(SIGWINCH, SIG_DFL);
  for (int& fd : g_winch_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

std::optional<TermSize> terminal_size() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
  return TermSize{ws.ws_col, ws.ws_row};
}

void write_all(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a frame that cannot be written is dropped
    done += static_cast<std::size_t>(n);
  }
}

enum class Wait { Timeout, Input, Resize, Closed };

// Waits for input or a resize until the deadline; the bytes read are left in `input`.
Wait wait_for_event(std::chrono::steady_clock::time_point deadline, std::string& input) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {g_winch_pipe[0], POLLIN, 0}};
    const int r = poll(p, g_winch_pipe[0] >= 0 ? 2 : 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Wait::Timeout;
    if (p[1].revents & POLLIN) {
      char drain[64];
      while (::read(g_winch_pipe[0], drain, sizeof drain) > 0) {
      }
      return Wait::Resize;
    }
    char buf[64];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Wait::Closed;
    input.assign(buf, static_cast<std::size_t>(n));
    return Wait::Input;
  }
}

}  // namespace

int run_top() {
  if (!term::screen_redraws())
    return fail("top redraws the screen, which a dumb terminal (TERM=dumb) cannot: use 'kestoravin analyze' instead");
  // The same snapshot the dashboard reads, so disk, network, cores and load come with it; the
  // memory-pressure and battery readings it also takes are cached for 10 and 30 seconds.
  // It runs until quit: the tools it needs (macOS's nettop) run beside it, refreshed each 3 s.
  platform::keep_tools_running(std::chrono::seconds(3));
  collector::SystemHandle handle;
  handle.refresh_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto protection = process_guard::current_protection();
  const Ender ender = guarded_ender(protection);
  enter_raw_mode();  // without a terminal the monitor still runs
  watch_resizes();
  // The engine is asked on a thread of its own: a hung one never holds up a frame.
  containers::MonitorOptions watch;
  watch.background = true;
  watch.cadence = std::chrono::seconds(2);
  containers::Monitor containers(std::move(watch));
  View view;
  for (bool quit = false; !quit;) {
    collector::SystemSnapshot snap = collector::refresh_snapshot(handle);
    containers.sample(snap);
    write_all(render_frame(snap, view, terminal_size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Keys that change the view draw the same sample again; the next sample keeps its tick.
    for (bool refresh = false; !quit && !refresh;) {
      std::string input;
      const Wait w = wait_for_event(deadline, input);
      if (w == Wait::Timeout) break;
      if (w == Wait::Closed) quit = true;
      for (const Key& key : decode_keys(input)) {
        const Effect e = handle_key(view, key, snap, ender);
        if (e == Effect::Quit) quit = true;
        if (e == Effect::Refresh) refresh = true;
        if (quit) break;
      }
      if (!quit && !refresh) write_all(render_frame(snap, view, terminal_size()));
    }
  }
  stop_watching_resizes();
  restore_terminal();
  // No final newline: each frame already leaves the cursor at the start of the line below it, and
  // one more would scroll the summary off a full window.
  return 0;
}

}  // namespace kv::top
