#pragma once
// Readers of the Linux kernel's own files under a root folder ("/" in use; tests point them at a
// fake tree). Only the Linux backend and its tests see them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/power_supply.hpp"
#include "platform/sysinfo.hpp"

namespace kv::platform {

// The sysfs root: "/" unless a test points elsewhere (KESTORAVIN_TEST_SYSFS_ROOT).
std::string sysfs_root();

// Heat from a sysfs tree: the hottest of thermal zones and hwmon sensors, and whether the CPUs run
// below their full speed (cpufreq's policy limit under the hardware's, or thermal throttle events
// since the previous reading). throttle_events carries the events' count from one reading to the
// next.
ThermalSample read_sysfs_thermal(const std::string& sysfs_root, std::optional<std::uint64_t>& throttle_events);

// Reads {root}/sys/class/power_supply. Batteries of attached devices (a mouse, a headset) are
// left out; several system batteries are added up.
PowerReading read_sysfs_power(const std::filesystem::path& root);

// Reads {root}/proc/pressure/memory; "unknown" when the kernel has no PSI (older than 4.20, or
// booted with psi=0) or the file cannot be read.
std::string read_psi_memory_pressure(const std::filesystem::path& root);

}  // namespace kv::platform
