#pragma once
// Folder listing for the /proc walks: getdents64 into the caller's stack. opendir would add a
// 32 KiB heap buffer, an fstat and an fcntl for each of the hundreds of fd folders a walk opens.
#include <dirent.h>
#include <unistd.h>

namespace kv::platform {

// Calls f(name) for each entry of the open directory dfd but "." and "..", until f returns false.
template <class F>
void for_each_entry(int dfd, F&& f) {
  alignas(dirent64) char buf[8192];
  for (;;) {
    const ssize_t n = ::getdents64(dfd, buf, sizeof buf);
    if (n <= 0) return;  // the end, or the process ended while it was listed
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (!f(name)) return;
    }
  }
}

}  // namespace kv::platform
