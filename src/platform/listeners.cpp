/*
 * Turns the kernel's /proc/net/tcp text into listening sockets and writes socket addresses as
 * text. The parser first puts address bytes into network order, the order format_socket_address
 * expects from any caller. A line that does not parse is skipped and the rest still count.
 */
#include "platform/listeners.hpp"

#include <algorithm>
#include <charconv>

#include "util/text.hpp"

namespace kv::platform {

std::string format_socket_address(bool v6, const unsigned char* addr, std::uint16_t port) {
  const std::size_t n = v6 ? 16 : 4;
  const bool any = std::all_of(addr, addr + n, [](unsigned char b) { return b == 0; });
  // Taken before the IPv6 branch, so an all-zero address of either family becomes "*:port" and
  // never "[::]:port".
  if (any) return "*:" + std::to_string(port);
  if (!v6)
    return std::to_string(addr[0]) + "." + std::to_string(addr[1]) + "." + std::to_string(addr[2]) + "." +
           std::to_string(addr[3]) + ":" + std::to_string(port);
  // RFC 5952 text: lower-case hex groups, the longest run (two or more) of zero groups as "::".
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(addr[2 * i]) << 8 | addr[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has two runs of
    // length two and becomes 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Stops on the run's last group; the loop's own increment then steps past it.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is added, or there would be three.
    if (i > 0 && out.back() != ':') out += ':';
    char buf[8];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, groups[i], 16);
    out.append(buf, p);
  }
  return out + "]:" + std::to_string(port);
}

namespace {

std::optional<std::uint64_t> hex(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<ListenSocket> parse_proc_net_tcp(std::string_view text, bool v6) {
  // "  0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  0 12345 ..."
  //  (0) sl  (1) local address:port  (2) remote  (3) state  ...  (9) inode
  std::vector<ListenSocket> out;
  const std::size_t addr_hex = v6 ? 32 : 8;
  for (auto line : text::lines(text)) {
    const auto f = text::split_whitespace(line);
    if (f.size() < 10 || f[3] != "0A") continue;
    const auto colon = f[1].find(':');
    // The colon's position proves the address has this family's width, so the substr calls below
    // stay inside it.
    if (colon != addr_hex) continue;
    const auto port = hex(f[1].substr(colon + 1));
    std::uint64_t inode = 0;
    auto [p, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (!port || *port > 65535 || ec != std::errc()) continue;
    // The address is printed as 32-bit words in the kernel's own (little-endian here) order.
    unsigned char addr[16] = {};
    bool ok = true;
    for (std::size_t w = 0; w < addr_hex / 8 && ok; ++w) {
      const auto word = hex(f[1].substr(w * 8, 8));
      ok = word.has_value();
      if (!ok) break;
      // The low byte comes first: 0100007F yields 7F, 00, 00, 01, which is 127.0.0.1.
      for (int b = 0; b < 4; ++b) addr[w * 4 + b] = static_cast<unsigned char>(*word >> (8 * b));
    }
    if (!ok) continue;
    out.push_back(ListenSocket{inode, static_cast<std::uint16_t>(*port), format_socket_address(v6, addr, static_cast<std::uint16_t>(*port))});
  }
  return out;
}

}  // namespace kv::platform
