// The idle times a running server hands to the one-shot commands, through a small file in the
// data folder.
#include <algorithm>
#include <cmath>

#include "projects/projects.hpp"
#include "util/store.hpp"

namespace kv::projects {

std::string idle_record_text(const IdleRecord& r) {
  // An explicit object keeps a record with no idle projects as {}, which parse_idle_record
  // accepts; it refuses null there.
  json::Generic since = json::Generic::object();
  for (const auto& [name, t] : r.idle_since) since[name] = t;
  return json::pretty(json::Generic{{"server", {{"pid", r.server_pid}, {"start_time", r.server_start_time}}}, {"idle_since", since}});
}

std::optional<IdleRecord> parse_idle_record(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, tested on the next line.
  // Missing keys still throw from at() and are caught below.
  const auto j = json::Generic::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    IdleRecord r;
    r.server_pid = store::integer<std::uint32_t>(j.at("server").at("pid"));
    r.server_start_time = store::integer<std::uint64_t>(j.at("server").at("start_time"));
    const auto& since = j.at("idle_since");
    if (!since.is_object()) return std::nullopt;
    for (const auto& [name, t] : since.items()) {
      const double v = store::number(t);
      // One bad time rejects the whole record, so a caller does not get part of the list as if it
      // were complete.
      if (!std::isfinite(v) || v < 0) return std::nullopt;
      r.idle_since.emplace(name, v);
    }
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status save_idle_record(const IdleRecord& r) {
  std::error_code ec;
  // A folder that already exists is not an error here; ec is set only when it could not be made.
  std::filesystem::create_directories(store::data_dir(), ec);
  if (ec) return Error{"Failed to create the data folder: " + ec.message()};
  return store::write_file_atomic(store::store_path(kIdleRecordFile), idle_record_text(r));
}

// An unreadable file and an invalid record both give none, which fill_idle_from_record treats as
// no running server.
std::optional<IdleRecord> load_idle_record() {
  const auto text = store::read_store_text(store::store_path(kIdleRecordFile));
  if (!text) return std::nullopt;
  return parse_idle_record(*text);
}

IdleSource fill_idle_from_record(std::vector<ProjectUsage>& groups, const std::optional<IdleRecord>& record,
                                 const collector::SystemSnapshot& snap) {
  // A pid alone could be another program's by now; with its start time it is that server.
  const bool running = record && record->server_pid != 0 &&
                       std::any_of(snap.processes.begin(), snap.processes.end(), [&](const collector::ProcessInfo& p) {
                         return p.pid == record->server_pid && p.start_time == record->server_start_time;
                       });
  if (!running) return IdleSource::NoServer;
  for (auto& g : groups) {
    // This snapshot's own CPU figure wins: a project busy now gets no idle time even if the record
    // lists it as idle.
    if (!g.project || g.cpu_percent >= kIdleCpuPercent) continue;
    if (const auto it = record->idle_since.find(g.name); it != record->idle_since.end()) set_idle_since(g, it->second, snap.timestamp);
  }
  return IdleSource::Server;
}

std::map<std::uint32_t, double> idle_seconds_by_pid(const std::vector<ProjectUsage>& groups, double now) {
  std::map<std::uint32_t, double> out;
  for (const auto& g : groups) {
    if (!g.project || !g.idle_since) continue;
    // With now 10000, a project idle since 4000 and a process started at 7000, the process gets
    // 3000 seconds. An unknown start time is 0, so the project's time applies.
    for (const auto& p : g.processes) out.emplace(p.pid, std::max(0.0, now - std::max(*g.idle_since, static_cast<double>(p.start_time))));
  }
  return out;
}

Overview overview(const collector::SystemSnapshot& snap, const std::vector<ports::ListeningPort>& ports) {
  Overview o{group_by_project(snap, ports), IdleSource::NoServer};
  // The groups must exist before this call, which fills their idle times in place.
  o.source = fill_idle_from_record(o.groups, load_idle_record(), snap);
  return o;
}

}  // namespace kv::projects
