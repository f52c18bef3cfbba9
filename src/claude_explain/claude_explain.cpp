/*
 * Runs the claude tool as a child process and turns its output into one long explanation or a
 * batch of short cached ones. A batch passes from the prompt through run_claude, extract_json_text
 * and parse_descriptions into store, which trims the cache to its limit. The queue and the cache
 * each have a mutex that the functions here take for themselves, so a caller must hold neither. No
 * lock is held while claude runs.
 */
#include "claude_explain/claude_explain.hpp"

#include <algorithm>

#include "util/exec.hpp"
#include "util/json.hpp"
#include "util/store.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kv::claude_explain {

namespace {
// A time-out is recognised by this wording alone: if the error from exec::capture began
// differently, it would count as a failed start.
constexpr std::string_view kTimeLimitText = "claude did not finish within ";
}

bool is_time_limit_error(std::string_view message) { return message.rfind(kTimeLimitText, 0) == 0; }

ToolRun run_claude(const std::string& prompt, std::chrono::milliseconds time_limit) {
  // The prompt is one argument word: a process name inside it is never seen by a shell.
  ToolRun run;
  exec::CaptureOptions options{time_limit};
  options.max_bytes = kCaptureLimit;
  options.keep_cut = true;
  auto r = exec::capture({"claude", "--print", "--model", "haiku", prompt}, options);
  if (!r) {
    run.start_error = r.error();
    // A run ended at the time limit comes back with started still false, so callers tell it from a
    // failed start by timed_out.
    run.timed_out = is_time_limit_error(run.start_error);
    return run;
  }
  run.started = true;
  run.cut = r->cut;
  // Stopped by us, the tool never got to say how it ended: what it wrote so far stands.
  run.success = r->cut || r->exit.success();
  run.out = std::move(r->out);
  run.err = std::move(r->err);
  return run;
}

std::string deep_prompt(std::string_view name) {
  return "Explain the macOS process '" + std::string(name) +
         "': what it does, why it might use high CPU/memory, whether it's safe to quit, and consequences of quitting. "
         "Be specific and concise. Keep the response under 300 words.";
}

std::string batch_prompt(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size() && i < kBatchSize; ++i) joined += (i ? ", " : "") + names[i];
  return "For each macOS process, give a one-line description (max 80 chars). Return ONLY valid JSON in the format "
         "{\"name\": \"desc\", ...}. No markdown, no explanation. Processes: " +
         joined;
}

std::string shorten_answer(std::string text, bool stopped) {
  if (text.size() <= kAnswerLimit && !stopped) return text;
  const std::string note = stopped ? "\n\n[Answer shortened: Claude wrote more than " + std::to_string(kCaptureLimit / 1024) +
                                     " KiB and was stopped.]"
                               : "\n\n[Answer shortened: Claude wrote " + std::to_string(text.size() / 1024) + " KiB.]";
  // Only a stopped answer gets here with room to spare, for instance when trimming has removed
  // most of what was captured.
  if (text.size() + note.size() <= kAnswerLimit) return std::string(text::trim(text)) + note;
  // The note's length comes off first so that text and note together keep to kAnswerLimit: 10000
  // bytes give a 41-byte note ("9 KiB") and leave 4055 for text.
  const std::string_view room = std::string_view(text).substr(0, kAnswerLimit - note.size());
  std::size_t cut = room.rfind("\n\n");
  // A break at position 0 counts as none, since cutting there would leave nothing but the note.
  if (cut == std::string_view::npos || cut == 0) cut = room.rfind('\n');
  if (cut == std::string_view::npos || cut == 0) {
    // The text is longer than room here, so text[cut] is a valid index. If it is a UTF-8
    // continuation byte, the cut moves back to that character's first byte and drops the character
    // whole.
    cut = room.size();
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  }
  return std::string(text::trim(std::string_view(text).substr(0, cut))) + note;
}

Result<std::string> explain_deep(std::string_view name, std::chrono::milliseconds time_limit) {
  const ToolRun run = run_claude(deep_prompt(name), time_limit);
  // Tested before started, which is false here too: the "Failed to run" prefix would stop
  // is_time_limit_error from recognising the message.
  if (run.timed_out) return Error{run.start_error};
  if (!run.started) return Error{"Failed to run claude CLI: " + run.start_error};
  if (!run.success) return Error{"Claude CLI error: " + run.err};
  std::string text(text::trim(run.out));
  if (text.empty()) return Error{"Empty response from Claude"};
  return shorten_answer(std::move(text), run.cut);
}

std::string extract_json_text(std::string_view answer) {
  const std::string_view t = text::trim(answer);
  // Goes before the plain fence, which would match here too but leave the word "json" in front of
  // the object and make it unparsable. A fence that is never closed falls through to the braces.
  if (const auto open = t.find("```json"); open != std::string_view::npos) {
    const auto body = open + 7;
    if (const auto close = t.find("```", body); close != std::string_view::npos)
      return std::string(text::trim(t.substr(body, close - body)));
  }
  if (const auto open = t.find("```"); open != std::string_view::npos) {
    const auto body = open + 3;
    if (const auto close = t.find("```", body); close != std::string_view::npos)
      return std::string(text::trim(t.substr(body, close - body)));
  }
  const auto first = t.find('{');
  const auto last = t.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && last > first)
    return std::string(t.substr(first, last - first + 1));
  return std::string(t);
}

std::optional<std::map<std::string, std::string>> parse_descriptions(std::string_view json_text) {
  try {
    const auto j = json::Generic::parse(json_text);
    if (!j.is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : j.items()) {
      // One value of another type rejects the whole answer: {"a": "x", "b": 1} yields nothing, not
      // just "a".
      if (!v.is_string()) return std::nullopt;
      out[k] = v.get<std::string>();
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void evict_oldest(std::map<std::string, CachedExplanation>& entries) {
  while (entries.size() > kCacheLimit) {
    // Ties in ts go in map order: min_element keeps the first of equals.
    auto oldest = std::min_element(entries.begin(), entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.ts < b.second.ts; });
    entries.erase(oldest);
  }
}

void store(ExplanationCache& cache, const std::map<std::string, std::string>& descriptions, double now) {
  std::lock_guard lock(cache.mu);
  // The keys are the names as claude wrote them, so a respelled name is not found under the one
  // asked for. An existing entry is replaced and gets the new time.
  for (const auto& [name, text] : descriptions) cache.entries[name] = CachedExplanation{shorten_answer(text), "claude", now};
  cache.dirty = true;
  evict_oldest(cache.entries);
}

std::optional<std::string> cached_description(ExplanationCache& cache, const std::string& name) {
  std::lock_guard lock(cache.mu);
  const auto it = cache.entries.find(name);
  if (it == cache.entries.end()) return std::nullopt;
  // Returns a copy, usable after the lock is gone. Reading leaves ts alone, so eviction goes by
  // when an entry was stored, not by its last use.
  return it->second.description;
}

void explain_batch(const std::vector<std::string>& names, ExplanationCache& cache, std::chrono::milliseconds time_limit) {
  const ToolRun run = run_claude(batch_prompt(names), time_limit);
  if (!run.started || !run.success) return;  // dropped: the names are not retried
  const auto parsed = parse_descriptions(extract_json_text(run.out));
  if (!parsed) return;
  store(cache, *parsed, timeutil::now_epoch());
}

std::map<std::string, CachedExplanation> load_explanation_cache(const std::filesystem::path& path) {
  auto text = store::read_store_text(path);
  if (!text) return {};
  try {
    const auto j = json::Generic::parse(*text);
    if (!j.is_object()) return {};
    std::map<std::string, CachedExplanation> out;
    // A missing or mistyped field in one entry throws, and the whole cache then loads as empty.
    for (const auto& [name, v] : j.items())
      out[name] = CachedExplanation{v.at("description").get<std::string>(), v.at("source").get<std::string>(),
                                    v.at("ts").get<double>()};
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

void save_explanation_cache(ExplanationCache& cache) {
  // Held through the write, so no store can slip in between writing the entries and clearing dirty
  // and have its change forgotten.
  std::lock_guard lock(cache.mu);
  json::Record j = json::Record::object();
  for (const auto& [name, e] : cache.entries)
    j[name] = json::Record{{"description", e.description}, {"source", e.source}, {"ts", e.ts}};
  std::error_code ec;
  std::filesystem::create_directories(cache.path.parent_path(), ec);
  (void)store::write_file_atomic(cache.path, json::pretty(j));  // a failed write is retried at the next change
  cache.dirty = false;
}

void enqueue(ExplainQueue& queue, const std::vector<std::string>& names) {
  std::lock_guard lock(queue.mu);
  for (const auto& n : names)
    if (std::find(queue.names.begin(), queue.names.end(), n) == queue.names.end()) queue.names.push_back(n);
  // Drops from the back, so names already waiting keep their place: with 48 queued and 5 new ones,
  // the last 3 are lost.
  if (queue.names.size() > kQueueLimit) queue.names.resize(kQueueLimit);
}

std::vector<std::string> take_batch(ExplainQueue& queue) {
  std::lock_guard lock(queue.mu);
  // An empty queue gives an empty batch; 23 names leave as 10, 10 and 3. Copying and erasing under
  // one lock keeps two callers from getting the same entry.
  const std::size_t n = std::min(kBatchSize, queue.names.size());
  std::vector<std::string> out(queue.names.begin(), queue.names.begin() + static_cast<std::ptrdiff_t>(n));
  queue.names.erase(queue.names.begin(), queue.names.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace kv::claude_explain
