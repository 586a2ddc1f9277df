// Process-wide decode telemetry: named counters, gauges and histograms sent to a recorder
// (none is ever installed, so those updates are discarded) and a bounded window of recent
// per-shot latencies from which quantiles are computed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sylvix::core {

inline constexpr size_t kLatencyWindowCapacity = 8192;

struct LatencyQuantiles {
  double p50;
  double p90;
  double p99;
};

// Metrics facade: a process-wide recorder that receives named updates. None is installed by the
// library; a test may install one to observe the updates.
struct MetricsRecorder {
  virtual ~MetricsRecorder() = default;
  virtual void increment_counter(std::string_view name, uint64_t value) = 0;
  virtual void set_gauge(std::string_view name, double value) = 0;
  virtual void record_histogram(std::string_view name, double value) = 0;
};
// Installs `recorder` (nullptr removes it); the caller keeps it alive while installed.
void set_metrics_recorder(MetricsRecorder* recorder);

// A ring buffer of per-shot latencies (µs) with a cached sorted copy. The process has one
// (below); tests may make their own.
class LatencyWindow {
 public:
  LatencyWindow();
  ~LatencyWindow();
  LatencyWindow(const LatencyWindow&) = delete;
  LatencyWindow& operator=(const LatencyWindow&) = delete;
  void append(double per_shot_us) noexcept;
  std::optional<LatencyQuantiles> quantiles() noexcept;
  size_t size();

 private:
  struct State;
  State* state_;
};

// Records one decode call of `shots` shots that took `elapsed_us` microseconds. Any thread.
void record_decode(uint64_t shots, double elapsed_us) noexcept;
// Appends one per-shot latency sample to the window (the last step of record_decode).
void record_latency_us(double per_shot_us) noexcept;
// (p50, p90, p99) over the window, or nullopt when it is empty.
std::optional<LatencyQuantiles> latency_quantiles() noexcept;

// There is no HTTP exporter in this build: always fails with a resource error.
Status start_metrics_server(std::string_view addr);

}  // namespace sylvix::core
