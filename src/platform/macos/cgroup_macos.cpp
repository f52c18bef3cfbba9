// A Mac runs containers inside the engine's virtual machine: the host has no groups to read,
// and their figures come from the engine's own statistics.
#include "platform/cgroup.hpp"

namespace kv::platform {

std::optional<std::string> read_process_cgroup(const std::string&, std::uint32_t) { return std::nullopt; }
std::optional<CgroupUsage> read_cgroup_usage(const std::string&, const ContainerCgroup&) { return std::nullopt; }

}  // namespace kv::platform
