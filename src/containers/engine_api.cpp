// The engine's replies, as Docker and Podman's compatible service write them. Every number is
// optional: engines leave out what their cgroup setup cannot tell (Podman writes empty lists
// for block I/O, Docker on cgroup v2 has no "cache").
#include <fmt/format.h>

#include <set>

#include "containers/containers.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace kv::containers {
namespace {

using J = json::Generic;

// Accepts only integers the JSON parser stored as unsigned: a negative number, a fraction or a
// number in quotes counts as absent, just like a missing key or a parent that is no object.
std::optional<std::uint64_t> unsigned_at(const J& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Missing and wrongly typed values both come back as "", so callers test for empty and choose
// their own default.
std::string string_at(const J& j, std::string_view key) {
  if (!j.is_object()) return {};
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a shared null instead of failing, which lets lookups be nested through levels an engine
// left out. Otherwise the reference points into j, so j must outlive it.
const J& member(const J& j, std::string_view key) {
  static const J none;
  if (!j.is_object()) return none;
  const auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// Keeps the engine's order and drops repeats by comparing the finished text. Entries without a
// private port are skipped.
std::vector<std::string> ports_of(const J& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  std::set<std::string> seen;  // an engine lists a port once per address family
  for (const auto& p : list) {
    const auto priv = unsigned_at(p, "PrivatePort");
    if (!priv) continue;
    const std::string type = string_at(p, "Type").empty() ? "tcp" : string_at(p, "Type");
    std::string text;
    if (const auto pub = unsigned_at(p, "PublicPort")) {
      std::string ip = string_at(p, "IP");
      if (ip.empty() || ip == "::") ip = "0.0.0.0";
      text = fmt::format("{}:{}->{}/{}", ip, *pub, *priv, type);
    } else {
      // A port that is exposed but not published has no host side, for example "80/tcp".
      text = fmt::format("{}/{}", *priv, type);
    }
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

Result<std::vector<EngineContainer>> parse_container_list(std::string_view body) {
  // The last argument turns parse exceptions off; malformed text yields a discarded value, tested
  // next.
  const J j = J::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Error{"the engine's container list is not a JSON list"};
  std::vector<EngineContainer> out;
  for (const auto& c : j) {
    EngineContainer e;
    e.id = string_at(c, "Id");
    if (e.id.empty()) continue;
    if (const auto& names = member(c, "Names"); names.is_array() && !names.empty() && names[0].is_string())
      e.name = names[0].get<std::string>();
    // Engines write names with a leading slash, "/web" for web. It goes before the empty test
    // below, so a bare "/" also falls back to the id.
    if (!e.name.empty() && e.name[0] == '/') e.name.erase(0, 1);
    // The monitor shortens ids the same way for containers it knows only by cgroup.
    if (e.name.empty()) e.name = e.id.substr(0, 12);
    e.image = string_at(c, "Image");
    e.state = string_at(c, "State");
    if (e.state.empty()) e.state = "unknown";
    e.ports = ports_of(member(c, "Ports"));
    out.push_back(std::move(e));
  }
  return out;
}

// Counters are returned as the engine gives them, totals since the start; the monitor needs two
// replies to make a rate. A missing field stays unset and is no error.
Result<EngineStats> parse_container_stats(std::string_view body) {
  const J j = J::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error{"the engine's statistics are not a JSON object"};
  EngineStats s;
  s.cpu_ns = unsigned_at(member(member(j, "cpu_stats"), "cpu_usage"), "total_usage");
  const J& mem = member(j, "memory_stats");
  if (const auto usage = unsigned_at(mem, "usage")) {
    // What the engine's own tools show: the page cache the kernel may drop is not the container's.
    const J& st = member(mem, "stats");
    // Tried in order: cgroup v2's name, then v1's hierarchical total, then the plain cache figure
    // as a last resort.
    auto cache = unsigned_at(st, "inactive_file");
    if (!cache) cache = unsigned_at(st, "total_inactive_file");
    if (!cache) cache = unsigned_at(st, "cache");
    // A cache larger than the usage would wrap the unsigned subtraction, so the full usage is kept
    // then. With 100 MiB used and 30 MiB inactive the result is 70 MiB.
    s.memory_bytes = cache && *cache <= *usage ? *usage - *cache : *usage;
  }
  // No limit may arrive as 0 or, on cgroup v1, as a number close to 2^63; both leave the field
  // unset.
  if (const auto limit = unsigned_at(mem, "limit"); limit && *limit > 0 && *limit < (1ULL << 62)) s.memory_limit_bytes = limit;
  // Sums over all of the container's interfaces. Without a networks object both totals stay unset,
  // while an empty object gives zeros.
  if (const J& nets = member(j, "networks"); nets.is_object()) {
    std::uint64_t rx = 0, tx = 0;
    for (const auto& [name, n] : nets.items()) {
      rx += unsigned_at(n, "rx_bytes").value_or(0);
      tx += unsigned_at(n, "tx_bytes").value_or(0);
    }
    s.net_receive_bytes = rx;
    s.net_send_bytes = tx;
  }
  if (const J& io = member(member(j, "blkio_stats"), "io_service_bytes_recursive"); io.is_array()) {
    platform::IoBytes b;
    for (const auto& e : io) {
      std::string op = string_at(e, "op");
      // The operation is "Read" on cgroup v1 and "read" on v2. Others, such as v1's Total, are not
      // added, as they would count the same bytes again.
      for (auto& c : op) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto v = unsigned_at(e, "value").value_or(0);
      if (op == "read") b.read += v;
      if (op == "write") b.write += v;
    }
    s.io = b;
  }
  return s;
}

// Takes the whole inspect reply and returns epoch seconds with the fraction kept, the unit the
// snapshot's timestamp is compared in.
std::optional<double> parse_started_at(std::string_view inspect_body) {
  const J j = J::parse(inspect_body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  const std::string at = string_at(member(j, "State"), "StartedAt");
  const auto ts = timeutil::parse_rfc3339(at);
  // Engines write the zero time ("0001-01-01T00:00:00Z") for a container never started.
  if (!ts || ts->tv_sec <= 0) return std::nullopt;
  return static_cast<double>(ts->tv_sec) + static_cast<double>(ts->tv_nsec) / 1e9;
}

std::string shell_word(std::string_view s) {
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_.:/@%+=,").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(s);
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'. An empty text comes out as '', which a shell
  // still reads as one word.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Looks for the word anywhere in the path, so /run/podman/podman.sock gives "podman".
std::string engine_tool(std::string_view socket) {
  return socket.find("podman") != std::string_view::npos ? "podman" : "docker";
}

}  // namespace kv::containers
