/*
 * Checks how network traffic is read from the kernel's socket diagnostics and credited to
 * processes. The first test feeds hand-built netlink datagrams to decode_sock_diag. The others run
 * SocketTraffic on a real loopback connection and a fake process tree, where the links in a
 * process's fd folder tie a socket's inode number to that process. A rate comes from the
 * difference between two readings, so those tests refresh, send, and refresh again with a later
 * time.
 */
#include "platform/sock_traffic.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/loopback.hpp"

using namespace kv::platform;

namespace {

// Builds a reply datagram the way the kernel lays it out.
class Reply {
 public:
  // One socket's message; info_len: bytes of tcp_info the kernel sends (0: no INET_DIAG_INFO).
  Reply& socket(std::uint32_t inode, std::uint64_t received, std::uint64_t acked, std::size_t info_len = sizeof(tcp_info),
                bool other_attribute_first = false, unsigned short type = SOCK_DIAG_BY_FAMILY) {
    // The fixed part is padded to the netlink alignment first, because attributes start at the
    // next aligned offset after it.
    std::string body(NLMSG_ALIGN(sizeof(inet_diag_msg)), '\0');
    inet_diag_msg d{};
    d.idiag_family = AF_INET;
    d.idiag_inode = inode;
    std::memcpy(body.data(), &d, sizeof d);
    // The extra attribute makes the decoder step over what it does not need, instead of expecting
    // the info right after the fixed part.
    if (other_attribute_first) attribute(body, INET_DIAG_SHUTDOWN, std::string(1, '\0'));
    if (info_len > 0) {
      tcp_info info{};
      info.tcpi_bytes_received = received;
      info.tcpi_bytes_acked = acked;
      // Only the first info_len bytes are sent, which is how a kernel with a shorter tcp_info
      // looks to the reader. The length must not exceed sizeof(tcp_info), since the bytes are read
      // from this local.
      attribute(body, INET_DIAG_INFO, std::string(reinterpret_cast<const char*>(&info), info_len));
    }
    return message(type, body);
  }
  Reply& done() { return message(NLMSG_DONE, std::string(4, '\0')); }
  // The error code inside is zero, so the decoder has to report Error from the message type alone.
  Reply& error() { return message(NLMSG_ERROR, std::string(sizeof(nlmsgerr), '\0')); }
  // Adds bytes with neither header nor padding, for a datagram with a malformed tail.
  Reply& raw(std::string bytes) {
    bytes_ += bytes;
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  static void attribute(std::string& body, unsigned short type, const std::string& payload) {
    rtattr a{};
    // The length counts header and payload but not the padding added below. A payload of one byte
    // gives a length of 5 and takes up 8 bytes.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
    a.rta_type = type;
    body.append(reinterpret_cast<const char*>(&a), sizeof a);
    body += payload;
    body.resize(NLMSG_ALIGN(body.size()), '\0');
  }
  Reply& message(unsigned short type, const std::string& body) {
    nlmsghdr h{};
    // As with attributes, the length leaves out the padding. The resize below still adds it, so
    // that the next message starts on an aligned offset.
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
  // Cutting the struct just before this field loses the received counter as well, since it lies
  // further on.
  const std::size_t short_info = offsetof(tcp_info, tcpi_bytes_acked);  // a kernel older than 4.1
  // A socket that cannot be used is skipped without giving up on the rest: 16 has no counters and
  // is dropped, while 17 behind it is kept. The end message does stop the decoding, so 15 is not
  // reported. The datagram cut to 40 bytes has a header that announces more than is left, which is
  // an error.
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
    // The sockets are compared for failing statuses too, so an error in these cases must leave the
    // output empty.
    EXPECT_EQ(flat, c.want) << c.what;
  }
}

// The join over a fake process tree whose fd links name a real loopback connection of this test:
// folders are walked only once a socket moved without an owner, and a process that opens its
// sockets after its folder was walked is found on a later refresh.
class SocketJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("kv-sockjoin-" + std::to_string(::getpid()));
    // Clears what an aborted run with the same process id may have left; create_symlink would fail
    // on an existing link.
    std::filesystem::remove_all(root_);
    for (const char* pid : {"10", "20", "30"}) std::filesystem::create_directories(root_ / pid / "fd");
    // A link that is no socket, which the walk has to pass over.
    std::filesystem::create_symlink("/dev/null", root_ / "10" / "fd" / "0");
    ASSERT_TRUE(pair_.ok());
    // The tests hand this descriptor to SocketTraffic as the root of the process tree. The fixture
    // closes it in TearDown, after the SocketTraffic local to the test body is gone.
    proc_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  void TearDown() override {
    if (proc_fd_ >= 0) ::close(proc_fd_);
    std::filesystem::remove_all(root_);
  }
  // Gives the fake process both ends of the connection, as links named like the kernel's.
  void hold_sockets(const char* pid) {
    // The numbers only name the links; starting at 3 keeps clear of the "0" made in SetUp.
    int n = 3;
    // One process gets both ends, so the same bytes count as sent and as received for it.
    for (int fd : {pair_.sender(), pair_.receiver()}) {
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      std::filesystem::create_symlink("socket:[" + std::to_string(st.st_ino) + "]", root_ / pid / "fd" / std::to_string(n++));
    }
  }
  void send_some() {
    const std::string chunk(4096, 'x');
    ASSERT_EQ(::send(pair_.sender(), chunk.data(), chunk.size(), MSG_NOSIGNAL), 4096);
    char buf[4096];
    std::size_t got = 0;
    // TCP may deliver the chunk in pieces. Reading until all 4096 bytes have arrived makes sure
    // the receive counter has moved before the next refresh.
    while (got < chunk.size()) {
      const ssize_t r = ::recv(pair_.receiver(), buf, sizeof buf, 0);
      ASSERT_GT(r, 0);
      got += static_cast<std::size_t>(r);
    }
  }
  // The rows are new on every call, so whatever links one reading to the next is kept in the
  // SocketTraffic object. Callers must pass the same object and a growing time.
  std::vector<ProcessSample> refresh(SocketTraffic& t, double now, std::unordered_set<std::uint32_t> fresh = {}) {
    std::vector<ProcessSample> procs(3);
    procs[0].pid = 10, procs[1].pid = 20, procs[2].pid = 30;
    t.refresh(procs, fresh, now);
    return procs;
  }

  std::filesystem::path root_;
  kv::test::LoopbackPair pair_;
  int proc_fd_ = -1;
};

TEST_F(SocketJoin, FindsTheOwnerOfTrafficAndCountsTheRest) {
  // Two readings, as a one-shot report takes them: the holder's bytes, nothing for the others.
  hold_sockets("20");
  SocketTraffic t(proc_fd_);
  refresh(t, 1.0, {10, 20, 30});
  send_some();
  const auto procs = refresh(t, 2.0);
  ASSERT_TRUE(procs[1].net_send_rate && procs[1].net_receive_rate);
  // The readings are 1.0 apart, so 4096 bytes give a rate of at least 4096.
  EXPECT_GE(*procs[1].net_send_rate, 4096.0);
  EXPECT_GE(*procs[1].net_receive_rate, 4096.0);
  for (const auto& p : {procs[0], procs[2]}) {
    // A process without traffic has a rate of zero, not an empty one: an empty optional would not
    // compare equal to 0.0.
    EXPECT_EQ(p.net_send_rate, 0.0) << p.pid;
    EXPECT_EQ(p.net_receive_rate, 0.0) << p.pid;
  }
}

// The program's own folder lists its descriptors; which are sockets it asks of them directly.
TEST_F(SocketJoin, TheProgramsOwnSocketsAreFoundByItsDescriptors) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  const auto folder = root_ / std::to_string(own) / "fd";
  std::filesystem::create_directories(folder);
  // Every link points to /dev/null, so the link text says nothing about sockets. Only the link's
  // name, a descriptor number valid in this process, can lead to them.
  for (int fd : {0, pair_.sender(), pair_.receiver()}) std::filesystem::create_symlink("/dev/null", folder / std::to_string(fd));
  SocketTraffic t(proc_fd_, own);
  std::vector<ProcessSample> procs(2);
  procs[0].pid = 10, procs[1].pid = own;
  t.refresh(procs, {10, own}, 1.0);
  send_some();
  t.refresh(procs, {}, 2.0);
  ASSERT_TRUE(procs[1].net_send_rate && procs[1].net_receive_rate);
  EXPECT_GE(*procs[1].net_send_rate, 4096.0);
  EXPECT_EQ(procs[0].net_send_rate, 0.0);
}

TEST_F(SocketJoin, SocketsOpenedAfterAWalkAreFoundOnALaterRefresh) {
  SocketTraffic t(proc_fd_);
  refresh(t, 1.0, {10, 20, 30});
  send_some();
  auto procs = refresh(t, 2.0);  // traffic without an owner: every folder walked, none holds it
  EXPECT_EQ(procs[1].net_send_rate, 0.0);
  // The connection has existed since SetUp; only the links that show its owner appear now.
  hold_sockets("30");
  send_some();
  // No process is marked as fresh here, so the new traffic alone has to bring about another walk
  // of the folders.
  procs = refresh(t, 3.0);
  ASSERT_TRUE(procs[2].net_send_rate);
  EXPECT_GE(*procs[2].net_send_rate, 4096.0);
  EXPECT_EQ(procs[1].net_send_rate, 0.0);
}
