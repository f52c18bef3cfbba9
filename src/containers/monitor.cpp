// Containers for each sample. Which container a process is in comes from its cgroup, read once
// per process; a host container's figures come from its group's files, a few per container. The
// engine is asked for names, images and state (its list, at most every 30 s or when a new
// container appears) and, for containers the host cannot see into (a Mac's VM), for one-shot
// statistics, on a thread of its own when a server samples.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "containers/containers.hpp"
#include "platform/os.hpp"
#include "platform/sysinfo.hpp"
#include "util/time.hpp"

namespace kv::containers {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kListPeriod = 30s;
constexpr auto kListTime = 2000ms;
constexpr auto kPassBudget = 2500ms;
constexpr std::size_t kInspectPerPass = 8;

// What the engine said about a container the host cannot look into.
struct ApiFigures {
  float cpu_percent = 0;
  std::optional<std::uint64_t> memory_bytes, memory_limit_bytes;
  std::optional<double> disk_read_rate, disk_write_rate, net_receive_rate, net_send_rate;
};

struct ApiPrevious {
  EngineStats stats;
  Clock::time_point at;
};

std::optional<double> rate(std::optional<std::uint64_t> now, std::optional<std::uint64_t> before, double seconds) {
  if (!now || !before || seconds <= 0 || *now < *before) return std::nullopt;  // a restart resets the counters
  return static_cast<double>(*now - *before) / seconds;
}

float cpu_share(std::optional<std::uint64_t> now, std::optional<std::uint64_t> before, double seconds) {
  const auto r = rate(now, before, seconds);
  return r ? static_cast<float>(*r / 1e9 * 100.0) : 0.0f;
}

// Every container's processes descend from the engine's per-container monitor (conmon for
// Podman, containerd-shim for Docker and Kubernetes): only those need their cgroup read, which
// spares a file per process on a machine of a thousand processes and a few containers.
bool is_container_monitor(const std::string& name) { return name == "conmon" || name.starts_with("containerd-shim"); }

std::vector<bool> under_container_monitor(const std::vector<collector::ProcessInfo>& procs) {
  // Most machines run no container: one pass over the names says so.
  if (std::none_of(procs.begin(), procs.end(), [](const auto& p) { return is_container_monitor(p.name); }))
    return std::vector<bool>(procs.size(), false);
  std::unordered_map<std::uint32_t, std::size_t> index;
  index.reserve(procs.size());
  for (std::size_t i = 0; i < procs.size(); ++i) index.emplace(procs[i].pid, i);
  enum : std::uint8_t { Unknown, No, Yes, Visiting };
  std::vector<std::uint8_t> state(procs.size(), Unknown);
  std::vector<std::size_t> chain;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    chain.clear();
    std::size_t at = i;
    std::uint8_t verdict = No;
    while (true) {
      if (state[at] == No || state[at] == Yes) {
        verdict = state[at];
        break;
      }
      if (state[at] == Visiting) break;  // a loop in a table read while it changed
      state[at] = Visiting;
      chain.push_back(at);
      const auto& p = procs[at];
      if (!p.ppid) break;
      const auto parent = index.find(*p.ppid);
      if (parent == index.end()) break;
      const auto& name = procs[parent->second].name;
      if (is_container_monitor(name)) {
        verdict = Yes;
        break;
      }
      at = parent->second;
    }
    for (std::size_t c : chain) state[c] = verdict;
  }
  std::vector<bool> out(procs.size());
  for (std::size_t i = 0; i < procs.size(); ++i) out[i] = state[i] == Yes;
  return out;
}

std::string sys_root_default() {
  const char* root = std::getenv("KESTORAVIN_TEST_SYSFS_ROOT");
  return root && *root ? root : "/";
}

}  // namespace

struct Monitor::Engine {
  std::mutex mu;  // everything below but the thread and the pass's own state
  std::condition_variable cv;
  bool stop = false;
  bool poke = false;
  bool sampled = false;  // a sample was taken since the last pass
  std::string socket, note;
  std::vector<EngineContainer> list;
  std::map<std::string, double> started;   // id -> epoch seconds
  std::map<std::string, ApiFigures> api;   // id -> figures, for containers in a VM
  std::set<std::string> host_ids;          // containers whose figures the host's cgroups give
  std::thread thread;

  // The pass's own, on one thread at a time.
  std::unique_ptr<EngineClient> client;
  std::optional<Clock::time_point> listed_at;
  std::map<std::string, ApiPrevious> previous;
  std::set<std::string> inspected;

  void pass(bool forced);
  bool fetch_list(const std::string& from, std::string& why);
};

bool Monitor::Engine::fetch_list(const std::string& from, std::string& why) {
  auto r = client->request(from, "GET", kListPath, kListTime, 8u << 20);
  if (!r) return why = r.error(), false;
  if (r->status != 200) return why = fmt::format("{} answered HTTP {}", from, r->status), false;
  auto parsed = parse_container_list(r->body);
  if (!parsed) return why = fmt::format("{}: {}", from, parsed.error()), false;
  std::lock_guard lock(mu);
  list = std::move(*parsed);
  return true;
}

void Monitor::Engine::pass(bool forced) {
  const auto start = Clock::now();
  std::string known;
  std::set<std::string> on_host;
  std::vector<EngineContainer> current;
  {
    std::lock_guard lock(mu);
    known = socket;
    on_host = host_ids;
    current = list;
  }
  // Containers in a VM need the list every pass (their statistics follow it); on a host the
  // list only names what the cgroups already show.
  const bool in_vm = std::any_of(current.begin(), current.end(),
                                 [&](const EngineContainer& c) { return c.state == "running" && !on_host.count(c.id); });
  // An engine that did not answer (or none at all) is looked for again after the same period.
  const bool due = forced || !listed_at || Clock::now() - *listed_at >= kListPeriod || (in_vm && !known.empty());
  if (due) {
    if (known.empty() && !any_engine_socket()) {
      // No engine here: nothing to load or ask (the HTTP client costs a library load).
      std::lock_guard lock(mu);
      note.clear();
      list.clear();
      api.clear();
      listed_at = Clock::now();
      return;
    }
    if (!client) client = std::make_unique<EngineClient>();
    std::string why;
    if (known.empty() || !fetch_list(known, why)) {
      const Discovery d = discover_engine(*client, kListTime);
      std::lock_guard lock(mu);
      socket = d.engine ? d.engine->socket : std::string();
      note = d.engine ? std::string() : (d.note.empty() && !why.empty() ? fmt::format("no containers visible ({})", why) : d.note);
      list = d.engine ? d.engine->list : std::vector<EngineContainer>{};
      if (!d.engine) api.clear();
    } else {
      std::lock_guard lock(mu);
      note.clear();
    }
    listed_at = Clock::now();
  }
  {
    std::lock_guard lock(mu);
    known = socket;
    current = list;
  }
  if (known.empty()) return;

  // When each container started, asked once per container.
  std::size_t asked = 0;
  for (const auto& c : current) {
    if (inspected.count(c.id) || asked >= kInspectPerPass || Clock::now() - start > kPassBudget) continue;
    ++asked;
    inspected.insert(c.id);
    auto r = client->request(known, "GET", fmt::format("/v1.41/containers/{}/json", c.id), 1000ms, 2u << 20);
    if (!r || r->status != 200) continue;
    if (const auto at = parse_started_at(r->body)) {
      std::lock_guard lock(mu);
      started[c.id] = *at;
    }
  }

  // One-shot statistics of the running containers the host cannot see, the busiest first, as
  // many as the pass's time allows.
  std::vector<const EngineContainer*> wanted;
  for (const auto& c : current)
    if (c.state == "running" && !on_host.count(c.id)) wanted.push_back(&c);
  std::map<std::string, ApiFigures> figures;
  {
    std::lock_guard lock(mu);
    std::stable_sort(wanted.begin(), wanted.end(), [&](const auto* a, const auto* b) {
      const auto fa = api.find(a->id), fb = api.find(b->id);
      return (fa == api.end() ? 0.0f : fa->second.cpu_percent) > (fb == api.end() ? 0.0f : fb->second.cpu_percent);
    });
    figures = api;
  }
  if (wanted.size() > kMaxStatsPerPass) wanted.resize(kMaxStatsPerPass);
  for (const auto* c : wanted) {
    const auto left = kPassBudget - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (left < 50ms) break;
    auto r = client->request(known, "GET", fmt::format("/v1.41/containers/{}/stats?stream=false&one-shot=true", c->id),
                             std::min<std::chrono::milliseconds>(left, 1000ms), 1u << 20);
    if (!r || r->status != 200) continue;
    auto s = parse_container_stats(r->body);
    if (!s) continue;
    const auto now = Clock::now();
    ApiFigures f;
    f.memory_bytes = s->memory_bytes;
    f.memory_limit_bytes = s->memory_limit_bytes;
    if (auto p = previous.find(c->id); p != previous.end()) {
      const double secs = std::chrono::duration<double>(now - p->second.at).count();
      const auto& b = p->second.stats;
      f.cpu_percent = cpu_share(s->cpu_ns, b.cpu_ns, secs);
      if (s->io && b.io) {
        f.disk_read_rate = rate(s->io->read, b.io->read, secs);
        f.disk_write_rate = rate(s->io->write, b.io->write, secs);
      }
      f.net_receive_rate = rate(s->net_receive_bytes, b.net_receive_bytes, secs);
      f.net_send_rate = rate(s->net_send_bytes, b.net_send_bytes, secs);
    }
    previous[c->id] = {std::move(*s), now};
    figures[c->id] = f;
  }
  // Containers that are gone take their figures with them.
  std::erase_if(figures, [&](const auto& kv) {
    return std::none_of(current.begin(), current.end(), [&](const EngineContainer& c) { return c.id == kv.first; });
  });
  std::lock_guard lock(mu);
  api = std::move(figures);
}

struct Monitor::Cgroups {
  struct Previous {
    platform::CgroupUsage usage;
    Clock::time_point at;
  };
  std::unordered_map<std::uint32_t, std::optional<platform::ContainerCgroup>> by_pid;
  std::map<std::string, Previous> previous;
  std::set<std::string> seen_on_host;  // ever attributed: gone from the host means stopped
  std::set<std::string> asked_about;   // new ids the engine was asked to list once
};

Monitor::Monitor(MonitorOptions options)
    : options_(std::move(options)), engine_(std::make_unique<Engine>()), cgroups_(std::make_unique<Cgroups>()) {
  if (options_.sys_root.empty()) options_.sys_root = sys_root_default();
  if (!options_.background) return;
  engine_->thread = std::thread([e = engine_.get(), cadence = options_.cadence] {
    std::unique_lock lock(e->mu);
    while (!e->stop) {
      const bool forced = std::exchange(e->poke, false);
      e->sampled = false;
      const auto next = Clock::now() + cadence;
      lock.unlock();
      e->pass(forced);
      lock.lock();
      // Paced by the samples, at most one pass per cadence: a sampler that slows down while
      // nobody watches (or on battery) takes this thread's wakeups down with it.
      e->cv.wait(lock, [e] { return e->stop || e->poke || e->sampled; });
      e->cv.wait_until(lock, next, [e] { return e->stop || e->poke; });
    }
  });
}

Monitor::~Monitor() {
  if (engine_->thread.joinable()) {
    {
      std::lock_guard lock(engine_->mu);
      engine_->stop = true;
    }
    engine_->cv.notify_all();
    engine_->thread.join();
  }
}

void Monitor::refresh_soon() {
  {
    std::lock_guard lock(engine_->mu);
    engine_->poke = true;
  }
  engine_->cv.notify_all();
}

void Monitor::sample(collector::SystemSnapshot& snap) {
  auto& cg = *cgroups_;
  const auto now = Clock::now();
  // Which container each process is in: its cgroup, read once per process.
  std::unordered_map<std::uint32_t, std::optional<platform::ContainerCgroup>> by_pid;
  by_pid.reserve(snap.processes.size());
  std::map<std::string, platform::ContainerCgroup> groups;
  std::map<std::string, std::vector<std::size_t>> members;  // id -> indexes into snap.processes
  // A Mac has no cgroups (and its paths run on Linux under the test switch): the engine's
  // statistics are all there is.
  const auto candidates = platform::current_os() == platform::Os::Linux ? under_container_monitor(snap.processes)
                                                                         : std::vector<bool>(snap.processes.size(), false);
  for (std::size_t i = 0; i < snap.processes.size(); ++i) {
    if (!candidates[i]) continue;
    const auto pid = snap.processes[i].pid;
    auto it = cg.by_pid.find(pid);
    std::optional<platform::ContainerCgroup> group;
    if (it != cg.by_pid.end()) {
      group = std::move(it->second);
    } else if (auto text = platform::read_process_cgroup(options_.proc_root, pid)) {
      group = platform::parse_container_cgroup(*text);
    }
    if (group) {
      members[group->id].push_back(i);
      groups.try_emplace(group->id, *group);
    }
    by_pid.emplace(pid, std::move(group));
  }
  cg.by_pid = std::move(by_pid);

  // Host containers' own figures.
  std::map<std::string, collector::ContainerInfo> host;
  for (const auto& [id, group] : groups) {
    const auto usage = platform::read_cgroup_usage(options_.sys_root, group);
    if (!usage) continue;  // its group went away since the processes were listed
    collector::ContainerInfo c;
    c.id = id;
    c.memory_bytes = usage->memory_bytes;
    c.memory_limit_bytes = usage->memory_limit_bytes;
    c.state = usage->frozen ? "paused" : "running";
    if (auto p = cg.previous.find(id); p != cg.previous.end()) {
      const double secs = std::chrono::duration<double>(now - p->second.at).count();
      c.cpu_percent = cpu_share(usage->cpu_ns, p->second.usage.cpu_ns, secs);
      if (usage->io && p->second.usage.io) {
        c.disk_read_rate = rate(usage->io->read, p->second.usage.io->read, secs);
        c.disk_write_rate = rate(usage->io->write, p->second.usage.io->write, secs);
      }
    }
    for (std::size_t i : members[id]) {
      const auto& p = snap.processes[i];
      c.pids.push_back(p.pid);
      if (p.net_receive_rate) c.net_receive_rate = c.net_receive_rate.value_or(0) + *p.net_receive_rate;
      if (p.net_send_rate) c.net_send_rate = c.net_send_rate.value_or(0) + *p.net_send_rate;
    }
    cg.previous[id] = {*usage, now};
    cg.seen_on_host.insert(id);
    host.emplace(id, std::move(c));
  }
  std::erase_if(cg.previous, [&](const auto& kv) { return !host.count(kv.first); });

  // What the engine said, and what it should look at next.
  auto& e = *engine_;
  bool new_id = false;
  {
    std::lock_guard lock(e.mu);
    e.host_ids.clear();
    for (const auto& entry : host) {
      const std::string& id = entry.first;
      e.host_ids.insert(id);
      const bool listed = std::any_of(e.list.begin(), e.list.end(), [&](const EngineContainer& l) { return l.id == id; });
      if (!listed && cg.asked_about.insert(id).second) new_id = true;
    }
  }
  if (!options_.background) {
    e.pass(new_id);
  } else if (new_id) {
    refresh_soon();
  }

  std::vector<collector::ContainerInfo> out;
  {
    std::lock_guard lock(e.mu);
    for (const auto& l : e.list) {
      auto h = host.find(l.id);
      collector::ContainerInfo c;
      if (h != host.end()) {
        c = std::move(h->second);
        host.erase(h);
        // The freezer is read every sample; the engine's word may be up to a list old.
        if (c.state != "paused" && l.state != "paused") c.state = l.state;
      } else {
        // Seen on this host before and gone now: it stopped since the engine listed it.
        if (cg.seen_on_host.count(l.id)) continue;
        c.id = l.id;
        c.state = l.state;
        if (auto f = e.api.find(l.id); f != e.api.end()) {
          c.cpu_percent = f->second.cpu_percent;
          c.memory_bytes = f->second.memory_bytes;
          c.memory_limit_bytes = f->second.memory_limit_bytes;
          c.disk_read_rate = f->second.disk_read_rate;
          c.disk_write_rate = f->second.disk_write_rate;
          c.net_receive_rate = f->second.net_receive_rate;
          c.net_send_rate = f->second.net_send_rate;
        }
      }
      c.name = l.name;
      c.image = l.image;
      c.ports = l.ports;
      c.listed = true;
      if (auto s = e.started.find(l.id); s != e.started.end()) c.started_at = s->second;
      out.push_back(std::move(c));
    }
    snap.containers_note = e.note;
    snap.container_engine = e.socket;
  }
  // Found by cgroup only: the engine is out of reach, or has not listed it yet.
  for (auto& [id, c] : host) {
    c.name = id.substr(0, 12);
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.cpu_percent != b.cpu_percent) return a.cpu_percent > b.cpu_percent;
    return a.memory_bytes.value_or(0) > b.memory_bytes.value_or(0);
  });
  for (const auto& c : out)
    if (auto m = members.find(c.id); m != members.end())
      for (std::size_t i : m->second) snap.processes[i].container = c.name;
  snap.containers = std::move(out);
  if (options_.background) {
    {
      std::lock_guard lock(e.mu);
      e.sampled = true;
    }
    e.cv.notify_all();
  }
}

collector::SystemSnapshot take_snapshot_with_containers(bool identity) {
  Monitor monitor;
  collector::SystemHandle handle;
  if (!identity) handle.read_identity(false);
  handle.refresh_all();
  auto first = collector::build_snapshot(handle);
  monitor.sample(first);
  std::this_thread::sleep_for(500ms);
  auto snap = collector::refresh_snapshot(handle);
  monitor.sample(snap);
  return snap;
}

}  // namespace kv::containers
