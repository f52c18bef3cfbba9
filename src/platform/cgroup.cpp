/*
 * Turns the text of kernel control-group files into container ids, group paths and usage figures,
 * without opening a file or keeping state. A process listing is cut into lines, each path is
 * searched for a container component, and the matches are gathered into one record. The usage
 * parsers share one strict number reader, so malformed figures come back as none instead of as a
 * partial value.
 */
#include "platform/cgroup.hpp"

#include <charconv>

#include "util/text.hpp"

namespace kv::platform {
namespace {

// The number must fill the whole trimmed text: "42\n" gives 42, while "42 kB", "-1", an empty
// string and a value beyond 64 bits give none.
std::optional<std::uint64_t> number(std::string_view s) {
  s = text::trim(s);
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool is_id(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The id a path component names, if it names a container.
std::optional<std::string_view> component_id(std::string_view c) {
  if (c.ends_with(".scope")) c.remove_suffix(6);
  // conmon, the engine's monitor of each container, lives in a group named after the container.
  if (c.starts_with("libpod-conmon-")) return std::nullopt;
  // At most one prefix comes off, and what is left must be exactly 64 lowercase hex digits, so a
  // bare id passes and a shortened one does not.
  for (std::string_view prefix : {"docker-", "libpod-", "cri-containerd-", "crio-"})
    if (c.starts_with(prefix)) {
      c.remove_prefix(prefix.size());
      break;
    }
  if (!is_id(c)) return std::nullopt;
  return c;
}

// The path up to and including the container's own component, and its id.
std::optional<std::pair<std::string, std::string>> container_path(std::string_view path) {
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // The outermost match wins: "/docker/<id>/init.scope" yields "/docker/<id>", which leaves out
    // groups made inside the container.
    if (auto id = component_id(path.substr(start, end - start)))
      return std::pair{std::string(path.substr(0, end)), std::string(*id)};
    start = end + 1;
  }
  return std::nullopt;
}

// Compares whole names between commas: in "cpu,cpuacct" the first part, "cpu", does not match
// "cpuacct", but the second does.
bool has_controller(std::string_view list, std::string_view name) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<ContainerCgroup> parse_container_cgroup(std::string_view proc_cgroup) {
  ContainerCgroup g;
  for (auto line : text::lines(proc_cgroup)) {
    // hierarchy-ID:controller-list:path
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto controllers = line.substr(first + 1, second - first - 1);
    auto found = container_path(line.substr(second + 1));
    if (!found) continue;
    // The first line naming a container settles the id, even a "name=systemd" line, which fills
    // none of the paths.
    if (g.id.empty()) g.id = found->second;
    if (found->second != g.id) continue;  // a process is in one container only
    // "cpu,cpuacct" and "/docker/<id>" join to "cpu,cpuacct/docker/<id>", the controller list
    // serving as the mount folder's name.
    const std::string v1 = std::string(controllers) + found->first;
    if (controllers.empty()) g.unified = found->first;
    if (has_controller(controllers, "cpuacct")) g.cpuacct = v1;
    if (has_controller(controllers, "memory")) g.memory = v1;
    if (has_controller(controllers, "blkio")) g.blkio = v1;
    if (has_controller(controllers, "freezer")) g.freezer = v1;
  }
  if (g.id.empty()) return std::nullopt;
  return g;
}

std::optional<std::uint64_t> parse_cgroup_number(std::string_view text) { return number(text); }

std::optional<std::uint64_t> parse_stat_field(std::string_view stat, std::string_view key) {
  for (auto line : text::lines(stat)) {
    const auto f = text::split_whitespace(line);
    // The key must match exactly, so "inactive_file" does not pick up the "total_inactive_file"
    // line.
    if (f.size() == 2 && f[0] == key) return number(f[1]);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_cpu_stat_usage_ns(std::string_view cpu_stat) {
  const auto usec = parse_stat_field(cpu_stat, "usage_usec");
  // Beyond this bound the multiplication by 1000 would wrap round to a small, believable figure.
  if (!usec || *usec > UINT64_MAX / 1000) return std::nullopt;
  return *usec * 1000;
}

std::optional<IoBytes> parse_io_stat(std::string_view io_stat) {
  IoBytes io;
  for (auto line : text::lines(io_stat)) {
    const auto f = text::split_whitespace(line);
    // Field 0 is the device, such as "8:0".
    for (std::size_t i = 1; i < f.size(); ++i) {
      const auto eq = f[i].find('=');
      if (eq == std::string_view::npos) continue;
      const auto key = f[i].substr(0, eq);
      const auto v = number(f[i].substr(eq + 1));
      // One bad value under any key discards the whole result, since a partial sum would look like
      // a real one; empty text gives zeros.
      if (!v) return std::nullopt;
      if (key == "rbytes") io.read += *v;
      if (key == "wbytes") io.write += *v;
    }
  }
  return io;
}

std::optional<IoBytes> parse_blkio_bytes(std::string_view blkio) {
  IoBytes io;
  for (auto line : text::lines(blkio)) {
    const auto f = text::split_whitespace(line);
    if (f.size() != 3) continue;  // "Total 123" and empty lines
    const auto v = number(f[2]);
    if (!v) return std::nullopt;
    // A device's own "8:0 Total 123" line also has three fields, but matches neither name and so
    // is not counted twice.
    if (f[1] == "Read") io.read += *v;
    if (f[1] == "Write") io.write += *v;
  }
  return io;
}

// None also stands for text that is not a number, so callers cannot tell an unreadable limit from
// an absent one.
std::optional<std::uint64_t> parse_memory_limit(std::string_view s) {
  s = text::trim(s);
  if (s == "max") return std::nullopt;
  const auto v = number(s);
  // v1 writes "no limit" as the largest page-aligned signed 64-bit value.
  if (!v || *v >= (1ULL << 62)) return std::nullopt;
  return v;
}

}  // namespace kv::platform
