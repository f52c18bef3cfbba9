#pragma once
// What the system says about a process's place: its parent, whether it is part of the kernel,
// and which programs hold the user's session. The tools that send signals ask these.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// The folder a process works in; none when it is gone or the system will not say (another
// user's process).
std::optional<std::string> working_folder(std::uint32_t pid);

// None when the process is gone or has no parent.
std::optional<std::uint32_t> parent_pid(std::uint32_t pid);

// A thread of the kernel itself rather than a program.
bool is_kernel_thread(std::uint32_t pid);

// The largest pid this system hands out (Linux: /proc/sys/kernel/pid_max; macOS: PID_MAX,
// 99999). A number above it names no process: `kill` reads 2^31 and up as process groups and
// 4294967295 as -1, every process the user may signal.
std::uint32_t pid_limit();

// What tells a process from a later one that reuses its pid: when it started, in the kernel's
// own units (Linux: clock ticks after boot; macOS: microseconds since the epoch). Only ever
// compared for equality. None when the process is gone.
std::optional<std::uint64_t> process_start_mark(std::uint32_t pid);

// Who a process is, as every view and action of this program names it. The kernel keeps a short
// name (Linux: comm, cut at 15 bytes; it is what ps, pgrep and pkill compare and what exec or a
// rename changes); name is the full one the process table shows.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_mark = 0;  // as process_start_mark
  std::string name;              // valid UTF-8
  std::string short_name;        // as the kernel keeps it
};
// None when the process is gone.
std::optional<ProcessIdentity> process_identity(std::uint32_t pid);

// Lower-case names of the programs that hold the login session and the display (login and
// display managers, the display server, the session's service manager).
const std::vector<std::string_view>& session_program_names();

// How a fixed list of process names reaches processes: on macOS an entry matches by
// containment (bundle-style names carry prefixes and suffixes); on Linux only a process of
// exactly that name, since short service names are parts of unrelated ones there.
enum class ListMatching { Exact, Containment };
ListMatching list_matching();

// The programs that install software and hold the system's package or update locks while they
// work (Linux: packagekitd, apt, dpkg, unattended-upgrade, fwupd, ...; macOS: softwareupdated,
// installd, ...), lower case. Frozen mid-transaction, one holds the lock for as long as it stays
// frozen.
const std::vector<std::string_view>& updater_names();
// Whether the process holds a lock on one of the package databases (Linux: a lock of
// /proc/locks on dpkg's, apt's or rpm's lock files), whatever it is called. False where the
// system has no such locks to read.
bool holds_package_lock(std::uint32_t pid);

// One held lock of /proc/locks: "1: POSIX  ADVISORY  WRITE 1234 08:02:131 0 EOF" (the device
// in hex, the inode in decimal). Waiters ("1: -> POSIX ...") hold nothing and are left out.
struct HeldLock {
  std::uint32_t pid = 0;
  std::uint32_t dev_major = 0, dev_minor = 0;
  std::uint64_t inode = 0;
  bool operator==(const HeldLock&) const = default;
};
std::vector<HeldLock> parse_proc_locks(std::string_view text);

// Linux: the PF_KTHREAD bit of the flags field (9) of one /proc/<pid>/stat line.
bool stat_line_is_kernel_thread(std::string_view line);

}  // namespace kv::platform
