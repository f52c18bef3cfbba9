/*
 * Hands out one table of the linked libcurl functions, built on the first call and static, so the
 * returned pointer stays valid.
 */
#include "platform/curl_library.hpp"

namespace kv::platform {

Result<const CurlLibrary*> curl_library() {
  static const CurlLibrary linked{curl_global_init,  curl_easy_init,     curl_easy_reset,   curl_easy_setopt,    curl_easy_perform,
                                  curl_easy_getinfo, curl_easy_strerror, curl_slist_append, curl_slist_free_all,
                                  curl_easy_cleanup};
  return &linked;
}

}  // namespace kv::platform
