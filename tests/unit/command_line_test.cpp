#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace kv::platform;

namespace {
std::string block(std::initializer_list<std::string_view> args) {
  std::string out;
  for (auto a : args) {
    out.append(a);
    out.push_back('\0');
  }
  return out;
}
}  // namespace

// One row per rule, and the look-alikes each rule must leave alone.
TEST(CommandLine, RedactsEachKindOfSecretAndNothingElse) {
  struct Case {
    std::string args;
    std::string_view want;
  } cases[] = {
      // Secret-named options, with the value attached or as the next argument.
      {block({"app", "--token=abc", "--password", "hunter2"}), "app --token=*** --password ***"},
      {block({"gh", "--api-key", "k1", "--api_key=k2", "--db-password=p", "--client-secret", "s"}),
       "gh --api-key *** --api_key=*** --db-password=*** --client-secret ***"},
      {block({"server", "-token", "abc"}), "server -token ***"},  // one dash, as Go's flags take it
      {block({"java", "-Djavax.net.ssl.trustStorePassword=changeit", "-jar", "x.jar"}),
       "java -Djavax.net.ssl.trustStorePassword=*** -jar x.jar"},
      // Assignments, as arguments and inside one.
      {block({"env", "GITHUB_TOKEN=ghp_1", "AWS_SECRET=s", "DB_PASSWORD=p", "make"}),
       "env GITHUB_TOKEN=*** AWS_SECRET=*** DB_PASSWORD=*** make"},
      {block({"psql", "host=db user=me password=pw dbname=x"}), "psql host=db user=me password=*** dbname=x"},
      {block({"curl", "https://api.example/v1?token=abc&page=2"}), "curl https://api.example/v1?token=***&page=2"},
      // URL credentials keep the user.
      {block({"git", "clone", "https://me:s3cret@example.com/r.git"}), "git clone https://me:***@example.com/r.git"},
      {block({"app", "--db", "postgres://u:p@db:5432/x"}), "app --db postgres://u:***@db:5432/x"},
      // Headers.
      {block({"curl", "-H", "Authorization: Bearer abc.def", "-H", "Accept: json"}),
       "curl -H Authorization: *** -H Accept: json"},
      {block({"curl", "-H", "X-Api-Key: k"}), "curl -H X-Api-Key: ***"},
      // Clients whose short options carry one.
      {block({"/usr/bin/mysql", "-uroot", "-psecret", "shop"}), "/usr/bin/mysql -uroot -p*** shop"},
      {block({"redis-cli", "-a", "pw", "-p", "6380"}), "redis-cli -a *** -p 6380"},
      {block({"curl", "-u", "me:pw", "https://x"}), "curl -u me:*** https://x"},
      {block({"sshpass", "-p", "pw", "ssh", "host"}), "sshpass -p *** ssh host"},
      // Look-alikes that stay as they are.
      {block({"python3", "train.py", "--tokenizer", "bpe", "--max-tokens=512"}), "python3 train.py --tokenizer bpe --max-tokens=512"},
      {block({"python3", "-m", "http.server", "-p", "8080"}), "python3 -m http.server -p 8080"},
      {block({"node", "server.js", "-p", "8080", "--bypass=1"}), "node server.js -p 8080 --bypass=1"},
      {block({"mysql", "-p", "shop"}), "mysql -p shop"},  // "-p" alone asks; "shop" is the database
      {block({"ssh", "git@github.com", "https://example.com:8443/x"}), "ssh git@github.com https://example.com:8443/x"},
      {block({"app", "--password", "--verbose"}), "app --password --verbose"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line_text(c.args), c.want) << c.want;
}

TEST(CommandLine, ShowsControlsAndBadBytesSafelyAndDropsPadding) {
  EXPECT_EQ(command_line_text(block({"sh", "a\tb", "\x1b[2J"})), "sh a?b ?[2J");
  EXPECT_EQ(command_line_text(block({"x", "caf\xc3", "ok"})), "x caf\xEF\xBF\xBD ok");
  // A title rewritten in place: one spaced string and the old block's NULs after it; its words
  // are still redacted.
  EXPECT_EQ(command_line_text(std::string("postgres: me shop --password pw\0\0\0\0", 35)), "postgres: me shop --password ***");
  EXPECT_EQ(command_line_text(""), "");
  EXPECT_EQ(command_line_text(std::string(3, '\0')), "");
}

TEST(CommandLine, Procargs2SkipsPathAndPaddingAndStopsAtArgc) {
  auto answer = [](int argc, std::string_view rest) {
    std::string a(sizeof argc, '\0');
    std::memcpy(a.data(), &argc, sizeof argc);
    return a + std::string(rest);
  };
  const std::string good = answer(2, std::string_view("/bin/node\0\0\0\0node\0--token=x\0HOME=/Users/me\0", 41));
  EXPECT_EQ(procargs2_arguments(good), std::string("node\0--token=x\0", 15));
  EXPECT_EQ(command_line_text(*procargs2_arguments(good)), "node --token=***");
  EXPECT_FALSE(procargs2_arguments(answer(0, std::string_view("/bin/x\0", 7))));
  EXPECT_FALSE(procargs2_arguments("ab"));
  EXPECT_FALSE(procargs2_arguments(answer(1, "no-terminator")));
}
