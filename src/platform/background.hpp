#pragma once
// What a process needs to keep running on its own after whoever started it is gone, and to
// know that it is the only one of its kind.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// Leaves the starter behind: a session of its own (no terminal hangup reaches it), the root
// folder as working directory (it pins no folder a user may want to remove or unmount),
// default signal handling with nothing blocked (a server's threads block every signal, and a
// child inherits the mask of the thread that started it), and no descriptor beyond 0-2 (a
// listening socket inherited from the server would keep its port taken after the server died).
void detach_from_starter();

// Runs `argv` (this program again) in a scope of its own, outside the service this process was
// started from, so that stopping that service (which ends every process in it) leaves it running;
// waits for it and returns its exit status. None, having started nothing, where this process is
// in no service or the scope cannot be made: the caller then does the work itself.
std::optional<int> run_outside_starter_service(const std::vector<std::string>& argv);

// Which service a process's control-group listing (the text of /proc/<pid>/cgroup) puts it in:
// the unit name when its group is a service's (not the user manager's own), else nothing.
std::optional<std::string> service_of_cgroup(std::string_view cgroup_text);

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
  // Empties the file again before the lock goes, so that it names no pid that has ended.
  void clear_holder();

 private:
  friend std::optional<FileLock> try_lock_file(const std::filesystem::path&, bool);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock without waiting. None when another process holds it, or when the file cannot
// be opened (with create false: when it does not exist).
std::optional<FileLock> try_lock_file(const std::filesystem::path& path, bool create);

}  // namespace kv::platform
