#pragma once
// What the dashboard server shares between its request handlers and background tasks.
// Every mutable member has its own mutex; no lock is held across a wait.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "claude_explain/claude_explain.hpp"
#include "collector/snapshot.hpp"
#include "containers/containers.hpp"
#include "history/history.hpp"
#include "history/queries.hpp"
#include "patterns/patterns.hpp"
#include "ports/ports.hpp"
#include "projects/projects.hpp"
#include "recommend/recommend.hpp"
#include "score/score.hpp"
#include "server/cadence.hpp"
#include "server/self_cost.hpp"
#include "server/single_flight.hpp"
#include "server/snapshot_page.hpp"
#include "server/snapshot_reply.hpp"

namespace kv::server {

constexpr std::size_t kRecentSamples = 120;
constexpr std::size_t kRecentHistoryTrim = 2000;

// How `serve` runs. The two durations are shortened only by tests.
struct ServeOptions {
  std::uint16_t port = 7575;
  bool open_browser = true;  // a service started at login opens none
  std::chrono::milliseconds tool_time_limit{120'000};  // for every claude run
  std::chrono::milliseconds minute{60'000};            // history points, alert evaluations, meeting-mode restore
  std::chrono::milliseconds fleet_interval{0};         // the push interval; 0: remote_write.json's
  std::chrono::milliseconds fleet_timeout{0};          // a push's time limit; 0: 10 s
  CadencePeriods cadence{};                            // the sampler's pauses
};

// What the push to a team's receiver did with the sample sets it took (one per push interval,
// every series at one time) since remote write was turned on: sent + queued + the four kinds of
// drop account for every set taken.
struct RemoteWriteCounts {
  std::uint64_t sent = 0;
  std::uint64_t queued = 0;          // waiting now
  std::uint64_t refused = 0;         // refused by the receiver on their own
  std::uint64_t resend_refused = 0;  // refused when sent again after a send that got no answer (most likely stored by it)
  std::uint64_t too_old = 0;         // waited longer than the queue keeps anything
  std::uint64_t queue_full = 0;      // dropped, oldest first, to keep the queue within its size
};

struct ServerState {
  std::uint16_t port = 7575;
  bool has_claude = false;
  std::chrono::milliseconds tool_time_limit{120'000};
  std::chrono::milliseconds minute_length{60'000};  // also the unit of meeting mode's restore delay
  std::filesystem::path history_dir;

  Cadence cadence;  // atomics
  // Asks the sampler for a sample that begins after `asked` instead of finishing its pause (set
  // before anything is served).
  std::function<void(std::chrono::steady_clock::time_point asked)> wake_sampler;
  // The latest moment a wake asked for (steady clock); a sample begun after it answers it.
  std::atomic<std::chrono::steady_clock::rep> wake_asked{0};
  // When the latest published sample began reading the system (steady clock), so a request can
  // tell a sample taken after it arrived from one that was already under way.
  std::atomic<std::chrono::steady_clock::rep> sample_started{0};
  // When the latest sample began, published or still under way.
  std::atomic<std::chrono::steady_clock::rep> sample_begun{0};

  std::mutex handle_mu;  // only the sampler refreshes the handle
  collector::SystemHandle handle;

  std::mutex latest_mu;
  std::shared_ptr<const collector::SystemSnapshot> latest;

  SnapshotReplies snapshot_replies;  // locks itself
  SnapshotPages snapshot_pages;      // locks itself

  std::mutex ring_mu;
  std::vector<history::LiveSample> ring;  // oldest first, at most kRecentSamples

  std::mutex minute_mu;
  history::MinuteAccumulator minute;

  std::mutex recent_mu;
  std::vector<history::AggPoint> recent;  // ascending ts

  std::mutex learned_mu;
  std::optional<patterns::LearnedPatterns> learned;  // none before the first pattern run

  struct RecommendationCache {
    std::vector<recommend::Recommendation> list;
    double memory_gib = 0;
    float cpu_percent = 0;
    std::uint64_t fingerprint = 0;
    double computed_at = 0;
    std::uint64_t version = 0;
  };
  std::mutex recommendations_mu;
  RecommendationCache recommendations;

  claude_explain::ExplanationCache explanations;  // locks itself
  claude_explain::ExplainQueue explain_queue;     // locks itself

  SingleFlight<std::vector<ports::ListeningPort>> ports_flight;  // locks itself
  projects::ActivityTracker project_activity;                     // locks itself; noted by the sampler

  // The sampler's only (none in tests that sample by hand): reads the engine on its own thread.
  std::unique_ptr<containers::Monitor> containers;
  std::string containers_note;  // the note last said, so that each is said once

  SelfCost self;        // atomics, written by the sampler
  CpuWindow cpu_window;  // the sampler's only

  std::mutex remote_write_mu;
  std::optional<RemoteWriteCounts> remote_write;  // written by the pusher; none while remote write is off

  std::string allowed_origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::shared_ptr<const collector::SystemSnapshot> latest_snapshot() {
    std::lock_guard lock(latest_mu);
    return latest;
  }
};

// One sampler pass: refresh the handle and publish the snapshot to the ring, the minute
// accumulator and the latest slot, each under its own lock in that order.
void sample_once(ServerState& st);
// The start of the latest published sample, and of the latest sample begun (the same, or later
// while one is under way).
std::chrono::steady_clock::time_point latest_sample_start(const ServerState& st);
std::chrono::steady_clock::time_point latest_sample_begun(const ServerState& st);
void publish_sample(ServerState& st, collector::SystemSnapshot snap);
// The score of the latest snapshot with the recent CPU readings; none before the first snapshot.
std::optional<score::PerformanceScore> current_score(ServerState& st);
// One minute pass: condense what the sampler collected, append it to today's file and to the
// recent history (trimmed to a day once it holds more than 2000 points); then save the
// explanation cache if it changed.
void record_minute(ServerState& st);
void add_recent_point(ServerState& st, history::AggPoint point, double now);
// The pattern detectors' sample for this minute: time, score, load and the busiest process.
patterns::DataPoint minute_sample(ServerState& st, const collector::SystemSnapshot& last, const timespec& now);

}  // namespace kv::server
