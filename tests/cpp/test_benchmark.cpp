/*
 * Tests the benchmark suite: helpers for repetition counts, latency statistics, the Wilson
 * interval, rounding, RFC 3339 timestamps, rate clamping and decoder labels, then building,
 * sampling, checking and reporting. A suite is built from a check list, sample count, seed, rate
 * and decoder name. Its syndromes are compared against an independent rewrite of the seeded
 * generator. run_suite reports are checked for determinism under a fixed seed, for zero samples,
 * for clamped rates and for a progress callback that stops the run, and the JSON layout is checked
 * character for character.
 */
#include "bench/benchmark.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/utils.h"

namespace sylvix::bench {
namespace {

// A repetition-like chain: check c touches qubits c and c + 1.
core::CheckList chain(uint32_t n_checks) {
  // Check i touches qubits i and i + 1, so n_checks checks span n_checks + 1 qubits.
  core::CheckList c;
  for (uint32_t i = 0; i < n_checks; ++i) c.push_check({i, i + 1});
  return c;
}

BenchmarkSuite suite_of(const core::CheckList& checks, uint64_t n, uint64_t seed, double p,
                        std::string_view name = "blossom") {
  // The qubit count is always inferred here; a failed build is recorded without stopping the test.
  auto s = build_suite(checks, std::nullopt, n, seed, p, name);
  EXPECT_TRUE(s.ok()) << s.error().message;
  return std::move(s).value();
}

TEST(BenchSuite, RepetitionsPerInterval) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 128}, {1, 128}, {4, 128}, {5, 102}, {63, 8},
                                                 {64, 8}, {65, 8}, {1000, 8}, {UINT64_MAX, 8}};
  // Expected values: 128 for counts up to 4, 102 for 5, and 8 from 63 up through UINT64_MAX.
  for (const auto& [m, r] : cases) EXPECT_EQ(suite_repetitions(m), r) << m;
}

TEST(BenchSuite, LatencyStatisticsOfKnownLists) {
  struct Case {
    std::vector<double> lat;
    LatencyStats expected;
  };
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  // Fields are mean, median, p99, min, max; the expected values fit the sorted list's element at
  // index n/2 for the median (3 for 1..4) and at floor(0.99 n) for p99 (index 3 for n = 4).
  const Case cases[] = {
      {{7.5}, {7.5, 7.5, 7.5, 7.5, 7.5}},
      {{3, 1, 2}, {2, 2, 3, 1, 3}},
      {{4, 3, 2, 1}, {2.5, 3, 4, 1, 4}},
      {hundred, {50.5, 51, 100, 1, 100}},
  };
  for (Case c : cases) {
    const LatencyStats s = latency_stats(c.lat);
    EXPECT_EQ(s.mean, c.expected.mean);
    EXPECT_EQ(s.median, c.expected.median);
    EXPECT_EQ(s.p99, c.expected.p99);
    EXPECT_EQ(s.min, c.expected.min);
    EXPECT_EQ(s.max, c.expected.max);
  }
  std::vector<double> many(1000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i);
  // For 0..999, floor(0.99 * 1000) = 990 picks the value 990.
  EXPECT_EQ(latency_stats(many).p99, 990.0);
}

TEST(BenchSuite, WilsonIntervalOnKnownValues) {
  // With no successes, the lower bound may differ from 0 only by rounding and must never go
  // negative.
  const auto zero = wilson95(0, 100);
  EXPECT_DOUBLE_EQ(zero.second, 0.03699349820698568);
  EXPECT_NEAR(zero.first, 0.0, 1e-17);
  EXPECT_GE(zero.first, 0.0);
  const auto five = wilson95(5, 100);
  EXPECT_NEAR(five.first, 0.021544, 1e-6);
  EXPECT_NEAR(five.second, 0.111750, 1e-6);
  // All successes mirror the zero case: the lower bound is 1 minus the zero case's upper bound.
  const auto all = wilson95(100, 100);
  EXPECT_DOUBLE_EQ(all.first, 1.0 - 0.03699349820698568);
  EXPECT_LE(all.second, 1.0);
  // With no trials, the interval is the whole range [0, 1].
  EXPECT_EQ(wilson95(0, 0), (std::pair<double, double>{0.0, 1.0}));
}

TEST(BenchSuite, RoundingHalvesAwayFromZero) {
  EXPECT_EQ(round_to(2.5, 0), 3.0);
  EXPECT_EQ(round_to(-2.5, 0), -3.0);
  // The second argument is the number of decimals kept.
  EXPECT_EQ(round_to(1.23456789, 3), 1.235);
  EXPECT_EQ(round_to(0.0123456789, 6), 0.012346);
}

TEST(BenchSuite, Rfc3339Timestamps) {
  const std::tuple<int64_t, uint32_t, const char*> cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {0, 5000000, "1970-01-01T00:00:00.005+00:00"},
      {0, 1000, "1970-01-01T00:00:00.000001+00:00"},
      {0, 1, "1970-01-01T00:00:00.000000001+00:00"},
      {1700000000, 123456000, "2023-11-14T22:13:20.123456+00:00"},
      {951782400, 120000000, "2000-02-29T00:00:00.120+00:00"},
  };
  // Fractions are printed with 3, 6 or 9 digits, the shortest group that holds the nanoseconds
  // exactly, and omitted when zero; .120 keeps its trailing zero.
  for (const auto& [s, ns, text] : cases) EXPECT_EQ(rfc3339_utc(s, ns), text);
  EXPECT_TRUE(rfc3339_now().ends_with("+00:00"));
}

TEST(BenchSuite, ErrorRateClamp) {
  // Finite values are clamped to [0, 1]; NaN and both infinities fall back to 0.01.
  const std::pair<double, double> cases[] = {{-0.5, 0.0}, {2.0, 1.0}, {0.3, 0.3}, {0.0, 0.0}, {1.0, 1.0},
                                             {std::nan(""), 0.01}, {INFINITY, 0.01}, {-INFINITY, 0.01}};
  for (const auto& [p, c] : cases) EXPECT_EQ(clamp_phys_error(p), c) << p;
}

TEST(BenchSuite, DecoderNamesSelectLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"uf", "FastUnionFind"}, {"FAST-UF", "FastUnionFind"}, {"unionfind", "FastUnionFind"},
      {"FastUnionFind", "FastUnionFind"}, {"bposd", "BPOSD"}, {"BP-OSD", "BPOSD"},
      {"beliefmatching", "BPOSD"}, {"belief_matching", "Blossom"}, {"cascade", "HybridCascade"},
      {"Hybrid-Cascade", "HybridCascade"}, {"lookup_table", "LookupTable"}, {"LookupTable", "LookupTable"},
      {"Sparse-Blossom", "SparseBlossom"}, {"sparseblossom", "SparseBlossom"}, {"blossom", "Blossom"},
      {"", "Blossom"}, {"no such decoder", "Blossom"},
  };
  // Case and hyphens are ignored in these cases; unknown names, the empty string and
  // belief_matching fall back to Blossom, while beliefmatching maps to BPOSD.
  for (const auto& [name, label] : cases) EXPECT_EQ(suite_label_for(name), label) << name;
}

TEST(BenchSuite, BuildFailuresCarryTheDecodersMessages) {
  // Qubit 0 lies in three checks, which the Union-Find build refuses.
  const core::CheckList square = core::CheckList::from_nested({{0, 1}, {0, 2}, {0, 3}});
  auto uf = build_suite(square, std::nullopt, 10, 1, 0.01, "uf");
  ASSERT_FALSE(uf.ok());
  EXPECT_TRUE(uf.error().message.starts_with("UnionFindDecoder / FastUnionFindDecoder only support")) << uf.error().message;
  // chain(3) uses qubit index 3, so an explicit count of 3 is one too small.
  auto beyond = build_suite(chain(3), 3, 10, 1, 0.01, "blossom");
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message, "Qubit index 3 >= n_qubits 3");
  auto big = build_suite(chain(3), uint64_t{1} << 33, 10, 1, 0.01, "lookup_table");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "n_qubits 8589934592 is too large for the LookupTable decoder (at most 4294967295)");
  // An empty check list fails for BP-OSD with its own message.
  auto none = build_suite(core::CheckList{}, std::nullopt, 10, 1, 0.01, "bposd");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "check_to_qubits must be non-empty");
}

TEST(BenchSuite, BuildStoresClampedRateAndSizes) {
  // Rate 2.0 is stored clamped to 1.0, the name is stored as its label, and chain(4) gives 5
  // inferred qubits.
  BenchmarkSuite s = suite_of(chain(4), 7, 9, 2.0, "Sparse-Blossom");
  EXPECT_EQ(s.label, "SparseBlossom");
  EXPECT_EQ(s.phys_error, 1.0);
  EXPECT_EQ(s.n_checks, 4u);
  EXPECT_EQ(s.n_qubits, 5u);
  EXPECT_EQ(s.n_samples, 7u);
  EXPECT_EQ(s.seed, 9u);
}

// wyrand written out from its definition, for an independent oracle of the sampling.
double oracle_unit(uint64_t& state) {
  for (;;) {
    state += 0x2d358dccaa6c78a5ull;
    // The state is multiplied by itself xor a second constant as a full 128-bit product, and the
    // two halves are folded into 64 bits.
    const unsigned __int128 t = static_cast<unsigned __int128>(state) * (state ^ 0x8bb84b93962eacc9ull);
    const uint64_t out = static_cast<uint64_t>(t) ^ static_cast<uint64_t>(t >> 64);
    // The top 63 bits are scaled by 2^-63; converting values near 2^63 to double can round up to
    // exactly 1.0, which the loop rejects so results stay in [0, 1).
    const double u = static_cast<double>(out >> 1) * 0x1p-63;
    if (u < 1.0) return u;
  }
}

TEST(BenchSuite, SyndromesFollowTheSeededGenerator) {
  for (uint64_t seed : {uint64_t{0}, uint64_t{42}, UINT64_MAX}) {
    BenchmarkSuite s = suite_of(chain(5), 50, seed, 0.2);
    // A -1 sentinel shows the mean was actually written.
    double mean = -1;
    auto rows = suite_syndromes(s, &mean);
    ASSERT_TRUE(rows.ok());
    uint64_t state = seed, defects = 0;
    std::vector<uint8_t> expected;
    for (int j = 0; j < 50; ++j) {
      std::vector<uint8_t> e(6);
      // Each sample draws 6 qubit flips in qubit order, each set when the uniform draw is below
      // 0.2.
      for (auto& b : e) b = oracle_unit(state) < 0.2;
      // Syndrome bit c is the xor of the flips on qubits c and c + 1; rows are laid out sample
      // after sample.
      for (uint32_t c = 0; c < 5; ++c) expected.push_back(e[c] ^ e[c + 1]), defects += e[c] ^ e[c + 1];
    }
    EXPECT_EQ(*rows, expected) << seed;
    // The mean is the number of fired checks per sample.
    EXPECT_EQ(mean, static_cast<double>(defects) / 50.0);
  }
}

TEST(BenchSuite, FaithfulnessReadsBitZeroWithinTheCorrection) {
  const core::CheckList c = chain(2);
  const std::vector<uint8_t> syn = {1, 1};
  // Flipping qubit 1 fires both checks of chain(2), matching the syndrome {1, 1}.
  EXPECT_TRUE(suite_faithful(c, std::vector<uint8_t>{0, 1, 0}, syn));
  // Bytes 3 and 2 read as 1 and 0 once only bit 0 is kept.
  EXPECT_TRUE(suite_faithful(c, std::vector<uint8_t>{0, 3, 2}, syn));  // only bit 0 counts
  EXPECT_FALSE(suite_faithful(c, std::vector<uint8_t>{1, 0, 0}, syn));
  // An empty correction acts as all zeros and fails a non-zero syndrome.
  EXPECT_FALSE(suite_faithful(c, std::vector<uint8_t>{}, syn));
  // Syndrome bytes are also read by bit 0, so {0, 2} counts as all-quiet and the empty correction
  // passes.
  EXPECT_TRUE(suite_faithful(c, std::vector<uint8_t>{}, std::vector<uint8_t>{0, 2}));
}

TEST(BenchSuite, ZeroSamplesGiveTheEmptyReport) {
  // With no samples, no timing happens, and the report falls back to zeros and the whole [0, 1]
  // interval.
  BenchmarkSuite s = suite_of(chain(3), 0, 1, 0.01);
  auto r = run_suite(s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n_samples, 0u);
  EXPECT_EQ(r->throughput, 0u);
  EXPECT_EQ(r->latency_mean_us, 0.0);
  EXPECT_EQ(r->unfaithful_rate_wilson95, (std::pair<double, double>{0.0, 1.0}));
  EXPECT_EQ(r->decoder_type, "Blossom");
  EXPECT_EQ(r->version, "1.0.0");
}

TEST(BenchSuite, SameSeedSameSyndromesAndVerdicts) {
  const core::CheckList c = chain(8);
  // Each decoder name is run twice with seed 7; sampled syndromes and verdicts must match, though
  // latencies may differ.
  for (const char* name : {"blossom", "uf", "bposd", "cascade", "lookup_table", "sparse_blossom"}) {
    BenchmarkSuite a = suite_of(c, 200, 7, 0.05, name), b = suite_of(c, 200, 7, 0.05, name);
    auto ra = run_suite(a), rb = run_suite(b);
    ASSERT_TRUE(ra.ok() && rb.ok()) << name;
    EXPECT_EQ(ra->n_defects_mean, rb->n_defects_mean) << name;
    EXPECT_EQ(ra->n_unfaithful, rb->n_unfaithful) << name;
    EXPECT_EQ(ra->n_unfaithful, 0u) << name;  // a chain is decodable by every decoder here
    EXPECT_GT(ra->n_defects_mean, 0.0) << name;
    EXPECT_LE(ra->latency_min_us, ra->latency_p50_us);
    EXPECT_LE(ra->latency_p50_us, ra->latency_p99_us);
    EXPECT_LE(ra->latency_p99_us, ra->latency_max_us);
    EXPECT_GT(ra->throughput, 0u);
  }
  BenchmarkSuite seven = suite_of(c, 200, 7, 0.05), eight = suite_of(c, 200, 8, 0.05);
  // Changing only the seed must change the sampled syndromes enough to shift the defect mean.
  EXPECT_NE(run_suite(seven)->n_defects_mean, run_suite(eight)->n_defects_mean);
}

TEST(BenchSuite, ClampedRatesAtTheEnds) {
  // Rate -0.5 clamps to 0, so no qubit flips and no check fires.
  BenchmarkSuite none = suite_of(chain(4), 20, 3, -0.5);
  EXPECT_EQ(run_suite(none)->n_defects_mean, 0.0);
  // Every qubit flipped: each weight-2 check sees two flips and stays quiet; a weight-1 check fires.
  const core::CheckList odd = core::CheckList::from_nested({{0, 1}, {2}, {1, 2}});
  BenchmarkSuite all = suite_of(odd, 20, 3, 2.0);
  auto r = run_suite(all);
  EXPECT_EQ(r->phys_error, 1.0);
  // Only the single-qubit check {2} fires, so each sample has exactly one defect.
  EXPECT_EQ(r->n_defects_mean, 1.0);
}

// Counts every call through ctx and asks to stop once phase 1 reports 10 done.
bool stop_in_phase_one(void* ctx, uint64_t phase, uint64_t done, uint64_t) {
  *static_cast<uint64_t*>(ctx) += 1;
  return phase == 1 && done >= 10;
}

TEST(BenchSuite, ProgressCanStopARun) {
  BenchmarkSuite s = suite_of(chain(3), 100, 1, 0.1);
  uint64_t calls = 0;
  auto r = run_suite(s, Progress{&stop_in_phase_one, &calls});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kMsgBenchmarkStopped);
  // The expected 110 calls fit one call per sample for all 100 samples of the earlier phase, then
  // ten in phase 1 up to the stop.
  EXPECT_EQ(calls, 100u + 10u);
}

TEST(BenchSuite, ReportJsonLayoutIsExact) {
  SuiteReport r;
  r.decoder_type = "Blossom";
  r.n_samples = 100;
  r.phys_error = 0.01;
  r.n_defects_mean = 1.25;
  r.latency_mean_us = 2.5;
  r.latency_p50_us = 2.0;
  r.latency_p99_us = 9.875;
  r.latency_min_us = 1.0;
  r.latency_max_us = 12.0;
  r.throughput = 400000;
  r.n_unfaithful = 0;
  r.unfaithful_rate = 0.0;
  r.unfaithful_rate_wilson95 = {0.0, 0.03699349820698568};
  r.timestamp = "2024-01-02T03:04:05.123+00:00";
  // Two-space indent, version first and timestamp last; integers are bare, doubles keep at least
  // one decimal (2.0, 0.0), the interval is a nested array, and no newline follows the closing
  // brace.
  EXPECT_EQ(suite_report_json(r),
            "{\n  \"version\": \"1.0.0\",\n  \"decoder_type\": \"Blossom\",\n  \"n_samples\": 100,\n"
            "  \"phys_error\": 0.01,\n  \"n_defects_mean\": 1.25,\n  \"latency_mean_us\": 2.5,\n"
            "  \"latency_p50_us\": 2.0,\n  \"latency_p99_us\": 9.875,\n  \"latency_min_us\": 1.0,\n"
            "  \"latency_max_us\": 12.0,\n  \"throughput\": 400000,\n  \"n_unfaithful\": 0,\n"
            "  \"unfaithful_rate\": 0.0,\n  \"unfaithful_rate_wilson95\": [\n    0.0,\n    0.03699349820698568\n  ],\n"
            "  \"timestamp\": \"2024-01-02T03:04:05.123+00:00\"\n}");
}

}  // namespace
}  // namespace sylvix::bench
