#pragma once
// The built-in catalogue of processes developers meet on a Mac, in table order.
#include <span>
#include <string_view>

namespace kv::knowledge {

struct CatalogueRow {
  std::string_view key;               // process name or bundle identifier
  std::string_view name;              // display name
  std::string_view description;       // one or two sentences: what the process is
  std::string_view high_usage_cause;  // what usually makes it busy
  std::string_view safe_to_quit;      // "safe", "caution" or "dangerous"
  std::string_view quit_consequence;  // one sentence: what happens when it is quit
};

std::span<const CatalogueRow> catalogue_rows();
// Processes of a Linux machine; on Linux they come first, and the rows above that name only
// macOS services or application bundles are left out.
std::span<const CatalogueRow> linux_catalogue_rows();
// What a developer runs every day on either system (shells, editors, compilers, runtimes, agents,
// container tools); after the rows above, on both systems.
std::span<const CatalogueRow> developer_catalogue_rows();
// Rows of catalogue_rows() that exist only on macOS.
bool macos_only(const CatalogueRow& row);

}  // namespace kv::knowledge
