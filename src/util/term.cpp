/*
 * Replaces stdout, and stderr where colour is unwanted, with stdio streams whose bytes end in
 * sink_write. That callback runs the text through a ColourFilter when its Sink asks for it, writes
 * the result to the descriptor and keeps the first error. init_output makes the choice from the
 * environment and the terminal checks, so the query functions give useful answers only after it
 * has run.
 */
#include "util/term.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/output_stream.hpp"

namespace kv::term {

bool colour_wanted(const char* force, const char* no_color, const char* clicolor, bool terminal) {
  // "0" or an empty value doesn't turn colour off here; it only leaves the decision to the tests
  // below.
  if (force && *force && std::string_view(force) != "0") return true;
  if (no_color && *no_color) return false;
  if (clicolor && std::string_view(clicolor) == "0") return false;
  return terminal;
}

std::string ColourFilter::feed(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    if (held_.empty()) {
      if (ch == '\x1b') held_ = ch;
      else out += ch;
      continue;
    }
    held_ += ch;
    if (held_.size() == 2) {
      if (ch != '[') {
        out += held_;
        held_.clear();
      }
    } else if ((ch >= '0' && ch <= '9') || ch == ';') {
      // ESC, '[' and 63 parameter bytes make 65, which ends the hold, so endless digits can't grow
      // held_ without limit.
      if (held_.size() > 64) {  // no colour is that long: give it back as it came
        out += held_;
        held_.clear();
      }
    } else {
      // "ESC[1;31m" vanishes, while "ESC[2K" comes out whole. held_ outlives the call, so "ESC[3"
      // followed by "1m" in the next piece is dropped too.
      if (ch != 'm') out += held_;
      held_.clear();
    }
  }
  return out;
}

namespace {

struct Sink {
  Sink(int f, bool drop_colour) : fd(f), filter(drop_colour) {}
  int fd;
  bool filter;
  std::atomic<bool> exact{false};
  std::atomic<int> first_error{0};
  ColourFilter colour;  // used under the stream's own lock
};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

long sink_write(void* cookie, const char* data, std::size_t size) {
  auto* s = static_cast<Sink*>(cookie);
  bool ok;
  if (s->filter && !s->exact) {
    const std::string kept = s->colour.feed(std::string_view(data, size));
    ok = write_all(s->fd, kept.data(), kept.size());
  } else {
    ok = write_all(s->fd, data, size);
  }
  // Reports the size stdio handed over, not the filtered count, because a smaller number would
  // read as a short write.
  if (ok) return static_cast<long>(size);
  const int err = errno ? errno : EIO;
  int none = 0;
  // Swaps only while first_error is still 0, so later failures don't replace the first.
  s->first_error.compare_exchange_strong(none, err);
  errno = err;
  return -1;
}

Sink* out_sink = nullptr;
bool out_terminal = false;
bool dumb = false;

Sink* wrap(std::FILE*& stream, int fd, bool filter, int buffering) {
  auto* sink = new Sink(fd, filter);  // lives as long as the stream, the whole run
  std::FILE* f = platform::open_output_stream(sink, &sink_write);
  if (!f) {
    delete sink;
    return nullptr;
  }
  std::setvbuf(f, nullptr, buffering, buffering == _IONBF ? 0 : BUFSIZ);
  stream = f;
  return sink;
}

}  // namespace

bool dumb_terminal(const char* term) { return term && std::string_view(term) == "dumb"; }

void init_output() {
  out_terminal = ::isatty(STDOUT_FILENO) == 1;
  dumb = dumb_terminal(std::getenv("TERM"));
  // A dumb terminal prints colour codes as text: for colour it counts as no terminal at all.
  const bool err_terminal = ::isatty(STDERR_FILENO) == 1 && !dumb;
  const char* force = std::getenv("CLICOLOR_FORCE");
  const char* no_color = std::getenv("NO_COLOR");
  const char* clicolor = std::getenv("CLICOLOR");
  // stdout is always wrapped, so that a failed write is remembered with its own error.
  out_sink = wrap(stdout, STDOUT_FILENO, !colour_wanted(force, no_color, clicolor, out_terminal && !dumb),
                  out_terminal ? _IOLBF : _IOFBF);
  if (!colour_wanted(force, no_color, clicolor, err_terminal)) wrap(stderr, STDERR_FILENO, true, _IONBF);
}

bool stdout_is_terminal() { return out_terminal; }
bool screen_redraws() { return !dumb; }

// Text still in the stdio buffer has not reached the sink, so flush stdout before relying on a 0.
int stdout_write_error() { return out_sink ? out_sink->first_error.load() : 0; }

int print(const std::string& out) {
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

void write_exact(std::string_view bytes) {
  // Filtering happens when the buffer drains, not at fwrite. Earlier text must leave before exact
  // is set, and these bytes before it is cleared.
  std::fflush(stdout);
  if (out_sink) out_sink->exact = true;
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
  if (out_sink) out_sink->exact = false;
}

}  // namespace kv::term
