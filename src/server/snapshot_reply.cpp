/*
 * Decides whether a client takes gzip, and builds and keeps the snapshot bodies sent to clients.
 * get() makes the plain text through snapshot_json on first need and compresses that text when
 * gzip is asked for. The kept forms belong to one snapshot and are cleared when another arrives;
 * bodies already handed out live on through their shared pointers.
 */
#include "server/snapshot_reply.hpp"

#include <algorithm>
#include <unordered_set>

#include "util/gzip.hpp"
#include "util/text.hpp"

namespace kv::server {

bool accepts_gzip(std::string_view header) {
  // Kept apart so that a named gzip wins over "*" wherever it stands: "gzip;q=0, *" refuses, while
  // "br, *" accepts.
  std::optional<bool> gzip, any;
  while (!header.empty()) {
    const auto comma = header.find(',');
    const std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string coding = text::to_lower_ascii(text::trim(item.substr(0, semi)));
    bool allowed = true;
    if (semi != std::string_view::npos) {
      // Only a q of zero refuses; a q we cannot read does not.
      const std::string params = text::to_lower_ascii(item.substr(semi + 1));
      if (const auto q = params.find("q="); q != std::string::npos) {
        // For "q=0.5;x" the length is 5 - 0 - 2 = 3, giving "0.5". Without a later semicolon the
        // length is huge and substr cuts it at the end.
        const auto v = text::parse_f64(text::trim(std::string_view(params).substr(q + 2, params.find(';', q) - q - 2)));
        allowed = !(v && *v == 0.0);
      }
    }
    if (coding == "gzip" || coding == "x-gzip") gzip = allowed;
    if (coding == "*") any = allowed;
  }
  return gzip.value_or(any.value_or(false));
}

json::Generic snapshot_json(const collector::SystemSnapshot& s, std::optional<std::size_t> top) {
  if (!top) return collector::to_json_value<json::Generic>(s);
  collector::SystemSnapshot reduced = s;
  const std::size_t n = std::min(*top, s.processes.size());
  // Sorts only the n rows that are kept. The copy still has its full size here, so there is room
  // for them, and the resize then drops the rest.
  std::partial_sort_copy(s.processes.begin(), s.processes.end(), reduced.processes.begin(), reduced.processes.begin() + n,
                         [](const auto& a, const auto& b) { return collector::busier_first(a, b); });
  reduced.processes.resize(n);
  std::size_t active = 0;
  std::unordered_set<std::string_view> apps;
  for (const auto& p : s.processes) {
    if (p.cpu_percent > 0.1f) ++active;
    if (p.children_count > 0) apps.insert(p.name);
  }
  json::Generic j = collector::to_json_value<json::Generic>(reduced);
  j["process_count"] = s.processes.size();
  j["active_process_count"] = active;
  j["app_count"] = apps.size();
  return j;
}

SnapshotReplies::Body SnapshotReplies::get(const std::shared_ptr<const collector::SystemSnapshot>& snap,
                                           std::optional<std::size_t> top, bool gzip, bool& gzipped) {
  // Held while a form is built: a second client asking meanwhile waits for the same text rather
  // than building its own.
  std::lock_guard lock(mu_);
  if (snap != for_) {
    forms_.clear();
    for_ = snap;
  }
  // Shifted by one so that a top of 0 (key 1) differs from the full form (key 0).
  const std::size_t key = top ? *top + 1 : 0;
  Forms scratch;
  auto it = forms_.find(key);
  // Once four forms are kept, a new top is built in scratch and forgotten on return; the body
  // survives through the returned pointer.
  Forms& f = it != forms_.end() ? it->second : forms_.size() < kMaxForms ? forms_[key] : scratch;
  if (!f.plain) f.plain = std::make_shared<const std::string>(json::compact(snapshot_json(*snap, top)));
  if (gzip && !f.gzip_tried) {
    // Set before trying, so a failed compression is not repeated for this form and the plain text
    // is sent instead.
    f.gzip_tried = true;
    if (auto z = gzip::compress(*f.plain)) f.gzip = std::make_shared<const std::string>(std::move(*z));
  }
  gzipped = gzip && f.gzip;
  return gzipped ? f.gzip : f.plain;
}

}  // namespace kv::server
