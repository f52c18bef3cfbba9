#include "platform/peer.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>

#include "util/text.hpp"

namespace kv::platform {
namespace {

// The kernel prints an IPv4 address as the word it stores (network order) read as a number in the
// machine's own order, and the port as a number.
std::string proc_end(Ipv4End e) { return fmt::format("{:08X}:{:04X}", e.addr, ntohs(e.port)); }

}  // namespace

std::optional<std::uint32_t> proc_net_tcp_owner(std::string_view table, Ipv4End local, Ipv4End remote) {
  // "  1: 0100007F:9C40 0100007F:1D9F 01 00000000:00000000 00:00000000 00000000  1000  0 4242 ..."
  //  (0) sl  (1) local  (2) remote  (3) state  (4) queues  (5) timer  (6) retransmits  (7) uid
  const std::string want_local = proc_end(local), want_remote = proc_end(remote);
  for (const auto line : text::lines(table)) {
    const auto f = text::split_whitespace(line);
    if (f.size() < 8 || f[1] != want_local || f[2] != want_remote) continue;
    if (f[3] == "06") continue;  // TIME_WAIT: nobody holds it any more (its uid reads 0)
    std::uint32_t uid = 0;
    const auto [p, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || p != f[7].data() + f[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace kv::platform
