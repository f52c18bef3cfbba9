#include "platform/listeners.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "util/text.hpp"

namespace kv::platform {

std::string format_socket_address(bool v6, const unsigned char* addr, std::uint16_t port) {
  const std::size_t n = v6 ? 16 : 4;
  const bool any = std::all_of(addr, addr + n, [](unsigned char b) { return b == 0; });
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
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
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
      for (int b = 0; b < 4; ++b) addr[w * 4 + b] = static_cast<unsigned char>(*word >> (8 * b));
    }
    if (!ok) continue;
    out.push_back(ListenSocket{inode, static_cast<std::uint16_t>(*port), format_socket_address(v6, addr, static_cast<std::uint16_t>(*port))});
  }
  return out;
}

ListenerScan attach_owners(const std::vector<ListenSocket>& sockets, const std::filesystem::path& proc_root) {
  ListenerScan scan;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::string>> owner;  // inode -> (pid, comm)
  std::unordered_map<std::uint64_t, bool> wanted;
  for (const auto& s : sockets) wanted.emplace(s.inode, false);
  std::size_t missing = wanted.size();

  const int proc_fd = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* proc = proc_fd >= 0 ? ::fdopendir(proc_fd) : nullptr;
  if (!proc && proc_fd >= 0) ::close(proc_fd);
  // /proc lists pids in ascending order, so a socket shared after a fork goes to the parent.
  while (proc && missing > 0) {
    const dirent* e = ::readdir(proc);
    if (!e) break;
    std::uint32_t pid = 0;
    const std::string_view name(e->d_name);
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    const std::string fd_dir = std::string(name) + "/fd";
    const int dfd = ::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;  // another user's process, or gone
    DIR* fds = ::fdopendir(dfd);
    if (!fds) {
      ::close(dfd);
      continue;
    }
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[64];
      const ssize_t n = ::readlinkat(dfd, f->d_name, link, sizeof link - 1);
      // "socket:[12345]"
      if (n < 10 || std::string_view(link, 8) != "socket:[") continue;
      std::uint64_t inode = 0;
      auto [q, ec2] = std::from_chars(link + 8, link + n - 1, inode);
      if (ec2 != std::errc()) continue;
      auto it = wanted.find(inode);
      if (it == wanted.end() || it->second) continue;
      it->second = true;
      --missing;
      std::string comm;
      const std::string comm_path = std::string(name) + "/comm";
      if (const int cfd = ::openat(proc_fd, comm_path.c_str(), O_RDONLY | O_CLOEXEC); cfd >= 0) {
        char buf[64];
        const ssize_t m = ::read(cfd, buf, sizeof buf);
        if (m > 0) comm = text::sanitize_utf8(text::trim(std::string_view(buf, static_cast<std::size_t>(m))));
        ::close(cfd);
      }
      owner.emplace(inode, std::make_pair(pid, std::move(comm)));
    }
    ::closedir(fds);
  }
  if (proc) ::closedir(proc);

  for (const auto& s : sockets) {
    auto it = owner.find(s.inode);
    if (it == owner.end()) {
      ++scan.unowned;
      continue;
    }
    scan.owned.push_back(TcpListener{s.port, it->second.first, it->second.second, s.local_address});
  }
  return scan;
}

}  // namespace kv::platform
