// The `fleet` commands: set, status, test, off.
#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "alerts/alerts.hpp"
#include "fleet/fleet.hpp"
#include "util/fail.hpp"
#include "util/store.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/term.hpp"

namespace kv::fleet {
namespace {

using term::print;

// Takes whole seconds since the epoch; the queue keeps milliseconds, so its timestamps must be
// divided by 1000 before they come here.
std::string when(std::uint64_t epoch_s) { return timeutil::format_local(static_cast<std::time_t>(epoch_s), "%Y-%m-%d %H:%M:%S"); }

// A password written into the URL is not for the screen.
std::string shown_url(const std::string& url) {
  const auto scheme = url.find("://");
  const auto at = url.find('@');
  // Without a "://", scheme + 3 wraps round to 2; the search is still well defined, and the next
  // test returns before its result matters.
  const auto slash = url.find('/', scheme + 3);
  if (scheme == std::string::npos || at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
  return url.substr(0, scheme + 3) + "***" + url.substr(at);
}

// Gives the text that goes between the braces of a series, such as: instance="web1", job="node".
// Keeps the order of the labels it is given.
std::string labels_line(const std::vector<server::MetricLabel>& labels) {
  std::string out;
  for (const auto& l : labels) out += fmt::format("{}{}=\"{}\"", out.empty() ? "" : ", ", l.name, server::escape_label_value(l.value));
  return out;
}

// A path as one word for a POSIX shell.
std::string shell_word(const std::string& s) {
  // The empty string is quoted as well: bare, it would vanish from the command line instead of
  // standing as an argument.
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789/._-+,:@%=") == std::string::npos)
    return s;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// The unit is chosen before rounding: 1023 gives "1023 B", 1536 gives "1.5 KiB", and one byte
// short of a MiB still reads "1024.0 KiB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < (1u << 20)) return fmt::format("{:.1f} KiB", bytes / 1024.0);
  return fmt::format("{:.1f} MiB", bytes / 1048576.0);
}

// Every kind of drop that happened, by its count.
std::string dropped_line(const server::RemoteWriteCounts& c, const QueueLimits& limits) {
  const std::pair<std::uint64_t, std::string> kinds[] = {
      {c.refused, "refused by the receiver"},
      {c.resend_refused, "refused when sent again after a send that got no answer (most likely stored by it)"},
      {c.too_old, fmt::format("older than the queue keeps ({})", age_limit_text(limits))},
      {c.queue_full, fmt::format("the queue was full ({} MiB)", limits.max_bytes >> 20)},
  };
  std::uint64_t total = 0;
  std::string why;
  for (const auto& [n, what] : kinds) {
    // Zero counts are left out, so 3 refused and 2 lost to a full queue at the default limit read
    // "5 sample set(s): 3 refused by the receiver, 2 the queue was full (64 MiB)".
    if (!n) continue;
    total += n;
    why += fmt::format("{}{} {}", why.empty() ? "" : ", ", n, what);
  }
  return total ? fmt::format("{} sample set(s): {}", total, why) : "none";
}

// A secret that others may read is no secret; said on every command that reads one.
std::string secret_warnings(const RemoteWriteConfig& c) {
  std::string out;
  for (const auto* f : {&c.bearer_token_file, &c.basic_password_file}) {
    struct stat st {};
    // The order matters: the path is dereferenced only once it is known to be set. A file that
    // cannot be examined gives no warning. 077 covers the group and other bits, so 0640 warns and
    // 0600 does not.
    if (!*f || ::stat((*f)->c_str(), &st) != 0 || (st.st_mode & 077) == 0) continue;
    out += fmt::format("  \x1b[33m⚠\x1b[0m {} can be read by other users: chmod 600 {}\n", text::printable(**f),
                       text::printable(shell_word(**f)));
  }
  return out;
}

}  // namespace

// Builds the settings from defaults, not from the stored ones, so an option left out is reset:
// labels from an earlier set are gone unless given again. Every check comes before save_config, so
// a rejected option leaves the store as it was.
int run_fleet_set(const SetOptions& o) {
  if (auto bad = invalid_url(o.url)) return fail(*bad);
  RemoteWriteConfig c;
  c.enabled = true;
  c.url = o.url;
  for (const auto& l : o.labels) {
    // Splits at the first '=', so the value may hold more of them: "a=b=c" is the label a with the
    // value "b=c".
    const auto eq = l.find('=');
    if (eq == std::string::npos) return fail(fmt::format("Label must be NAME=VALUE: {}", l));
    const std::string name = l.substr(0, eq);
    if (auto bad = invalid_label_name(name)) return fail(*bad);
    // A name given twice keeps its last value.
    c.labels[name] = l.substr(eq + 1);
  }
  if (o.interval_seconds) {
    if (*o.interval_seconds < kMinInterval || *o.interval_seconds > kMaxInterval)
      return fail(fmt::format("Interval must be {}-{} seconds", kMinInterval, kMaxInterval));
    c.interval_seconds = *o.interval_seconds;
  }
  // Together these two checks leave no credentials, a bearer token file, or a basic user with or
  // without a password file.
  if (o.bearer_token_file && o.basic_user) return fail("Use either a bearer token or basic auth, not both");
  if (o.basic_password_file && !o.basic_user) return fail("--password-file needs --basic-user");
  // Files are checked now, so a typo shows here rather than as a failed send much later.
  for (const auto* f : {&o.bearer_token_file, &o.basic_password_file}) {
    if (!*f) continue;
    // Stored as an absolute path, so that it means the same file to a process started in another
    // directory.
    const std::filesystem::path p = std::filesystem::absolute(**f);
    // The contents are read only to prove that they can be; just the path is kept.
    if (auto text = store::read_file(p, 64 * 1024); !text) return fail(fmt::format("Cannot read {}: {}", p.string(), text.error()));
    (f == &o.bearer_token_file ? c.bearer_token_file : c.basic_password_file) = p.string();
  }
  c.basic_user = o.basic_user;
  if (auto st = save_config(c); !st) return fail(st.error());
  std::string out = fmt::format("\n  \x1b[32m✓\x1b[0m Remote write on: {}\n", text::printable(shown_url(c.url)));
  out += fmt::format("    Labels:   {}\n", text::printable(labels_line(push_labels(c, alerts::host_name()))));
  out += fmt::format("    Interval: {} s\n", c.interval_seconds);
  out += secret_warnings(c);
  out += "    The running dashboard server starts pushing within a minute. Check the receiver with: kestoravin fleet test\n\n";
  return print(out);
}

// Reports from the stored settings and the queue's files alone; it does not contact the receiver.
int run_fleet_status() {
  const RemoteWriteConfig c = load_config();
  PushQueue queue(queue_dir());
  const QueueInfo info = queue.info();
  const QueueState st = queue.state();
  std::string out = "\n  Fleet (remote write)\n  " + text::repeat("─", 20) + "\n\n";
  if (!c.enabled) {
    out += "  Status:       off\n";
    out += "  Turn it on with: kestoravin fleet set <URL>\n\n";
    return print(out);
  }
  out += "  Status:       on\n";
  out += fmt::format("  URL:          {}\n", text::printable(shown_url(c.url)));
  out += fmt::format("  Labels:       {}\n", text::printable(labels_line(push_labels(c, alerts::host_name()))));
  out += fmt::format("  Interval:     {} s\n", c.interval_seconds);
  if (c.bearer_token_file) out += fmt::format("  Auth:         bearer token from {}\n", text::printable(*c.bearer_token_file));
  else if (c.basic_user) out += fmt::format("  Auth:         basic, user {}\n", text::printable(*c.basic_user));
  else out += "  Auth:         none\n";
  // The other branch dereferences oldest_ms, so info() must give an oldest time whenever it counts
  // something waiting.
  if (info.waiting == 0) out += "  Queue:        empty\n";
  else
    out += fmt::format("  Queue:        {} sample set(s) waiting ({}), oldest {}\n", info.waiting, size_text(info.bytes),
                       when(static_cast<std::uint64_t>(*info.oldest_ms / 1000)));
  out += fmt::format("  Sent:         {} sample set(s)\n", st.counts.sent);
  out += fmt::format("  Dropped:      {}\n", dropped_line(st.counts, queue.limits()));
  out += fmt::format("  Last success: {}\n", st.last_success ? when(*st.last_success) : "never");
  if (st.last_error_at) out += fmt::format("  Last error:   {} {}\n", when(*st.last_error_at), text::printable(st.last_error));
  else out += "  Last error:   none\n";
  return print(out + secret_warnings(c) + "\n");
}

// Sends once, directly, without the queue: the waiting entries, the counts and the last success or
// error shown by status are not touched here.
int run_fleet_test() {
  const RemoteWriteConfig c = load_config();
  if (!c.enabled) return fail("Remote write is off. Set it up with: kestoravin fleet set <URL>");
  // A series of its own, so that the test can never land between queued samples of the real ones.
  const auto now_ms = static_cast<std::int64_t>(timeutil::now_epoch() * 1000);
  // One gauge with the value 1 and no labels of its own; the encoder adds the name and the
  // configured labels, as for real series.
  std::vector<server::MetricFamily> families{{"kestoravin_fleet_test", "gauge", "", {server::MetricSample{{}, 1}}}};
  const auto body = compress(encode_write_request(families, push_labels(c, alerts::host_name()), now_ms));
  const SendOutcome out = send_body(c, body);
  // Retry and Drop both count as failure, since nothing here tries again.
  if (out.kind != SendOutcome::Kind::Sent) return fail(fmt::format("Test sample not accepted: {}", out.error));
  return print(fmt::format("\n  \x1b[32m✓\x1b[0m The receiver accepted a test sample: kestoravin_fleet_test{{{}}}\n\n",
                           text::printable(labels_line(push_labels(c, alerts::host_name())))));
}

int run_fleet_off() {
  // Only the switch changes; the URL, labels and credential paths are written back as loaded.
  RemoteWriteConfig c = load_config();
  c.enabled = false;
  // Saved before the queue is cleared: if this fails, remote write stays on and the waiting
  // samples are kept.
  if (auto st = save_config(c); !st) return fail(st.error());
  PushQueue queue(queue_dir());
  // Counted before clear(), which leaves nothing to count for the message.
  const std::size_t waiting = queue.info().waiting;
  // Off means nothing more leaves the machine, including what was waiting.
  queue.clear();
  return print(fmt::format("\n  \x1b[32m✓\x1b[0m Remote write off{}\n\n",
                           waiting ? fmt::format("; {} waiting sample set(s) discarded", waiting) : std::string()));
}

}  // namespace kv::fleet
