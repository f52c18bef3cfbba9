#pragma once
// The HTTP client library, reached through a table of its entry points. On Linux it is loaded when
// the first webhook is sent rather than at program start: linked directly, it and the TLS, LDAP and
// Kerberos libraries it brings cost every command, `--version` included, about 20 ms of CPU before
// main() runs, and only alerts use it. macOS keeps its libcurl in the shared cache, already mapped
// into every process, so there it is linked as usual.
#include <curl/curl.h>

#include "util/result.hpp"

namespace kv::platform {

// The entry points the program calls, resolved from the loaded library.
struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_reset)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  void (*easy_cleanup)(CURL* handle);
};

// The system's libcurl, loaded on the first call and kept for the life of the process; an error
// naming the library when it is missing or lacks an entry point. Safe to call from any thread.
Result<const CurlLibrary*> curl_library();

// Linux: loads the library of that file name (tests give a name that does not exist).
Result<const CurlLibrary*> load_curl_library(const char* file_name);

}  // namespace kv::platform
