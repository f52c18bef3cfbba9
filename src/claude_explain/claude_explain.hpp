#pragma once
// Explanations of unknown processes through the `claude` command-line tool, and their cache.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kv::claude_explain {

constexpr std::size_t kCacheLimit = 500;
constexpr std::size_t kQueueLimit = 50;
constexpr std::size_t kBatchSize = 10;
// The most of one answer that is kept (and stored): 500 of them stay far below the store's limit.
constexpr std::size_t kAnswerLimit = 4096;
// What one run of claude may write before it is stopped: many times any answer kept, and a
// bound on what a runaway answer costs the server.
constexpr std::size_t kCaptureLimit = 64 * 1024;
// The answer as kept: whole when it fits, else cut at the last paragraph (or line, or character)
// that fits and followed by a note saying so, kAnswerLimit bytes at most.
// stopped: the answer is the first kCaptureLimit bytes of a longer one, whose writer was stopped.
std::string shorten_answer(std::string text, bool stopped = false);

// A claude run that has not answered by then is ended with everything it started.
constexpr std::chrono::milliseconds kToolTimeLimit{120'000};

struct CachedExplanation {
  std::string description;
  std::string source = "claude";
  double ts = 0;
};

struct ExplanationCache {
  std::mutex mu;
  std::filesystem::path path;
  std::map<std::string, CachedExplanation> entries;  // by exact process name
  bool dirty = false;
};

// Names waiting for one-line descriptions: no repeats, at most kQueueLimit.
struct ExplainQueue {
  std::mutex mu;
  std::deque<std::string> names;
};

// Runs `claude --print --model haiku <prompt>` and returns its captured run.
struct ToolRun {
  bool started = false;
  bool timed_out = false;  // ended at the time limit; start_error says so
  std::string start_error;
  bool success = false;
  bool cut = false;  // wrote more than kCaptureLimit and was stopped; out holds the first part
  std::string out, err;
};
ToolRun run_claude(const std::string& prompt, std::chrono::milliseconds time_limit = kToolTimeLimit);

std::string deep_prompt(std::string_view name);
std::string batch_prompt(const std::vector<std::string>& names);

// The explanation text, or the error message ("claude did not finish within N s" at the limit).
Result<std::string> explain_deep(std::string_view name, std::chrono::milliseconds time_limit = kToolTimeLimit);
bool is_time_limit_error(std::string_view message);
// Asks for one-line descriptions of up to kBatchSize names and stores them in the cache.
void explain_batch(const std::vector<std::string>& names, ExplanationCache& cache,
                   std::chrono::milliseconds time_limit = kToolTimeLimit);

// The JSON text inside an answer: a ```json fence, else any ``` fence, else first "{" to last "}".
std::string extract_json_text(std::string_view answer);
// name -> one-line description, when the text is a JSON object whose values are all strings.
std::optional<std::map<std::string, std::string>> parse_descriptions(std::string_view json_text);

// Stores under the cache's lock (the caller holds none), marks it dirty and evicts the oldest
// entries beyond kCacheLimit.
void store(ExplanationCache& cache, const std::map<std::string, std::string>& descriptions, double now);
void evict_oldest(std::map<std::string, CachedExplanation>& entries);
std::optional<std::string> cached_description(ExplanationCache& cache, const std::string& name);

std::map<std::string, CachedExplanation> load_explanation_cache(const std::filesystem::path& path);
void save_explanation_cache(ExplanationCache& cache);

// Appends the names not yet queued and keeps the first kQueueLimit.
void enqueue(ExplainQueue& queue, const std::vector<std::string>& names);
std::vector<std::string> take_batch(ExplainQueue& queue);

}  // namespace kv::claude_explain
