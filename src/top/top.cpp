#include "top/top.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

std::optional<unsigned> terminal_rows() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return std::nullopt;
  return ws.ws_row;
}

void write_all(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
    if (n <= 0) return;  // a frame that cannot be written is dropped
    done += static_cast<std::size_t>(n);
  }
}

enum class Wait { Timeout, Key, Quit };

// Waits for input until the deadline; q (any case) or Ctrl+C quits, other keys redraw.
Wait wait_for_key(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{STDIN_FILENO, POLLIN, 0};
  const int r = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  if (r <= 0) return Wait::Timeout;
  char buf[64];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n <= 0) return Wait::Quit;  // input closed
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] == 'q' || buf[i] == 'Q' || buf[i] == 3) return Wait::Quit;
  return Wait::Key;
}

}  // namespace

std::string render_frame(const platform::HostSample& host, const std::vector<platform::ProcessSample>& processes,
                         std::optional<unsigned> rows) {
  const float mem = host.memory_total == 0 ? 0.0f : static_cast<float>(host.memory_used) / static_cast<float>(host.memory_total) * 100.0f;
  std::string out = fmt::format("\x1b[{};{}H\x1b[2J", 1, 1);
  out += fmt::format("Kestoravin — CPU: {:.1f}%  Memory: {:.0f}%  ({:.1f} / {:.1f} GiB)\r\n", host.cpu_percent, mem,
                     quick::gib(host.memory_used), quick::gib(host.memory_total));
  out += fmt::format("{:<30} {:>7} {:>7} {:>10} {:<10}\r\n", "Name", "PID", "CPU%", "MEM", "Status");
  out += std::string(70, '-') + "\r\n";
  std::vector<const platform::ProcessSample*> sorted;
  sorted.reserve(processes.size());
  for (const auto& p : processes) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) {
    return collector::busier_first(a->cpu_percent, a->rss_bytes, platform::is_kernel_thread(a->pid, a->ppid), b->cpu_percent,
                                   b->rss_bytes, platform::is_kernel_thread(b->pid, b->ppid));
  });
  const std::size_t shown = !rows ? 21 : *rows < 4 ? 0 : *rows - 4;
  for (std::size_t i = 0; i < shown && i < sorted.size(); ++i) {
    const auto& p = *sorted[i];
    out += fmt::format("{} {:>7} {:>6.1f}% {} {}\r\n", text::pad_right(text::cut_chars(p.name, 30), 30), p.pid, p.cpu_percent,
                       text::pad_left(quick::memory_text(p.rss_bytes), 10), text::pad_right(text::cut_chars(p.status, 10), 10));
  }
  return out;
}

int run_top() {
  platform::SystemInfo handle;
  handle.refresh_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  enter_raw_mode();  // without a terminal the monitor still runs
  for (;;) {
    handle.refresh_all();
    write_all(render_frame(handle.host(), handle.processes(), terminal_rows()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const Wait w = wait_for_key(deadline);
    if (w == Wait::Quit) break;
  }
  restore_terminal();
  write_all("\n");
  return 0;
}

}  // namespace kv::top
