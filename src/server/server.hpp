#pragma once
#include <cstdint>

namespace kv::server {

// The `serve` command: runs the dashboard until the process is ended; returns only with a
// failure status after printing why. A service started at login opens no browser.
int run_server(std::uint16_t port, bool open_browser = true);

}  // namespace kv::server
