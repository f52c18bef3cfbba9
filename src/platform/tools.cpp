// The macOS tools the sampler reads besides the system calls: nettop streaming per-process
// network, iostat streaming the disks' rate, and pmset for heat.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "platform/disk_io.hpp"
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

// What one run of a streaming tool tells its reader: each line as it comes, and each time its
// output pauses (nothing more within the reader's wait).
class LineReader {
 public:
  virtual ~LineReader() = default;
  virtual void line(std::string_view line) = 0;
  virtual void paused() {}
  virtual std::chrono::milliseconds wait() const = 0;
};

// A tool kept running at the sampler's cadence on a thread of its own: started again if it ends
// (not in a tight loop) and when the interval changes, each run with a fresh reader. `ended`
// runs after each run, so a reading never outlives the run it came from.
class KeptTool {
 public:
  using Argv = std::function<std::vector<std::string>(std::chrono::seconds)>;
  using NewReader = std::function<std::unique_ptr<LineReader>(std::chrono::seconds)>;
  KeptTool(Argv argv, NewReader reader, std::function<void()> ended)
      : argv_(std::move(argv)), new_reader_(std::move(reader)), ended_(std::move(ended)) {}

  // The first call starts the thread; a later interval restarts the tool at its next read.
  void keep_at(std::chrono::seconds interval) {
    interval = std::max<std::chrono::seconds>(interval, 1s);
    std::lock_guard lock(mu_);
    const bool first = interval_.count() == 0;
    interval_ = interval;
    if (first) std::thread([this] { run(); }).detach();
  }
  bool started() {
    std::lock_guard lock(mu_);
    return interval_.count() != 0;
  }

 private:
  std::chrono::seconds interval() {
    std::lock_guard lock(mu_);
    return interval_;
  }

  [[noreturn]] void run() {
    for (;;) {
      const auto interval = this->interval();
      const auto began = std::chrono::steady_clock::now();
      if (auto child = exec::Stream::start(argv_(interval))) read(**child, *new_reader_(interval), interval);
      ended_();
      std::this_thread::sleep_until(began + interval);
    }
  }

  void read(exec::Stream& child, LineReader& reader, std::chrono::seconds interval) {
    std::string pending;
    for (;;) {
      const std::size_t before = pending.size();
      if (!child.read(pending, reader.wait())) return;
      const bool paused = pending.size() == before;
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        reader.line(std::string_view(pending.data(), nl));
        pending.erase(0, nl + 1);
      }
      if (pending.size() > kMaxBlockBytes) pending.clear();
      if (paused) reader.paused();
      if (this->interval() != interval) return;
    }
  }

  Argv argv_;
  NewReader new_reader_;
  std::function<void()> ended_;
  std::mutex mu_;
  std::chrono::seconds interval_{0};  // 0: not started
};

// nettop -L 0 -s N: a block of per-process byte counts each interval, a heading leading each.
// Blocks come whole: one is complete when the output pauses.
class NettopReader : public LineReader {
 public:
  NettopReader(std::chrono::seconds interval, std::function<void(Rates)> publish)
      : interval_(interval), publish_(std::move(publish)) {}
  void line(std::string_view line) override {
    if (line.find("bytes_in") != std::string_view::npos) {
      block_.clear();
      ++blocks_;
    }
    if (block_.size() < kMaxBlockBytes) block_.append(line).push_back('\n');
    published_ = false;
  }
  void paused() override {
    // The first block counts from when each connection opened, not over an interval: left out.
    if (published_ || blocks_ < 2) return;
    publish_(std::make_shared<const std::map<std::uint32_t, NetRate>>(
        nettop_block_rates(block_, static_cast<double>(interval_.count()))));
    published_ = true;
  }
  std::chrono::milliseconds wait() const override { return published_ ? std::chrono::milliseconds(interval_) : 200ms; }

 private:
  std::chrono::seconds interval_;
  std::function<void(Rates)> publish_;
  std::string block_;
  std::size_t blocks_ = 0;
  bool published_ = true;
};

// iostat -d -w N: a line of each disk's KB/t, tps and MB/s every interval, under header lines
// (repeated now and then). Its first line is the average since boot: left out.
class IostatReader : public LineReader {
 public:
  IostatReader(std::chrono::seconds interval, std::function<void(float)> publish)
      : interval_(interval), publish_(std::move(publish)) {}
  void line(std::string_view line) override {
    const auto mbps = parse_iostat_mbps(line);
    if (mbps && readings_++ > 0) publish_(*mbps);
  }
  std::chrono::milliseconds wait() const override { return interval_; }

 private:
  std::chrono::seconds interval_;
  std::function<void(float)> publish_;
  std::size_t readings_ = 0;
};

template <typename T>
struct Latest {
  std::mutex mu;
  T value{};
  void set(T v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
  T get() {
    std::lock_guard lock(mu);
    return value;
  }
};

// Never destroyed: their threads run until the process ends.
Latest<Rates>& network_rates() {
  static auto* latest = new Latest<Rates>;
  return *latest;
}
KeptTool& nettop() {
  static auto* tool = new KeptTool(
      [](std::chrono::seconds s) {
        return std::vector<std::string>{"nettop", "-P", "-d", "-L", "0", "-s", std::to_string(s.count()),
                                        "-J", "bytes_in,bytes_out", "-x"};
      },
      [](std::chrono::seconds s) {
        return std::make_unique<NettopReader>(s, [](Rates r) { network_rates().set(std::move(r)); });
      },
      // Until the next run has two blocks: unknown, not the old figures.
      [] { network_rates().set(nullptr); });
  return *tool;
}

Latest<std::optional<float>>& disk_mbps() {
  static auto* latest = new Latest<std::optional<float>>;
  return *latest;
}
KeptTool& iostat() {
  static auto* tool = new KeptTool(
      [](std::chrono::seconds s) { return std::vector<std::string>{"iostat", "-d", "-w", std::to_string(s.count())}; },
      [](std::chrono::seconds s) {
        return std::make_unique<IostatReader>(s, [](float v) { disk_mbps().set(v); });
      },
      [] { disk_mbps().set(std::nullopt); });
  return *tool;
}

// The cadence the kept tools follow; iostat starts at its first reading, not before.
std::atomic<std::int64_t> kept_interval_s{0};

}  // namespace

std::map<std::uint32_t, NetRate> nettop_block_rates(std::string_view block, double seconds) {
  std::map<std::uint32_t, NetRate> out;
  if (seconds <= 0) return out;
  for (const auto& r : parse_nettop(block))
    out[r.pid] = NetRate{static_cast<double>(r.bytes_in) / seconds, static_cast<double>(r.bytes_out) / seconds};
  return out;
}

void keep_tools_running(std::chrono::seconds interval) {
  long_running = true;
  if (current_os() != Os::MacOS) return;
  kept_interval_s = interval.count();
  nettop().keep_at(interval);
  if (iostat().started()) iostat().keep_at(interval);
}

bool tools_kept_running() { return long_running; }

std::shared_ptr<const std::map<std::uint32_t, NetRate>> tool_network_rates() {
  if (!long_running) return nullptr;
  return network_rates().get();
}

std::optional<float> tool_disk_mbps() {
  if (!long_running || current_os() != Os::MacOS) return std::nullopt;
  if (!iostat().started()) iostat().keep_at(std::chrono::seconds(kept_interval_s.load()));
  return disk_mbps().get();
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
