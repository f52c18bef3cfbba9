#pragma once
// Control groups: which container a process belongs to, and what that container's group has
// used. The parsers are portable and tested everywhere; only Linux has the files to read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// A container's group in each hierarchy, as folders below the cgroup mount ("/sys/fs/cgroup").
// Hybrid systems keep the figures in the v1 controllers and an empty unified tree; pure v2 ones
// only have the unified path.
struct ContainerCgroup {
  std::string id;         // the engine's full id (64 hex digits)
  std::string unified;    // "/system.slice/docker-<id>.scope", or empty without a v2 line
  std::string cpuacct;    // "cpu,cpuacct/docker/<id>": the v1 mount folder and the group
  std::string memory;
  std::string blkio;
  std::string freezer;
};

// The container named by the text of /proc/<pid>/cgroup (docker-<id>.scope, libpod-<id>,
// .../docker/<id>, cri-containerd-<id>.scope, crio-<id>.scope; v1 and v2 lines). Groups below
// the container's own (a systemd inside it) count as the container. None for processes outside
// containers and for the engine's monitors (libpod-conmon-<id>).
std::optional<ContainerCgroup> parse_container_cgroup(std::string_view proc_cgroup);

// A file holding one number (cpuacct.usage, memory.current).
std::optional<std::uint64_t> parse_cgroup_number(std::string_view text);
// v2 cpu.stat: usage_usec in nanoseconds.
std::optional<std::uint64_t> parse_cpu_stat_usage_ns(std::string_view cpu_stat);
// A "key value" line of memory.stat (v1 total_inactive_file, v2 inactive_file).
std::optional<std::uint64_t> parse_stat_field(std::string_view stat, std::string_view key);
struct IoBytes {
  std::uint64_t read = 0, write = 0;
};
// v2 io.stat ("8:0 rbytes=1 wbytes=2 ..." per device), summed over devices.
std::optional<IoBytes> parse_io_stat(std::string_view io_stat);
// v1 blkio.throttle.io_service_bytes ("8:0 Read 123" per device, then "Total"), summed.
std::optional<IoBytes> parse_blkio_bytes(std::string_view blkio);
// memory.max / memory.limit_in_bytes: none for "max" and for v1's "no limit" (near 2^63).
std::optional<std::uint64_t> parse_memory_limit(std::string_view text);

struct CgroupUsage {
  std::optional<std::uint64_t> cpu_ns;        // CPU time since the group was made
  std::optional<std::uint64_t> memory_bytes;  // in use, less the inactive file cache
  std::optional<std::uint64_t> memory_limit_bytes;
  std::optional<IoBytes> io;                  // storage bytes since the group was made
  bool frozen = false;                        // paused by the engine
};

// Reading. Linux only; elsewhere none (containers there live in a VM the host cannot look into).
// proc_root and sys_root are "/" for the running system; tests give a fake tree.
std::optional<std::string> read_process_cgroup(const std::string& proc_root, std::uint32_t pid);
std::optional<CgroupUsage> read_cgroup_usage(const std::string& sys_root, const ContainerCgroup& group);

}  // namespace kv::platform
