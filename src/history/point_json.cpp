// The day-file line of a point: written with the JSON writer, read by a small parser that fills
// the point directly (a 30-day query reads some 45 000 lines; no DOM is built and thrown away).
#include <charconv>
#include <cmath>

#include "history/history.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kv::history {

// Builds one record per process, then the point around them, and returns it as compact JSON.
// parse_point() is the reader of this line and insists on the six keys that are always written
// here: "ts", "cpu", "mem", "mem_used", "mem_total" and "procs". The merged cpu_minutes sums are
// not written, so a point read back counts as a single minute.
std::string serialize_point(const AggPoint& p) {
  using J = json::Record;
  J procs = J::array();
  for (const auto& pp : p.procs) {
    J e;
    e["n"] = pp.n.str();
    e["cpu"] = json::f32<J>(pp.cpu);
    e["mem"] = pp.mem;
    for (std::size_t k = 0; k < kIoRates; ++k) {
      const float r = pp.io[k];
      // NaN has no JSON number and the parser refuses null, so an unknown rate is left out; on
      // reading it stays NaN from ProcPoint's default.
      if (std::isnan(r)) continue;
      // Minute points hold whole bytes per second, written as integers.
      if (r >= 0.0f && r < 9.0e15f && std::trunc(r) == r)
        e[kIoLineKeys[k]] = static_cast<std::uint64_t>(r);
      else
        e[kIoLineKeys[k]] = json::f32<J>(r);
    }
    procs.push_back(std::move(e));
  }
  J j;
  j["ts"] = p.ts;
  j["cpu"] = json::f32<J>(p.cpu);
  j["mem"] = json::f32<J>(p.mem);
  j["mem_used"] = p.mem_used;
  j["mem_total"] = p.mem_total;
  if (!std::isnan(p.gpu)) j["gpu"] = json::f32<J>(p.gpu);
  j["procs"] = std::move(procs);
  // 0 stands for "not known" and is also what a parsed point holds when the key is absent.
  if (p.samples > 0) j["samples"] = p.samples;
  return json::compact(j);
}

namespace {

// A forward-only scanner over text it does not own: the line must outlive it. A method that
// returns false may have moved the position or half filled its output, so callers give up on the
// whole line at the first failure instead of trying another reading.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Does not skip whitespace itself; call ws() first when trailing blanks are allowed.
  bool at_end() const { return p_ == end_; }
  bool eat(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return p_ < end_ && *p_ == c;
  }

  // Decodes into a buffer the caller can reuse from one string to the next. Bytes from 0x20 up are
  // copied as they are, without a check that they form valid UTF-8.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') return true;
      // The cast matters where char is signed: bytes of 0x80 and above would otherwise be negative
      // and every non-ASCII name would be refused as a control character.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {  // a surrogate pair
            std::uint32_t lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low half with no high half before it is no character and could not be encoded as
            // UTF-8.
            return false;
          }
          text::append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // A JSON number token; null and anything else fail.
  bool number_token(std::string_view& tok) {
    ws();
    const char* s = p_;
    const char* q = p_;
    if (q < end_ && *q == '-') ++q;
    if (q == end_ || *q < '0' || *q > '9') return false;
    // A leading zero ends the integer part, as JSON demands: "012" gives the token "0" and leaves
    // "12", on which the caller's search for a comma or closing bracket then fails.
    if (*q == '0') {
      ++q;
    } else {
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q < end_ && *q == '.') {
      ++q;
      if (q == end_ || *q < '0' || *q > '9') return false;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || *q < '0' || *q > '9') return false;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    // The token is a view into the line, not a copy. The position passes it only now that the
    // whole number has proved well formed.
    tok = std::string_view(s, static_cast<std::size_t>(q - s));
    p_ = q;
    return true;
  }

  bool f64(double& out) {
    std::string_view t;
    if (!number_token(t)) return false;
    const auto v = text::parse_f64(t);
    if (!v || !std::isfinite(*v)) return false;
    out = *v;
    return true;
  }
  bool f32(float& out) {
    double d;
    if (!f64(d)) return false;
    out = static_cast<float>(d);
    return true;
  }
  // Unsigned integers only: no sign, fraction or exponent.
  bool u64(std::uint64_t& out) {
    std::string_view t;
    if (!number_token(t) || t.find_first_of("-.eE") != std::string_view::npos) return false;
    // from_chars reports overflow, so 18446744073709551616 (2^64) fails rather than wrapping to 0.
    auto [e, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && e == t.data() + t.size();
  }

  // Steps over a value of any kind, so that lines with keys unknown to this reader still parse.
  // The skipped text must still be well formed, or the line fails.
  bool skip_value(int depth = 0) {
    // Bounds the recursion, and so the stack one line can use: the outermost value is depth 0, so
    // 33 arrays inside one another pass and a 34th fails.
    if (depth > 32) return false;
    ws();
    if (p_ == end_) return false;
    std::string scratch;
    std::string_view tok;
    switch (*p_) {
      case '"': return string(scratch);
      case '{':
        ++p_;
        if (eat('}')) return true;
        do {
          if (!string(scratch) || !eat(':') || !skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      case '[':
        ++p_;
        if (eat(']')) return true;
        do {
          if (!skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number_token(tok);
    }
  }

 private:
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  const char* p_;
  const char* end_;
};

// Calls field(key) for each member of an object; a key seen twice fails the parse.
template <class Field>
bool object(Cursor& c, std::string& key, Field&& field) {
  // field must consume the member's value, since the next thing expected is a comma or the closing
  // brace. A trailing comma fails, because a key has to follow it.
  if (!c.eat('{')) return false;
  if (c.eat('}')) return true;
  do {
    if (!c.string(key) || !c.eat(':') || !field(key)) return false;
  } while (c.eat(','));
  return c.eat('}');
}

// Expects a fresh ProcPoint: rates the entry does not mention keep their NaN default. key and name
// are scratch buffers lent by parse_point so that they are reused across entries.
bool parse_proc(Cursor& c, std::string& key, std::string& name, ProcPoint& out) {
  unsigned seen = 0;
  // One bit per known key: 1, 2 and 4 for the required three, then 8 << r for the rates, 8 to 128.
  // A repeat finds its bit set and fails the entry.
  auto once = [&](unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  };
  const bool ok = object(c, key, [&](const std::string& k) {
    if (k == "n") return once(1) && c.string(name);
    if (k == "cpu") return once(2) && c.f32(out.cpu);
    if (k == "mem") return once(4) && c.u64(out.mem);
    for (std::size_t r = 0; r < kIoRates; ++r)
      if (k == kIoLineKeys[r]) return once(8u << r) && c.f32(out.io[r]);
    return c.skip_value();
  });
  if (!ok || (seen & 7) != 7 || !proc_in_range(out.cpu, out.mem, out.io)) return false;
  // The shared name is looked up only after every check has passed, so a refused entry never
  // creates one.
  out.n = Name::of(history_name(name));
  return true;
}

}  // namespace

// Each known key sets a bit in seen. The required six add up to 63, while "gpu" (64) and "samples"
// (128) are optional. A line without "mem_total" ends at 47 and is refused. One bad process entry
// also refuses the whole line, so a point is never returned with part of its processes.
std::optional<AggPoint> parse_point(std::string_view line) {
  Cursor c(line);
  AggPoint p;
  std::string key, inner_key, name;
  unsigned seen = 0;
  auto once = [&](unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  };
  const bool ok = object(c, key, [&](const std::string& k) {
    if (k == "ts") return once(1) && c.f64(p.ts);
    if (k == "cpu") return once(2) && c.f32(p.cpu);
    if (k == "mem") return once(4) && c.f32(p.mem);
    if (k == "mem_used") return once(8) && c.u64(p.mem_used);
    if (k == "mem_total") return once(16) && c.u64(p.mem_total);
    // Checked here because point_in_range() is not given the GPU figure.
    if (k == "gpu") return once(64) && c.f32(p.gpu) && p.gpu >= 0.0f && p.gpu <= 100.0f;
    if (k == "procs") {
      if (!once(32) || !c.eat('[')) return false;
      if (c.eat(']')) return true;
      do {
        ProcPoint pp;
        if (!parse_proc(c, inner_key, name, pp)) return false;
        p.procs.push_back(pp);
      } while (c.eat(','));
      return c.eat(']');
    }
    if (k == "samples") {
      std::uint64_t n = 0;
      // The bound is tested on the 64-bit value, before the narrowing below could cut a huge count
      // down to a plausible one.
      if (!once(128) || !c.u64(n) || n > kMaxPointSamples) return false;
      p.samples = static_cast<std::uint32_t>(n);
      return true;
    }
    return c.skip_value();
  });
  // Blanks may follow the closing brace; anything else there makes at_end() false and refuses the
  // line.
  c.ws();
  if (!ok || (seen & 63) != 63 || !c.at_end() || !point_in_range(p.ts, p.cpu, p.mem, p.mem_used, p.mem_total)) return std::nullopt;
  return p;
}

namespace {
// A power of two, so its conversion to float in proc_in_range() is exact.
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 50;
bool percent(float v) { return v >= 0.0f && v <= 100.0f; }  // false for NaN too
}  // namespace

bool point_in_range(double ts, float cpu, float mem, std::uint64_t mem_used, std::uint64_t mem_total) {
  // Written as "inside the range" tests, so a NaN time fails as well.
  return ts >= 0.0 && ts < 95'617'584'000.0 && percent(cpu) && percent(mem) && mem_used <= kMaxBytes &&
         mem_total <= kMaxBytes;
}

bool proc_in_range(float cpu, std::uint64_t mem, const IoRates& io) {
  for (const float r : io)
    if (!std::isnan(r) && !(r >= 0.0f && r <= static_cast<float>(kMaxBytes))) return false;
  // 100 percent per core: 1024 cores make 102,400.
  return cpu >= 0.0f && cpu <= 102'400.0f && mem <= kMaxBytes;
}

}  // namespace kv::history
