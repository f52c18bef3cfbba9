// Containers in meeting mode: paused through the engine, which freezes every process of each
// (on a Mac, inside its VM) and keeps the engine itself answering. Stopping the engine's daemons
// instead left the containers running on Linux while their savings were counted.
#include <fmt/format.h>

#include <cstdio>

#include "containers/containers.hpp"
#include "meeting_mode/meeting_mode.hpp"
#include "util/text.hpp"

namespace kv::meeting_mode {

bool container_target_matches(const std::vector<std::string>& targets, std::string_view name) {
  for (std::string_view t : targets) {
    if (!t.starts_with(kContainerTarget)) continue;
    t.remove_prefix(kContainerTarget.size());
    if (t == "*" || (!t.empty() && t == name)) return true;
  }
  return false;
}

bool pause_containers(const MeetingModeConfig& config, MeetingModeState& state, EnableResult& result) {
  const bool any = std::any_of(config.target_processes.begin(), config.target_processes.end(),
                               [](std::string_view t) { return t.starts_with(kContainerTarget); });
  // Without an engine's socket there is nothing to pause through (and no reading to wait for).
  if (!any || !containers::any_engine_socket()) return true;
  // Two readings half a second apart: what each container costs is what pausing it saves.
  const auto snap = containers::take_snapshot_with_containers();
  if (snap.container_engine.empty()) return true;  // no engine, nothing to pause
  containers::EngineClient client;
  state.container_engine = snap.container_engine;
  for (const auto& c : snap.containers) {
    if (c.state != "running" || !container_target_matches(config.target_processes, c.name)) continue;
    state.paused_containers.push_back(c.id);
    state.paused_container_names.push_back(c.name);
    // On record before the pause, like every frozen pid: the watcher unpauses what it finds.
    if (!save_state(state)) {
      state.paused_containers.pop_back();
      state.paused_container_names.pop_back();
      return false;
    }
    if (auto paused = containers::pause_container(client, state.container_engine, c.id); !paused) {
      std::fputs(fmt::format("  Container {} not paused: {}\n", text::printable(c.name), text::printable(paused.error())).c_str(), stderr);
      state.paused_containers.pop_back();
      state.paused_container_names.pop_back();
      continue;
    }
    const float mb = c.memory_bytes ? static_cast<float>(*c.memory_bytes) / 1048576.0f : 0.0f;
    result.containers.push_back({c.name, c.id, c.image, c.cpu_percent, mb});
    result.cpu_percent += c.cpu_percent;
    result.memory_mb += mb;
  }
  if (state.paused_containers.empty()) state.container_engine.clear();
  return static_cast<bool>(save_state(state));
}

void unpause_containers(const MeetingModeState& state, DisableResult& r) {
  if (state.paused_containers.empty()) return;
  containers::EngineClient client;
  std::string socket = state.container_engine;
  if (socket.empty())
    if (const auto d = containers::discover_engine(client, std::chrono::seconds(2)); d.engine) socket = d.engine->socket;
  for (const auto& id : state.paused_containers)
    (!socket.empty() && containers::unpause_container(client, socket, id) ? r.thawed : r.failed)++;
}

}  // namespace kv::meeting_mode
