/*
 * Follows a description from Claude's answer to the cache: finding the JSON in the text, building
 * prompts, queueing names, storing and evicting entries, saving and loading them. The last test
 * runs the whole path against a fake claude program that is found through PATH. Times are passed
 * in as plain numbers, so eviction and file contents come out the same on each run.
 */
#include "claude_explain/claude_explain.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "util/text.hpp"

using namespace kv::claude_explain;

TEST(BatchAnswer, JsonIsTakenFromFencesOrBraces) {
  struct Case {
    const char* answer;
    const char* json;
  } cases[] = {
      {"Here you go:\n```json\n{\"a\": \"x\"}\n```\nEnjoy!", R"({"a": "x"})"},
      {"```\n{\"a\": \"x\"}\n```", R"({"a": "x"})"},
      {"```json\n{\"a\": \"x\"}", R"({"a": "x"})"},  // no closing mark: the braces decide
      {"Sure! {\"a\": \"x\", \"b\": \"y\"} Hope it helps.", R"({"a": "x", "b": "y"})"},
      {"} oops {", "} oops {"},  // the only "}" comes before the "{": the whole text
      {"  {\"a\": \"x\"}  ", R"({"a": "x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json_text(c.answer), c.json) << c.answer;
  // Without usable braces the text is not JSON, and the result is no value rather than an empty
  // map.
  EXPECT_FALSE(parse_descriptions("} oops {"));
  EXPECT_FALSE(parse_descriptions(R"({"a": 1})"));  // values must all be strings
  EXPECT_FALSE(parse_descriptions(R"(["a"])"));
  EXPECT_EQ(parse_descriptions(R"({"a": "x"})")->at("a"), "x");
}

TEST(Prompts, NamesAreJoinedAndCapped) {
  std::vector<std::string> names;
  // Twelve names, p0 to p11, go in; the prompt must end at p9, so p10 and p11 are left out.
  for (int i = 0; i < 12; ++i) names.push_back("p" + std::to_string(i));
  const std::string p = batch_prompt(names);
  // rfind with position 0 can match only at the very start, which makes this a prefix check.
  EXPECT_EQ(p.rfind("For each macOS process, give a one-line description (max 80 chars). Return ONLY valid JSON in the "
                    "format {\"name\": \"desc\", ...}. No markdown, no explanation. Processes: p0, p1, ",
                    0),
            0u);
  EXPECT_EQ(p.substr(p.size() - 6), "p8, p9");
  // The name stands between single quotes with its "&" unescaped.
  EXPECT_NE(deep_prompt("Tom & Jerry").find("'Tom & Jerry'"), std::string::npos);
}

TEST(Cache, EvictsTheOldestBeyond500) {
  ExplanationCache cache;
  // Times rise with i, from 1000 for n0 to 1499 for n499, so n0 is the oldest, and 500 entries
  // just fit.
  for (int i = 0; i < 500; ++i) store(cache, {{"n" + std::to_string(i), "d"}}, 1000.0 + i);
  EXPECT_EQ(cache.entries.size(), 500u);
  // The 501st entry pushes out the one with the smallest time: n0 goes, n1 at 1001 stays.
  store(cache, {{"newest", "d"}}, 5000.0);
  EXPECT_EQ(cache.entries.size(), 500u);
  EXPECT_EQ(cache.entries.count("n0"), 0u);
  EXPECT_EQ(cache.entries.count("n1"), 1u);
  EXPECT_TRUE(cache.dirty);
  EXPECT_EQ(cached_description(cache, "newest"), "d");
  EXPECT_EQ(cached_description(cache, "n0"), std::nullopt);
}

TEST(Queue, CappedAt50WithoutRepeats) {
  ExplainQueue q;
  std::vector<std::string> first, more;
  for (int i = 0; i < 10; ++i) first.push_back("a" + std::to_string(i));
  enqueue(q, first);
  // The ten "a" names leave 40 of the 50 places, so b0 to b39 get in and the later ones are
  // dropped; names already waiting are not pushed out.
  for (int i = 0; i < 60; ++i) more.push_back("b" + std::to_string(i));
  more.push_back("a3");  // already queued
  enqueue(q, more);
  ASSERT_EQ(q.names.size(), 50u);
  EXPECT_EQ(q.names.front(), "a0");
  EXPECT_EQ(q.names.back(), "b39");
  // A batch takes ten names off the front in queue order, a0 to a9, and leaves the 40 "b" names.
  const auto batch = take_batch(q);
  ASSERT_EQ(batch.size(), 10u);
  EXPECT_EQ(batch.back(), "a9");
  EXPECT_EQ(q.names.size(), 40u);
}

TEST(Cache, FileRoundTripAndDamagedFiles) {
  // The pid in the name keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("kv-expl-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ExplanationCache cache;
  // "sub" does not exist yet, so saving has to create the parent directory.
  cache.path = dir / "sub" / "explanations.json";
  // A fraction of .5 is exact in binary, so the time can be compared with == after the round trip.
  store(cache, {{"mystery", "A daemon."}}, 1700000000.5);
  save_explanation_cache(cache);
  EXPECT_FALSE(cache.dirty);
  std::ifstream in(cache.path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\n  \"mystery\": {\n    \"description\": \"A daemon.\",\n    \"source\": \"claude\",\n    \"ts\": 1700000000.5\n  }\n}");
  const auto loaded = load_explanation_cache(cache.path);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.at("mystery").ts, 1700000000.5);
  // Text that is no JSON, JSON of the wrong shape and an entry without source and ts: each loads
  // as an empty cache, not as an error.
  for (const char* bad : {"not json", "[]", R"({"x": {"description": "d"}})"}) {
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // the load below.
    std::ofstream(cache.path, std::ios::trunc) << bad;
    EXPECT_TRUE(load_explanation_cache(cache.path).empty()) << bad;
  }
  EXPECT_TRUE(load_explanation_cache(dir / "missing.json").empty());
  std::filesystem::remove_all(dir);
}

// A long answer keeps its first paragraphs (else lines, else whole characters) and says it was cut.
TEST(Answer, LongAnswersAreCutAtAParagraphWithANote) {
  // Two paragraphs and their break take 3002 bytes and fit with the note; three take 4504 and do
  // not.
  const std::string para(1500, 'a');
  std::string accents;
  // Each character is two bytes, 6000 in all, so a cut at an arbitrary byte could split one; the
  // UTF-8 check below would show it.
  for (int i = 0; i < 3000; ++i) accents += "\xC3\xA9";
  struct Case {
    std::string answer;
    std::optional<std::string> kept;  // before the note; none: the answer is kept whole
  } cases[] = {
      {para, std::nullopt},
      {std::string(kAnswerLimit, 'b'), std::nullopt},
      {para + "\n\n" + para + "\n\n" + para + "\n\n" + para, para + "\n\n" + para},
      {para + "\n" + para + "\n" + para + "\n" + para, para + "\n" + para},
      {accents, std::string()},  // no break at all: as many whole characters as fit
  };
  for (const auto& c : cases) {
    const std::string out = shorten_answer(c.answer);
    EXPECT_LE(out.size(), kAnswerLimit);
    if (!c.kept) {
      EXPECT_EQ(out, c.answer);
      continue;
    }
    // The size is that of the full answer, rounded down: 4 * 1500 + 3 * 2 = 6006 bytes gives 5
    // KiB.
    const auto note = out.rfind("\n\n[Answer shortened: Claude wrote " + std::to_string(c.answer.size() / 1024) + " KiB.]");
    ASSERT_NE(note, std::string::npos) << out.substr(out.size() - 60);
    // For the unbroken text the exact cut is left open: it must only be a prefix, longer than half
    // the limit and valid UTF-8.
    if (!c.kept->empty()) {
      EXPECT_EQ(out.substr(0, note), *c.kept);
    }
    EXPECT_EQ(c.answer.rfind(out.substr(0, note), 0), 0u);
    EXPECT_GT(note, kAnswerLimit / 2);
    EXPECT_TRUE(kv::text::is_valid_utf8(out));
  }
}

TEST(ClaudeTool, DeepAndBatchThroughAFakeTool) {
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The fixture directory comes first, so its claude is found before an installed one.
  setenv("PATH", (std::string(KV_FIXTURES) + "/claude-bin:/usr/bin:/bin").c_str(), 1);
  const auto log = std::filesystem::temp_directory_path() / ("kv-claude-log-" + std::to_string(::getpid()));
  setenv("KV_TOOL_LOG", log.c_str(), 1);

  setenv("KV_FAKE_CLAUDE", "ok", 1);
  auto deep = explain_deep("Tom & Jerry");
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(*deep, "It is a test daemon that does test things.");
  ExplanationCache cache;
  explain_batch({"zz-one", "zz-two"}, cache);
  EXPECT_EQ(cached_description(cache, "zz-one"), "First test process");
  EXPECT_EQ(cache.entries.at("zz-two").source, "claude");

  // A failing tool passes its message on to the deep caller, while a batch leaves the cache empty
  // and not dirty, so there is nothing new to save.
  setenv("KV_FAKE_CLAUDE", "fail", 1);
  EXPECT_EQ(explain_deep("x").error(), "Claude CLI error: rate limited\n");
  ExplanationCache untouched;
  explain_batch({"zz-three"}, untouched);
  EXPECT_TRUE(untouched.entries.empty());
  EXPECT_FALSE(untouched.dirty);
  setenv("KV_FAKE_CLAUDE", "empty", 1);
  EXPECT_EQ(explain_deep("x").error(), "Empty response from Claude");

  // The first logged line belongs to the first deep call; the brackets show that the prompt,
  // spaces and "&" included, arrived as one argument.
  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "claude [--print] [--model] [haiku] [" + deep_prompt("Tom & Jerry") + "]");

  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(explain_deep("x").error().rfind("Failed to run claude CLI: ", 0), 0u);
  // The environment belongs to the whole process, so later tests need the old PATH back.
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("KV_TOOL_LOG");
  unsetenv("KV_FAKE_CLAUDE");
  std::filesystem::remove(log);
}
