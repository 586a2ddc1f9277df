// What the GPU decoders share beyond the runtime: workspace buffers allocated with the
// managed-memory fallback, the workspace lock that remembers a holder which left by an exception,
// and the failure counters with their degrade / probe / recover rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "gpu/cuda_runtime.h"

namespace sylvix::gpu {

inline constexpr unsigned kThreadsPerBlock = 128;
inline constexpr uint64_t kDegradeAfterFailures = 3;
inline constexpr uint64_t kProbeEvery = 10;

// Shown after "workspace lock poisoned: ".
inline constexpr const char* kPoisonedText = "a previous holder failed while holding it";

// a * b, or nothing when it overflows 64 bits.
inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// max(bytes, 1) bytes with cuMemAlloc_v2, else with cuMemAllocManaged (global attach). When both
// refuse, the message is the first call's code in the context "cuMemAlloc({name})".
core::Result<CUdeviceptr> alloc_device_or_managed(const DriverApi& api, uint64_t bytes, std::string_view name);

// Frees a non-null buffer and nulls it.
inline void free_device(const DriverApi& api, CUdeviceptr& p) {
  if (p) api.cuMemFree_v2(p);
  p = 0;
}

struct WorkspaceMutex {
  std::mutex mutex;
  bool poisoned = false;
};

// Holds the workspace mutex; a holder that leaves by an exception marks it poisoned, so that
// later holders refuse buffers it may have left half-installed.
class WorkspaceLock {
 public:
  explicit WorkspaceLock(WorkspaceMutex& m) : m_(m), lock_(m.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~WorkspaceLock() {
    if (std::uncaught_exceptions() > exceptions_) m_.poisoned = true;
  }
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;
  bool poisoned() const { return m_.poisoned; }

 private:
  WorkspaceMutex& m_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

// Healthy -> (kDegradeAfterFailures consecutive failures) -> degraded -> (a successful probe on
// every kProbeEvery-th degraded call) -> healthy.
struct FailureCounters {
  std::atomic<uint64_t> consecutive_failures{0};
  std::atomic<uint64_t> total_failures{0};
  std::atomic<uint64_t> gpu_recoveries{0};
  std::atomic<uint64_t> probe_counter{0};
  std::atomic<bool> degraded{false};
};

// Counts one degraded call; true when it is the one that probes the GPU.
inline bool probe_due(FailureCounters& f) { return (f.probe_counter.fetch_add(1) + 1) % kProbeEvery == 0; }

inline void record_recovery(FailureCounters& f) {
  f.degraded.store(false);
  f.consecutive_failures.store(0);
  f.probe_counter.store(0);
  f.gpu_recoveries.fetch_add(1);
}

// A failure of the healthy path; degrades once the consecutive count reaches the limit.
inline void record_failure(FailureCounters& f) {
  const uint64_t consecutive = f.consecutive_failures.fetch_add(1) + 1;
  f.total_failures.fetch_add(1);
  if (consecutive >= kDegradeAfterFailures) f.degraded.store(true);
}

// Counters and the degraded mark go; recoveries stay.
inline void reset_failures(FailureCounters& f) {
  f.consecutive_failures.store(0);
  f.total_failures.store(0);
  f.degraded.store(false);
  f.probe_counter.store(0);
}

}  // namespace sylvix::gpu
