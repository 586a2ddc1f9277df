// What the performance suite adds to each decode it times: its per-decode mean latency against
// the same decodes (same rows, same repetitions) timed as one block, on the rotated surface code
// of distance 5 under the blossom decoder. Prints one row per error rate.
#include <chrono>
#include <cstdio>

#include "bench/benchmark.h"
#include "bench/ler_benchmark.h"

using namespace sylvix;

int main() {
  // The suite's own work per timed interval: two clock readings (and a counter test), shared by
  // its R decodes.
  {
    const int calls = 1000000;
    const auto t0 = std::chrono::steady_clock::now();
    int64_t acc = 0;
    for (int i = 0; i < calls; ++i) acc += std::chrono::steady_clock::now().time_since_epoch().count() & 1;
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / calls;
    std::printf("clock reading: %.1f ns; per decode at d = 5 (R = %llu): %.2f ns%s\n", ns,
                static_cast<unsigned long long>(bench::suite_repetitions(24)),
                2 * ns / static_cast<double>(bench::suite_repetitions(24)), acc < 0 ? "?" : "");
  }
  const bench::BenchmarkCode code = bench::benchmark_code(bench::CodeKind::kRotatedSurface, 5);
  std::printf("%-8s %-8s %12s %12s %10s\n", "p", "samples", "suite us", "block us", "overhead");
  for (double p : {0.01, 0.03, 0.05}) {
    auto suite = bench::build_suite(code.checks, code.n_qubits, 20000, 42, p, "blossom");
    if (!suite.ok()) return 1;
    double best_suite = 1e300, best_block = 1e300;
    for (int trial = 0; trial < 5; ++trial) {
      auto rep = bench::run_suite(*suite);
      if (!rep.ok()) return 1;
      best_suite = std::min(best_suite, rep->latency_mean_us);
      // The reference: every row decoded R times in one timed block, no per-row clock or bookkeeping.
      auto rows = bench::suite_syndromes(*suite, nullptr);
      const auto& dec = std::get<matching::BlossomDecoder>(suite->decoder);
      const uint64_t m = suite->n_checks, n = suite->n_samples, reps = bench::suite_repetitions(m);
      size_t sink = 0;
      const auto t0 = std::chrono::steady_clock::now();
      for (uint64_t j = 0; j < n; ++j) {
        const std::span<const uint8_t> row(rows->data() + j * m, m);
        for (uint64_t r = 0; r < reps; ++r) sink += matching::blossom_decode(dec, dec.graph, row).size();
      }
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      best_block = std::min(best_block, us / static_cast<double>(n * reps));
      if (sink == 0) std::printf("?");
    }
    std::printf("%-8g %-8d %12.4f %12.4f %9.2f%%\n", p, 20000, best_suite, best_block,
                100.0 * (best_suite - best_block) / best_block);
  }
}
