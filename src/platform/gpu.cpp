/*
 * Turns what ioreg and the Linux kernel print about GPUs into samples and busy percentages. On the
 * macOS side, ioreg's text becomes accelerator entries, and each entry with statistics becomes one
 * GpuSample; tool_gpus runs that chain behind a background reading. On the Linux side, one fdinfo
 * text becomes a DrmClient, and two readings of the same client are compared engine by engine. The
 * DRM functions keep nothing between calls, so the caller has to hold on to the earlier reading.
 */
#include "platform/gpu.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/machine.hpp"
#include "util/exec.hpp"
#include "util/text.hpp"

namespace kv::platform {
namespace {

// The whole trimmed text must be the number: "12x" gives none, and so does a value too large for
// T, which from_chars reports through ec.
template <class T>
std::optional<T> fdinfo_number(std::string_view s) {
  s = text::trim(s);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The end of the value that starts at `at` in ioreg's inline form: a quoted string, a bracketed
// group ({...}, (...), <...>, with quotes inside honoured) or a bare word up to ',' or '}'.
std::size_t value_end(std::string_view s, std::size_t at) {
  if (at >= s.size()) return at;
  if (s[at] == '"') {
    const auto close = s.find('"', at + 1);
    return close == std::string_view::npos ? s.size() : close + 1;
  }
  // One depth counter serves all three bracket kinds, so nested groups are skipped as a unit. For
  // {"a"=(1,2)} the depth goes 1, 2, 1, 0 and the result is 11, just past the last brace. A group
  // that never closes runs to the end of the text.
  if (s[at] == '{' || s[at] == '(' || s[at] == '<') {
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = at; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') quoted = !quoted;
      if (quoted) continue;
      if (c == '{' || c == '(' || c == '<') ++depth;
      if ((c == '}' || c == ')' || c == '>') && --depth == 0) return i + 1;
    }
    return s.size();
  }
  // The delimiter itself is not consumed; the caller sees it next and decides whether the
  // dictionary goes on.
  const auto stop = s.find_first_of(",}", at);
  return stop == std::string_view::npos ? s.size() : stop;
}

// The numbers of an inline dictionary, {"key"=value,...}; other values are passed over.
void parse_inline_numbers(std::string_view s, std::map<std::string, double, std::less<>>& out) {
  std::size_t at = s.find('{');
  if (at == std::string_view::npos) return;
  ++at;
  // Each pass reads one key and its value. A nested dictionary is stepped over whole by value_end,
  // so its keys never mix with the outer ones. The closing brace is not a quote, so it ends the
  // loop at the next key check, as does malformed text; pairs read before that stay in the map.
  // For a repeated key, emplace keeps the first number.
  while (at < s.size()) {
    while (at < s.size() && (s[at] == ',' || s[at] == ' ')) ++at;
    if (at >= s.size() || s[at] != '"') return;
    const auto key_end = s.find('"', at + 1);
    if (key_end == std::string_view::npos) return;
    const std::string_view key = s.substr(at + 1, key_end - at - 1);
    at = key_end + 1;
    while (at < s.size() && s[at] == ' ') ++at;
    if (at >= s.size() || s[at] != '=') return;
    ++at;
    while (at < s.size() && s[at] == ' ') ++at;
    const auto end = value_end(s, at);
    // ioreg prints only finite numbers; "nan" or "inf" in its place is damage, not a figure.
    if (auto v = text::parse_f64(s.substr(at, end - at)); v && std::isfinite(*v)) out.emplace(std::string(key), *v);
    at = end;
  }
}

// A property's text value: "text", or data printed as <"text"> (PCI devices keep their model so).
std::string text_value(std::string_view v) {
  // The angle brackets come off before the quotes, so <"Radeon"> and "Radeon" both give Radeon.
  // Data without quotes inside gives an empty string, which gpu_from_accelerator treats as no
  // model.
  v = text::trim(v);
  if (v.size() >= 2 && v.front() == '<' && v.back() == '>') v = v.substr(1, v.size() - 2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return text::sanitize_utf8(v.substr(1, v.size() - 2));
  return {};
}

std::optional<double> stat_of(const AcceleratorEntry& e, std::string_view key) {
  const auto it = e.statistics.find(key);
  if (it == e.statistics.end()) return std::nullopt;
  return it->second;
}

// An out-of-range figure is dropped, not clamped, so that the caller can fall back to another
// statistic.
std::optional<float> percent_of(std::optional<double> v) {
  if (!v || *v < 0 || *v > 100) return std::nullopt;
  return static_cast<float>(*v);
}

// The upper bound keeps the cast inside 64 bits, and also the sum of two such values, which
// gpu_from_accelerator forms from used and free memory.
std::optional<std::uint64_t> bytes_of(std::optional<double> v) {
  if (!v || *v < 0 || *v > 1.2e18) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

}  // namespace

// A "+-o" line opens a new entry, and the property lines after it belong to that entry until the
// next such line.
std::vector<AcceleratorEntry> parse_ioreg_accelerators(std::string_view output) {
  std::vector<AcceleratorEntry> out;
  for (auto raw : text::lines(output)) {
    const auto line = text::trim(raw);
    if (const auto node = line.find("+-o "); node != std::string_view::npos) {
      AcceleratorEntry e;
      auto rest = line.substr(node + 4);
      const auto cls = rest.find("<class ");
      // For "+-o X <class Foo, id 1>" the class name is Foo: 7 is the length of "<class " and the
      // name stops at the first comma or bracket. Without a class part the rest of the line serves
      // as the name.
      if (cls != std::string_view::npos) {
        const auto name_end = rest.find_first_of(",>", cls + 7);
        e.class_name = std::string(rest.substr(cls + 7, name_end == std::string_view::npos ? std::string_view::npos : name_end - cls - 7));
      } else {
        e.class_name = std::string(text::trim(rest));
      }
      out.push_back(std::move(e));
      continue;
    }
    // Properties ahead of the first node have no entry to go to, and out.back() needs a non-empty
    // list.
    if (out.empty() || line.empty() || line.front() != '"') continue;
    const auto key_end = line.find('"', 1);
    if (key_end == std::string_view::npos) continue;
    const auto key = line.substr(1, key_end - 1);
    const auto eq = line.find('=', key_end);
    if (eq == std::string_view::npos) continue;
    const auto value = line.substr(eq + 1);
    if (key == "PerformanceStatistics") parse_inline_numbers(value, out.back().statistics);
    else if (key == "model" && out.back().model.empty()) out.back().model = text_value(value);
  }
  return out;
}

std::optional<GpuSample> gpu_from_accelerator(const AcceleratorEntry& e, std::size_t index) {
  if (e.statistics.empty()) return std::nullopt;
  GpuSample g;
  g.device = "gpu" + std::to_string(index);
  g.name = !e.model.empty() ? e.model : e.class_name;
  // Apple's GPUs and the AMD and Intel drivers of Intel Macs all give "Device Utilization %";
  // some older AMD drivers only their own activity figure.
  g.utilization_percent = percent_of(stat_of(e, "Device Utilization %"));
  // Each fallback is tried only when the figure before it was missing or out of range; a valid 0 %
  // counts as an answer.
  if (!g.utilization_percent) g.utilization_percent = percent_of(stat_of(e, "GPU Activity(%)"));
  if (!g.utilization_percent) {
    // The larger of the two is taken, not the sum: 40 and 25 give 40.
    const auto renderer = percent_of(stat_of(e, "Renderer Utilization %"));
    const auto tiler = percent_of(stat_of(e, "Tiler Utilization %"));
    if (renderer || tiler) g.utilization_percent = std::max(renderer.value_or(0), tiler.value_or(0));
  }
  // Apple silicon shares the machine's memory: what the GPU holds is known, a total of its own is not.
  g.memory_used = bytes_of(stat_of(e, "In use system memory"));
  // Dedicated memory replaces the system memory figure. The total needs both counters, since used
  // memory alone says nothing of the size.
  if (const auto vram_used = bytes_of(stat_of(e, "vramUsedBytes"))) {
    g.memory_used = vram_used;
    if (const auto free = bytes_of(stat_of(e, "vramFreeBytes"))) g.memory_total = *vram_used + *free;
  }
  // A stated size wins over the sum above. Shifting by 20 turns MiB into bytes, so 8192 becomes
  // 8589934592.
  if (const auto mb = stat_of(e, "VRAM,totalMB"); mb && *mb > 0 && *mb < 1e9)
    g.memory_total = static_cast<std::uint64_t>(*mb) << 20;
  // Zero counts as no reading here and for the clock below.
  if (const auto t = stat_of(e, "Temperature(C)"); t && *t > 0 && *t < 150) g.temperature_c = static_cast<float>(*t);
  if (const auto f = stat_of(e, "Core Clock(MHz)"); f && *f > 0 && *f < 10'000) g.frequency_mhz = static_cast<float>(*f);
  return g;
}

// The index is the number of devices kept so far, so an accelerator without statistics uses up no
// label: if the first of two has none, the second becomes gpu0.
std::vector<GpuSample> gpus_from_accelerators(const std::vector<AcceleratorEntry>& entries) {
  std::vector<GpuSample> out;
  for (const auto& e : entries)
    if (auto g = gpu_from_accelerator(e, out.size())) out.push_back(std::move(*g));
  return out;
}

std::vector<GpuSample> tool_gpus() {
  static BackgroundReading<std::vector<GpuSample>> reading(std::chrono::seconds(3), []() -> std::optional<std::vector<GpuSample>> {
    auto r = exec::capture({"ioreg", "-r", "-d", "1", "-c", "IOAccelerator"}, exec::CaptureOptions{std::chrono::seconds(10)});
    // A failed run gives no reading, which stays distinct from a successful run that found no GPU
    // and gives an empty list.
    if (!r || !r->exit.success()) return std::nullopt;
    return gpus_from_accelerators(parse_ioreg_accelerators(r->out));
  });
  return reading.get().value_or(std::vector<GpuSample>{});
}

std::optional<DrmClient> parse_drm_fdinfo(std::string_view text) {
  DrmClient c;
  bool have_id = false;
  std::optional<std::uint64_t> resident, legacy;
  // Finds the engine or adds it, so the lines of one engine may come in any order. The reference
  // is good only until the next engine is added, because the vector may move; use it within one
  // statement.
  const auto engine = [&](std::string_view name) -> DrmEngine& {
    auto it = std::find_if(c.engines.begin(), c.engines.end(), [&](const DrmEngine& e) { return e.name == name; });
    if (it != c.engines.end()) return *it;
    DrmEngine& e = c.engines.emplace_back();
    e.name = std::string(name);
    return e;
  };
  for (auto line : text::lines(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !line.starts_with("drm-")) continue;
    const auto key = line.substr(0, colon);
    const auto value = text::trim(line.substr(colon + 1));
    // Counters and sizes carry a unit word after the number: "ns", "KiB", "MiB".
    const auto words = text::split_whitespace(value);
    const auto number = words.empty() ? std::nullopt : fdinfo_number<std::uint64_t>(words[0]);
    const std::string_view unit = words.size() > 1 ? words[1] : std::string_view();
    // The substr offsets below are the lengths of the matched prefixes, leaving the engine's name:
    // "drm-cycles-rcs" gives rcs.
    if (key == "drm-driver") c.driver = text::sanitize_utf8(value);
    else if (key == "drm-pdev") c.pdev = text::sanitize_utf8(value);
    else if (key == "drm-client-id" && number) c.client_id = *number, have_id = true;
    else if (key.starts_with("drm-engine-capacity-") && number && *number > 0)
      engine(key.substr(20)).capacity = static_cast<std::uint32_t>(std::min<std::uint64_t>(*number, 1024));
    else if (key.starts_with("drm-engine-") && number) engine(key.substr(11)).busy_ns = *number;
    else if (key.starts_with("drm-total-cycles-") && number) engine(key.substr(17)).total_cycles = *number;
    else if (key.starts_with("drm-cycles-") && number) engine(key.substr(11)).cycles = *number;
    else if ((key.starts_with("drm-resident-") || key.starts_with("drm-memory-")) && number) {
      const std::uint64_t scale = unit == "KiB" ? 1024 : unit == "MiB" ? 1u << 20 : unit == "GiB" ? 1u << 30 : 1;
      auto& sum = key.starts_with("drm-resident-") ? resident : legacy;
      // There is one line per memory region, so they add up: 4 MiB and 512 KiB give 4718592 bytes.
      sum = sum.value_or(0) + *number * scale;
    }
  }
  // A separate flag records the id because 0 would otherwise look the same as an id that was never
  // given.
  if (c.driver.empty() || !have_id) return std::nullopt;
  // The two sums are alternatives, never added together, or the same memory could count twice.
  c.memory_bytes = resident ? resident : legacy;
  return c;
}

std::map<std::string, double> drm_engine_percents(const DrmClient& before, const DrmClient& after, double seconds) {
  std::map<std::string, double> out;
  for (const auto& now : after.engines) {
    const auto was = std::find_if(before.engines.begin(), before.engines.end(), [&](const DrmEngine& e) { return e.name == now.name; });
    // An engine absent from the earlier reading has no baseline, so it gets no figure.
    if (was == before.engines.end()) continue;
    std::optional<double> share;
    // xe counts GPU cycles against the cycles that passed: no clock of ours enters the figure.
    if (now.cycles && now.total_cycles && was->cycles && was->total_cycles) {
      // The counters are unsigned, so one that went back would wrap to a huge difference; the
      // strict test on the total also rules out dividing by zero. Cycles from 100 to 400 while the
      // total goes from 1000 to 2000 give a share of 0.3.
      if (*now.cycles >= *was->cycles && *now.total_cycles > *was->total_cycles)
        share = static_cast<double>(*now.cycles - *was->cycles) / static_cast<double>(*now.total_cycles - *was->total_cycles);
    } else if (now.busy_ns && was->busy_ns && seconds > 0 && *now.busy_ns >= *was->busy_ns) {
      // With 1e9 ns more busy time over 2 seconds the share is 0.5; a capacity of 2 then makes it
      // 25 %.
      share = static_cast<double>(*now.busy_ns - *was->busy_ns) / (seconds * 1e9);
    }
    // Sampling jitter can put a fully busy engine a little over its interval.
    if (share) out[now.name] = std::min(100.0, *share * 100.0 / std::max<std::uint32_t>(1, now.capacity));
  }
  return out;
}

}  // namespace kv::platform
