#pragma once
// The per-user data directory and the JSON stores kept in it.
// A store is loaded whole (falling back to its default when missing or damaged) and saved whole.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace kv::store {

// The platform's per-user data folder (macOS: {home}/Library/Application Support/kestoravin; Linux:
// the XDG data folder); ./kestoravin when no home directory is known.
std::filesystem::path data_dir();
std::filesystem::path store_path(std::string_view file_name);

// A store bigger than this is treated as damaged: reading it would cost seconds and hundreds of
// megabytes for a file the program itself never writes that large.
constexpr std::uint64_t kStoreLimit = 4u << 20;
// The error text of read_file when the file is over its limit.
inline constexpr std::string_view kTooLarge = "file too large";

// Reads the whole of a regular file. Opened without blocking and checked before reading, so a
// FIFO or a device in the file's place is an error at once rather than a hang.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// The text of a store file, within kStoreLimit. A bigger file is reported in one line on
// standard error and read as missing.
Result<std::string> read_store_text(const std::filesystem::path& path);

// Replaces path with text atomically: a temporary file in the target's folder is written,
// flushed and renamed over the target, so a cut-short write never destroys the old store.
// A symbolic link is written through (the link stays, its target gets the text), and an
// existing file keeps its permission bits; a new file gets `mode` (0666 unless a store holds
// secrets) before the umask. Errors carry the system's description.
Status write_file_atomic(const std::filesystem::path& path, std::string_view text, unsigned mode = 0666);

// Appends one line (given without its "\n") to a file with a single write() on an O_APPEND
// descriptor, so concurrent writers never interleave within a line; a last line cut short by a
// crash is closed first, so it cannot swallow this one.
Status append_line(const std::filesystem::path& path, std::string line, unsigned mode = 0666);

// Integers in stores are taken only as written: a negative, fractional, boolean or too large
// value is a damaged store (the default applies), never a number bent into range.
template <class T>
T integer(const json::Generic& j) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  } else if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
    } else if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max()) {
      return static_cast<T>(v);
    }
  }
  throw std::out_of_range("not an integer of the field's range: " + j.dump());
}
template <class T>
std::vector<T> integers(const json::Generic& j) {
  if (!j.is_array()) throw std::invalid_argument("not a list");
  std::vector<T> out;
  for (const auto& e : j) out.push_back(integer<T>(e));
  return out;
}
template <class T>
std::map<std::string, T> integer_map(const json::Generic& j) {
  if (!j.is_object()) throw std::invalid_argument("not an object");
  std::map<std::string, T> out;
  for (const auto& [k, v] : j.items()) out[k] = integer<T>(v);
  return out;
}
// A JSON number (a boolean is not one).
inline double number(const json::Generic& j) {
  if (!j.is_number()) throw std::invalid_argument("not a number: " + j.dump());
  return j.get<double>();
}

// Load: the default record when the file is missing, unreadable, too large or does not parse as T.
template <class T>
T load_store(std::string_view file_name) {
  auto text = read_store_text(store_path(file_name));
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
