// The macOS tools the sampler reads besides the system calls: nettop streaming per-process
// network, and pmset for heat.
#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/machine.hpp"
#include "platform/os.hpp"
#include "util/exec.hpp"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;
using Rates = std::shared_ptr<const std::map<std::uint32_t, NetRate>>;

constexpr auto kToolLimit = 10s;
constexpr std::size_t kMaxBlockBytes = 4 << 20;  // a block of a few thousand processes is ~100 KB

// Set once by keep_tools_running; one-shot commands never set it.
std::atomic<bool> long_running{false};

struct NetworkStream {
  std::mutex mu;
  std::chrono::seconds interval{0};  // 0: not started
  Rates latest;
};

NetworkStream& network_stream() {
  // Never destroyed: its thread runs until the process ends.
  static auto* s = new NetworkStream;
  return *s;
}

bool is_heading(std::string_view line) { return line.find("bytes_in") != std::string_view::npos; }

void publish(NetworkStream& s, Rates rates) {
  std::lock_guard lock(s.mu);
  s.latest = std::move(rates);
}

// One run of nettop at one interval, until it ends or the interval asked for changes. Blocks
// come whole each interval: one is complete when its output pauses.
void read_stream(NetworkStream& s, exec::Stream& child, std::chrono::seconds interval) {
  std::string pending, block;
  std::size_t blocks = 0;
  bool published = true;
  for (;;) {
    const std::size_t before = pending.size();
    if (!child.read(pending, published ? std::chrono::milliseconds(interval) : 200ms)) return;
    const bool paused = pending.size() == before;
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string_view line(pending.data(), nl);
      if (is_heading(line)) {
        block.clear();
        ++blocks;
      }
      if (block.size() < kMaxBlockBytes) block.append(line).push_back('\n');
      published = false;
      pending.erase(0, nl + 1);
    }
    if (pending.size() > kMaxBlockBytes) pending.clear();
    // The first block counts from when each connection opened, not over an interval: left out.
    if (paused && !published && blocks >= 2) {
      publish(s, std::make_shared<const std::map<std::uint32_t, NetRate>>(
                     nettop_block_rates(block, static_cast<double>(interval.count()))));
      published = true;
    }
    if (paused) {
      std::lock_guard lock(s.mu);
      if (s.interval != interval) return;
    }
  }
}

[[noreturn]] void run_stream(NetworkStream& s) {
  for (;;) {
    std::chrono::seconds interval;
    {
      std::lock_guard lock(s.mu);
      interval = s.interval;
    }
    const auto started = std::chrono::steady_clock::now();
    if (auto child = exec::Stream::start({"nettop", "-P", "-d", "-L", "0", "-s", std::to_string(interval.count()), "-J",
                                          "bytes_in,bytes_out", "-x"}))
      read_stream(s, **child, interval);
    publish(s, nullptr);  // until the next run has two blocks: unknown, not the old figures
    // A tool that ends at once is not started again in a tight loop.
    std::this_thread::sleep_until(started + std::max<std::chrono::steady_clock::duration>(interval, 1s));
  }
}

}  // namespace

std::map<std::uint32_t, NetRate> nettop_block_rates(std::string_view block, double seconds) {
  std::map<std::uint32_t, NetRate> out;
  if (seconds <= 0) return out;
  for (const auto& r : parse_nettop(block))
    out[r.pid] = NetRate{static_cast<double>(r.bytes_in) / seconds, static_cast<double>(r.bytes_out) / seconds};
  return out;
}

void keep_tools_running(std::chrono::seconds network_interval) {
  long_running = true;
  if (current_os() != Os::MacOS) return;
  network_interval = std::max<std::chrono::seconds>(network_interval, 1s);
  auto& s = network_stream();
  std::lock_guard lock(s.mu);
  const bool first = s.interval.count() == 0;
  s.interval = network_interval;
  if (first) std::thread([&s] { run_stream(s); }).detach();
}

std::shared_ptr<const std::map<std::uint32_t, NetRate>> tool_network_rates() {
  if (!long_running) return nullptr;
  auto& s = network_stream();
  std::lock_guard lock(s.mu);
  return s.latest;
}

std::optional<ThermalSample> tool_thermal() {
  auto read = []() -> std::optional<ThermalSample> {
    auto r = exec::capture({"pmset", "-g", "therm"}, exec::CaptureOptions{kToolLimit});
    if (!r || !r->exit.success()) return std::nullopt;
    return parse_pmset_therm(r->out);
  };
  std::optional<ThermalSample> pmset;
  if (!long_running) {
    // One run, waited for: a one-shot command ends with no tool still running behind it.
    static const std::optional<ThermalSample> once = read();
    pmset = once;
  } else {
    // Heat changes over minutes, and pmset is a process launch: once a minute is enough.
    static BackgroundReading<ThermalSample> reading(60s, read);
    pmset = reading.get();
  }
  // Apple silicon's pmset says nothing; the pressure level is a kernel notification, read fresh.
  const auto level = thermal_pressure_level();
  if (!pmset && !level) return std::nullopt;
  return with_pressure_level(pmset.value_or(ThermalSample{}), level);
}

}  // namespace kv::platform
