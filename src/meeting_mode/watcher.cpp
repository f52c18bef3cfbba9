// The meeting-mode watcher: a detached run of this program that thaws at the deadline whoever
// else is gone. It polls the small state file rather than trusting what it was told at start,
// so turning meeting mode off (it exits) or on anew (it holds the new deadline) needs no
// message to reach it.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "meeting_mode/meeting_mode.hpp"
#include "platform/background.hpp"
#include "platform/paths.hpp"
#include "util/exec.hpp"
#include "util/store.hpp"
#include "util/time.hpp"

namespace kv::meeting_mode {
namespace {

constexpr const char* kWatchLock = "meeting_mode_watch.lock";
// How soon a change of the state file is noticed; each look is one read of a ~200-byte file.
constexpr double kPollSeconds = 2.0;

bool holds_deadline(const MeetingModeState& s) { return s.enabled && s.auto_restore_at.has_value(); }
bool holds_deadline(const HeldFreeze& h) { return !h.empty(); }
// Anything at all for a watcher to hold.
bool anything_held() { return holds_deadline(load_state()) || holds_deadline(load_held_freeze()); }

std::optional<platform::FileLock> take_lock() {
  auto lock = platform::try_lock_file(store::store_path(kWatchLock), true);
  if (lock) lock->write_holder(static_cast<std::uint32_t>(::getpid()));
  return lock;
}

}  // namespace

Status start_watcher() {
  const auto exe = platform::executable_path();
  if (!exe) return Error{"the program's own path is unknown"};
  if (!exec::spawn_quiet({*exe, "meeting-watch"}, nullptr)) return Error{fmt::format("{} could not be started", *exe)};
  return ok_status();
}

int run_watcher() {
  platform::detach_from_starter();
  if (!anything_held()) return 0;  // nothing to hold: leave no lock file behind either
  // Started by the dashboard's service, it would be ended with the service (uninstall, stop):
  // the watching is done from a scope of its own instead, unless that cannot be made.
  if (const auto exe = platform::executable_path())
    if (const auto outside = platform::run_outside_starter_service({*exe, "meeting-watch"}); outside && *outside == 0) return 0;
  auto lock = take_lock();
  if (!lock) return 0;  // another watcher holds the deadline
  // The lock file names a pid only while that watcher runs.
  const auto release = [&lock](int status) {
    if (lock) lock->clear_holder();
    lock.reset();
    return status;
  };
  for (;;) {
    const MeetingModeState s = load_state();
    const HeldFreeze held = load_held_freeze();
    if (!holds_deadline(s) && !holds_deadline(held)) {
      // Meeting mode may have been turned on again just now, and its own watcher turned away by
      // our lock: look once more with the lock free, so that one of us holds the new deadline.
      release(0);
      if (!anything_held() || !(lock = take_lock())) return 0;
      continue;
    }
    double left = kPollSeconds;
    if (holds_deadline(held)) {
      if (thaw_held_if_due(held)) {
        // Not written off (the folder went read-only, say): the next command tries again.
        if (load_held_freeze() == held) return release(1);
        continue;
      }
      left = std::min(left, held.thaw_at - timeutil::now_epoch());
    }
    if (!holds_deadline(s)) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, left)));
      continue;
    }
    left = std::min(left, *s.auto_restore_at - timeutil::now_epoch());
    if (*s.auto_restore_at - timeutil::now_epoch() <= 0) {
      (void)restore_if_due(s);
      const MeetingModeState after = load_state();
      // The state could not be written off: the next command or the server tries again, rather
      // than this loop thawing the same processes every few seconds.
      if (after.enabled && after.enabled_since == s.enabled_since) return release(1);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, left)));
  }
}

void restore_or_watch() {
  const HeldFreeze held = load_held_freeze();
  const bool held_left = holds_deadline(held) && !thaw_held_if_due(held);
  const MeetingModeState s = load_state();
  const bool meeting_left = s.enabled && !restore_if_due(s) && s.auto_restore_at;
  if (!held_left && !meeting_left) return;
  // The watcher may have been killed, or never started (a reboot, an older version): a lock
  // nobody holds means no watcher runs.
  if (auto probe = platform::try_lock_file(store::store_path(kWatchLock), true); !probe) return;
  (void)start_watcher();  // the probe's lock is dropped by now, free for the watcher
}

}  // namespace kv::meeting_mode
