/*
 * Builds the metric families for one snapshot and renders them as text for a scrape.
 * metric_families fills a Families collector, to which the machine, GPU, process and container
 * helpers append in turn, and take moves the result out. Optional readings that are missing leave
 * out their sample or whole family, which keeps unknown distinct from zero. current_series gathers
 * the inputs from the shared state, copying the remote-write counts under their mutex, and
 * api_metrics renders what it returns. The remote-write task also samples through current_series,
 * so both outputs share names and units.
 */
#include "server/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "util/text.hpp"

namespace kv::server {
namespace {

// Sample values in the format's float syntax.
std::string number(double v) {
  // Handled before the general case because fmt would print nan and inf, which differ from the
  // spellings written here.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Without a precision, fmt prints the shortest digits that read back as the same double, so 0.1
  // stays 0.1.
  return fmt::format("{}", v);
}
// Widening a float directly would expose its rounding: 0.1f would print as 0.10000000149011612.
// Floats therefore go through shortest_f32 and the other overloads convert plainly.
double value(float v) { return json::shortest_f32(v); }
// Exact up to 2^53; larger counts round to a nearby double.
double value(std::uint64_t v) { return static_cast<double>(v); }
double value(double v) { return v; }

// Keeps families in the order they are added, which is also the order they are rendered in. It
// does not merge families of the same name, so a name must be added once per build.
class Families {
 public:
  // The caller fills the returned family, and may do so until take is called. A family left
  // without samples would still render its HELP and TYPE lines, so optional readings are tested
  // before this call.
  MetricFamily& family(const char* name, const char* type, const char* help) {
    out_.push_back(MetricFamily{name, type, help, {}});
    return out_.back();
  }
  template <class V>
  void gauge(const char* name, const char* help, V v) {
    family(name, "gauge", help).samples.push_back(MetricSample{{}, value(v)});
  }
  // Moves the families into a vector and leaves moved-from entries behind, so it must be the last
  // call on the collector.
  std::vector<MetricFamily> take() { return {std::make_move_iterator(out_.begin()), std::make_move_iterator(out_.end())}; }

 private:
  // A deque: callers hold a family while adding the next (receive beside send), and a vector's
  // growth would move the first away under them.
  std::deque<MetricFamily> out_;
};

// The score components by a stable machine name.
std::string component_label(std::string_view display) {
  std::string out;
  // Spaces become underscores and other punctuation is dropped: "I/O (disk)" would give io_disk.
  // Renaming a component therefore changes its label and starts a new series.
  for (char c : text::to_lower_ascii(display)) {
    if (c == ' ') out += '_';
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// None when the system cannot tell ("unknown"): a 0 would read as "normal".
std::optional<double> pressure_level(std::string_view p) {
  if (p == "critical") return 2;
  if (p == "warn") return 1;
  if (p == "normal") return 0;
  // Any other text also ends here, so a level name not listed above leaves the family out.
  return std::nullopt;
}

// Processes by name, summed over their pids: a series per program rather than per run of it, so
// restarts make no new series. Disk and network are summed over the processes whose reading is
// known; a name with none known has no such reading (not a 0 that reads as idle).
struct NameTotals {
  std::string name;
  double cpu = 0, resident = 0;
  double disk_read = 0, disk_write = 0, net_receive = 0, net_send = 0;
  // Set once a process of the name gives either figure of the pair; the missing half then counts
  // as 0 in the sum.
  bool disk_known = false, net_known = false;
  double disk() const { return disk_read + disk_write; }
  double net() const { return net_receive + net_send; }
};

// Groups in one pass and keeps the names in order of first sight. The index holds positions and
// not pointers, because push_back may move the elements of the vector.
std::vector<NameTotals> totals_by_name(const std::vector<collector::ProcessInfo>& processes) {
  // The keys only view the names in `processes`, which must stay unchanged while the index is in
  // use.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(processes.size());
  std::vector<NameTotals> all;
  for (const auto& p : processes) {
    // all.size() is taken before the push, so it is the position the new entry will get. For node,
    // zsh, node the index maps node to 0 and zsh to 1, and the third process adds to all[0].
    auto [it, added] = index.try_emplace(p.name, all.size());
    if (added) all.push_back(NameTotals{p.name});
    NameTotals& t = all[it->second];
    t.cpu += value(p.cpu_percent);
    t.resident += static_cast<double>(p.memory_rss);
    // One known direction is enough: a process with a read rate of 500 and no write rate adds 500
    // and 0, and marks the name's disk use as known.
    if (p.disk_read_rate || p.disk_write_rate) {
      t.disk_known = true;
      t.disk_read += p.disk_read_rate.value_or(0);
      t.disk_write += p.disk_write_rate.value_or(0);
    }
    if (p.net_receive_rate || p.net_send_rate) {
      t.net_known = true;
      t.net_receive += p.net_receive_rate.value_or(0);
      t.net_send += p.net_send_rate.value_or(0);
    }
  }
  return all;
}

// Heaviest first by `measure`, ties by name.
template <class Measure>
void heaviest_first(std::vector<const NameTotals*>& names, Measure measure) {
  // The tie-break on the name gives equal figures a fixed order, so their lines do not swap places
  // between scrapes.
  std::sort(names.begin(), names.end(), [&](const NameTotals* a, const NameTotals* b) {
    const double x = measure(*a), y = measure(*b);
    return x != y ? x > y : a->name < b->name;
  });
}

// The names worth a series: the kMetricsTopProcesses heaviest by each of CPU, memory, disk and
// network (among those using some), each name once. A chosen name carries all its known figures,
// so that a memory panel sees the names heaviest in memory, not the CPU-busiest padded with idle ones.
std::vector<const NameTotals*> chosen_names(const std::vector<NameTotals>& all) {
  // Pointers into `all`, which each pick sorts again; the totals themselves stay where they are.
  std::vector<const NameTotals*> order;
  for (const auto& t : all) order.push_back(&t);
  // A set, so a name heavy in several measures is kept once. It orders by address, which means
  // nothing to a reader, so the caller has to sort the result before writing it.
  std::set<const NameTotals*> chosen;
  const auto pick = [&](auto measure) {
    heaviest_first(order, measure);
    // The list is sorted, so the loop can stop at the first figure that is not above 0: CPU sums
    // of 40, 5, 0 and 0 yield two names however high the cap is.
    for (std::size_t i = 0; i < order.size() && i < kMetricsTopProcesses && measure(*order[i]) > 0; ++i) chosen.insert(order[i]);
  };
  // Four picks with much overlap or none give between one and four times the cap when enough names
  // are in use, so the cap bounds each measure and not the total.
  pick([](const NameTotals& t) { return t.cpu; });
  pick([](const NameTotals& t) { return t.resident; });
  pick([](const NameTotals& t) { return t.disk(); });
  pick([](const NameTotals& t) { return t.net(); });
  return {chosen.begin(), chosen.end()};
}

// Writes the CPU and resident families for one shared set of chosen names, then the disk and
// network pairs for those of them with a known reading. The list is sorted again before each group
// so that its samples come heaviest first.
void process_families(Families& m, const std::vector<collector::ProcessInfo>& processes) {
  auto all = totals_by_name(processes);
  // Grouping has already used the raw names; cleaning them here lets the sort and the labels below
  // work on the same text.
  for (auto& t : all) t.name = text::sanitize_utf8(t.name);
  // `names` points into `all`, so from here on `all` must neither grow nor be reordered.
  auto names = chosen_names(all);
  heaviest_first(names, [](const NameTotals& t) { return t.cpu; });
  auto& cpu = m.family("kestoravin_process_cpu_percent", "gauge",
                       "CPU use of the heaviest process names by CPU, memory, disk or network (summed over their processes), percent of one core.");
  for (const auto* n : names) cpu.samples.push_back(MetricSample{{{"name", n->name}}, n->cpu});
  heaviest_first(names, [](const NameTotals& t) { return t.resident; });
  auto& rss = m.family("kestoravin_process_resident_bytes", "gauge",
                       "Resident memory of the heaviest process names by CPU, memory, disk or network (summed over their processes).");
  for (const auto* n : names) rss.samples.push_back(MetricSample{{{"name", n->name}}, n->resident});

  // Sorted by reads and writes together, so both families list the names in the same order, which
  // need not be heaviest first for either one alone.
  heaviest_first(names, [](const NameTotals& t) { return t.disk(); });
  // Tested before the families are added, since adding them first would leave bare HELP and TYPE
  // lines when no chosen name has a reading.
  if (std::any_of(names.begin(), names.end(), [](const NameTotals* n) { return n->disk_known; })) {
    auto& rd = m.family("kestoravin_process_disk_read_bytes_per_second", "gauge",
                        "Disk reads of the heaviest process names (summed over their processes), bytes per second.");
    auto& wr = m.family("kestoravin_process_disk_write_bytes_per_second", "gauge",
                        "Disk writes of the heaviest process names (summed over their processes), bytes per second.");
    for (const auto* n : names) {
      // A chosen name may be here for its CPU or memory alone, with no disk reading to report.
      if (!n->disk_known) continue;
      rd.samples.push_back(MetricSample{{{"name", n->name}}, n->disk_read});
      wr.samples.push_back(MetricSample{{{"name", n->name}}, n->disk_write});
    }
  }
  heaviest_first(names, [](const NameTotals& t) { return t.net(); });
  // Network readings are judged apart from disk ones, so a system that gives only one kind still
  // gets that pair of families.
  if (std::any_of(names.begin(), names.end(), [](const NameTotals* n) { return n->net_known; })) {
    auto& rx = m.family("kestoravin_process_network_receive_bytes_per_second", "gauge",
                        "Network receive of the heaviest process names (summed over their processes), bytes per second.");
    auto& tx = m.family("kestoravin_process_network_send_bytes_per_second", "gauge",
                        "Network send of the heaviest process names (summed over their processes), bytes per second.");
    for (const auto* n : names) {
      if (!n->net_known) continue;
      rx.samples.push_back(MetricSample{{{"name", n->name}}, n->net_receive});
      tx.samples.push_back(MetricSample{{{"name", n->name}}, n->net_send});
    }
  }
}

// What the machine waits on besides CPU and memory. A family is written only when the system
// gave its reading: an absent series means unknown, never 0.
void machine_families(Families& m, const collector::SystemSnapshot& s) {
  if (!s.cpu_per_core.empty()) {
    auto& f = m.family("kestoravin_cpu_core_usage_percent", "gauge", "CPU use of each logical CPU (0-100).");
    // The label is the position in the vector, counted from 0.
    for (std::size_t i = 0; i < s.cpu_per_core.size(); ++i)
      f.samples.push_back(MetricSample{{{"cpu", std::to_string(i)}}, value(s.cpu_per_core[i])});
  }
  if (s.load_average) {
    auto& f = m.family("kestoravin_load_average", "gauge", "Load average over 1, 5 and 15 minutes (label minutes).");
    // Paired with load_average by position, so this order must match the order of the snapshot's
    // three values.
    const char* minutes[] = {"1", "5", "15"};
    for (std::size_t i = 0; i < 3; ++i) f.samples.push_back(MetricSample{{{"minutes", minutes[i]}}, (*s.load_average)[i]});
  }
  // The test is for presence and not for the figure, so a reading of 0 is still written.
  if (s.iowait_percent) m.gauge("kestoravin_cpu_iowait_percent", "Share of CPU time spent idle waiting on I/O (0-100).", *s.iowait_percent);
  if (s.steal_percent)
    m.gauge("kestoravin_cpu_steal_percent", "Share of CPU time taken by the hypervisor for other guests (0-100).", *s.steal_percent);
  if (s.disk_read_rate) m.gauge("kestoravin_disk_read_bytes_per_second", "Bytes read from whole disks per second.", *s.disk_read_rate);
  if (s.disk_write_rate)
    m.gauge("kestoravin_disk_write_bytes_per_second", "Bytes written to whole disks per second.", *s.disk_write_rate);
  if (!s.network.empty()) {
    auto& rx = m.family("kestoravin_network_receive_bytes_per_second", "gauge", "Bytes received per second by each network interface (loopback left out).");
    auto& tx = m.family("kestoravin_network_send_bytes_per_second", "gauge", "Bytes sent per second by each network interface (loopback left out).");
    for (const auto& i : s.network) {
      const std::string name = text::sanitize_utf8(i.name);
      rx.samples.push_back(MetricSample{{{"interface", name}}, i.receive_rate});
      tx.samples.push_back(MetricSample{{{"interface", name}}, i.send_rate});
    }
  }
  if (s.loopback_rate)
    m.gauge("kestoravin_network_loopback_bytes_per_second", "Bytes per second through loopback, each byte once (local traffic).",
            *s.loopback_rate);
  if (!s.volumes.empty()) {
    auto& fr = m.family("kestoravin_volume_free_bytes", "gauge", "Space available to the user on each watched volume (label path).");
    auto& tot = m.family("kestoravin_volume_total_bytes", "gauge", "Size of each watched volume (label path).");
    for (const auto& v : s.volumes) {
      const std::string path = text::sanitize_utf8(v.path);
      fr.samples.push_back(MetricSample{{{"path", path}}, value(v.free)});
      tot.samples.push_back(MetricSample{{{"path", path}}, value(v.total)});
    }
  }
  const auto& t = s.thermal;
  // Only these three states give a sample: throttled is 1, while nominal and capped are both 0.
  // Any other state leaves the family out, because a 0 would claim that heat is not slowing the
  // CPU.
  if (t.state == "throttled" || t.state == "nominal" || t.state == "capped")
    m.gauge("kestoravin_thermal_throttled", "1 while heat slows the CPU down, else 0.", static_cast<std::uint64_t>(t.state == "throttled"));
  if (t.cpu_speed_limit)
    m.gauge("kestoravin_thermal_cpu_speed_limit_percent", "Percent of full speed heat lets the CPU run at (100: no limit).", *t.cpu_speed_limit);
  if (t.warning_level)
    m.gauge("kestoravin_thermal_warning_level", "The system's thermal warning level (0: none).", static_cast<double>(*t.warning_level));
  if (t.max_temperature_c)
    m.gauge("kestoravin_thermal_max_temperature_celsius", "Temperature of the hottest sensor.", *t.max_temperature_c);
}

// Each GPU under its device label (its name beside it), each figure only where the device says it;
// no GPU, no family. Per process: the names that kept a GPU busy, where the system tells it.
void gpu_families(Families& m, const collector::SystemSnapshot& s) {
  if (s.gpus.empty()) return;
  // One row per family. The reader returns none when a device lacks the figure, so adding a GPU
  // figure takes one more row and no change to the loop.
  struct Figure {
    const char* name;
    const char* help;
    // A plain function pointer is enough because the readers below capture nothing; a lambda with
    // captures would not convert to it.
    std::optional<double> (*get)(const collector::GpuDevice&);
  };
  const Figure figures[] = {
      {"kestoravin_gpu_utilization_percent", "Use of each GPU (0-100).",
       [](const collector::GpuDevice& g) { return g.utilization_percent ? std::optional<double>(value(*g.utilization_percent)) : std::nullopt; }},
      {"kestoravin_gpu_memory_used_bytes", "Memory each GPU holds.",
       [](const collector::GpuDevice& g) { return g.memory_used ? std::optional<double>(value(*g.memory_used)) : std::nullopt; }},
      {"kestoravin_gpu_memory_total_bytes", "Memory of each GPU's own (absent where it shares the machine's).",
       [](const collector::GpuDevice& g) { return g.memory_total ? std::optional<double>(value(*g.memory_total)) : std::nullopt; }},
      {"kestoravin_gpu_frequency_mhz", "Clock of each GPU.",
       [](const collector::GpuDevice& g) { return g.frequency_mhz ? std::optional<double>(value(*g.frequency_mhz)) : std::nullopt; }},
      {"kestoravin_gpu_temperature_celsius", "Temperature of each GPU.",
       [](const collector::GpuDevice& g) { return g.temperature_c ? std::optional<double>(value(*g.temperature_c)) : std::nullopt; }},
  };
  for (const auto& f : figures) {
    // Set at the first device that has the figure and reused for the rest, so a figure no GPU
    // reports adds no family.
    MetricFamily* family = nullptr;
    for (const auto& g : s.gpus)
      if (const auto v = f.get(g)) {
        if (!family) family = &m.family(f.name, "gauge", f.help);
        family->samples.push_back(MetricSample{{{"device", text::sanitize_utf8(g.device)}, {"name", text::sanitize_utf8(g.name)}}, *v});
      }
  }
  std::map<std::string, double> by_name;
  // Processes at 0 are skipped, so when none uses a GPU the map stays empty and the per-process
  // family is left out.
  for (const auto& p : s.processes)
    if (p.gpu_percent && *p.gpu_percent > 0) by_name[p.name] += value(*p.gpu_percent);
  if (by_name.empty()) return;
  std::vector<std::pair<std::string, double>> busiest(by_name.begin(), by_name.end());
  // The map hands the names over in alphabetical order and a stable sort keeps that order for
  // equal figures: a 30, b 50, c 30 becomes b, a, c.
  std::stable_sort(busiest.begin(), busiest.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // The min lets resize only shrink the list; growing a short one would add entries with empty
  // names.
  busiest.resize(std::min(busiest.size(), kMetricsTopProcesses));
  auto& f = m.family("kestoravin_process_gpu_percent", "gauge",
                     "GPU use of the process names that use one (summed over their processes), percent of the busiest engine.");
  for (const auto& [name, pct] : busiest) f.samples.push_back(MetricSample{{{"name", text::sanitize_utf8(name)}}, pct});
}

// By container name (an id would start a new series for every re-creation), the busiest
// kMetricsTopContainers, which the snapshot already lists first.
void container_families(Families& m, const collector::SystemSnapshot& s) {
  struct Figure {
    const char* name;
    const char* help;
    // std::function and not a plain pointer, since several readers capture the local opt. They
    // hold it by reference, so the table must not outlive this call.
    std::function<std::optional<double>(const collector::ContainerInfo&)> read;
  };
  // Turns an optional of whatever number type into an optional double, keeping none as none.
  const auto opt = [](const auto& v) { return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt; };
  // The CPU and running readers give a figure for each container, so those two families appear
  // whenever a container is listed; the others depend on what the containers report.
  const Figure figures[] = {
      {"kestoravin_container_cpu_percent", "CPU use of the busiest containers, percent of one core.",
       [](const auto& c) { return std::optional<double>(value(c.cpu_percent)); }},
      {"kestoravin_container_memory_bytes", "Memory in use by the busiest containers.", [&](const auto& c) { return opt(c.memory_bytes); }},
      {"kestoravin_container_memory_limit_bytes", "Memory limit of the busiest containers that have one.",
       [&](const auto& c) { return opt(c.memory_limit_bytes); }},
      {"kestoravin_container_running", "1 while the container runs, 0 while it is paused or otherwise not running.",
       [](const auto& c) { return std::optional<double>(c.state == "running" ? 1.0 : 0.0); }},
      {"kestoravin_container_disk_read_bytes_per_second", "Disk reads of the busiest containers, bytes per second.",
       [&](const auto& c) { return opt(c.disk_read_rate); }},
      {"kestoravin_container_disk_write_bytes_per_second", "Disk writes of the busiest containers, bytes per second.",
       [&](const auto& c) { return opt(c.disk_write_rate); }},
      {"kestoravin_container_network_receive_bytes_per_second", "Network receive of the busiest containers, bytes per second.",
       [&](const auto& c) { return opt(c.net_receive_rate); }},
      {"kestoravin_container_network_send_bytes_per_second", "Network send of the busiest containers, bytes per second.",
       [&](const auto& c) { return opt(c.net_send_rate); }},
  };
  // With no containers n is 0, each row gathers no samples and no family is added.
  const std::size_t n = std::min(kMetricsTopContainers, s.containers.size());
  for (const auto& f : figures) {
    std::vector<MetricSample> samples;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& c = s.containers[i];
      if (const auto v = f.read(c))
        samples.push_back({{{"name", text::sanitize_utf8(c.name)}, {"image", text::sanitize_utf8(c.image)}}, *v});
    }
    // A family without samples is left out: a container that tells nothing is not a zero.
    if (!samples.empty()) m.family(f.name, "gauge", f.help).samples = std::move(samples);
  }
}

}  // namespace

// Works in a single pass, so a backslash it adds is not escaped again. The five characters a"b\c
// come out as the seven characters a\"b\\c.
std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The order of the calls below is the order of the output. A missing score or missing remote-write
// counts drop only their own families, and the rest are built as usual.
std::vector<MetricFamily> metric_families(const collector::SystemSnapshot& s, const std::optional<score::PerformanceScore>& score,
                                          const SelfFigures& self, const std::optional<RemoteWriteCounts>& remote) {
  Families m;
  m.gauge("kestoravin_snapshot_timestamp_seconds", "When the latest sample was taken, in seconds since the Unix epoch.", s.timestamp);
  m.gauge("kestoravin_cpu_usage_percent", "Machine CPU use, averaged over all logical CPUs (0-100).", s.cpu_percent);
  // The cast picks one overload of value: an integer type without its own overload converts to all
  // three equally well, and the call would be ambiguous.
  m.gauge("kestoravin_logical_cpus", "Logical CPUs.", static_cast<std::uint64_t>(s.cpu_count));
  m.gauge("kestoravin_memory_total_bytes", "Physical memory.", s.memory_total);
  m.gauge("kestoravin_memory_used_bytes", "Memory in use.", s.memory_used);
  m.gauge("kestoravin_memory_available_bytes", "Memory available to new work.", s.memory_available);
  m.gauge("kestoravin_memory_usage_percent", "Memory in use as a percent of physical memory (0-100).", s.memory_percent);
  m.gauge("kestoravin_swap_total_bytes", "Swap space.", s.swap_total);
  m.gauge("kestoravin_swap_used_bytes", "Swap space in use.", s.swap_used);
  if (const auto level = pressure_level(s.memory_pressure))
    m.gauge("kestoravin_memory_pressure_level", "Memory pressure: 0 normal, 1 warn, 2 critical.", *level);
  // The charging state is written only beside a charge reading, and only when it is known itself.
  if (s.battery_percent) {
    m.gauge("kestoravin_battery_percent", "Battery charge (0-100).", *s.battery_percent);
    if (s.battery_charging)
      m.gauge("kestoravin_battery_charging", "1 while the battery charges, else 0.", static_cast<std::uint64_t>(*s.battery_charging));
  }
  m.gauge("kestoravin_uptime_seconds", "Time since the machine started.", s.uptime);
  m.gauge("kestoravin_processes", "Processes running.", static_cast<std::uint64_t>(s.processes.size()));
  machine_families(m, s);
  gpu_families(m, s);

  if (score) {
    m.gauge("kestoravin_score", "Performance score (0-100).", score->overall);
    auto& f = m.family("kestoravin_score_component", "gauge", "Each weighted part of the performance score (0-100).");
    for (const auto& c : score->components) f.samples.push_back(MetricSample{{{"component", component_label(c.name)}}, value(c.score)});
  }

  process_families(m, s.processes);

  container_families(m, s);

  // Added through family because gauge would give it the wrong type; a counter is a running total,
  // from which the reader of the metrics derives a rate.
  m.family("kestoravin_self_cpu_seconds_total", "counter", "CPU time this monitor has used (user and system).")
      .samples.push_back(MetricSample{{}, self.cpu_seconds});
  m.gauge("kestoravin_self_resident_bytes", "Resident memory of this monitor.", self.resident_bytes);
  m.family("kestoravin_self_samples_total", "counter", "Samples of the machine this monitor has taken.")
      .samples.push_back(MetricSample{{}, value(self.samples)});
  if (remote) {
    auto& f = m.family("kestoravin_remote_write_samples_total", "counter",
                       "Sample sets (one per push interval) pushed to the team's receiver, by what became of them, since remote write was "
                       "turned on; with the queued ones they account for every set taken.");
    // All five outcomes are written, zeros included, so each series exists before its first event
    // and that event shows as a rise from 0.
    const std::pair<const char*, std::uint64_t> results[] = {{"sent", remote->sent},
                                                             {"refused", remote->refused},
                                                             {"resend_refused", remote->resend_refused},
                                                             {"too_old", remote->too_old},
                                                             {"queue_full", remote->queue_full}};
    for (const auto& [result, n] : results) f.samples.push_back(MetricSample{{{"result", result}}, value(n)});
    m.gauge("kestoravin_remote_write_queued_samples", "Sample sets waiting for the team's receiver.", remote->queued);
  }
  return m.take();
}

// Writes one block per family: its HELP and TYPE lines, then a line per sample. Only label values
// are escaped, so names and help texts must not contain line breaks or backslashes.
std::string render_metrics(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    // Every family gets its HELP and TYPE line before its first sample.
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name, f.type);
    for (const auto& sample : f.samples) {
      out += f.name;
      // A sample without labels gets no braces, as in `kestoravin_logical_cpus 8`; one with a
      // label reads `kestoravin_load_average{minutes="5"} 1.25`.
      if (!sample.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < sample.labels.size(); ++i)
          out += fmt::format("{}{}=\"{}\"", i ? "," : "", sample.labels[i].name, escape_label_value(sample.labels[i].value));
        out += '}';
      }
      out += ' ';
      out += number(sample.value);
      out += '\n';
    }
  }
  return out;
}

std::string render_metrics(const collector::SystemSnapshot& s, const std::optional<score::PerformanceScore>& score,
                           const SelfFigures& self) {
  // Passes no remote-write counts, so this form has no remote-write families.
  return render_metrics(metric_families(s, score, self));
}

std::optional<CurrentSeries> current_series(ServerState& st) {
  // Fetched once and used for both the timestamp and the families, so the two describe the same
  // sample.
  const auto snap = st.latest_snapshot();
  if (!snap) return std::nullopt;
  // The three loads are independent and relaxed, so the figures may straddle an update by the
  // sampler; each is still a whole value.
  const SelfFigures self{st.self.cpu_seconds.load(std::memory_order_relaxed), st.self.resident_bytes.load(std::memory_order_relaxed),
                         st.self.samples.load(std::memory_order_relaxed)};
  std::optional<RemoteWriteCounts> remote;
  {
    // The lock covers only the copy, so the remote-write task is not held up while the families
    // are built.
    std::lock_guard lock(st.remote_write_mu);
    remote = st.remote_write;
  }
  return CurrentSeries{snap->timestamp, metric_families(*snap, current_score(st), self, remote)};
}

Response api_metrics(ServerState& st) {
  const auto series = current_series(st);
  // Before the first sample there is nothing to report, and a 503 marks the scrape as failed where
  // an empty 200 would look like a success.
  if (!series) return text_reply(503, "Collecting initial data...");
  return Response{200, kMetricsContentType, render_metrics(series->families), {}, nullptr};
}

}  // namespace kv::server
