#pragma once
// A finished day never changes, so its parsed tables are kept beside its file in a binary form
// ("2026-03-01.jsonl.bin") that a later start reads whole instead of parsing the JSON lines again.
// The form names the day file it was made from (device, inode, size, modification and change time)
// and its own version; any mismatch or damage makes it worthless and the JSON lines are read
// instead. It is read into memory and checked there, never served from the file, which may change.
// The day file stays the only source of truth: the binary form is a cache that may vanish.
#include <filesystem>
#include <string>

#include "history/day_data.hpp"
#include "platform/file_id.hpp"

namespace kv::history {

std::string day_binary_path(const std::string& day_path);

// The table of the day file identified by `id`, from its binary form; false (and `out` empty)
// when that form is missing, was made from another state of the file, or is damaged.
bool read_day_binary(const std::string& day_path, const platform::FileId& id, PointTable& out);

// Replaces the binary form with the table read from the day file identified by `id`, then sweeps
// the folder. A failure leaves no form, never a partial one.
bool write_day_binary(const std::string& day_path, const platform::FileId& id, const PointTable& table);

// Removes the forms whose day files are gone and the temporary forms no writer holds any more
// (left by a writer that was killed).
void sweep_day_binaries(const std::filesystem::path& dir);

}  // namespace kv::history
