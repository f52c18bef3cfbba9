#include "collector/project.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace kv::collector {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kKeep = std::chrono::seconds(60);

bool has_marker(const std::string& folder) {
  struct stat sb{};
  for (auto m : kProjectMarkers) {
    std::string path = folder;
    path += '/';
    path += m;
    if (lstat(path.c_str(), &sb) == 0) return true;
  }
  return false;
}

struct Known {
  std::optional<std::string> root;  // the project root's path, none: no project
  Clock::time_point at;
};

// Folder -> its project root, every folder on the way up included: siblings share the walk.
std::optional<std::string> root_of(std::string folder, std::string_view home, std::unordered_map<std::string, Known>& known,
                                   Clock::time_point now) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.size() <= home.size()) return std::nullopt;  // home, or above it
  if (const auto it = known.find(folder); it != known.end() && now - it->second.at < kKeep) return it->second.root;
  std::optional<std::string> root;
  if (has_marker(folder)) {
    root = folder;
  } else {
    const auto slash = folder.rfind('/');
    if (slash != std::string::npos) root = root_of(folder.substr(0, slash), home, known, now);
  }
  known[folder] = Known{root, now};
  return root;
}

bool below(std::string_view folder, std::string_view home) {
  return folder.size() > home.size() && folder.starts_with(home) && folder[home.size()] == '/';
}

}  // namespace

std::string home_relative(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (!home.empty() && home != "/" && below(path, home)) return "~" + std::string(path.substr(home.size()));
  return std::string(path);
}

std::optional<std::string> project_of(std::string_view folder, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty() || home == "/" || !below(folder, home)) return std::nullopt;
  static std::mutex mu;
  static std::unordered_map<std::string, Known> known;
  static std::string known_home;
  std::lock_guard lock(mu);
  if (known_home != home) {
    known.clear();
    known_home = std::string(home);
  }
  // A folder no longer in use leaves the cache once it is stale: the map never outgrows what a
  // few minutes of the machine's processes used.
  const auto now = Clock::now();
  if (known.size() > 4096)
    std::erase_if(known, [&](const auto& kv) { return now - kv.second.at >= kKeep; });
  const auto root = root_of(std::string(folder), home, known, now);
  if (!root) return std::nullopt;
  return home_relative(*root, home);
}

std::optional<std::string> project_of(std::string_view folder) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return project_of(folder, home);
}

}  // namespace kv::collector
