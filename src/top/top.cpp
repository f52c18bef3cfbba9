#include "top/top.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/os.hpp"
#include "quick/quick.hpp"
#include "util/text.hpp"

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

enum class Wait { Timeout, Key, Resize, Quit };

// Waits for input or a resize until the deadline; q (any case) or Ctrl+C quits, other keys redraw.
Wait wait_for_event(std::chrono::steady_clock::time_point deadline) {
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
    if (n <= 0) return Wait::Quit;  // input closed
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] == 'q' || buf[i] == 'Q' || buf[i] == 3) return Wait::Quit;
    return Wait::Key;
  }
}

// Columns beside the name: " {:>7} {:>7} {:>10} {:<10}".
constexpr unsigned kFixedColumns = 38;
constexpr std::size_t kNameColumns = 30;

}  // namespace

std::string render_frame(const platform::HostSample& host, const std::vector<platform::ProcessSample>& processes,
                         std::optional<TermSize> size) {
  std::string out = fmt::format("\x1b[{};{}H\x1b[2J", 1, 1);
  if (size && (size->columns < kMinColumns || size->rows < kMinRows))
    return out + text::cut_width("window too small", size->columns) + (size->rows > 1 ? "\r\n" : "");

  // Narrow windows give up name columns first; every line is cut to the width besides, since a
  // wrapped line would push the heading off the top.
  const std::size_t name_w = size ? std::min<std::size_t>(kNameColumns, size->columns - kFixedColumns) : kNameColumns;
  auto line = [&](const std::string& s) { out += (size ? text::cut_width(s, size->columns) : s) + "\r\n"; };

  const float mem = host.memory_total == 0 ? 0.0f : static_cast<float>(host.memory_used) / static_cast<float>(host.memory_total) * 100.0f;
  line(fmt::format("Kestoravin — CPU: {:.1f}%  Memory: {:.0f}%  ({:.1f} / {:.1f} GiB)", host.cpu_percent, mem,
                   quick::gib(host.memory_used), quick::gib(host.memory_total)));
  line(fmt::format("{} {:>7} {:>7} {:>10} {:<10}", text::pad_right("Name", name_w), "PID", "CPU%", "MEM", "Status"));
  line(std::string(70, '-'));

  std::vector<const platform::ProcessSample*> sorted;
  sorted.reserve(processes.size());
  for (const auto& p : processes) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) {
    return collector::busier_first(a->cpu_percent, a->rss_bytes, platform::is_kernel_thread(a->pid, a->ppid), b->cpu_percent,
                                   b->rss_bytes, platform::is_kernel_thread(b->pid, b->ppid));
  });
  const std::size_t shown = size ? size->rows - kMinRows : 21;
  for (std::size_t i = 0; i < shown && i < sorted.size(); ++i) {
    const auto& p = *sorted[i];
    line(fmt::format("{} {:>7} {:>6.1f}% {} {}", text::cell(p.name, name_w), p.pid, p.cpu_percent,
                     text::pad_left(quick::memory_text(p.rss_bytes), 10), text::cell(p.status, 10)));
  }
  return out;
}

int run_top() {
  platform::SystemInfo handle;
  handle.refresh_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  enter_raw_mode();  // without a terminal the monitor still runs
  watch_resizes();
  for (bool quit = false; !quit;) {
    handle.refresh_all();
    write_all(render_frame(handle.host(), handle.processes(), terminal_size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      const Wait w = wait_for_event(deadline);
      if (w == Wait::Quit) quit = true;
      if (w != Wait::Resize) break;
      // The same sample in the new size; the next sample stays on its 2-second tick.
      write_all(render_frame(handle.host(), handle.processes(), terminal_size()));
    }
  }
  stop_watching_resizes();
  restore_terminal();
  // No final newline: each frame already leaves the cursor at the start of the line below it, and
  // one more would scroll the summary off a full window.
  return 0;
}

}  // namespace kv::top
