#pragma once
// What a process needs to keep running on its own after whoever started it is gone, and to
// know that it is the only one of its kind.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kv::platform {

// Leaves the starter behind: a session of its own (no terminal hangup reaches it), the root
// folder as working directory (it pins no folder a user may want to remove or unmount),
// default signal handling with nothing blocked (a server's threads block every signal, and a
// child inherits the mask of the thread that started it), and no descriptor beyond 0-2 (a
// listening socket inherited from the server would keep its port taken after the server died).
void detach_from_starter();

// An exclusive advisory lock on a file, held until this object goes or the process ends,
// however it ends.
class FileLock {
 public:
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  // Records the holder's pid as the file's content, for people and tests looking for it.
  void write_holder(std::uint32_t pid);

 private:
  friend std::optional<FileLock> try_lock_file(const std::filesystem::path&, bool);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock without waiting. None when another process holds it, or when the file cannot
// be opened (with create false: when it does not exist).
std::optional<FileLock> try_lock_file(const std::filesystem::path& path, bool create);

}  // namespace kv::platform
