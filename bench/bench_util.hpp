#pragma once
// Reading another process's CPU time and memory from /proc, for the benchmarks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/data_dir.hpp"
#include "platform/os.hpp"
#include "platform/proc_parse.hpp"
#include "util/store.hpp"

extern char** environ;

namespace kv::bench {

// Process names of a developer's machine, for generated history.
inline const char* kNames[] = {"node", "Google Chrome Helper (Renderer)", "clangd", "Xcode", "Slack Helper", "kernel_task",
                               "WindowServer", "Code Helper (Plugin)", "Docker Desktop", "postgres", "redis-server",
                               "java", "python3", "Finder", "Spotlight", "mds_stores", "cargo", "rustc", "webpack", "ruby"};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The data folder of a program run with HOME=home and no XDG_DATA_HOME, before that folder exists:
// day files written there are the ones it reads (on Linux the older macOS-style folder is only kept
// when it holds files of its own, which a folder of day files alone does not).
inline std::filesystem::path data_dir_for_home(const std::filesystem::path& home) {
  if (kv::platform::current_os() == kv::platform::Os::MacOS) return kv::platform::macos_data_dir(home);
  return home / ".local" / "share" / "kestoravin";
}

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

inline double process_cpu_ms(pid_t pid) {
  auto text = kv::store::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  const auto st = kv::platform::parse_pid_stat(*text);
  if (!st) return 0;
  return static_cast<double>(st->utime + st->stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One thread's CPU time in ms (its tid; the main thread's is the pid), to the nanosecond where the
// kernel keeps scheduler figures (/proc/.../sched), else in clock ticks; -1 when it has none.
inline double thread_cpu_ms(pid_t pid, pid_t tid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  if (auto sched = kv::store::read_file(dir + "/sched")) {
    const auto at = sched->find("se.sum_exec_runtime");
    const auto colon = at == std::string::npos ? at : sched->find(':', at);
    if (colon != std::string::npos) return std::strtod(sched->c_str() + colon + 1, nullptr);
  }
  auto text = kv::store::read_file(dir + "/stat");
  const auto st = text ? kv::platform::parse_pid_stat(*text) : std::nullopt;
  if (!st) return -1;
  return static_cast<double>(st->utime + st->stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time of the process's live threads in ms, as precise as thread_cpu_ms (a thread that
// has ended is no longer counted: for long-lived thread pools, not for a process that starts
// threads per task).
inline double threads_cpu_ms(pid_t pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (const double ms = thread_cpu_ms(pid, static_cast<pid_t>(std::atoi(e.path().filename().c_str()))); ms > 0) sum += ms;
  return sum;
}

// Each thread's run time in ns by thread id (schedstat's first field): exact where the tick-counted
// totals of /proc/<pid>/stat are 10 ms steps, which a server sampling twice a minute barely climbs.
inline std::map<long, std::uint64_t> thread_run_ns(pid_t pid) {
  std::map<long, std::uint64_t> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) out[std::atol(t.path().filename().c_str())] = ns;
  }
  return out;
}

// CPU ms between two readings of the same process: from its threads' run times when every thread
// of the first reading is still there (a thread that ended took its time with it), else from
// the tick-counted totals.
inline double cpu_ms_between(const std::map<long, std::uint64_t>& a, const std::map<long, std::uint64_t>& b, double ticks_ms) {
  std::uint64_t ns = 0;
  for (const auto& [tid, was] : a) {
    const auto it = b.find(tid);
    if (it == b.end() || it->second < was) return ticks_ms;
  }
  for (const auto& [tid, now] : b) {
    const auto it = a.find(tid);
    ns += now - (it == a.end() ? 0 : it->second);
  }
  return static_cast<double>(ns) / 1e6;
}

inline double process_rss_mib(pid_t pid) {
  auto text = kv::store::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  const auto st = kv::platform::parse_pid_stat(*text);
  return st ? static_cast<double>(st->rss_pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))) / 1048576.0 : 0;
}

// The most resident memory the process has had (VmHWM); 0 where /proc does not say.
inline double process_peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// CPU time of one run of argv in ms, with the environment and `extra_env`; 0 when it cannot be
// started.
inline double child_cpu_ms(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (auto& e : extra_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 0;
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// One GET on a fresh connection to the server on the loopback port; the whole reply (empty when
// nobody answers).
inline std::string http_get(std::uint16_t port, const std::string& target, const std::string& extra_headers = "") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" +
                            extra_headers + "\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[1 << 16];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return reply;
}

// A client that keeps its connection, as a browser does between polls: one GET at a time, the
// reply read by its Content-Length; it connects again when the server closed the connection.
class KeptClient {
 public:
  explicit KeptClient(std::uint16_t port) : port_(port) {}
  ~KeptClient() {
    if (fd_ >= 0) close(fd_);
  }
  KeptClient(const KeptClient&) = delete;
  KeptClient& operator=(const KeptClient&) = delete;
  // The reply's body size; 0 when there was none.
  std::size_t get(const std::string& target, const std::string& extra_headers = "") {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect_now()) return 0;
      const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + extra_headers + "\r\n";
      if (write(fd_, req.data(), req.size()) == static_cast<ssize_t>(req.size()))
        if (const auto n = read_reply()) return *n;
      close(fd_);
      fd_ = -1;
    }
    return 0;
  }

 private:
  bool connect_now() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    close(fd_);
    fd_ = -1;
    return false;
  }
  std::optional<std::size_t> read_reply() {
    std::string data;
    char buf[1 << 16];
    std::size_t head = std::string::npos, length = 0;
    for (;;) {
      if (head == std::string::npos && (head = data.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = data.substr(0, head);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto cl = lower.find("content-length:");
        if (cl == std::string::npos) return std::nullopt;
        length = std::stoul(lower.substr(cl + 15));
        head += 4;
      }
      if (head != std::string::npos && data.size() >= head + length) return length;
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::uint16_t port_;
  int fd_ = -1;
};

// `serve --no-open` on the port with HOME at home (PATH without the user's tools) and more
// environment; its pid, or -1.
inline pid_t spawn_serve(const std::filesystem::path& home, std::uint16_t port, const std::vector<std::string>& extra_env = {}) {
  std::filesystem::create_directories(home);
  std::vector<std::string> env{"HOME=" + home.string()};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  if (std::none_of(extra_env.begin(), extra_env.end(), [](const std::string& e) { return e.starts_with("PATH="); }))
    env.push_back("PATH=/nonexistent:/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = KV_BINARY, serve = "serve", flag = "--port", p = std::to_string(port), no_open = "--no-open";
  char* argv[] = {bin.data(), serve.data(), flag.data(), p.data(), no_open.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// One `ps -A -o pid,ppid,pcpu,rss,vsz,stat,comm` run; its CPU time in ms (user + system).
inline double run_ps_cpu_ms() {
  char ps[] = "ps", a[] = "-A", o[] = "-o", f[] = "pid,ppid,pcpu,rss,vsz,stat,comm";
  char* argv[] = {ps, a, o, f, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "ps", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 0;
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
}

}  // namespace kv::bench
