#pragma once
#include <cstdint>

#include "server/state.hpp"

namespace kv::server {

// The `serve` command: runs the dashboard until the process is ended; returns only with a
// failure status after printing why. A service started at login opens no browser.
int run_server(const ServeOptions& options);

}  // namespace kv::server
