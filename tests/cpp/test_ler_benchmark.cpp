/*
 * Tests the logical-error-rate benchmark along its whole path: the scenario table, the codes built
 * for each scenario, the sampling and failure helpers, seeded scenario runs and the JSON text.
 * `ler_scenarios` gives each scenario a kind and a distance, and `benchmark_code` turns those into
 * a check list and a logical mask. `ler_run_scenario` counts failures for both the sylvix and
 * blossom decoders and turns the counts into rates. An optional `Progress` callback sees each
 * stage and shot count and can end a run early. `ler_json` and its float and string helpers give
 * the exact text.
 */
#include "bench/ler_benchmark.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/json_text.h"

namespace sylvix::bench {
namespace {

using Nested = std::vector<std::vector<uint32_t>>;

// The order is pinned because later tests pick scenarios by index: 3 is the zero-noise run of 1000
// shots and 8 is the Steane run of 5000 shots.
TEST(LerScenarios, TableInOrder) {
  const auto s = ler_scenarios();
  ASSERT_EQ(s.size(), 9u);
  const std::vector<std::string> names = {
      "Rotated Surface d=5, p=0.01", "Rotated Surface d=7, p=0.005", "Rotated Surface d=9, p=0.003",
      "Empty syndrome (d=5)", "High noise p=0.04 (d=5)", "Large code d=13, p=0.006", "Toric d=5, p=0.01",
      "Unrotated Surface d=5, p=0.01", "Color code d=3 (Steane [[7,1,3]]), p=0.01"};
  const std::vector<double> ps = {0.01, 0.005, 0.003, 0.0, 0.04, 0.006, 0.01, 0.01, 0.01};
  const std::vector<uint32_t> ds = {5, 7, 9, 5, 5, 13, 5, 5, 3};
  const std::vector<uint32_t> shots = {10000, 10000, 10000, 1000, 10000, 5000, 5000, 5000, 5000};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(s[i].name, names[i]);
    EXPECT_EQ(s[i].phys_error, ps[i]);
    EXPECT_EQ(s[i].distance, ds[i]);
    EXPECT_EQ(s[i].shots, shots[i]);
  }
  EXPECT_EQ(s[6].kind, CodeKind::kToric);
  EXPECT_EQ(s[7].kind, CodeKind::kUnrotatedSurface);
  EXPECT_EQ(s[8].kind, CodeKind::kSteane);
}

TEST(LerCodes, RotatedSurfaceDistanceThreeGroups) {
  const BenchmarkCode c = benchmark_code(CodeKind::kRotatedSurface, 3);
  EXPECT_EQ(c.n_qubits, 9u);
  // Group 1: P(0,0), P(1,1), T(1), B(1); group 2: P(0,1), P(1,0), T(0), B(0).
  EXPECT_EQ(c.checks.to_nested(), (Nested{{0, 1, 3, 4}, {4, 5, 7, 8}, {1, 2}, {7, 8},
                                          {1, 2, 4, 5}, {3, 4, 6, 7}, {0, 1}, {6, 7}}));
  // The mask is the first row of the 3x3 grid, qubits 0 to 2, so its weight equals the distance.
  EXPECT_EQ(c.logical_mask, (std::vector<uint8_t>{1, 1, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(LerCodes, UnrotatedSurfaceDistanceTwo) {
  const BenchmarkCode c = benchmark_code(CodeKind::kUnrotatedSurface, 2);
  // 5 = 2*2 + 1*1 qubits, and the mask again marks the first row, of length 2.
  EXPECT_EQ(c.n_qubits, 5u);
  EXPECT_EQ(c.checks.to_nested(), (Nested{{0, 1, 2, 3}, {2, 3}}));
  EXPECT_EQ(c.logical_mask, (std::vector<uint8_t>{1, 1, 0, 0, 0}));
}

TEST(LerCodes, ToricAndSteaneSizes) {
  const BenchmarkCode t = benchmark_code(CodeKind::kToric, 5);
  // 50 = 2 * 5 * 5, with as many checks as qubits.
  EXPECT_EQ(t.n_qubits, 50u);
  EXPECT_EQ(t.checks.n_checks(), 50u);
  // `to_nested` keeps each check's own qubit order, so these comparisons pin both the members and
  // their order.
  EXPECT_EQ(t.checks.to_nested()[0], (std::vector<uint32_t>{4, 0, 45, 25}));
  EXPECT_EQ(t.checks.to_nested()[25], (std::vector<uint32_t>{0, 5, 25, 26}));
  uint32_t mask_weight = 0;
  for (uint32_t q = 0; q < 50; ++q) mask_weight += t.logical_mask[q];
  // The toric logical mask has weight 5, the distance, and includes qubit 5.
  EXPECT_EQ(mask_weight, 5u);
  EXPECT_EQ(t.logical_mask[5], 1);
  const BenchmarkCode s = benchmark_code(CodeKind::kSteane, 3);
  EXPECT_EQ(s.n_qubits, 7u);
  // Qubit q lies in check k exactly when bit (2 - k) of q + 1 is set; for example, qubit 3 gives 4
  // = 0b100, so it lies only in check 0.
  EXPECT_EQ(s.checks.to_nested(), (Nested{{3, 4, 5, 6}, {1, 2, 5, 6}, {0, 2, 4, 6}}));
}

// Guards every scenario at once: the mask length matches the qubit count, and no check names a
// qubit outside the code.
TEST(LerCodes, EveryScenarioCodeListsOnlyItsQubits) {
  for (const LerScenario& sc : ler_scenarios()) {
    const BenchmarkCode c = benchmark_code(sc.kind, sc.distance);
    EXPECT_EQ(c.logical_mask.size(), c.n_qubits) << sc.name;
    for (uint32_t q : c.checks.qubits) EXPECT_LT(q, c.n_qubits) << sc.name;
  }
}

// The expected values equal p * 2^64, truncated: 0.5 gives 2^63, 0.25 gives 2^62, and 0.0 gives 0.
TEST(LerSampling, BernoulliThresholds) {
  EXPECT_EQ(bernoulli_threshold(0.5), uint64_t{1} << 63);
  EXPECT_EQ(bernoulli_threshold(0.25), uint64_t{1} << 62);
  EXPECT_EQ(bernoulli_threshold(0.01), static_cast<uint64_t>(0.01 * 18446744073709551616.0));
  EXPECT_EQ(bernoulli_threshold(0.0), 0u);
}

// A run fails when e XOR x has odd weight on the mask. For example, e = {1,1,0,0} leaves two
// residual flips on the mask, which is even, so it passes. e = {0,0,0,1} lies off the mask.
TEST(LerSampling, LogicalFailureIsOddResidualOnTheMask) {
  const std::vector<uint8_t> mask = {1, 1, 1, 0};
  struct Case {
    std::vector<uint8_t> e, x;
    uint64_t n_qubits;
    bool fails;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 4, false}, {{1, 0, 0, 0}, {0, 0, 0, 0}, 4, true},
      {{1, 0, 0, 0}, {1, 0, 0, 0}, 4, false}, {{1, 1, 0, 0}, {0, 0, 0, 0}, 4, false},
      {{0, 0, 0, 1}, {0, 0, 0, 0}, 4, false}, {{1, 1, 1, 0}, {0, 0, 0, 0}, 4, true},
      {{0, 0, 1, 0}, {0, 0, 0, 0}, 2, false},  // only positions below n_qubits count
      {{0, 0, 1, 0}, {0, 0}, 4, false},        // nor beyond the correction's length
  };
  for (const Case& c : cases) EXPECT_EQ(logical_failure(c.e, c.x, mask, c.n_qubits), c.fails);
}

// With p = 0 no qubit is ever flipped, so neither decoder can fail. The result still reports the
// scenario's shots, rate and noise model.
TEST(LerRun, EmptySyndromeScenarioHasNoFailures) {
  const LerScenario& sc = ler_scenarios()[3];
  auto r = ler_run_scenario(sc, 3);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->shots, 1000u);
  EXPECT_EQ(r->phys_error, 0.0);
  EXPECT_EQ(r->sylvix_errors, 0u);
  EXPECT_EQ(r->blossom_errors, 0u);
  EXPECT_EQ(r->noise_model, "code_capacity");
}

// Two runs with the same arguments must give the same counts. Each rate is exactly the error count
// divided by the scenario's 5000 shots.
TEST(LerRun, SteaneScenarioIsReproducibleAndRatesAreFailuresOverShots) {
  const LerScenario& sc = ler_scenarios()[8];
  auto a = ler_run_scenario(sc, 8);
  auto b = ler_run_scenario(sc, 8);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->blossom_errors, b->blossom_errors);
  EXPECT_EQ(a->sylvix_errors, b->sylvix_errors);
  EXPECT_GT(a->blossom_errors, 0u);  // p = 0.01 on 7 qubits: two errors happen in 5000 shots
  EXPECT_EQ(a->blossom_ler, static_cast<double>(a->blossom_errors) / 5000.0);
  EXPECT_EQ(a->sylvix_ler, static_cast<double>(a->sylvix_errors) / 5000.0);
}

// Records every (stage, done) pair passed to the callback. With `stop_at` left at its maximum, the
// callback never asks to stop.
struct Seen {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  uint64_t stop_at = UINT64_MAX;
};

// The return value asks the run to stop once `done` reaches `stop_at`. The last argument is
// ignored.
bool record(void* ctx, uint64_t stage, uint64_t done, uint64_t) {
  auto* s = static_cast<Seen*>(ctx);
  s->calls.emplace_back(stage, done);
  return done >= s->stop_at;
}

TEST(LerRun, ProgressReportsShotsAndCanStop) {
  Seen seen;
  auto r = ler_run_scenario(ler_scenarios()[3], 3, Progress{&record, &seen});
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(seen.calls.empty());
  // Reports start at 0 done and end at 1000, the scenario's shot count, all under stage 3.
  EXPECT_EQ(seen.calls.front(), (std::pair<uint64_t, uint64_t>{3, 0}));
  EXPECT_EQ(seen.calls.back(), (std::pair<uint64_t, uint64_t>{3, 1000}));
  Seen stop;
  stop.stop_at = 500;
  auto s = ler_run_scenario(ler_scenarios()[3], 3, Progress{&record, &stop});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, kMsgBenchmarkStopped);
  // Stopping at 500 turns the run into the stopped error, and no report follows the one that asked
  // to stop.
  EXPECT_EQ(stop.calls.back().second, 500u);
}

// `noise_model` is never set here, yet it prints as "code_capacity". Zero prints as 0.0, embedded
// quotes are escaped, and the fields keep this fixed order with two-space indents.
TEST(LerJson, LayoutIsExact) {
  LerResult a;
  a.name = "Steane \"q\"";
  a.distance = 3;
  a.phys_error = 0.01;
  a.shots = 5000;
  a.sylvix_errors = 3;
  a.blossom_errors = 0;
  a.sylvix_ler = 0.0006;
  a.blossom_ler = 0.0;
  const std::vector<LerResult> rows = {a};
  EXPECT_EQ(ler_json(rows),
            "[\n  {\n    \"name\": \"Steane \\\"q\\\"\",\n    \"distance\": 3,\n    \"phys_error\": 0.01,\n"
            "    \"shots\": 5000,\n    \"sylvix_ler\": 0.0006,\n    \"blossom_ler\": 0.0,\n"
            "    \"sylvix_errors\": 3,\n    \"blossom_errors\": 0,\n    \"noise_model\": \"code_capacity\"\n  }\n]");
  // An empty list prints as "[]" with no newlines.
  EXPECT_EQ(ler_json({}), "[]");
}

// Whole numbers keep a ".0". Exponent form appears from 1e-6 downward and from 1e16 upward, with
// no "+" sign and no padding zeros. NaN and infinity print as null.
TEST(LerJson, FloatsInShortestRoundTripForm) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"}, {0.01, "0.01"}, {1.0, "1.0"}, {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {1e-7, "1e-7"}, {2.5e-7, "2.5e-7"}, {-2.5, "-2.5"}, {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e300, "1.5e300"},
      {5e-324, "5e-324"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json_float(v), text) << v;
  EXPECT_EQ(json_string("a\\b\n\x01"), "\"a\\\\b\\n\\u0001\"");
}

}  // namespace
}  // namespace sylvix::bench
