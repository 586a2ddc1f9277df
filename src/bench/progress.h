// How a long benchmark run reports how far it got and learns that it should stop: one callback,
// called between shots (never inside a timed interval), that returns true to stop the run.
#pragma once

#include <cstdint>

namespace sylvix::bench {

struct Progress {
  // stage: the scenario index (LER run) or the phase (suite run); done of total units in it.
  bool (*fn)(void* ctx, uint64_t stage, uint64_t done, uint64_t total) = nullptr;
  void* ctx = nullptr;

  bool report(uint64_t stage, uint64_t done, uint64_t total) const {
    return fn != nullptr && fn(ctx, stage, done, total);
  }
};

inline constexpr const char* kMsgBenchmarkStopped = "benchmark stopped before it finished";

}  // namespace sylvix::bench
