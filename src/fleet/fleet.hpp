#pragma once
// Pushing this machine's series to a team's receiver (the remote write protocol, 1.0): the
// settings in remote_write.json, the encoder, the on-disk queue that holds samples while the
// receiver cannot be reached, and the `fleet` commands.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/curl_library.hpp"
#include "server/metrics.hpp"
#include "util/result.hpp"

namespace kv::fleet {

constexpr std::uint32_t kMinInterval = 15;
constexpr std::uint32_t kDefaultInterval = 60;
constexpr std::uint32_t kMaxInterval = 86400;

struct RemoteWriteConfig {
  bool enabled = false;
  std::string url;
  std::optional<std::string> bearer_token_file;  // a path: the token itself never enters the store
  std::optional<std::string> basic_user;
  std::optional<std::string> basic_password_file;
  std::map<std::string, std::string> labels;  // extra labels; `instance` here overrides the host name
  std::uint32_t interval_seconds = kDefaultInterval;
  std::chrono::milliseconds timeout{10000};  // per request; not stored (tests shorten it)
};

// A missing or damaged store reads as the default (off).
RemoteWriteConfig load_config();
Status save_config(const RemoteWriteConfig& config);
// Why a setting is unusable, or nothing.
std::optional<std::string> invalid_url(std::string_view url);
std::optional<std::string> invalid_label_name(std::string_view name);

// The labels every pushed series carries: job and instance (the host name) unless the
// settings name them, then the settings' own.
std::vector<server::MetricLabel> push_labels(const RemoteWriteConfig& config, const std::string& host);

// --- the wire format ---
// A WriteRequest holding every sample of the families at one timestamp, each series with
// __name__, its own labels and `extra` (its own win over a clash), labels sorted by name.
std::string encode_write_request(const std::vector<server::MetricFamily>& families, const std::vector<server::MetricLabel>& extra,
                                 std::int64_t timestamp_ms);
std::string compress(std::string_view raw);
Result<std::string> uncompress(std::string_view compressed);

// --- sending ---
struct SendOutcome {
  enum class Kind { Sent, Retry, Drop } kind = Kind::Sent;
  std::string error;  // for Retry and Drop: what went wrong, in one line
};
// What a reply status means: 2xx sent; 5xx, 429, a redirect not followed and the refusals of the
// address rather than of the samples (401, 403, 404, 407) retry; any other status refuses the
// samples of that request.
SendOutcome::Kind classify_status(long status);
constexpr long kMaxRedirects = 3;
// POSTs one compressed WriteRequest with the protocol's headers and the configured credentials,
// following up to kMaxRedirects redirects to HTTP(S) with the same method and body.
using Sender = std::function<SendOutcome(const RemoteWriteConfig&, const std::string& body)>;
SendOutcome send_body(const RemoteWriteConfig& config, const std::string& body);
// The same on a given library and handle (tests give a library of their own).
SendOutcome send_with(const platform::CurlLibrary& lib, CURL* curl, const RemoteWriteConfig& config, const std::string& body);

// --- the queue ---
// Entries sent in one request while catching up: fewer requests after an outage, each still small.
constexpr std::size_t kEntriesPerRequest = 10;
struct QueueLimits {
  std::int64_t max_age_ms = 7LL * 24 * 3600 * 1000;
  std::uint64_t max_bytes = 64ULL << 20;
};
// The age limit as people say it: "7 days", "2 hours".
std::string age_limit_text(const QueueLimits& limits);
struct QueueEntry {
  std::int64_t timestamp_ms = 0;
  std::string body;  // compressed WriteRequest
};
struct QueueState {
  std::int64_t sent_through_ms = 0;  // every entry up to this timestamp has been delivered or dropped
  // Entries up to this timestamp went out in a request that got no answer (a time-out, a reset, a
  // crash inside it): the receiver may hold them already.
  std::int64_t unsure_through_ms = 0;
  // The last entry of the latest request that was answered.
  std::int64_t answered_through_ms = 0;
  // Entries per request now: fewer after a refusal, until the refused entry is found.
  std::uint32_t batch_entries = kEntriesPerRequest;
  // What became of the sample sets since remote write was turned on (`queued` is not kept here).
  server::RemoteWriteCounts counts;
  std::optional<std::uint64_t> last_success;  // seconds since the epoch
  std::optional<std::uint64_t> last_error_at;
  std::string last_error;
};
struct QueueInfo {
  std::size_t waiting = 0;
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> oldest_ms;
};

// Samples that wait for the receiver, one line per interval in hourly segment files, appended
// like the day files; what has been delivered is a timestamp in state.json, replaced atomically.
// A crash between a delivery and that record sends the entry again: the receiver keeps one sample
// per series and timestamp, so a repeat changes nothing.
class PushQueue {
 public:
  explicit PushQueue(std::filesystem::path dir, QueueLimits limits = {}) : dir_(std::move(dir)), limits_(limits) {}
  const std::filesystem::path& dir() const { return dir_; }
  const QueueLimits& limits() const { return limits_; }

  // Entries must come in increasing time; one not newer than the last is ignored (false).
  Result<bool> append(std::int64_t timestamp_ms, std::string_view body);
  // The oldest entries not yet delivered, at most `max_entries`.
  std::vector<QueueEntry> oldest(std::size_t max_entries) const;
  // The state, with a request marked in flight and never answered (its process ended inside it)
  // counted as unsure.
  QueueState state() const;
  Status save_state(const QueueState& state) const;
  // Notes the last entry of a request about to leave. Not flushed to the disk: it guards against
  // the process ending, not the machine, and a lost mark costs only a batch refused and split.
  void mark_in_flight(std::int64_t timestamp_ms) const;
  QueueInfo info() const;
  // Drops segments past the age limit, then the oldest while over the size cap, then those
  // fully delivered. What was dropped undelivered is counted in the state before any file goes.
  struct Trimmed {
    std::size_t too_old = 0, queue_full = 0;
  };
  Trimmed trim(std::int64_t now_ms);
  void clear();

 private:
  std::filesystem::path dir_;
  QueueLimits limits_;
};
std::filesystem::path queue_dir();

// One pass of the server's pusher, apart from the timer: deliver the oldest waiting entries until
// the queue is empty, a retryable failure (the pass reports it so the caller backs off), or
// `max_requests`. Entries that may be stored already (sent without an answer, in this process or
// one that ended meanwhile) go alone, so that a receiver refusing them as out of order refuses
// nothing else; a refused batch is sent again as its first half, and only an entry refused on its
// own is dropped.
struct PassResult {
  std::size_t sent = 0;
  std::size_t dropped = 0;
  bool retry = false;  // the receiver asked for (or needs) a later try
  bool more = false;   // stopped at max_requests with entries still waiting
  bool drained = false;  // nothing waits any more
  std::vector<std::string> log;  // lines for the server's log
};
PassResult deliver(PushQueue& queue, const RemoteWriteConfig& config, const Sender& send, std::uint64_t now_s,
                   std::size_t max_requests = 64);
// The server's pusher without its timer: each step does what is due and says when to wake.
// Every interval it queues the latest sample and sends what waits; after a failure that may
// pass it retries with a doubling delay (1 s up to the interval) until the receiver answers.
struct Sampled {
  std::int64_t timestamp_ms = 0;  // the sample's own time
  std::vector<server::MetricFamily> families;
};
class Pusher {
 public:
  // interval_override, timeout_override: the test-only interval and request time limit (0: the
  // settings' interval, 10 s).
  Pusher(PushQueue queue, Sender send, std::function<std::optional<Sampled>()> sample, std::string host,
         std::chrono::milliseconds interval_override = std::chrono::milliseconds(0),
         std::chrono::milliseconds timeout_override = std::chrono::milliseconds(0))
      : queue_(std::move(queue)), send_(std::move(send)), sample_(std::move(sample)), host_(std::move(host)),
        interval_override_(interval_override), timeout_override_(timeout_override) {}
  // now: a steady clock; now_ms: the wall clock. Returns the time to sleep.
  std::chrono::milliseconds step(std::chrono::steady_clock::time_point now, std::int64_t now_ms);
  // Log lines gathered since the last call.
  std::vector<std::string> take_log() { return std::exchange(log_, {}); }
  // What became of the sample sets, as of the last step; none while remote write is off.
  std::optional<server::RemoteWriteCounts> counts() const { return counts_; }

 private:
  PushQueue queue_;
  Sender send_;
  std::function<std::optional<Sampled>()> sample_;
  std::string host_;
  std::chrono::milliseconds interval_override_, timeout_override_;
  std::optional<std::chrono::steady_clock::time_point> next_sample_, next_send_;
  std::optional<std::size_t> waiting_;  // counted once from the files, then kept up to date
  std::optional<server::RemoteWriteCounts> counts_;
  std::chrono::milliseconds backoff_{0};
  std::string last_logged_error_;
  std::vector<std::string> log_;
};

// --- commands ---
struct SetOptions {
  std::string url;
  std::vector<std::string> labels;  // name=value
  std::optional<std::uint32_t> interval_seconds;
  std::optional<std::string> bearer_token_file;
  std::optional<std::string> basic_user;
  std::optional<std::string> basic_password_file;
};
int run_fleet_set(const SetOptions& options);
int run_fleet_status();
int run_fleet_test();
int run_fleet_off();

}  // namespace kv::fleet
