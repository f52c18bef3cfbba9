// Idle containers in `optimize`: paused through the engine's API, by id, never by ending the
// engine or its virtual machine (which would stop every container, busy ones too). The pause
// always has a deadline the detached watcher holds, like a scheduled run's freezes.
#include <fmt/format.h>

#include <algorithm>

#include "containers/containers.hpp"
#include "meeting_mode/meeting_mode.hpp"
#include "optimize/optimize.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::optimize {

// Only what the engine listed: one found by its cgroup alone may be another engine's.
bool idle_container(const collector::ContainerInfo& c) { return c.listed && c.state == "running" && c.cpu_percent < 0.5f; }

std::string unpause_command(const OptimizationResult& r) {
  if (r.containers.empty()) return "";
  std::string out = (r.container_tool.empty() ? std::string("docker") : r.container_tool) + " unpause";
  for (const auto& c : r.containers) out += " " + containers::shell_word(c.name);
  return out;
}

void pause_idle_containers(const collector::SystemSnapshot& snap, std::chrono::milliseconds hold, OptimizationResult& r) {
  if (snap.container_engine.empty() || std::none_of(snap.containers.begin(), snap.containers.end(), idle_container)) return;
  meeting_mode::HeldFreeze held = meeting_mode::load_held_freeze();
  // One record holds one engine's containers: another engine's are left to their deadline.
  if (!held.containers.empty() && held.container_engine != snap.container_engine) {
    r.container_error = "containers of another engine are paused until their deadline";
    return;
  }
  held.container_engine = snap.container_engine;
  held.thaw_at = std::max(held.thaw_at, timeutil::now_epoch() + std::chrono::duration<double>(hold).count());
  containers::EngineClient client;
  bool watched = false;
  for (const auto& c : snap.containers) {
    if (!idle_container(c)) continue;
    held.containers.push_back(c.id);
    held.container_names.push_back(c.name);
    const auto forget = [&] {
      held.containers.pop_back();
      held.container_names.pop_back();
    };
    if (auto saved = meeting_mode::save_held_freeze(held); !saved) {
      r.container_error = saved.error();
      forget();
      break;
    }
    // Started once the record names a container: a watcher finding nothing to hold just exits.
    if (!watched) {
      if (auto w = meeting_mode::start_watcher(); !w) {
        r.container_error = "no watcher could be started: " + w.error();
        forget();
        (void)meeting_mode::save_held_freeze(held);
        break;
      }
      watched = true;
    }
    if (auto paused = containers::pause_container(client, snap.container_engine, c.id); !paused) {
      r.skipped.push_back(fmt::format("Container {} not paused: {}", text::printable(c.name), text::printable(paused.error())));
      forget();
      (void)meeting_mode::save_held_freeze(held);
      continue;
    }
    r.containers.push_back({c.name, c.id, c.image});
    r.cpu_saved += c.cpu_percent;
  }
  if (r.containers.empty()) return;
  r.containers_thaw_at = held.thaw_at;
  r.container_tool = containers::engine_tool(snap.container_engine);
}

}  // namespace kv::optimize
