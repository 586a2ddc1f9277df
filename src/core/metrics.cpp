#include "core/metrics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "core/format.h"

namespace sylvix::core {

namespace {

inline constexpr const char* kDecodeRequestsTotal = "decode_requests_total";
inline constexpr const char* kDecodeBatchLatencyUs = "decode_batch_latency_microseconds";
inline constexpr const char* kDecodeBatchShotsPerSecond = "decode_batch_shots_per_second";
inline constexpr const char* kDecodeLatencyUs = "decode_latency_microseconds";

inline constexpr const char* kMetricsServerFailed = "Failed to start metrics server: {}";
inline constexpr const char* kNoPrometheusExporter =
    "metrics: built without the Prometheus exporter; rebuild with an HTTP metrics exporter "
    "enabled to serve /metrics";

// Up to this many samples an insertion sort beats the general sort's setup cost.
constexpr size_t kInsertionSortMax = 20;

std::atomic<MetricsRecorder*> g_recorder{nullptr};

MetricsRecorder* recorder() { return g_recorder.load(std::memory_order_acquire); }

// A failing recorder must not break the decode that reports to it.
void increment_counter(MetricsRecorder& rec, std::string_view name, uint64_t value) noexcept {
  try {
    rec.increment_counter(name, value);
  } catch (...) {
  }
}
void set_gauge(MetricsRecorder& rec, std::string_view name, double value) noexcept {
  try {
    rec.set_gauge(name, value);
  } catch (...) {
  }
}
void record_histogram(MetricsRecorder& rec, std::string_view name, double value) noexcept {
  try {
    rec.record_histogram(name, value);
  } catch (...) {
  }
}

void insertion_sort(std::vector<double>& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    const double x = v[i];
    size_t j = i;
    while (j > 0 && v[j - 1] > x) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

// Nearest rank without interpolation; halves round away from zero (std::round).
LatencyQuantiles quantiles_of_sorted(const std::vector<double>& sorted) {
  const double last = static_cast<double>(sorted.size() - 1);
  auto at = [&](double q) { return sorted[static_cast<size_t>(std::round(last * q))]; };
  return {at(0.5), at(0.9), at(0.99)};
}

}  // namespace

struct LatencyWindow::State {
  // Window: ring of the most recent samples. Until it is full, samples sit in arrival order;
  // once full, `head` is the oldest and the next slot to overwrite.
  std::mutex window_mu;
  std::vector<double> samples;
  size_t head = 0;
  // Set when a change to the window failed half-way; the window is then ignored for good.
  std::atomic<bool> poisoned{false};
  std::atomic<uint64_t> generation{0};

  // Cache: the last sorted copy and the generation it was taken at, so that repeated queries
  // without new samples do not sort again. Its own lock keeps sorting off the window lock.
  std::mutex cache_mu;
  bool cache_valid = false;
  uint64_t cache_generation = 0;
  std::vector<double> cache_sorted;
};

LatencyWindow::LatencyWindow() : state_(new State()) {}

LatencyWindow::~LatencyWindow() { delete state_; }

void LatencyWindow::append(double per_shot_us) noexcept {
  // A NaN would break the ordering the quantiles sort on; infinities are not latencies.
  if (!std::isfinite(per_shot_us)) return;
  State& s = *state_;
  try {
    std::lock_guard<std::mutex> lock(s.window_mu);
    if (s.poisoned.load(std::memory_order_relaxed)) return;
    try {
      if (s.samples.size() < kLatencyWindowCapacity) {
        // One allocation for the whole ring, then never again.
        if (s.samples.capacity() < kLatencyWindowCapacity) s.samples.reserve(kLatencyWindowCapacity);
        s.samples.push_back(per_shot_us);
      } else {
        s.samples[s.head] = per_shot_us;
        s.head = (s.head + 1) % kLatencyWindowCapacity;
      }
      s.generation.fetch_add(1, std::memory_order_release);
    } catch (...) {
      // Recording must never raise; a window whose change failed is no longer trusted.
      s.poisoned.store(true, std::memory_order_relaxed);
    }
  } catch (...) {
    // The lock itself could not be taken: this sample is lost, the window is intact.
  }
}

std::optional<LatencyQuantiles> LatencyWindow::quantiles() noexcept {
  State& s = *state_;
  if (s.poisoned.load(std::memory_order_relaxed)) return std::nullopt;
  try {
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(s.cache_mu);
      generation = s.generation.load(std::memory_order_acquire);
      if (s.cache_valid && s.cache_generation == generation && !s.cache_sorted.empty()) {
        return quantiles_of_sorted(s.cache_sorted);
      }
    }
    std::vector<double> copy;
    {
      std::lock_guard<std::mutex> lock(s.window_mu);
      if (s.poisoned.load(std::memory_order_relaxed) || s.samples.empty()) return std::nullopt;
      copy.reserve(s.samples.size());
      // Oldest first.
      copy.insert(copy.end(), s.samples.begin() + static_cast<std::ptrdiff_t>(s.head), s.samples.end());
      copy.insert(copy.end(), s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(s.head));
    }
    if (copy.size() <= kInsertionSortMax) {
      insertion_sort(copy);
    } else {
      std::sort(copy.begin(), copy.end());
    }
    const LatencyQuantiles result = quantiles_of_sorted(copy);
    {
      // Stored under the generation read before copying: a sample that arrived meanwhile
      // makes the next query sort again rather than trust a copy that may predate it.
      std::lock_guard<std::mutex> lock(s.cache_mu);
      s.cache_valid = true;
      s.cache_generation = generation;
      s.cache_sorted = std::move(copy);
    }
    return result;
  } catch (...) {
    // Out of memory for the copy (or a lock that cannot be taken): the window is untouched.
    return std::nullopt;
  }
}

size_t LatencyWindow::size() {
  std::lock_guard<std::mutex> lock(state_->window_mu);
  return state_->samples.size();
}

namespace {

// Never destroyed: decoding threads may still record while the process shuts down.
LatencyWindow* process_window() noexcept {
  try {
    static LatencyWindow* const window = new LatencyWindow();
    return window;
  } catch (...) {
    return nullptr;  // retried on the next call
  }
}

}  // namespace

void set_metrics_recorder(MetricsRecorder* recorder) {
  g_recorder.store(recorder, std::memory_order_release);
}

void record_decode(uint64_t shots, double elapsed_us) noexcept {
  const uint64_t counted = std::max<uint64_t>(shots, 1);
  MetricsRecorder* rec = recorder();
  if (rec) increment_counter(*rec, kDecodeRequestsTotal, counted);
  if (!std::isfinite(elapsed_us)) return;
  if (shots >= 2 && rec) {
    record_histogram(*rec, kDecodeBatchLatencyUs, elapsed_us);
    if (elapsed_us > 0) {
      set_gauge(*rec, kDecodeBatchShotsPerSecond, static_cast<double>(shots) / (elapsed_us / 1e6));
    }
  }
  const double per_shot = elapsed_us / static_cast<double>(counted);
  if (rec) record_histogram(*rec, kDecodeLatencyUs, per_shot);
  if (!std::isfinite(per_shot)) return;
  record_latency_us(per_shot);
}

void record_latency_us(double per_shot_us) noexcept {
  if (LatencyWindow* window = process_window()) window->append(per_shot_us);
}

std::optional<LatencyQuantiles> latency_quantiles() noexcept {
  LatencyWindow* window = process_window();
  if (!window) return std::nullopt;
  return window->quantiles();
}

Status start_metrics_server(std::string_view addr) {
  (void)addr;  // not parsed: there is no exporter to bind it
  return Status(resource_error(fmt(kMetricsServerFailed, kNoPrometheusExporter)));
}

}  // namespace sylvix::core
