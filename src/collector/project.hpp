#pragma once
// The project a process works for: the nearest folder around its working folder that holds a
// repository or a build file, below the user's home.
#include <optional>
#include <string>
#include <string_view>

namespace kv::collector {

// The files that make a folder a project's root.
inline constexpr std::string_view kProjectMarkers[] = {".git",           "package.json", "Cargo.toml",  "go.mod",
                                                       "pyproject.toml", "pom.xml",      "build.gradle", "build.gradle.kts"};

// The project root holding `folder`, shown under home as "~/src/shop"; none when no folder
// from `folder` up to (not including) home has a marker, or `folder` is not below home. Home
// itself is never a project (a repository of dotfiles would claim everything). A folder that
// cannot be read is one without markers. Each folder's answer is kept for a minute, so a
// machine's processes cost a few checks a minute, not one per process per sample.
std::optional<std::string> project_of(std::string_view folder, std::string_view home);
// The same for the running user's home ($HOME); none without one.
std::optional<std::string> project_of(std::string_view folder);

// "~/src/shop" for home + "/src/shop"; the path itself elsewhere.
std::string home_relative(std::string_view path, std::string_view home);

}  // namespace kv::collector
