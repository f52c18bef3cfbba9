/*
 * Decides whether a process name matches a list entry, and finds the full name behind a short one.
 * matches() answers for a single pair; NameList applies the same rule with entries folded in
 * advance, and find and entry_matches both go through holds. A list's entries do not change after
 * construction.
 */
#include "identity/identity.hpp"

#include "util/names.hpp"
#include "util/text.hpp"

namespace kv::identity {

std::string display_name(std::uint32_t pid, std::string_view listed) {
  const auto id = platform::process_identity(pid);
  if (!id || id->short_name != listed) return std::string(listed);
  return id->name;
}

namespace {

bool parts_match(std::string_view name, std::string_view entry, Parts parts) {
  return parts == Parts::EitherWay ? names_match_either_way(name, entry) : text::contains(name, entry);
}

}  // namespace

bool matches(std::string_view name, std::string_view entry, const Rule& rule) {
  if (name.empty() || entry.empty()) return false;
  // Exact mode folds case on both sides whatever parts_ignore_case says, and does not look at
  // parts.
  if (rule.how == platform::ListMatching::Exact) return text::to_lower_unicode(name) == text::to_lower_unicode(entry);
  if (!rule.parts_ignore_case) return parts_match(name, entry, rule.parts);
  return parts_match(text::to_lower_unicode(name), text::to_lower_unicode(entry), rule.parts);
}

NameList::NameList(std::span<const std::string_view> entries, Rule rule) : rule_(rule) {
  for (auto e : entries) {
    // entries_ and lower_ share their indices, so both must grow together. The text is copied, so
    // the caller's views may end after construction.
    entries_.emplace_back(e);
    lower_.push_back(text::to_lower_unicode(e));
  }
}

NameList::NameList(const std::vector<std::string>& entries, Rule rule) : entries_(entries), rule_(rule) {
  for (const auto& e : entries) lower_.push_back(text::to_lower_unicode(e));
}

// lower_name must be the folded form of name, and i must be below size(); neither is checked here.
bool NameList::holds(std::string_view lower_name, std::string_view name, std::size_t i) const {
  if (name.empty() || entries_[i].empty()) return false;
  if (rule_.how == platform::ListMatching::Exact) return lower_name == lower_[i];
  return rule_.parts_ignore_case ? parts_match(lower_name, lower_[i], rule_.parts) : parts_match(name, entries_[i], rule_.parts);
}

std::optional<std::size_t> NameList::find(std::string_view name) const {
  const std::string lower = text::to_lower_unicode(name);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (holds(lower, name, i)) return i;
  return std::nullopt;
}

bool NameList::entry_matches(std::size_t entry, std::string_view name) const {
  // The bound is tested first, so an index past the end gives false before holds reads the list.
  return entry < entries_.size() && holds(text::to_lower_unicode(name), name, entry);
}

}  // namespace kv::identity
