#pragma once
// The terminal process monitor.
#include "top/view.hpp"

namespace kv::top {

// The `top` command: a new sample every 2 seconds, drawn again at once on a key or a window
// resize, until q or Ctrl+C.
int run_top();

}  // namespace kv::top
