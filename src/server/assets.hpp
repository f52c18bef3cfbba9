#pragma once
// The dashboard's page, stylesheet and scripts, built into the executable.
#include <span>
#include <string_view>

namespace kv::server {

struct Asset {
  std::string_view path;
  std::string_view content_type;
  std::string_view body;
};

std::span<const Asset> assets();

}  // namespace kv::server
