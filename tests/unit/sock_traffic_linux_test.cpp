#include "platform/sock_traffic.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>

#include <cstddef>
#include <cstring>
#include <string>

using namespace kv::platform;

namespace {

// Builds a reply datagram the way the kernel lays it out.
class Reply {
 public:
  // One socket's message; info_len: bytes of tcp_info the kernel sends (0: no INET_DIAG_INFO).
  Reply& socket(std::uint32_t inode, std::uint64_t received, std::uint64_t acked, std::size_t info_len = sizeof(tcp_info),
                bool other_attribute_first = false, unsigned short type = SOCK_DIAG_BY_FAMILY) {
    std::string body(NLMSG_ALIGN(sizeof(inet_diag_msg)), '\0');
    inet_diag_msg d{};
    d.idiag_family = AF_INET;
    d.idiag_inode = inode;
    std::memcpy(body.data(), &d, sizeof d);
    if (other_attribute_first) attribute(body, INET_DIAG_SHUTDOWN, std::string(1, '\0'));
    if (info_len > 0) {
      tcp_info info{};
      info.tcpi_bytes_received = received;
      info.tcpi_bytes_acked = acked;
      attribute(body, INET_DIAG_INFO, std::string(reinterpret_cast<const char*>(&info), info_len));
    }
    return message(type, body);
  }
  Reply& done() { return message(NLMSG_DONE, std::string(4, '\0')); }
  Reply& error() { return message(NLMSG_ERROR, std::string(sizeof(nlmsgerr), '\0')); }
  Reply& raw(std::string bytes) {
    bytes_ += bytes;
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  static void attribute(std::string& body, unsigned short type, const std::string& payload) {
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
    a.rta_type = type;
    body.append(reinterpret_cast<const char*>(&a), sizeof a);
    body += payload;
    body.resize(NLMSG_ALIGN(body.size()), '\0');
  }
  Reply& message(unsigned short type, const std::string& body) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<__u32>(NLMSG_LENGTH(body.size()));
    h.nlmsg_type = type;
    bytes_.append(reinterpret_cast<const char*>(&h), sizeof h);
    bytes_ += body;
    bytes_.resize(NLMSG_ALIGN(bytes_.size()), '\0');
    return *this;
  }
  std::string bytes_;
};

}  // namespace

TEST(SockDiag, DecodesCannedReplies) {
  const std::size_t short_info = offsetof(tcp_info, tcpi_bytes_acked);  // a kernel older than 4.1
  struct Case {
    const char* what;
    std::string datagram;
    SockDiagStatus status;
    std::vector<std::uint64_t> want;  // inode, received, acked for each socket
  } cases[] = {
      {"two sockets, more to come", Reply().socket(11, 100, 200).socket(12, 0, 5).bytes(), SockDiagStatus::More,
       {11, 100, 200, 12, 0, 5}},
      {"another attribute before the info", Reply().socket(13, 7, 8, sizeof(tcp_info), true).bytes(), SockDiagStatus::More, {13, 7, 8}},
      {"the end of the dump", Reply().socket(14, 1, 2).done().socket(15, 3, 4).bytes(), SockDiagStatus::Done, {14, 1, 2}},
      {"an info without the byte counters", Reply().socket(16, 1, 2, short_info).socket(17, 9, 9).bytes(), SockDiagStatus::More,
       {17, 9, 9}},
      {"replies to the older request form; a socket no process holds",
       Reply().socket(21, 1, 2, sizeof(tcp_info), false, TCPDIAG_GETSOCK).socket(0, 5, 5).bytes(), SockDiagStatus::More, {21, 1, 2}},
      {"no info at all", Reply().socket(18, 1, 2, 0).bytes(), SockDiagStatus::More, {}},
      {"the kernel refused", Reply().error().bytes(), SockDiagStatus::Error, {}},
      {"a length past the datagram", Reply().socket(19, 1, 2).bytes().substr(0, 40), SockDiagStatus::Error, {}},
      {"a stray tail shorter than a header", Reply().socket(20, 1, 2).raw("abc").bytes(), SockDiagStatus::More, {20, 1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<SocketBytes> got;
    EXPECT_EQ(decode_sock_diag(c.datagram, got), c.status) << c.what;
    std::vector<std::uint64_t> flat;
    for (const auto& s : got) flat.insert(flat.end(), {s.inode, s.received, s.acked});
    EXPECT_EQ(flat, c.want) << c.what;
  }
}
