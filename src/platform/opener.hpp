#pragma once
#include <cstdio>
#include <functional>
#include <string>

namespace kv::platform {

// Opens a URL in the default browser without waiting. The opener's own output is discarded (it is
// noise under the dashboard's banner); on_failure runs once, possibly later on another thread,
// when there is no opener or it ends with a failure.
void open_in_browser(const std::string& url, std::function<void()> on_failure);

// Opens the URL, or prints one dim line naming it when that fails.
inline void open_in_browser_or_hint(const std::string& url) {
  open_in_browser(url, [url] {
    const std::string line = "  \x1b[2mOpen " + url + " in your browser\x1b[0m\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  });
}

}  // namespace kv::platform
