#include "platform/curl_library.hpp"

#include <dlfcn.h>

#include <string>

namespace kv::platform {
namespace {

// The soname of the ABI the headers describe (Debian's libcurl4, and every other distribution's).
constexpr const char* kCurlFile = "libcurl.so.4";

template <class F>
bool resolve(void* handle, const char* symbol, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, symbol));
  return out != nullptr;
}

}  // namespace

Result<const CurlLibrary*> load_curl_library(const char* file_name) {
  // RTLD_LOCAL: its symbols (and those of its TLS library) stay out of the program's namespace.
  void* handle = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return Error{std::string("Cannot load ") + file_name + " (libcurl, needed to send webhooks): " + (why ? why : "not found")};
  }
  auto* lib = new CurlLibrary{};
  const char* missing = nullptr;
  if (!resolve(handle, "curl_global_init", lib->global_init)) missing = "curl_global_init";
  else if (!resolve(handle, "curl_easy_init", lib->easy_init)) missing = "curl_easy_init";
  else if (!resolve(handle, "curl_easy_reset", lib->easy_reset)) missing = "curl_easy_reset";
  else if (!resolve(handle, "curl_easy_setopt", lib->easy_setopt)) missing = "curl_easy_setopt";
  else if (!resolve(handle, "curl_easy_perform", lib->easy_perform)) missing = "curl_easy_perform";
  else if (!resolve(handle, "curl_easy_getinfo", lib->easy_getinfo)) missing = "curl_easy_getinfo";
  else if (!resolve(handle, "curl_easy_strerror", lib->easy_strerror)) missing = "curl_easy_strerror";
  else if (!resolve(handle, "curl_slist_append", lib->slist_append)) missing = "curl_slist_append";
  else if (!resolve(handle, "curl_slist_free_all", lib->slist_free_all)) missing = "curl_slist_free_all";
  else if (!resolve(handle, "curl_easy_cleanup", lib->easy_cleanup)) missing = "curl_easy_cleanup";
  if (missing) {
    delete lib;
    ::dlclose(handle);
    return Error{std::string(file_name) + " has no " + missing};
  }
  // The library stays loaded for the life of the process: the handle is never closed.
  return static_cast<const CurlLibrary*>(lib);
}

Result<const CurlLibrary*> curl_library() {
  static const Result<const CurlLibrary*> loaded = load_curl_library(kCurlFile);
  return loaded;
}

}  // namespace kv::platform
