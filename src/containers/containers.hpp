#pragma once
// Containers of the local engine: which one is eating the machine. On Linux their processes
// run on the host and their cgroups hold the figures; on a Mac they live in the engine's
// virtual machine and only the engine's API (over its unix socket) can tell.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector/snapshot.hpp"
#include "platform/cgroup.hpp"
#include "util/result.hpp"

namespace kv::containers {

// ---- The engine's API (Docker, Podman's compatible service, Colima, OrbStack) ----

// The running and the paused: Podman's default list leaves the paused out, and Docker's
// "all" would bring every exited container too.
inline constexpr const char* kListPath =
    "/v1.41/containers/json?filters=%7B%22status%22%3A%5B%22running%22%2C%22paused%22%5D%7D";

struct EngineContainer {
  std::string id, name, image, state;
  std::vector<std::string> ports;
};
struct EngineStats {
  std::optional<std::uint64_t> cpu_ns;  // CPU time since the container started
  std::optional<std::uint64_t> memory_bytes, memory_limit_bytes;
  std::optional<platform::IoBytes> io;
  std::optional<std::uint64_t> net_receive_bytes, net_send_bytes;
};
// GET /containers/json, the one-shot statistics and the inspect reply (State.StartedAt).
Result<std::vector<EngineContainer>> parse_container_list(std::string_view body);
Result<EngineStats> parse_container_stats(std::string_view body);
std::optional<double> parse_started_at(std::string_view inspect_body);

// The sockets to try, in order: $DOCKER_HOST (unix:// only), Docker Desktop's, Colima's,
// OrbStack's, Podman's (the user's service, then a Podman machine's), then the system's.
std::vector<std::string> engine_socket_candidates();
// Whether any of them exists as a socket (no connection made).
bool any_engine_socket();

struct Reply {
  long status = 0;
  std::string body;
};
// One HTTP client on one thread; keeps its connection between requests to the same socket.
class EngineClient {
 public:
  EngineClient();
  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;
  // An answer over max_bytes is refused, and so is one slower than the time limit. The error of
  // a socket the user may not open says "permission denied on <path>".
  Result<Reply> request(const std::string& socket, std::string_view method, std::string_view path,
                        std::chrono::milliseconds time_limit, std::size_t max_bytes);

 private:
  void* curl_ = nullptr;
  std::string error_;
};

// The first socket that answers the container list, with the list.
struct Engine {
  std::string socket;
  std::vector<EngineContainer> list;
};
struct Discovery {
  std::optional<Engine> engine;
  // Why no engine answered, when one was there to ask: "no containers visible (permission denied
  // on /var/run/docker.sock)". Empty when there is no engine at all.
  std::string note;
};
Discovery discover_engine(EngineClient& client, std::chrono::milliseconds time_limit);

// POST /containers/{id}/pause and /unpause.
Status pause_container(EngineClient& client, const std::string& socket, const std::string& id);
Status unpause_container(EngineClient& client, const std::string& socket, const std::string& id);

// ---- Figures for every surface ----

struct MonitorOptions {
  // In the background the engine is read on a thread of its own, after each sample and at most
  // once per cadence, and a sample only takes what it last read: a slow or hung engine never
  // delays a sample.
  // Otherwise each sample asks the engine itself (the one-shot commands).
  bool background = false;
  std::chrono::milliseconds cadence{3000};
  std::string proc_root = "/";
  std::string sys_root;  // empty: the running system's (or the test root)
};

class Monitor {
 public:
  explicit Monitor(MonitorOptions options = {});
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Attributes the snapshot's processes to containers and fills its container list. Rates and
  // CPU cover the interval since the previous sample of this monitor.
  void sample(collector::SystemSnapshot& snap);
  // Asks the engine again at the next chance (after pausing or unpausing from here).
  void refresh_soon();

 private:
  struct Engine;
  struct Cgroups;
  MonitorOptions options_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Cgroups> cgroups_;
};

// A snapshot with containers: two readings half a second apart, like take_snapshot.
// identity: read every process's command line, user and folder (else names alone).
collector::SystemSnapshot take_snapshot_with_containers(bool identity = true);

// The largest number of containers whose statistics are asked per engine pass, and the time a
// pass may take: beyond them the busiest seen before come first.
constexpr std::size_t kMaxStatsPerPass = 24;

// `kestoravin containers`.
std::string format_containers(const collector::SystemSnapshot& snap, std::string_view format);
int run_containers_command(std::string_view format);

// The word a shell reads back as exactly this text: single-quoted where it holds anything but
// letters, digits and -_.:/@%+=, .
std::string shell_word(std::string_view s);
// The engine's own command-line tool for a socket ("podman" for Podman's, else "docker").
std::string engine_tool(std::string_view socket);

}  // namespace kv::containers
