// The performance suite: one decoder chosen by name, measured on seeded code-capacity syndromes of
// the caller's code: per-decode latency statistics, throughput, and the share of corrections that
// do not reproduce their syndrome with its 95 % Wilson interval.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "algebraic/bp_osd.h"
#include "algebraic/lookup_table.h"
#include "bench/progress.h"
#include "composite/cascade_decoder.h"
#include "core/result.h"
#include "core/utils.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"

namespace sylvix::bench {

// The Union-Find decoding graph, decoded with the calling thread's scratch.
struct SuiteUnionFind {
  core::DecodingGraph graph;
};

using SuiteDecoder = std::variant<SuiteUnionFind, algebraic::BpOsdDecoder, composite::CascadeDecoder,
                                  algebraic::LookupTableDecoder, matching::SparseBlossomDecoder,
                                  matching::BlossomDecoder>;

struct BenchmarkSuite {
  SuiteDecoder decoder;
  std::string label;
  core::CheckList check_to_qubits;
  uint64_t n_checks = 0;
  uint64_t n_qubits = 0;
  uint64_t n_samples = 0;
  uint64_t seed = 0;
  double phys_error = 0.01;
};

// Below 0 -> 0, above 1 -> 1, NaN or infinite -> 0.01.
double clamp_phys_error(double p);
// Lower case, "-" -> "_"; then the label of the decoder that name selects (Blossom for any
// name not in the table).
std::string normalise_decoder_name(std::string_view name);
std::string_view suite_label_for(std::string_view name);

inline constexpr const char* kMsgSuiteQubitsTooLarge = "n_qubits {} is too large for the {} decoder (at most {})";

// Builds the decoder the name selects from the checks and n_qubits as given; fails with the
// decoder build's message, or when a check lists a qubit at or above the decoder's n_qubits.
core::Result<BenchmarkSuite> build_suite(const core::CheckList& checks, std::optional<uint64_t> n_qubits,
                                         uint64_t n_samples, uint64_t seed, double phys_error,
                                         std::string_view decoder_name);

struct SuiteReport {
  std::string version = "1.0.0";
  std::string decoder_type;
  uint64_t n_samples = 0;
  double phys_error = 0.0;
  double n_defects_mean = 0.0;
  double latency_mean_us = 0.0;
  double latency_p50_us = 0.0;
  double latency_p99_us = 0.0;
  double latency_min_us = 0.0;
  double latency_max_us = 0.0;
  uint64_t throughput = 0;
  uint64_t n_unfaithful = 0;
  double unfaithful_rate = 0.0;
  std::pair<double, double> unfaithful_rate_wilson95{0.0, 1.0};
  std::string timestamp;
};

// ---- Pieces of a run, exposed for tests ----

// Repetitions per timed interval: min(max(floor(512 / max(m, 1)), 8), 128).
uint64_t suite_repetitions(uint64_t n_checks);

struct LatencyStats {
  double mean = 0, median = 0, p99 = 0, min = 0, max = 0;
};
// Sorts `latencies` in place; median = sorted[N / 2], p99 = sorted[floor(N x 0.99)]. Empty: zeros.
LatencyStats latency_stats(std::vector<double>& latencies);

// 95 % Wilson score interval of `failures` out of `n` (n >= 1), clipped to [0, 1].
std::pair<double, double> wilson95(uint64_t failures, uint64_t n);

// round(x x 10^k) / 10^k, halves away from zero.
double round_to(double x, int decimals);

// RFC 3339 in UTC: fraction of 0, 3, 6 or 9 digits, whichever shows the nanoseconds exactly.
std::string rfc3339_utc(int64_t unix_seconds, uint32_t nanoseconds);
std::string rfc3339_now();

// N rows of m syndrome bytes from the seeded wyrand errors; the mean number of set bits per row.
core::Result<std::vector<uint8_t>> suite_syndromes(const BenchmarkSuite& suite, double* mean_defects);

// Whether bit 0 of the correction's parity on every check matches bit 0 of the syndrome.
bool suite_faithful(const core::CheckList& checks, std::span<const uint8_t> correction,
                    std::span<const uint8_t> syndrome);

// Phases reported to `progress`: 0 = timing (done of N rows), 1 = faithfulness (done of N rows).
core::Result<SuiteReport> run_suite(BenchmarkSuite& suite, const Progress& progress = {});

std::string suite_report_json(const SuiteReport& report);

}  // namespace sylvix::bench
