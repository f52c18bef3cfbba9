/*
 * Loads the real libcurl and checks that the table of its functions is complete and usable. A
 * second request must return the same table, not a new one.
 */
#include "platform/curl_library.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CurlLibrary, LoadsOnceWithEveryEntryPoint) {
  const auto first = kv::platform::curl_library();
  ASSERT_TRUE(first) << first.error();
  const auto again = kv::platform::curl_library();
  ASSERT_TRUE(again);
  // Compares the pointers themselves, not the contents of the tables.
  EXPECT_EQ(*first, *again);
  const kv::platform::CurlLibrary& lib = **first;
  for (const void* f : {reinterpret_cast<const void*>(lib.global_init), reinterpret_cast<const void*>(lib.easy_init),
                        reinterpret_cast<const void*>(lib.easy_reset), reinterpret_cast<const void*>(lib.easy_setopt),
                        reinterpret_cast<const void*>(lib.easy_perform), reinterpret_cast<const void*>(lib.easy_getinfo),
                        reinterpret_cast<const void*>(lib.easy_strerror), reinterpret_cast<const void*>(lib.slist_append),
                        reinterpret_cast<const void*>(lib.slist_free_all)})
    EXPECT_NE(f, nullptr);
  // A call through the table reaches the real library.
  EXPECT_STREQ(lib.easy_strerror(CURLE_OK), "No error");
  // Appending to null starts a new list, which the caller owns and frees with slist_free_all from
  // the same table.
  curl_slist* list = lib.slist_append(nullptr, "a");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "a");
  lib.slist_free_all(list);
}

}  // namespace
