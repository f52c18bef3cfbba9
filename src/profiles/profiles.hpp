#pragma once
// Developer profiles: named sets of processes that matter for a kind of work and of processes
// that may be stopped while doing it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/snapshot.hpp"
#include "util/json.hpp"

namespace kv::profiles {

struct Profile {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> priority_processes;
  std::vector<std::string> auto_kill_processes;
  std::map<std::string, std::uint64_t> idle_timeouts;
  bool is_builtin = false;
  std::optional<std::string> created_at;
};

struct ProfilesConfig {
  std::optional<std::string> active_profile;
  std::vector<Profile> profiles;
};

std::vector<Profile> builtin_profiles();
ProfilesConfig ensure_builtin_profiles(ProfilesConfig config);
ProfilesConfig load_profiles();
std::optional<Profile> active_profile_record();
// "a, b,,c" -> {"a", "b", "", "c"}; pieces are trimmed, empty ones kept.
std::vector<std::string> split_list(std::string_view option);
// The entries of `wanted` that some process matches, in list order: by whole name in any case
// where the system's lists name programs exactly (Linux), else as a part of the name.
std::vector<std::string> running_entries(const std::vector<std::string>& wanted,
                                         const std::vector<collector::ProcessInfo>& processes);
json::Record to_record(const Profile& p);

int run_profile_list();
int run_profile_activate(const std::string& id);
int run_profile_deactivate();
int run_profile_status();
int run_profile_create(const std::string& id, const std::string& name, const std::optional<std::string>& priority,
                       const std::optional<std::string>& auto_kill);
int run_profile_delete(const std::string& id);
int run_profile_export(const std::string& id);

}  // namespace kv::profiles
