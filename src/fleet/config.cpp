// remote_write.json: where this machine pushes, with which credentials and labels.
#include <fmt/format.h>

#include "fleet/fleet.hpp"
#include "util/json.hpp"
#include "util/store.hpp"

namespace kv::fleet {
namespace {

constexpr std::string_view kStore = "remote_write.json";

// An unset value is written as null, so the key still appears in the file.
template <class J>
void put_optional(J& j, const char* key, const std::optional<std::string>& v) {
  j[key] = v ? J(*v) : J(nullptr);
}
// A missing key and null both mean unset. Another type makes get() throw, and load_config() then
// falls back to the defaults.
std::optional<std::string> get_optional(const json::Generic& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<std::string>();
}

// The digit test depends on position: "a1" passes, "1a" does not. Plain ranges keep the result
// independent of the locale.
bool label_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

}  // namespace

// All or nothing: one bad field gives the default settings, which are off, rather than a half-read
// mix that might push to the wrong place.
RemoteWriteConfig load_config() {
  auto text = store::read_store_text(store::store_path(kStore));
  if (!text) return {};
  try {
    const auto j = json::Generic::parse(*text);
    RemoteWriteConfig c;
    // at() throws on a missing key, so enabled, url, labels and interval_seconds must be present;
    // the credentials may be absent.
    c.enabled = j.at("enabled").get<bool>();
    c.url = j.at("url").get<std::string>();
    c.bearer_token_file = get_optional(j, "bearer_token_file");
    c.basic_user = get_optional(j, "basic_user");
    c.basic_password_file = get_optional(j, "basic_password_file");
    c.labels = j.at("labels").get<std::map<std::string, std::string>>();
    c.interval_seconds = store::integer<std::uint32_t>(j.at("interval_seconds"));
    // A hand-edited store is held to what `fleet set` accepts.
    if (c.interval_seconds < kMinInterval || c.interval_seconds > kMaxInterval || (c.enabled && invalid_url(c.url))) return {};
    // Names are checked even while pushing is off, whereas the URL above is checked only when it
    // is on, so a disabled store may keep an empty one.
    for (const auto& [name, value] : c.labels)
      if (invalid_label_name(name)) return {};
    return c;
  } catch (const std::exception&) {
    return {};
  }
}

Status save_config(const RemoteWriteConfig& c) {
  json::Record j;
  j["enabled"] = c.enabled;
  j["url"] = c.url;
  put_optional(j, "bearer_token_file", c.bearer_token_file);
  put_optional(j, "basic_user", c.basic_user);
  put_optional(j, "basic_password_file", c.basic_password_file);
  // Made an object first so that no labels are saved as {} and not left out: load_config() needs
  // the key.
  j["labels"] = json::Record::object();
  for (const auto& [k, v] : c.labels) j["labels"][k] = v;
  j["interval_seconds"] = c.interval_seconds;
  // Paths to secrets, not secrets; still nobody else's business where they are.
  return store::save_store(kStore, j, 0600);
}

std::optional<std::string> invalid_url(std::string_view url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return "URL must start with http:// or https://";
  if (url.find_first_of(" \t\r\n") != std::string_view::npos) return "URL must not contain spaces or line breaks";
  return std::nullopt;
}

std::optional<std::string> invalid_label_name(std::string_view name) {
  bool ok = !name.empty();
  // Stops at the first bad character. "team-1" fails at the hyphen; "__name__" passes here and is
  // refused by the prefix test below.
  for (std::size_t i = 0; ok && i < name.size(); ++i) ok = label_char(name[i], i == 0);
  if (!ok) return fmt::format("Invalid label name '{}': letters, digits and underscores, not starting with a digit", name);
  if (name.rfind("__", 0) == 0) return fmt::format("Invalid label name '{}': names starting with __ are reserved", name);
  // The series' own labels: a team label of the same name would be overruled on those series.
  if (name == "name" || name == "component") return fmt::format("Invalid label name '{}': the series use it themselves", name);
  return std::nullopt;
}

// The defaults go in first and the settings overwrite them. With host "mac1" and labels
// instance=lab and team=ops, the result is instance=lab, job=kestoravin, team=ops, each name once
// and in sorted order.
std::vector<server::MetricLabel> push_labels(const RemoteWriteConfig& c, const std::string& host) {
  std::map<std::string, std::string> all{{"instance", host}, {"job", "kestoravin"}};
  for (const auto& [k, v] : c.labels) all[k] = v;
  std::vector<server::MetricLabel> out;
  for (auto& [k, v] : all) out.push_back(server::MetricLabel{k, v});
  return out;
}

}  // namespace kv::fleet
