#include "history/range_reply.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/gunzip.hpp"

using kv::history::gzip_json;

// Runs deflated apart must join into one member whose checksum and size are the whole text's:
// any split, including more parts than bytes and runs of a byte.
TEST(RangeReplyGzip, RunsDeflatedApartInflateToTheWholeText) {
  std::string reply = "{\"points\":[";
  for (int i = 0; i < 20000; ++i) reply += "{\"cpu\":" + std::to_string(i % 97) + ".5,\"name\":\"node-" + std::to_string(i * 7919 % 3001) + "\"},";
  reply += "{}]}";
  const struct Case {
    std::string text;
    std::size_t parts;
  } cases[] = {{reply, 1}, {reply, 2}, {reply, 5}, {"", 1}, {"", 3}, {"{}", 2}, {"{}", 9}, {"[1,2,3]", 7}};
  for (const auto& c : cases) {
    const auto z = gzip_json(c.text, c.parts);
    ASSERT_TRUE(z) << c.parts;
    EXPECT_EQ(kv::test::gunzip(*z), c.text) << c.text.size() << " bytes in " << c.parts;
  }
  // Apart, each run starts with no window behind it: a little larger, not a different kind.
  EXPECT_LT(gzip_json(reply, 5)->size(), gzip_json(reply, 1)->size() * 11 / 10);
  EXPECT_LT(gzip_json(reply, 5)->size(), reply.size() / 5);
}
