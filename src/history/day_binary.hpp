#pragma once
// A finished day never changes, so its parsed tables are kept beside its file in a binary form
// ("2026-03-01.jsonl.bin") that a later start reads whole instead of parsing the JSON lines again.
// The form names the day file it was made from (device, inode, size, modification and change time)
// and its own version; any mismatch or damage makes it worthless and the JSON lines are read
// instead. It is read into memory and checked there, never served from the file, which may change.
// The day file stays the only source of truth: the binary form is a cache that may vanish.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "history/day_data.hpp"
#include "platform/file_id.hpp"

namespace kv::history {

std::string day_binary_path(const std::string& day_path);

// The table of the day file identified by `id`, from its binary form; false (and `out` empty)
// when that form is missing, was made from another state of the file, or is damaged.
bool read_day_binary(const std::string& day_path, const platform::FileId& id, PointTable& out);

// The same into `buffer`'s memory when it is large enough and no table read into it before is
// held any more (else into new memory, left in `buffer` for the next day): a range reads a month
// of forms one after another, and fresh memory for each is most of what reading them costs.
struct FormBytes;
bool read_day_binary(const std::string& day_path, const platform::FileId& id, PointTable& out,
                     std::shared_ptr<FormBytes>& buffer);

// Only the points of the form, with its header checked but not its checksum: enough for a range to
// put the days in order and find where its buckets start before it reads the forms whole (then
// checked, and their points compared with these).
bool read_day_binary_points(const std::string& day_path, const platform::FileId& id, std::vector<CompactPoint>& out);

// Replaces the binary form with the table read from the day file identified by `id`, then sweeps
// the folder unless told not to (writers at work in other threads of this process: their forms
// in progress could be swept; the caller sweeps once they are done). A failure leaves no form,
// never a partial one.
bool write_day_binary(const std::string& day_path, const platform::FileId& id, const PointTable& table, bool sweep = true);

// Removes the forms whose day files are gone and the temporary forms no writer holds any more
// (left by a writer that was killed).
void sweep_day_binaries(const std::filesystem::path& dir);

}  // namespace kv::history
