#include "util/exec.hpp"

#include <gtest/gtest.h>

using namespace kv;

TEST(Exec, CapturesBothStreamsAndTheExitStatus) {
  auto r = exec::capture({"sh", "-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err");
  EXPECT_TRUE(r->exit.exited);
  EXPECT_EQ(r->exit.code, 3);
  EXPECT_FALSE(r->exit.success());
}

TEST(Exec, ArgumentsAreWordsNotShellText) {
  auto r = exec::capture({"printf", "%s|", "a b", "$(id)", ";rm -rf x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(id)|;rm -rf x|");
}

TEST(Exec, OutputIsDecodedWithReplacement) {
  auto r = exec::capture({"printf", "ok\\377end"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "ok\xEF\xBF\xBD" "end");
}

TEST(Exec, StandardInputIsEmpty) {
  auto r = exec::capture({"cat"});  // would hang if stdin were inherited from a terminal
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
}

TEST(Exec, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = exec::capture({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Exec, MissingToolsAreErrorsAndSignalsAreNotSuccess) {
  EXPECT_FALSE(exec::capture({"kv-no-such-tool-xyz"}));
  EXPECT_FALSE(exec::capture({"/nonexistent/tool"}));
  EXPECT_FALSE(exec::capture({}));
  EXPECT_FALSE(exec::run_ok({"kv-no-such-tool-xyz"}));
  EXPECT_TRUE(exec::run_ok({"true"}));
  EXPECT_FALSE(exec::run_ok({"false"}));
  auto killed = exec::inherit({"sh", "-c", "kill -TERM $$"});  // the child ends itself
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exited);
  EXPECT_FALSE(killed->success());
}
