// Reading day files fast: each line goes through simdjson's on-demand parser, which reads the
// fields in place without building a document. It only decides the lines it fully understands
// (the shape this program writes: the six keys and the sample count, three to seven keys per process, unescaped names, valid
// UTF-8); everything else goes to the reference parser, so the reading rules stay those of
// parse_point byte for byte, junk, torn lines and invalid UTF-8 included.
// The macOS syntax-check kit carries no simdjson headers; every real build has them (CMake requires
// the package), and without them every line simply goes to the reference parser.
#if __has_include(<simdjson.h>)
#include <simdjson.h>
#define KV_HAVE_SIMDJSON 1
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "history/day_data.hpp"

namespace kv::history {
namespace {

enum class Verdict { Point, NotAPoint, AskReference };

// Without the key "procs" written plainly, and without any escape that could spell it, a line
// cannot be a point: this passes over the score samples that share the files.
bool maybe_point(std::string_view line) {
  return line.find("\"procs\"") != std::string_view::npos || line.find('\\') != std::string_view::npos;
}

#ifdef KV_HAVE_SIMDJSON
namespace od = simdjson::ondemand;

// Names repeat on every line: a small direct-mapped table of the numbers of recent names saves
// most lookups. A slot is trusted only when the table's name of that number is the same text, so
// it stays right from one table to the next.
class NameMemo {
 public:
  std::uint32_t id(std::string_view raw, NameList& names) {
    const std::size_t h = (raw.size() * 131 + (raw.empty() ? 0 : static_cast<unsigned char>(raw[0]) * 7 +
                                                                      static_cast<unsigned char>(raw.back()) * 31 +
                                                                      static_cast<unsigned char>(raw[raw.size() / 2]))) &
                          (kSlots - 1);
    std::uint32_t& s = slots_[h];
    if (s < names.size() && names[s] == raw) return s;
    return s = names.intern(raw);
  }

 private:
  static constexpr std::size_t kSlots = 256;
  std::uint32_t slots_[kSlots] = {};
};

// A name's raw bytes when they need no unescaping; none when the reference parser must judge
// (escapes, control bytes it rejects, or a name it cuts).
bool plain_name(od::value v, std::string_view& out) {
  od::raw_json_string raw;
  if (v.get_raw_json_string().get(raw)) return false;
  const char* s = raw.raw();
  const char* q = s;
  while (*q != '"') {
    if (*q == '\\' || static_cast<unsigned char>(*q) < 0x20) return false;
    ++q;
  }
  out = std::string_view(s, static_cast<std::size_t>(q - s));
  return out.size() <= kMaxNameBytes;
}

bool finite_double(od::value v, double& out) { return !v.get_double().get(out) && std::isfinite(out); }

bool parse_procs(od::value v, PointTable& t, NameMemo& memo) {
  od::array arr;
  if (v.get_array().get(arr)) return false;
  for (auto el : arr) {
    od::object o;
    if (el.get_object().get(o)) return false;
    CompactProc p;
    IoRates io = kUnknownIo;
    unsigned seen = 0;
    for (auto f : o) {
      od::raw_json_string key;
      od::value val;
      if (f.key().get(key) || f.value().get(val)) return false;
      double d = 0;
      std::string_view name;
      if (key.unsafe_is_equal("n") && !(seen & 1)) {
        if (!plain_name(val, name)) return false;
        p.name = memo.id(name, t.names);
        seen |= 1;
      } else if (key.unsafe_is_equal("cpu") && !(seen & 2)) {
        if (!finite_double(val, d)) return false;
        p.cpu = static_cast<float>(d);
        seen |= 2;
      } else if (key.unsafe_is_equal("mem") && !(seen & 4)) {
        if (val.get_uint64().get(p.mem)) return false;
        seen |= 4;
      } else {
        std::size_t r = 0;
        while (r < kIoRates && !key.unsafe_is_equal(kIoLineKeys[r])) ++r;
        if (r == kIoRates || (seen & (8u << r)) || !finite_double(val, d)) return false;
        io[r] = static_cast<float>(d);
        seen |= 8u << r;
      }
    }
    if ((seen & 7) != 7 || !proc_in_range(p.cpu, p.mem, io)) return false;
    t.add_proc(p, io);
  }
  return true;
}

struct Reader {
  od::parser parser;
  NameMemo memo;

  Verdict read(const char* data, std::size_t len, std::size_t capacity, PointTable& t) {
    if (!maybe_point(std::string_view(data, len))) return Verdict::NotAPoint;
    const std::size_t procs_before = t.procs.size();
    const Verdict v = fast(data, len, capacity, t);
    if (v != Verdict::Point) t.cut_procs(procs_before);
    return v;
  }

  Verdict fast(const char* data, std::size_t len, std::size_t capacity, PointTable& t) {
    od::document doc;
    if (parser.iterate(data, len, capacity).get(doc)) return Verdict::AskReference;
    od::object obj;
    if (doc.get_object().get(obj)) return Verdict::AskReference;
    CompactPoint p;
    p.first_proc = static_cast<std::uint32_t>(t.procs.size());
    unsigned seen = 0;
    for (auto f : obj) {
      od::raw_json_string key;
      od::value val;
      if (f.key().get(key) || f.value().get(val)) return Verdict::AskReference;
      double d = 0;
      bool ok;
      unsigned bit;
      if (key.unsafe_is_equal("ts")) {
        bit = 1, ok = finite_double(val, p.ts);
      } else if (key.unsafe_is_equal("cpu")) {
        bit = 2, ok = finite_double(val, d), p.cpu = static_cast<float>(d);
      } else if (key.unsafe_is_equal("mem")) {
        bit = 4, ok = finite_double(val, d), p.mem = static_cast<float>(d);
      } else if (key.unsafe_is_equal("mem_used")) {
        bit = 8, ok = !val.get_uint64().get(p.mem_used);
      } else if (key.unsafe_is_equal("mem_total")) {
        bit = 16, ok = !val.get_uint64().get(p.mem_total);
      } else if (key.unsafe_is_equal("procs")) {
        bit = 32, ok = !(seen & 32) && parse_procs(val, t, memo);
      } else if (key.unsafe_is_equal("gpu")) {
        bit = 64, ok = finite_double(val, d) && d >= 0 && d <= 100, p.gpu = static_cast<float>(d);
      } else if (key.unsafe_is_equal("samples")) {
        std::uint64_t n = 0;
        bit = 128, ok = !val.get_uint64().get(n) && n <= kMaxPointSamples;
      } else {
        return Verdict::AskReference;
      }
      if (!ok || (seen & bit)) return Verdict::AskReference;
      seen |= bit;
    }
    // Nothing may follow the object: past its end the location is out of bounds.
    const char* rest = nullptr;
    if ((seen & 63) != 63 || doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS ||
        !point_in_range(p.ts, p.cpu, p.mem, p.mem_used, p.mem_total))
      return Verdict::AskReference;
    p.proc_count = static_cast<std::uint32_t>(t.procs.size() - p.first_proc);
    t.points.push_back(p);
    return Verdict::Point;
  }
};

constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
#else
struct Reader {
  Verdict read(const char* data, std::size_t len, std::size_t, PointTable&) {
    return maybe_point(std::string_view(data, len)) ? Verdict::AskReference : Verdict::NotAPoint;
  }
};
constexpr std::size_t kPadding = 64;
#endif

Reader& reader() {
  thread_local Reader r;
  return r;
}

std::atomic<std::uint64_t> reference_count{0};

bool reference(std::string_view line, PointTable& out) {
  reference_count.fetch_add(1, std::memory_order_relaxed);
  auto p = parse_point(line);
  if (!p) return false;
  out.add(*p);
  return true;
}

}  // namespace

std::uint32_t NameList::intern(std::string_view text) {
  if (2 * (ends_.size() + 1) > slots_.size()) {
    std::size_t n = std::max<std::size_t>(64, 2 * slots_.size());
    while (n < 2 * (ends_.size() + 1)) n *= 2;  // names appended without lookup are not in slots_ yet
    rehash(n);
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(text) & mask;; i = (i + 1) & mask) {
    const std::uint32_t s = slots_[i];
    if (s == 0) {
      text_.append(text);
      ends_.push_back(static_cast<std::uint32_t>(text_.size()));
      slots_[i] = static_cast<std::uint32_t>(ends_.size());
      return slots_[i] - 1;
    }
    if ((*this)[s - 1] == text) return s - 1;
  }
}

void NameList::rehash(std::size_t slots) {
  slots_.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::uint32_t k = 0; k < ends_.size(); ++k) {
    std::size_t i = std::hash<std::string_view>{}((*this)[k]) & mask;
    while (slots_[i]) i = (i + 1) & mask;
    slots_[i] = k + 1;
  }
}

void NameList::append(std::string_view text) {
  text_.append(text);
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  if (!slots_.empty()) slots_.clear();  // made again by the next intern
}

void NameList::reserve(std::size_t names, std::size_t text_bytes) {
  ends_.reserve(names);
  text_.reserve(text_bytes);
}

void NameList::shrink_to_fit() {
  text_.shrink_to_fit();
  ends_.shrink_to_fit();
}

void PointTable::add(const AggPoint& p) {
  CompactPoint c{p.ts, p.cpu, p.mem, p.mem_used, p.mem_total, static_cast<std::uint32_t>(procs.size()),
                 static_cast<std::uint32_t>(p.procs.size()), p.gpu};
  for (const auto& pp : p.procs) add_proc(CompactProc{names.intern(pp.n.view()), pp.cpu, pp.mem}, pp.io);
  points.push_back(c);
}

void PointTable::add_proc(const CompactProc& proc, const IoRates& rates) {
  // The column starts with the first entry that knows a rate; the ones before it knew none.
  if (!io.empty() || std::any_of(rates.begin(), rates.end(), [](float r) { return !std::isnan(r); })) {
    io.resize(procs.size(), kUnknownIo);
    io.push_back(rates);
  }
  procs.push_back(proc);
}

AggPoint PointTable::expand(const CompactPoint& c, std::vector<Name>& shared) const {
  AggPoint p{c.ts, c.cpu, c.mem, c.mem_used, c.mem_total, {}};
  p.gpu = c.gpu;
  p.procs.reserve(c.proc_count);
  if (shared.size() < names.size()) shared.resize(names.size());
  for (std::uint32_t i = 0; i < c.proc_count; ++i) {
    const CompactProc& pp = procs[c.first_proc + i];
    if (!shared[pp.name]) shared[pp.name] = Name::of(names[pp.name]);
    ProcPoint e{shared[pp.name], pp.cpu, pp.mem};
    e.io = io_of(c.first_proc + i);
    p.procs.push_back(e);
  }
  return p;
}

void PointTable::shrink_to_fit() {
  points.shrink_to_fit();
  procs.shrink_to_fit();
  io.shrink_to_fit();
  names.shrink_to_fit();
  point_cpu_minutes.shrink_to_fit();
  proc_cpu_minutes.shrink_to_fit();
}

std::size_t day_parse_padding() { return kPadding; }

std::uint64_t reference_reads() { return reference_count.load(std::memory_order_relaxed); }

bool parse_line_into(std::string_view line, PointTable& out) {
  // The fast parser reads past the end of what it is given: give it a padded copy.
  std::string padded(line);
  padded.append(kPadding, ' ');
  switch (reader().read(padded.data(), line.size(), padded.size(), out)) {
    case Verdict::Point: return true;
    case Verdict::NotAPoint: return false;
    case Verdict::AskReference: return reference(line, out);
  }
  return false;
}

void parse_day_line(const char* data, std::size_t len, std::size_t capacity, PointTable& out) {
  // A day past its bound keeps what it has: the rest of the file costs no memory.
  if (out.points.size() >= kMaxDayPoints || out.procs.size() >= kMaxDayProcs || out.names.text_bytes() >= kMaxDayNameBytes)
    return;
  if (reader().read(data, len, capacity, out) == Verdict::AskReference) reference(std::string_view(data, len), out);
}

void parse_day_lines(const char* data, std::size_t size, PointTable& out) {
  const char* end = data + size;
  const std::size_t capacity_end = size + kPadding;
  for (const char* p = data; p < end;) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = nl ? nl : end;
    std::size_t len = static_cast<std::size_t>(stop - p);
    if (len > 0 && p[len - 1] == '\r') --len;
    parse_day_line(p, len, capacity_end - static_cast<std::size_t>(p - data), out);
    p = nl ? nl + 1 : end;
  }
}

}  // namespace kv::history
