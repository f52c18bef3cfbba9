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
#include <sstream>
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

// CPU time of one run of argv in ms; 0 when it cannot be started.
inline double child_cpu_ms(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 0;
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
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
