// The caches of a Linux desktop that are safe to thin out: each is rebuilt by its owner on
// demand, and losing a week-old file there costs at most a download or a recompile. ~/.cache as
// a whole is not one of them: it also holds Poetry and pipx virtualenvs, pre-commit
// environments, Bazel output bases, JetBrains indexes and the desktop search's database, which
// break when week-old files vanish from under them.
#include "platform/os.hpp"

namespace kv::platform {
namespace {

constexpr std::string_view kCaches[] = {
    "~/.cache/thumbnails",          // freedesktop thumbnails
    "~/.thumbnails",                // the same, where older desktops keep them
    "~/.cache/pip",                 // pip's downloads and built wheels (never an environment)
    "~/.npm/_cacache",              // npm's download cache
    "~/.cache/fontconfig",          // font lists, rebuilt at the next start of a program
    "~/.cache/mesa_shader_cache",   // compiled GPU shaders (Mesa)
    "~/.cache/mesa_shader_cache_db",
    "~/.cache/nvidia/GLCache",      // compiled GPU shaders (NVIDIA)
    "~/.cache/mozilla/firefox",     // Firefox's web cache (profiles live in ~/.mozilla)
    "~/.cache/google-chrome",       // Chrome's and Chromium's web caches (profiles live in ~/.config)
    "~/.cache/chromium",
    "~/.cache/BraveSoftware",
};

}  // namespace

// Under KESTORAVIN_TEST_OS=macos the feature's own (macOS) folders apply.
std::optional<std::span<const std::string_view>> optimize_cache_folders() {
  if (current_os() == Os::MacOS) return std::nullopt;
  return kCaches;
}

}  // namespace kv::platform
