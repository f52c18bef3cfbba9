#pragma once
#include <string>

namespace kv::platform {

// Opens a URL in the default browser without waiting; failures are ignored.
void open_in_browser(const std::string& url);

}  // namespace kv::platform
