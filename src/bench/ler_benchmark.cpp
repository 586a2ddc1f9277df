/*
 * Measures logical error rates on four generated code families. For each scenario in a fixed
 * table, it builds a blossom decoder and a hybrid decoder, and trains the hybrid while progress
 * can cancel it. It then draws shots in blocks of kReportEvery from a ChaCha12 stream with a fixed
 * key and computes their syndromes. Each block is decoded in parallel with one hybrid copy per
 * part, and logical failures are counted against each code's mask. ler_run_all runs the table in
 * order, and ler_json writes the results as a JSON array.
 */
#include "bench/ler_benchmark.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "bench/chacha.h"
#include "bench/json_text.h"
#include "core/pool.h"
#include "matching/blossom.h"
#include "neural/hybrid_decoder.h"

namespace sylvix::bench {

namespace {

// The fields are name, physical error rate, distance, code kind and shot count. The p = 0 scenario
// skips training and draws nothing, so every error and syndrome is zero.
constexpr LerScenario kScenarios[] = {
    {"Rotated Surface d=5, p=0.01", 0.01, 5, CodeKind::kRotatedSurface, 10000},
    {"Rotated Surface d=7, p=0.005", 0.005, 7, CodeKind::kRotatedSurface, 10000},
    {"Rotated Surface d=9, p=0.003", 0.003, 9, CodeKind::kRotatedSurface, 10000},
    {"Empty syndrome (d=5)", 0.0, 5, CodeKind::kRotatedSurface, 1000},
    {"High noise p=0.04 (d=5)", 0.04, 5, CodeKind::kRotatedSurface, 10000},
    {"Large code d=13, p=0.006", 0.006, 13, CodeKind::kRotatedSurface, 5000},
    {"Toric d=5, p=0.01", 0.01, 5, CodeKind::kToric, 5000},
    {"Unrotated Surface d=5, p=0.01", 0.01, 5, CodeKind::kUnrotatedSurface, 5000},
    {"Color code d=3 (Steane [[7,1,3]]), p=0.01", 0.01, 3, CodeKind::kSteane, 5000},
};

// Progress is reported this often; a Python callback per shot would cost more than the shot.
constexpr uint64_t kReportEvery = 250;

// Qubit (row i, column o) is i*d + o on a d x d grid. Each interior 2x2 plaquette is a weight-4
// check, sent to g1 or g2 by checkerboard parity, and the top and bottom rows add weight-2 checks.
// For d = 3, g1 gets {0,1,3,4}, {4,5,7,8}, {1,2}, {7,8} and g2 gets {1,2,4,5}, {3,4,6,7}, {0,1},
// {6,7}, which is eight checks, d*d - 1.
BenchmarkCode rotated_surface(uint32_t d) {
  BenchmarkCode code;
  core::CheckList g1, g2;
  for (uint32_t i = 0; i + 1 < d; ++i) {
    for (uint32_t o = 0; o + 1 < d; ++o) {
      const uint32_t a = i * d + o, b = (i + 1) * d + o;
      ((i + o) % 2 == 0 ? g1 : g2).push_check({a, a + 1, b, b + 1});
    }
  }
  for (uint32_t o = 0; o + 1 < d; ++o) {
    (o % 2 == 1 ? g1 : g2).push_check({o, o + 1});
    const uint32_t b = d * (d - 1) + o;
    ((d + o) % 2 == 0 ? g1 : g2).push_check({b, b + 1});
  }
  // All g1 checks come first in the list, followed by all g2 checks.
  code.checks = std::move(g1);
  for (size_t c = 0; c < g2.n_checks(); ++c) code.checks.push_check(g2.check(c));
  code.n_qubits = d * d;
  code.logical_mask.assign(code.n_qubits, 0);
  // The mask marks the first row, qubits 0 to d-1.
  for (uint32_t q = 0; q < d && q < code.n_qubits; ++q) code.logical_mask[q] = 1;
  return code;
}

BenchmarkCode unrotated_surface(uint32_t d) {
  BenchmarkCode code;
  const uint32_t rows = 2 * d - 1;
  std::vector<uint32_t> start(rows + 1, 0);
  // Rows alternate d qubits (even k) and d-1 qubits (odd k), and start[k] is row k's first qubit.
  // For d = 3 the row sizes are 3,2,3,2,3 and start is 0,3,5,8,10,13, for 13 qubits.
  for (uint32_t k = 0; k < rows; ++k) start[k + 1] = start[k] + (k % 2 == 0 ? d : d - 1);
  auto at = [&](uint32_t k, uint32_t j, std::vector<uint32_t>& out) {
    // Positions past a row's end or below the last row are dropped, so checks at the edges have
    // fewer qubits.
    if (k < rows && j < start[k + 1] - start[k]) out.push_back(start[k] + j);
  };
  std::vector<uint32_t> check;
  for (uint32_t v = 0; v + 2 < 2 * d; ++v) {
    for (uint32_t c = 0; c + 1 < d; ++c) {
      check.clear();
      at(v, c, check);
      at(v, c + 1, check);
      at(v + 1, c, check);
      // For d = 3, v = 0, c = 0 this gives {0,1,3,5}. For v = 3, c = 1, positions (3,2) and (5,1)
      // fall outside, leaving {9,11}.
      at(v + 2, c, check);
      if (!check.empty()) code.checks.push_check(check);
    }
  }
  code.n_qubits = d * d + (d - 1) * (d - 1);
  code.logical_mask.assign(code.n_qubits, 0);
  for (uint32_t q = 0; q < d; ++q) code.logical_mask[q] = 1;
  return code;
}

BenchmarkCode toric(uint32_t d) {
  BenchmarkCode code;
  // h indexes the first d*d qubits and v the next d*d. Row and column neighbours wrap modulo d.
  auto h = [d](uint32_t r, uint32_t c) { return d * r + c; };
  auto v = [d](uint32_t r, uint32_t c) { return d * d + d * r + c; };
  for (uint32_t o = 0; o < d; ++o) {
    // Builds d*d checks from this loop and d*d more from the next, so there are 2*d*d checks on
    // 2*d*d qubits.
    for (uint32_t j = 0; j < d; ++j) code.checks.push_check({h(o, (j + d - 1) % d), h(o, j), v((o + d - 1) % d, j), v(o, j)});
  }
  for (uint32_t i = 0; i < d; ++i) {
    for (uint32_t g = 0; g < d; ++g) code.checks.push_check({h(i, g), h((i + 1) % d, g), v(i, g), v(i, (g + 1) % d)});
  }
  code.n_qubits = 2 * d * d;
  code.logical_mask.assign(code.n_qubits, 0);
  // The mask marks the d qubits h(r, 0), one in each row.
  for (uint32_t r = 0; r < d; ++r) code.logical_mask[h(r, 0)] = 1;
  return code;
}

BenchmarkCode steane() {
  BenchmarkCode code;
  code.checks.push_check({3, 4, 5, 6});
  code.checks.push_check({1, 2, 5, 6});
  code.checks.push_check({0, 2, 4, 6});
  code.n_qubits = 7;
  code.logical_mask = {1, 1, 1, 0, 0, 0, 0};
  return code;
}

// Carries the progress sink, scenario index and shot count into cancel_poll. stopped latches once
// a stop has been seen.
struct CancelCtx {
  const Progress* progress;
  uint64_t index;
  uint64_t shots;
  bool stopped = false;
};

bool cancel_poll(void* ctx) {
  auto* c = static_cast<CancelCtx*>(ctx);
  // Reports 0 shots done while training runs. Once report has returned true, the short-circuit
  // skips any further reports and the poll keeps returning true.
  c->stopped = c->stopped || c->progress->report(c->index, 0, c->shots);
  return c->stopped;
}

}  // namespace

// Any fixed key serves: every run only needs to draw the same stream.
const std::array<uint32_t, 8> kScenarioKey = {0x5a1f0e11u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu,
                                              0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u, 0x6a09e667u};

std::span<const LerScenario> ler_scenarios() { return kScenarios; }

BenchmarkCode benchmark_code(CodeKind kind, uint32_t distance) {
  switch (kind) {
    // The surface layouts get at least distance 2 and the toric layout at least 1. An enum value
    // outside the switch falls back to the Steane code.
    case CodeKind::kRotatedSurface: return rotated_surface(std::max(distance, 2u));
    case CodeKind::kToric: return toric(std::max(distance, 1u));
    case CodeKind::kUnrotatedSurface: return unrotated_surface(std::max(distance, 2u));
    case CodeKind::kSteane: return steane();
  }
  return steane();
}

uint64_t bernoulli_threshold(double p) {
  // The negated test catches 0, negative p and NaN. For p = 0.01 the threshold is about 1.84e17,
  // and a uniform next_u64 falls below it with probability threshold / 2^64, about 0.01.
  if (!(p > 0.0)) return 0;
  if (p >= 1.0) return UINT64_MAX;
  return static_cast<uint64_t>(p * 0x1p64);
}

bool logical_failure(std::span<const uint8_t> error, std::span<const uint8_t> correction,
                     std::span<const uint8_t> mask, uint64_t n_qubits) {
  size_t n = std::min({correction.size(), mask.size(), error.size()});
  if (n_qubits < n) n = static_cast<size_t>(n_qubits);
  unsigned parity = 0;
  // With mask bits on qubits 0 to 2, an error on qubit 0 corrected on qubit 1 flips two masked
  // qubits, so the parity is 0 and there is no failure. A correction on qubit 3 instead leaves
  // parity 1.
  for (size_t i = 0; i < n; ++i) parity ^= mask[i] & (error[i] ^ correction[i]) & 1u;
  return parity != 0;
}

core::Result<LerResult> ler_run_scenario(const LerScenario& sc, uint64_t index, const Progress& progress) {
  const BenchmarkCode code = benchmark_code(sc.kind, sc.distance);
  auto blossom = matching::build_blossom(code.checks, code.n_qubits, std::nullopt);
  if (!blossom.ok()) return blossom.take_error();
  auto hybrid = neural::build_hybrid(code.checks, code.n_qubits, std::nullopt, std::nullopt, std::nullopt, 16, 2);
  if (!hybrid.ok()) return hybrid.take_error();
  // Gives the caller a chance to stop before any training or sampling starts.
  if (progress.report(index, 0, sc.shots)) return core::resource_error(kMsgBenchmarkStopped);
  if (sc.phys_error > 0.0) {
    CancelCtx ctx{&progress, index, sc.shots};
    const core::Cancel cancel{&cancel_poll, &ctx};
    auto trained = neural::hybrid_train_bp(*hybrid, 500, 3, sc.phys_error, 20, &cancel);
    if (!trained.ok()) return trained.take_error();
    // A stop seen during training becomes the stopped error here, whatever status training
    // returned.
    if (ctx.stopped) return core::resource_error(kMsgBenchmarkStopped);
  }

  // A new generator for each scenario, so every scenario draws from the same start of the stream.
  ChaChaRng rng = chacha12_rng(kScenarioKey);
  const double p = sc.phys_error;
  const uint64_t threshold = bernoulli_threshold(p);
  const size_t n = code.n_qubits, n_checks = code.checks.n_checks();
  LerResult r;
  r.name = std::string(sc.name);
  r.distance = sc.distance;
  r.phys_error = p;
  r.shots = sc.shots;
  // Shots are drawn in order, a block at a time, and decoded side by side: each part of a block
  // has its own hybrid decoder (a decode rewrites the decoder's graph and scratch). Failures are
  // counts, so the split cannot change them.
  const size_t parts = std::max<size_t>(1, core::pool_concurrency());
  // One copy of the trained hybrid for each part, since decoding changes the decoder's state.
  std::vector<neural::HybridDecoder> hybrids(parts, *hybrid);
  // The buffers hold one block and are reused. With p = 0, error rows are never written and stay
  // zero.
  std::vector<uint8_t> errors(kReportEvery * n, 0), syndromes(kReportEvery * n_checks, 0);
  std::vector<uint64_t> blossom_fails(parts), hybrid_fails(parts);
  std::vector<core::Status> failed(parts);
  for (uint64_t first = 0; first < sc.shots; first += kReportEvery) {
    // The last block may be shorter: 5000 shots give 20 full blocks, 250 shots each.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kReportEvery, sc.shots - first));
    for (size_t i = 0; i < count; ++i) {
      uint8_t* error = errors.data() + i * n;
      if (p > 0.0) {
        // p >= 1 flips every qubit without a draw (the threshold would not fit 64 bits).
        for (size_t q = 0; q < n; ++q) error[q] = p >= 1.0 ? 1 : rng.next_u64() < threshold;
      }
      for (size_t c = 0; c < n_checks; ++c) {
        uint8_t x = 0;
        // Each syndrome bit is the XOR of the error bits on the check's qubits; indices at or
        // above n count as 0.
        for (uint32_t q : code.checks.check(c)) x ^= q < n ? error[q] : 0;
        syndromes[i * n_checks + c] = x;
      }
    }
    core::parallel_rows(parts, 1, [&](size_t begin, size_t end) {
      for (size_t part = begin; part < end; ++part) {
        // Part k decodes rows k*count/parts up to (k+1)*count/parts. With count 250 and 8 parts,
        // part 0 decodes rows 0 to 30 and part 7 decodes rows 218 to 249.
        for (size_t i = part * count / parts; i < (part + 1) * count / parts; ++i) {
          const std::span<const uint8_t> error(errors.data() + i * n, n);
          const std::span<const uint8_t> syndrome(syndromes.data() + i * n_checks, n_checks);
          const std::vector<uint8_t> xb = matching::blossom_decode(*blossom, blossom->graph, syndrome);
          auto xh = neural::decode_hybrid(hybrids[part], syndrome);
          if (!xh.ok()) {
            // Records the part's first decode error and stops that part's rows. The block's loop
            // at 616 returns it once all parts finish.
            failed[part] = xh.take_error();
            return;
          }
          // The bool result adds 0 or 1 to the part's count.
          blossom_fails[part] += logical_failure(error, xb, code.logical_mask, code.n_qubits);
          hybrid_fails[part] += logical_failure(error, *xh, code.logical_mask, code.n_qubits);
        }
      }
    });
    for (core::Status& st : failed) {
      if (!st.ok()) return st.error();
    }
    // True after every full block. A shorter last block is reported only by the final call below,
    // so 1000 shots are reported at 250, 500, 750 and 1000, and then at 1000 again.
    if ((first + count) % kReportEvery == 0 && progress.report(index, first + count, sc.shots)) {
      return core::resource_error(kMsgBenchmarkStopped);
    }
  }
  // Per-part counts are summed, so the totals do not depend on how rows were split among the
  // parts.
  for (size_t part = 0; part < parts; ++part) {
    r.blossom_errors += blossom_fails[part];
    r.sylvix_errors += hybrid_fails[part];
  }
  if (progress.report(index, sc.shots, sc.shots)) return core::resource_error(kMsgBenchmarkStopped);
  const double shots = static_cast<double>(r.shots);
  // Every shot count in the table is at least 1, so these divisions are defined.
  r.sylvix_ler = static_cast<double>(r.sylvix_errors) / shots;
  r.blossom_ler = static_cast<double>(r.blossom_errors) / shots;
  return r;
}

core::Result<std::vector<LerResult>> ler_run_all(const Progress& progress) {
  std::vector<LerResult> out;
  uint64_t index = 0;
  for (const LerScenario& sc : kScenarios) {
    // index is the scenario's position in the table. The first failure or stop ends the run and is
    // returned in place of the results.
    auto r = ler_run_scenario(sc, index++, progress);
    if (!r.ok()) return r.take_error();
    out.push_back(std::move(r).value());
  }
  return out;
}

std::string ler_json(std::span<const LerResult> results) {
  JsonWriter w;
  w.begin_array();
  for (const LerResult& r : results) {
    w.begin_object();
    // Keys are written in a fixed order for each result. The sylvix fields hold the hybrid
    // decoder's counts and rates.
    w.key("name"), w.value(std::string_view(r.name));
    w.key("distance"), w.value(uint64_t{r.distance});
    w.key("phys_error"), w.value(r.phys_error);
    w.key("shots"), w.value(r.shots);
    w.key("sylvix_ler"), w.value(r.sylvix_ler);
    w.key("blossom_ler"), w.value(r.blossom_ler);
    w.key("sylvix_errors"), w.value(r.sylvix_errors);
    w.key("blossom_errors"), w.value(r.blossom_errors);
    w.key("noise_model"), w.value(std::string_view(r.noise_model));
    w.end_object();
  }
  w.end_array();
  return w.text();
}

}  // namespace sylvix::bench
