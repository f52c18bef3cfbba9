// The server's pusher: when to queue, when to send, how long to back off.
#include <fmt/format.h>

#include <algorithm>

#include "fleet/fleet.hpp"

namespace kv::fleet {

using std::chrono::milliseconds;

std::chrono::milliseconds Pusher::step(std::chrono::steady_clock::time_point now, std::int64_t now_ms) {
  const RemoteWriteConfig config = load_config();
  // Off, or not set up: look again in a while, so that `fleet set` takes effect without a restart.
  const milliseconds idle = interval_override_.count() > 0 ? interval_override_ : milliseconds(kDefaultInterval * 1000);
  if (!config.enabled) {
    next_sample_.reset();
    next_send_.reset();
    backoff_ = milliseconds(0);
    waiting_.reset();  // `fleet off` empties the queue
    counts_.reset();
    return idle;
  }
  RemoteWriteConfig sending = config;
  if (timeout_override_.count() > 0) sending.timeout = timeout_override_;
  if (!waiting_) waiting_ = queue_.info().waiting;
  const milliseconds interval =
      interval_override_.count() > 0 ? interval_override_ : milliseconds(std::uint64_t{config.interval_seconds} * 1000);

  bool send_now = false;
  if (!next_sample_ || now >= *next_sample_) {
    next_sample_ = now + interval;
    if (auto s = sample_()) {
      const auto body = compress(encode_write_request(s->families, push_labels(config, host_), s->timestamp_ms));
      if (auto added = queue_.append(s->timestamp_ms, body); !added) log_.push_back("  Remote write: cannot queue a sample: " + added.error());
      else *waiting_ += *added;
    }
    const PushQueue::Trimmed lost = queue_.trim(now_ms);
    // Each limit named for what it dropped.
    if (lost.too_old)
      log_.push_back(fmt::format("  Remote write: {} waiting sample set(s) dropped: older than the queue keeps ({})", lost.too_old,
                                 age_limit_text(queue_.limits())));
    if (lost.queue_full)
      log_.push_back(fmt::format("  Remote write: {} waiting sample set(s) dropped, oldest first: the queue is full ({} MiB)",
                                 lost.queue_full, queue_.limits().max_bytes >> 20));
    *waiting_ -= std::min(*waiting_, lost.too_old + lost.queue_full);
    // While backing off, the new sample waits for the retry like the others.
    send_now = !next_send_;
  }
  if (next_send_ && now >= *next_send_) send_now = true;

  if (send_now) {
    const PassResult r = deliver(queue_, sending, send_, static_cast<std::uint64_t>(now_ms / 1000));
    *waiting_ = r.drained ? 0 : *waiting_ - std::min(*waiting_, r.sent + r.dropped);
    for (const auto& line : r.log) log_.push_back(line);
    if (r.retry) {
      backoff_ = std::min(interval, backoff_.count() ? backoff_ * 2 : milliseconds(1000));
      next_send_ = now + backoff_;
      // One line per kind of trouble, not one per retry.
      const std::string error = queue_.state().last_error;
      if (error != last_logged_error_) log_.push_back("  Remote write: will retry: " + error);
      last_logged_error_ = error;
    } else {
      if (!last_logged_error_.empty() && r.sent) log_.push_back("  Remote write: delivering again");
      last_logged_error_.clear();
      backoff_ = milliseconds(0);
      next_send_.reset();
      if (r.more) next_send_ = now;  // a long backlog goes on at once, a bounded pass at a time
    }
  }
  const QueueState st = queue_.state();
  counts_ = st.counts;
  counts_->queued = *waiting_;
  auto wake = *next_sample_;
  if (next_send_) wake = std::min(wake, *next_send_);
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(wake - now));
}

}  // namespace kv::fleet
