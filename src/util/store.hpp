#pragma once
// The per-user data directory and the JSON stores kept in it.
// A store is loaded whole (falling back to its default when missing or damaged) and saved whole.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace kv::store {

// The platform's per-user data folder (macOS: {home}/Library/Application Support/kestoravin; Linux:
// the XDG data folder); ./kestoravin when no home directory is known.
std::filesystem::path data_dir();
std::filesystem::path store_path(std::string_view file_name);

// Reads the whole file; nullopt-like error when it cannot be read.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces path with text atomically: a temporary file in the same folder is written,
// flushed and renamed over the target, so a cut-short write never destroys the old store.
// Permission bits `mode` (0666 unless a store holds secrets) before the umask. Errors carry the
// system's description.
Status write_file_atomic(const std::filesystem::path& path, std::string_view text, unsigned mode = 0666);

// Load: the default record when the file is missing, unreadable or does not parse as T.
template <class T>
T load_store(std::string_view file_name) {
  auto text = read_file(store_path(file_name));
  if (!text) return T{};
  try {
    return nlohmann::json::parse(*text).template get<T>();
  } catch (const std::exception&) {
    return T{};
  }
}

// Save: creates the directory, writes the record pretty-printed (two spaces, declared field
// order, no trailing newline). Error texts are the ones the features print.
template <class T>
Status save_store(std::string_view file_name, const T& record, unsigned mode = 0666) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir(), ec);
  if (ec) return Error{"Failed to create config dir: " + ec.message()};
  std::string text;
  try {
    json::Record j = record;
    text = json::pretty(j);
  } catch (const std::exception& e) {
    return Error{std::string("Failed to serialize config: ") + e.what()};
  }
  auto st = write_file_atomic(store_path(file_name), text, mode);
  if (!st) return Error{"Failed to write config: " + st.error()};
  return ok_status();
}

}  // namespace kv::store
