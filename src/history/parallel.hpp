#pragma once
// A month of history is a few million figures: the work that does not depend on order is shared
// by a few threads for the query a user waits on.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace kv::history {

// Threads for `items` units of work of which `per_part` are worth a thread of their own: at
// least 1, at most 6 and the machine's cores.
inline std::size_t parts_for(std::size_t items, std::size_t per_part) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(items / per_part, 1, std::min<std::size_t>(6, cores));
}

// Runs part(0) .. part(parts - 1), all but the first on threads of their own; the first failure
// is rethrown here once every part has ended.
template <class F>
void in_parallel(std::size_t parts, F part) {
  std::vector<std::exception_ptr> failed(parts);
  const auto run = [&](std::size_t i) {
    try {
      part(i);
    } catch (...) {
      failed[i] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(parts);
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      helpers.emplace_back(run, i);
    } catch (const std::system_error&) {
      run(i);  // no thread to be had (a process or user limit): the part is done here instead
    }
  }
  run(0);
  for (auto& t : helpers) t.join();
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace kv::history
