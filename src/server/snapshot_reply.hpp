#pragma once
// The snapshot's replies, built once per sample however many clients ask: the full form, the
// reduced form a view asks for (the busiest processes only), each plain and gzip-compressed.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "collector/snapshot.hpp"
#include "util/json.hpp"

namespace kv::server {

// Whether an Accept-Encoding value lets gzip through: a "gzip" (or "x-gzip", or "*" when gzip is
// not named) whose q is not zero.
bool accepts_gzip(std::string_view accept_encoding);

// The reduced form: the snapshot with only the `top` busiest processes (the order of busy lists),
// and the counts a view shows of all of them: "process_count", "active_process_count" (above
// 0.1 % CPU) and "app_count" (distinct names of processes with children).
json::Generic snapshot_json(const collector::SystemSnapshot& s, std::optional<std::size_t> top);

class SnapshotReplies {
 public:
  using Body = std::shared_ptr<const std::string>;
  // The body for this snapshot and form (top: none for the full form), gzip-compressed when asked
  // and zlib could. Built on the first request after a sample; later ones share it. `gzipped`
  // says which one came back.
  Body get(const std::shared_ptr<const collector::SystemSnapshot>& snap, std::optional<std::size_t> top, bool gzip,
           bool& gzipped);

 private:
  struct Forms {
    Body plain, gzip;
    bool gzip_tried = false;
  };
  std::mutex mu_;
  std::shared_ptr<const collector::SystemSnapshot> for_;
  std::map<std::size_t, Forms> forms_;  // by top; the full form under 0
  static constexpr std::size_t kMaxForms = 4;  // a client trying every top builds, but is not kept
};

}  // namespace kv::server
