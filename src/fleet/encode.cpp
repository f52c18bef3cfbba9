// The WriteRequest message written field by field: one message of four small types does not
// warrant a code generator and its runtime library in every build.
//   WriteRequest { repeated TimeSeries timeseries = 1; }
//   TimeSeries   { repeated Label labels = 1; repeated Sample samples = 2; }
//   Label        { string name = 1; string value = 2; }
//   Sample       { double value = 1; int64 timestamp = 2; }
// Every real build has snappy (CMake requires it); the macOS syntax-check kit carries no snappy
// headers, so it is given the two declarations this file uses, as the library declares them.
#if __has_include(<snappy.h>)
#include <snappy.h>
#else
#include <cstddef>
#include <string>
namespace snappy {
std::size_t Compress(const char* input, std::size_t input_length, std::string* compressed);
bool Uncompress(const char* compressed, std::size_t compressed_length, std::string* uncompressed);
}  // namespace snappy
#endif

#include <algorithm>
#include <bit>
#include <cstring>

#include "fleet/fleet.hpp"

namespace kv::fleet {
namespace {

enum Wire : unsigned { Varint = 0, Fixed64 = 1, Bytes = 2 };

void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
void key(std::string& out, unsigned field, Wire wire) { varint(out, (field << 3) | wire); }
void bytes(std::string& out, unsigned field, std::string_view b) {
  key(out, field, Bytes);
  varint(out, b.size());
  out.append(b);
}

void label(std::string& series, std::string_view name, std::string_view value) {
  std::string l;
  bytes(l, 1, name);
  bytes(l, 2, value);
  bytes(series, 1, l);
}

void sample(std::string& series, double value, std::int64_t timestamp_ms) {
  std::string s;
  key(s, 1, Fixed64);
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) s += static_cast<char>((bits >> (8 * i)) & 0xff);  // little-endian on the wire
  key(s, 2, Varint);
  varint(s, static_cast<std::uint64_t>(timestamp_ms));  // int64: negative values as their two's complement
  bytes(series, 2, s);
}

}  // namespace

std::string encode_write_request(const std::vector<server::MetricFamily>& families, const std::vector<server::MetricLabel>& extra,
                                 std::int64_t timestamp_ms) {
  std::string out;
  std::vector<const server::MetricLabel*> labels;
  std::string series;
  for (const auto& f : families) {
    const server::MetricLabel name{"__name__", f.name};
    for (const auto& s : f.samples) {
      labels.clear();
      labels.push_back(&name);
      for (const auto& l : s.labels) labels.push_back(&l);
      for (const auto& l : extra)
        if (std::none_of(s.labels.begin(), s.labels.end(), [&](const server::MetricLabel& own) { return own.name == l.name; }))
          labels.push_back(&l);
      // Receivers expect a series' labels sorted by name.
      std::sort(labels.begin(), labels.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
      series.clear();
      for (const auto* l : labels) label(series, l->name, l->value);
      sample(series, s.value, timestamp_ms);
      bytes(out, 1, series);
    }
  }
  return out;
}

std::string compress(std::string_view raw) {
  std::string out;
  snappy::Compress(raw.data(), raw.size(), &out);
  return out;
}

Result<std::string> uncompress(std::string_view compressed) {
  std::string out;
  if (!snappy::Uncompress(compressed.data(), compressed.size(), &out)) return Error{"not a snappy block"};
  return out;
}

}  // namespace kv::fleet
