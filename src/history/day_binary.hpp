#pragma once
// A finished day never changes, so its parsed tables are kept beside its file in a binary form
// ("2026-03-01.jsonl.bin") that a later start reads whole instead of parsing the JSON lines again.
// The form names the day file it was made from (device, inode, size, modification time) and its
// own version; any mismatch or damage makes it worthless and the JSON lines are read instead.
// The day file stays the only source of truth: the binary form is a cache that may vanish.
#include <string>

#include "history/day_data.hpp"
#include "platform/file_id.hpp"

namespace kv::history {

std::string day_binary_path(const std::string& day_path);

// The table of the day file identified by `id`, from its binary form; false (and `out` empty)
// when that form is missing, was made from another state of the file, or is damaged.
bool read_day_binary(const std::string& day_path, const platform::FileId& id, PointTable& out);

// Replaces the binary form with the table read from the day file identified by `id`, and removes
// the forms whose day files are gone. A failure leaves no form, never a partial one.
bool write_day_binary(const std::string& day_path, const platform::FileId& id, const PointTable& table);

}  // namespace kv::history
