/*
 * Asks for a library name that does not exist and expects an error with that name and its purpose.
 */
#include "platform/curl_library.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CurlLibraryLinux, AMissingLibraryIsAnErrorNamingIt) {
  const auto r = kv::platform::load_curl_library("libkestoravin-no-such-curl.so.4");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Cannot load libkestoravin-no-such-curl.so.4 (libcurl, needed to send webhooks)"), std::string::npos)
      << r.error();
}

}  // namespace
