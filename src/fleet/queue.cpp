// The on-disk queue: "<timestamp ms> <body bytes> <base64 body>" lines in hourly segment files
// "<hour>.q". The length catches a line cut short where the cut happens to leave valid base64.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "fleet/fleet.hpp"
#include "util/json.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

namespace kv::fleet {
namespace {

// Names a segment and bounds it: hour h holds timestamps from h × 3,600,000 up to (h + 1) ×
// 3,600,000 − 1, so an entry at 7,200,000 goes to "2.q". append() divides by this and trim()
// multiplies back, so both must keep the same unit.
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::string_view kSegmentExt = ".q";
// A segment holds an hour of entries; anything far larger was not written by this program.
constexpr std::uint64_t kSegmentLimit = 64ULL << 20;

// The array also holds a terminating NUL, so unbase64() searches exactly 64 characters; one more
// and a NUL byte in a damaged line would decode as a digit.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters, with the last group padded by "=". The single byte "M"
// (0x4D) gives the digits 19 and 16, so "TQ==".
std::string base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter: a plain char above 0x7f may be negative, and its sign bits would push the
    // first index past the alphabet.
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 | static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63]};
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Gives nothing for a length that is not a multiple of four, a character outside the alphabet or
// misplaced padding. An empty input is valid and decodes to an empty string.
std::optional<std::string> unbase64(std::string_view in) {
  if (in.size() % 4) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  unsigned v = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '=') {
      // Padding may stand only in the last two places, and one in the second to last must be
      // followed by another.
      if (i + 2 < in.size() || (i + 1 < in.size() && in[i + 1] != '=')) return std::nullopt;
      break;
    }
    const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!p) return std::nullopt;
    // Old bits are never cleared from v; they shift out at the top, and only the low ones are
    // read. For "TQ==", 19 × 64 + 16 = 1232 with 12 bits held; shifted right by the 4 left over it
    // gives 77, which is "M".
    v = (v << 6) | static_cast<unsigned>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

// The whole text must be the number: an empty string, trailing characters, a leading space or a
// value out of T's range all give nothing.
template <class T>
std::optional<T> integer(std::string_view s) {
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Here bytes is the size of the file, base64 and line prefixes included, and it is what trim()
// holds against the size limit.
struct Segment {
  std::int64_t hour = 0;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// Segments oldest first.
std::vector<Segment> segments(const std::filesystem::path& dir) {
  std::vector<Segment> out;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened, such as one not yet created, reads as an empty queue.
  if (!d) return out;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() <= kSegmentExt.size() || name.substr(name.size() - kSegmentExt.size()) != kSegmentExt) continue;
    const auto hour = integer<std::int64_t>(name.substr(0, name.size() - kSegmentExt.size()));
    if (!hour) continue;
    std::error_code ec;
    const auto path = dir / std::string(name);
    // On failure file_size returns the largest possible value, which would make trim() see a full
    // queue; such a segment counts as 0 instead.
    const auto size = std::filesystem::file_size(path, ec);
    out.push_back(Segment{*hour, path, ec ? 0 : size});
  }
  closedir(d);
  // readdir promises no order, while last_timestamp() and trim() take the last element as the
  // newest segment and oldest() reads from the front.
  std::sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) { return a.hour < b.hour; });
  return out;
}

// Calls f(timestamp, body bytes, encoded body) for each whole line; a torn or damaged line is skipped.
template <class F>
void each_line(const Segment& s, F f) {
  const auto text = store::read_file(s.path, kSegmentLimit);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    if (eol == std::string_view::npos) return;  // the last line, cut short
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 1);
    const auto first = line.find(' ');
    // With no first space, npos is passed on as it is: npos + 1 would wrap to 0 and search the
    // line from its start.
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    const auto ts = integer<std::int64_t>(line.substr(0, first));
    const auto size = integer<std::uint64_t>(line.substr(first + 1, second - first - 1));
    if (ts && size) f(*ts, *size, line.substr(second + 1));
  }
}

// Reads the newest segment alone, since segments are split by hour and no earlier one can hold a
// later timestamp. Gives 0 for an empty queue.
std::int64_t last_timestamp(const std::vector<Segment>& segs) {
  std::int64_t last = 0;
  if (!segs.empty()) each_line(segs.back(), [&](std::int64_t ts, std::uint64_t, std::string_view) { last = std::max(last, ts); });
  return last;
}

}  // namespace

// Whole days are named as days, anything else as hours rounded down: 172,800,000 ms gives "2
// days", 129,600,000 ms gives "36 hours".
std::string age_limit_text(const QueueLimits& limits) {
  constexpr std::int64_t kDayMs = 24 * kHourMs;
  if (limits.max_age_ms % kDayMs == 0) return std::to_string(limits.max_age_ms / kDayMs) + " days";
  return std::to_string(limits.max_age_ms / kHourMs) + " hours";
}

std::filesystem::path queue_dir() { return store::data_dir() / "remote_write_queue"; }

// True means queued, false means the timestamp is not newer than what is already queued or passed
// over, and an error means the directory or the line could not be written. The pusher adds the
// bool to its waiting count, so false must stay distinct from true.
Result<bool> PushQueue::append(std::int64_t timestamp_ms, std::string_view body) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return Error{ec.message()};
  const auto segs = segments(dir_);
  // The delivered mark is checked as well as the files, because trim() may have removed the
  // segments that held the latest timestamps. An entry at or below the mark would never be sent.
  if (timestamp_ms <= std::max(last_timestamp(segs), state().sent_through_ms)) return false;
  const auto path = dir_ / (std::to_string(timestamp_ms / kHourMs) + std::string(kSegmentExt));
  // The length written is that of the body before encoding, which oldest() compares with what it
  // decodes.
  if (auto st = store::append_line(path, std::to_string(timestamp_ms) + " " + std::to_string(body.size()) + " " + base64(body), 0600); !st)
    return Error{st.error()};
  return true;
}

std::vector<QueueEntry> PushQueue::oldest(std::size_t max_entries) const {
  std::vector<QueueEntry> out;
  const std::int64_t through = state().sent_through_ms;
  for (const auto& s : segments(dir_)) {
    if (out.size() >= max_entries) break;
    each_line(s, [&](std::int64_t ts, std::uint64_t size, std::string_view encoded) {
      // The callback cannot stop each_line(), so once enough entries are held the rest of the
      // segment is still walked but ignored; the check in the outer loop keeps later segments from
      // being read.
      if (ts <= through || out.size() >= max_entries) return;
      if (!out.empty() && ts <= out.back().timestamp_ms) return;  // never out of order, never twice
      // A line "1000 4 TWFu" decodes to 3 bytes, not 4, and is skipped.
      if (auto body = unbase64(encoded); body && body->size() == size) out.push_back(QueueEntry{ts, std::move(*body)});
    });
  }
  return out;
}

namespace {

// The drop counters by their names in state.json and in the metrics' `result` label.
constexpr std::pair<const char*, std::uint64_t server::RemoteWriteCounts::*> kCounters[] = {
    {"sent", &server::RemoteWriteCounts::sent},
    {"refused", &server::RemoteWriteCounts::refused},
    {"resend_refused", &server::RemoteWriteCounts::resend_refused},
    {"too_old", &server::RemoteWriteCounts::too_old},
    {"queue_full", &server::RemoteWriteCounts::queue_full},
};

}  // namespace

namespace {

// Only sent_through_ms is required; the other keys keep their defaults when absent.
QueueState parse_state(const Result<std::string>& text) {
  QueueState st;
  if (!text) return st;
  try {
    const auto j = json::Generic::parse(*text);
    st.sent_through_ms = store::integer<std::int64_t>(j.at("sent_through_ms"));
    if (j.contains("unsure_through_ms")) st.unsure_through_ms = store::integer<std::int64_t>(j["unsure_through_ms"]);
    if (j.contains("batch_entries")) st.batch_entries = store::integer<std::uint32_t>(j["batch_entries"]);
    if (j.contains("answered_through_ms")) st.answered_through_ms = store::integer<std::int64_t>(j["answered_through_ms"]);
    if (j.contains("last_success") && !j["last_success"].is_null()) st.last_success = store::integer<std::uint64_t>(j["last_success"]);
    if (j.contains("last_error_at") && !j["last_error_at"].is_null()) st.last_error_at = store::integer<std::uint64_t>(j["last_error_at"]);
    if (j.contains("last_error")) st.last_error = j["last_error"].get<std::string>();
    // A state written before the counts were kept starts them at 0.
    if (j.contains("counts"))
      for (const auto& [name, member] : kCounters)
        if (j["counts"].contains(name)) st.counts.*member = store::integer<std::uint64_t>(j["counts"][name]);
  } catch (const std::exception&) {
    // A fresh state, not st, so that a file that fails halfway leaves no mix of read and default
    // fields.
    return {};
  }
  return st;
}

}  // namespace

// Joins the saved state with the in-flight mark. The mark counts only while it is newer than both
// what was sent and what was answered: with both at 5000, a mark of 8000 raises the unsure range
// to 8000. Once an answer for 8000 is saved the mark has no effect, so nobody needs to delete it.
QueueState PushQueue::state() const {
  QueueState st = parse_state(store::read_store_text(dir_ / "state.json"));
  if (auto mark = store::read_file(dir_ / "in_flight", 64))
    if (const auto ts = integer<std::int64_t>(text::trim(*mark)); ts && *ts > std::max(st.sent_through_ms, st.answered_through_ms))
      st.unsure_through_ms = std::max(st.unsure_through_ms, *ts);
  return st;
}

// deliver() calls this just before a request leaves. Failure is not reported, and the request goes
// out unmarked.
void PushQueue::mark_in_flight(std::int64_t timestamp_ms) const {
  const std::string text = std::to_string(timestamp_ms) + "\n";
  const int fd = ::open((dir_ / "in_flight").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // A mark cut short reads as no number, that is as no mark.
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// A failure to create the directory is not returned by itself; the caller sees the status of the
// write.
Status PushQueue::save_state(const QueueState& st) const {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  json::Record j;
  j["sent_through_ms"] = st.sent_through_ms;
  j["unsure_through_ms"] = st.unsure_through_ms;
  j["batch_entries"] = st.batch_entries;
  j["answered_through_ms"] = st.answered_through_ms;
  j["last_success"] = st.last_success ? json::Record(*st.last_success) : json::Record(nullptr);
  j["last_error_at"] = st.last_error_at ? json::Record(*st.last_error_at) : json::Record(nullptr);
  j["last_error"] = st.last_error;
  j["counts"] = json::Record::object();
  // parse_state() walks the same table, so a counter added there is both saved and read back.
  for (const auto& [name, member] : kCounters) j["counts"][name] = st.counts.*member;
  return store::write_file_atomic(dir_ / "state.json", json::pretty(j), 0600);
}

// Counts by timestamp and stated length without decoding, so a line with a damaged body counts
// here although oldest() skips it.
QueueInfo PushQueue::info() const {
  QueueInfo info;
  const std::int64_t through = state().sent_through_ms;
  for (const auto& s : segments(dir_)) {
    each_line(s, [&](std::int64_t ts, std::uint64_t size, std::string_view) {
      if (ts <= through) return;
      ++info.waiting;
      info.bytes += size;
      if (!info.oldest_ms) info.oldest_ms = ts;
    });
  }
  return info;
}

// Removes whole segments, never single lines. The result counts only entries lost while still
// waiting; delivered segments go uncounted.
PushQueue::Trimmed PushQueue::trim(std::int64_t now_ms) {
  // Decided from names and sizes alone: an hour's segment holds only that hour's timestamps, so
  // the pass reads no file except one it drops with entries still waiting.
  const auto segs = segments(dir_);
  QueueState st = state();
  const std::int64_t through = st.sent_through_ms;
  std::uint64_t total = 0;
  for (const auto& s : segs) total += s.bytes;
  Trimmed dropped;
  std::vector<const Segment*> gone;
  const std::int64_t current_hour = now_ms / kHourMs;
  // Written as i + 1 < size() because size() − 1 would wrap around on an empty queue.
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {  // the newest segment is the one being written
    const auto& s = segs[i];
    const std::int64_t end_ms = (s.hour + 1) * kHourMs;
    // The mark must reach the last millisecond of the hour. Hour 2 ends at 10,800,000, so it
    // counts as delivered from a mark of 10,799,999, and only once the clock has left that hour.
    const bool delivered = s.hour < current_hour && end_ms - 1 <= through;
    // Judged by the hour's end, so a segment stays until even its latest possible entry is past
    // the limit.
    const bool too_old = end_ms <= now_ms - limits_.max_age_ms;
    // The total shrinks as segments are given up, so dropping stops once the rest fits: with sizes
    // 30, 30, 20 and a limit of 60, only the first goes, leaving 50.
    const bool over = total > limits_.max_bytes;
    if (!delivered && !too_old && !over) continue;
    if (!delivered) {
      // Both limits drop the oldest first, so what goes undelivered is always the head of the
      // queue: passing over it is a move of the delivered mark.
      std::size_t waiting = 0;
      each_line(s, [&](std::int64_t ts, std::uint64_t, std::string_view) { waiting += ts > through; });
      (too_old ? dropped.too_old : dropped.queue_full) += waiting;
      st.sent_through_ms = std::max(st.sent_through_ms, end_ms - 1);
    }
    total -= s.bytes;
    // These pointers stay valid because segs is not changed after this.
    gone.push_back(&s);
  }
  if (dropped.too_old || dropped.queue_full) {
    st.counts.too_old += dropped.too_old;
    st.counts.queue_full += dropped.queue_full;
    // Counted before the files go: a crash between the two leaves segments that the next pass
    // finds delivered and removes without counting them again.
    if (!save_state(st)) return {};
  }
  for (const auto* s : gone) ::unlink(s->path.c_str());
  return dropped;
}

void PushQueue::clear() {
  // Segments go before the state: if the process stops in between, the mark still tells which
  // remaining entries were delivered.
  for (const auto& s : segments(dir_)) ::unlink(s.path.c_str());
  ::unlink((dir_ / "state.json").c_str());
  ::unlink((dir_ / "in_flight").c_str());
}

}  // namespace kv::fleet
