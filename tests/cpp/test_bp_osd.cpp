/*
 * Tests for the BP+OSD decoder. They cover building and input checks, the tabulated φ function,
 * belief propagation (BP) posteriors, the ordered-statistics (OSD) stage, single and timed
 * decoding, per-thread workspaces and batch entry points. Decoders come from `build_ok`, and
 * correctness is checked with `parity(checks, x)`, which must reproduce the syndrome.
 * `osd_by_solving` is a reference OSD that solves from scratch for every flip set, and the real
 * decoder must match it bit for bit.
 */
#include "algebraic/bp_osd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "test_codes.h"

namespace sylvix::algebraic {
namespace {

using sylvix::testing::Bytes;
using sylvix::testing::parity;

using core::CheckList;

// `EXPECT_TRUE` records a failure without stopping the test. `r.error()` is read only on the
// failing branch, because the ternary picks an empty string when the build succeeded.
BpOsdDecoder build_ok(const CheckList& checks, std::optional<uint64_t> n_qubits, double p,
                      BpMethod method = BpMethod::kExact, uint64_t order = 0) {
  auto r = build_bp_osd(checks, n_qubits, p, method, order);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return std::move(r).value();
}

// Sums raw byte values, so this counts ones only when every byte is 0 or 1. A stray byte 3 would
// add 3.
uint64_t weight(const Bytes& x) {
  uint64_t w = 0;
  for (uint8_t b : x) w += b;
  return w;
}

// The generator's result is dereferenced directly, and only its check list is kept.
CheckList qldpc(uint32_t n, uint32_t degree) { return core::generate_biconnected_qldpc_checks(n, degree)->checks; }

// Tests whose claims must hold for every BP variant loop over these three methods.
constexpr BpMethod kMethods[] = {BpMethod::kExact, BpMethod::kMinSum, BpMethod::kRelay};

// ---- Construction --------------------------------------------------------------------------

struct BuildFailure {
  std::vector<std::vector<uint32_t>> checks;
  // `nullopt` passes no qubit count to the builder, so the reserved-index rule is tested both with
  // and without one.
  std::optional<uint64_t> n_qubits;
  std::string message;
};

// Every case must fail with `kInvalidInput` and exactly the listed message. For example, index 5
// with `n_qubits` 5 names 4 as the largest allowed index. A count of 2^33 = 8589934592 is refused
// before any allocation is attempted.
TEST(BpOsdBuild, RefusesInvalidInputWithExactMessagesInOrder) {
  const uint32_t kMax = 0xFFFFFFFFu;
  const std::vector<BuildFailure> cases = {
      {{}, std::nullopt, "check_to_qubits must be non-empty"},
      {{{0, 1}, {}}, std::nullopt, "All checks must be non-empty"},
      // an empty check is reported before a reserved index
      {{{kMax}, {}}, std::nullopt, "All checks must be non-empty"},
      {{{0, kMax}}, std::nullopt, "qubit index u32::MAX is reserved"},
      {{{0, kMax}}, 3, "qubit index u32::MAX is reserved"},
      {{{0, 5}, {2}}, 5, "qubit index 5 >= n_qubits 5 (largest allowed index is 4)"},
      {{{0}}, 0, "qubit index 0 >= n_qubits 0 (largest allowed index is 0)"},
      {{{7}}, 1, "qubit index 7 >= n_qubits 1 (largest allowed index is 0)"},
      {{{0}}, uint64_t{1} << 33, "n_qubits 8589934592 is too large: the Tanner graph cannot be allocated"},
  };
  for (const auto& c : cases) {
    auto r = build_bp_osd(CheckList::from_nested(c.checks), c.n_qubits, 0.01);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind, core::ErrorKind::kInvalidInput);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The match is exact and case-sensitive, with no trimming. The offending text is appended verbatim
// after "got ".
TEST(BpOsdBuild, ParsesBpMethodCaseSensitively) {
  EXPECT_EQ(*parse_bp_method(std::nullopt), BpMethod::kExact);
  EXPECT_EQ(*parse_bp_method("exact"), BpMethod::kExact);
  EXPECT_EQ(*parse_bp_method("min_sum"), BpMethod::kMinSum);
  EXPECT_EQ(*parse_bp_method("relay"), BpMethod::kRelay);
  for (const char* bad : {"Exact", "minsum", "", "relay "}) {
    auto r = parse_bp_method(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, core::ErrorKind::kInvalidInput);
    EXPECT_EQ(r.error().message, std::string("bp_method must be \"exact\" or \"min_sum\", got ") + bad);
  }
}

TEST(BpOsdBuild, ClampsErrorRate) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, double>> cases = {
      {0.0, 1e-10}, {-3.0, 1e-10}, {1.0, 0.9999999999}, {7.0, 0.9999999999},
      {std::nan(""), 0.1}, {inf, 0.1}, {-inf, 0.1}, {0.05, 0.05}};
  for (auto [given, stored] : cases) {
    EXPECT_EQ(build_ok(CheckList::from_nested({{0, 1}}), std::nullopt, given).error_rate, stored) << given;
  }
  EXPECT_EQ(prior_llr(0.5), 0.0);
  EXPECT_DOUBLE_EQ(prior_llr(0.0), std::log((1 - 1e-10) / 1e-10));
}

TEST(BpOsdBuild, CrossReferencesLinkEveryEdgeBothWays) {
  // Qubit 1 is listed twice in check 2: two edges. Qubit 4 is in no check.
  const CheckList checks = CheckList::from_nested({{3, 1, 0}, {1, 2}, {1, 3, 1}, {0}});
  // Edge counts per qubit: q0 is in c0 and c3 (2 edges), q1 has c0, c1, c2, c2 (4), q2 has c1 (1),
  // q3 has c0 and c2 (2), q4 has none. This gives offsets 0,2,6,7,9,9. Within each qubit's slice,
  // `q2c` lists checks in increasing order.
  const BpOsdDecoder d = build_ok(checks, 5, 0.1, BpMethod::kMinSum, 3);
  EXPECT_EQ(d.n_qubits, 5u);
  EXPECT_EQ(d.n_checks, 4u);
  EXPECT_EQ(d.max_degree, 4u);  // qubit 1 has four edges
  EXPECT_EQ(d.osd_order, 3u);
  EXPECT_EQ(d.bp_method, BpMethod::kMinSum);
  EXPECT_EQ(d.qubit_offsets, (std::vector<uint64_t>{0, 2, 6, 7, 9, 9}));
  EXPECT_EQ(d.q2c, (std::vector<uint32_t>{0, 3, 0, 1, 2, 2, 1, 0, 2}));
  // Round trip for each check-side edge i. `c2q_pos[i]` is its slot inside qubit q's `q2c` slice,
  // and `q2c_pos` of that slot must lead back to i. Both edges of the duplicated qubit 1 in check
  // 2 must map to distinct slots.
  for (uint64_t c = 0; c < d.n_checks; ++c) {
    for (uint64_t i = d.check_offsets()[c]; i < d.check_offsets()[c + 1]; ++i) {
      const uint32_t q = d.c2q()[i];
      const uint64_t k = d.qubit_offsets[q] + d.c2q_pos[i];
      ASSERT_LT(k, d.qubit_offsets[q + 1]);
      EXPECT_EQ(d.q2c[k], c);
      EXPECT_EQ(d.check_offsets()[c] + d.q2c_pos[k], i);
    }
  }
}

// ---- φ ---------------------------------------------------------------------------------------

TEST(BpOsdPhi, TableSamplesTheFormulaOnItsGrid) {
  // The table samples φ(x) = −log(tanh(x/2)) at x = 0.25 + i·`kPhiStep`. With 65535 steps, the
  // last sample sits near 0.25 + 19.75 = 20.
  const auto t = phi_table();
  ASSERT_EQ(t.size(), 65536u);
  EXPECT_DOUBLE_EQ(kPhiStep, 0.00030136568245975434);
  for (size_t i : {size_t{0}, size_t{1}, size_t{777}, size_t{32768}, size_t{65534}, size_t{65535}}) {
    const double x = 0.25 + static_cast<double>(i) * kPhiStep;
    EXPECT_DOUBLE_EQ(t[i], -std::log(std::tanh(x / 2))) << i;
  }
  // A second call returning the same storage shows the table is cached rather than rebuilt.
  EXPECT_EQ(phi_table().data(), t.data());  // built once
}

// Range by range: φ(0) is infinite. Below 0.25 the formula is evaluated exactly, so `EXPECT_EQ`
// holds at 0.1. From 20 up, φ returns exactly 0. At 0.25 it returns table entry 0. Between grid
// points it interpolates linearly, so 100.5 steps gives the mean of entries 100 and 101. Elsewhere
// the relative error stays within 1e-6.
TEST(BpOsdPhi, EvaluatesByRange) {
  EXPECT_TRUE(std::isinf(phi(0.0)));
  EXPECT_EQ(phi(0.1), -std::log(std::tanh(0.05)));
  EXPECT_EQ(phi(20.0), 0.0);
  EXPECT_EQ(phi(1e9), 0.0);
  const auto t = phi_table();
  EXPECT_EQ(phi(0.25), t[0]);
  const double mid = 0.25 + 100.5 * kPhiStep;
  EXPECT_NEAR(phi(mid), (t[100] + t[101]) / 2, 1e-12);
  for (double x : {0.3, 0.7, 1.0, 2.5, 6.0, 13.0, 19.999}) {
    const double exact = -std::log(std::tanh(x / 2));
    EXPECT_NEAR(phi(x), exact, 1e-6 * std::max(1.0, exact)) << x;
  }
}

// Four threads may race on the table's first construction, yet all must end with the same storage
// that a later call returns.
TEST(BpOsdPhi, ConcurrentFirstUseSeesOneTable) {
  std::vector<const double*> seen(4);
  std::vector<std::thread> threads;
  // `i` is captured by value, so each thread writes its own slot. `seen` is sized beforehand so no
  // thread resizes it.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = phi_table().data(); });
  for (auto& th : threads) th.join();
  for (auto* p : seen) EXPECT_EQ(p, phi_table().data());
}

// ---- BP --------------------------------------------------------------------------------------

TEST(BpOsdBp, ZeroIterationsReturnThePrior) {
  // With zero iterations, every posterior must equal log((1−p)/p) exactly, even though syndrome
  // bit 2 is set. For p = 0.5 that is 0. Size 12 is the qubit count of `qldpc(12, 3)`.
  const CheckList checks = qldpc(12, 3);
  for (double p : {0.01, 0.5, 0.3}) {
    const BpOsdDecoder d = build_ok(checks, std::nullopt, p);
    Bytes s(d.n_checks, 0);
    s[2] = 1;
    const auto post = bp_osd_bp_only(d, s, 0);
    ASSERT_EQ(post.size(), 12u);
    for (double v : post) EXPECT_EQ(v, std::log((1 - p) / p));
  }
}

// A check on one qubit alone sends a message of magnitude 1e6 after one iteration. The message is
// negative when the syndrome bit is set and positive otherwise, the same for all three methods.
TEST(BpOsdBp, DegreeOneCheckSendsCappedMessage) {
  const CheckList checks = CheckList::from_nested({{0}});
  for (BpMethod m : kMethods) {
    const BpOsdDecoder d = build_ok(checks, std::nullopt, 0.01, m);
    const double l0 = prior_llr(0.01);
    EXPECT_DOUBLE_EQ(bp_osd_bp_only(d, Bytes{1}, 1)[0], l0 - 1e6);
    EXPECT_DOUBLE_EQ(bp_osd_bp_only(d, Bytes{0}, 1)[0], l0 + 1e6);
    // A byte means its lowest bit.
    EXPECT_DOUBLE_EQ(bp_osd_bp_only(d, Bytes{3}, 1)[0], l0 - 1e6);
    // Only the lowest bit counts, so 2 behaves as 0 and 3 as 1.
    EXPECT_DOUBLE_EQ(bp_osd_bp_only(d, Bytes{2}, 1)[0], l0 + 1e6);
  }
}

TEST(BpOsdBp, ZeroSyndromeRaisesEveryPosteriorAndDecodesToZeros) {
  const CheckList checks = core::generate_triangular_color_code_4_8_8_checks(7)->checks;
  for (BpMethod m : kMethods) {
    // OSD order 2 is used here. With a zero syndrome the decode must still return no flips.
    const BpOsdDecoder d = build_ok(checks, std::nullopt, 0.05, m, 2);
    const Bytes zero(d.n_checks, 0);
    const auto post = bp_osd_bp_only(d, zero, 5);
    for (uint64_t q = 0; q < d.n_qubits; ++q) {
      // Qubits outside every check keep the prior.
      if (d.qubit_offsets[q + 1] > d.qubit_offsets[q]) {
        EXPECT_GT(post[q], prior_llr(0.05)) << q;
      } else {
        EXPECT_EQ(post[q], prior_llr(0.05)) << q;
      }
    }
    EXPECT_EQ(bp_osd_decode(d, zero), Bytes(d.n_qubits, 0));
  }
}

// A quiet syndrome decodes to zeros only while the priors favour "no error".
TEST(BpOsdBp, QuietSyndromeFollowsThePriors) {
  const CheckList chain = CheckList::from_nested({{0, 1}, {1, 2}});
  // p = 0.9 makes every prior negative (log(0.1/0.9) ≈ −2.2), so the hard decision is all ones. On
  // this chain that gives check parities 0,0, which matches the quiet syndrome. Its weight of 3 is
  // within the 4·0+8 limit that `osd_by_solving` shows, so it is returned as is.
  const BpOsdDecoder likely = build_ok(chain, std::nullopt, 0.9, BpMethod::kExact);
  EXPECT_EQ(bp_osd_decode(likely, Bytes{0, 0}), (Bytes{1, 1, 1}));
  // Bytes without the low bit do not fire.
  const BpOsdDecoder rare = build_ok(chain, 4, 0.1, BpMethod::kExact);
  EXPECT_EQ(bp_osd_decode(rare, Bytes{2, 0}), Bytes(4, 0));
  // Qubit 3 touches no check; a prior that favours its error flips it.
  BpOsdDecoder mixed = build_ok(chain, 4, 0.1, BpMethod::kExact);
  // The priors are per-qubit log-likelihood ratios, one per qubit. A negative value on the
  // unchecked qubit 3 makes its hard decision 1. The other qubits' positive values keep them at 0.
  ASSERT_TRUE(set_qubit_priors(mixed, std::vector<double>{2.0, 2.0, 2.0, -1.0}).ok());
  EXPECT_EQ(bp_osd_decode(mixed, Bytes{0, 0}), (Bytes{0, 0, 0, 1}));
  ASSERT_TRUE(set_qubit_priors(mixed, std::vector<double>{2.0, 2.0, 2.0, 1.0}).ok());
  EXPECT_EQ(bp_osd_decode(mixed, Bytes{0, 0}), Bytes(4, 0));
}

TEST(BpOsdBp, HalfErrorRateGivesZeroPriorAndAllZeroHardDecision) {
  // Prior LLRs are all exactly 0 here, and min-sum keeps them at 0 for a zero syndrome. The hard
  // decision flips only strictly negative posteriors, so 0 decodes to 0.
  const BpOsdDecoder d = build_ok(CheckList::from_nested({{0, 1}, {1, 2}}), std::nullopt, 0.5, BpMethod::kMinSum);
  const Bytes zero(2, 0);
  for (double v : bp_osd_bp_only(d, zero, 10)) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(bp_osd_decode(d, zero), Bytes(3, 0));
}

// ---- OSD -------------------------------------------------------------------------------------

TEST(BpOsdOsd, ColumnOrderRanksByRoundedReliabilityThenHigherIndex) {
  // 1e-7 and -4e-7 both round to 0; 5e-7 rounds half away from zero to 1 like 1e-6.
  const std::vector<double> post = {3.0, 1e-7, -4e-7, 5e-7, -1e-6, -3.0, 0.5};
  std::vector<int64_t> keys;
  std::vector<uint32_t> order(post.size());
  // Worked keys (|P|·1e6 rounded): q0 and q5 give 3e6, q6 gives 5e5, q3 and q4 give 1, q1 and q2
  // give 0. Sorting keys ascending, with the higher index first on ties, yields 2,1,4,3,6,5,0. The
  // least reliable columns come first.
  osd_column_order(post, keys, order);
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 1, 4, 3, 6, 5, 0}));
}

TEST(BpOsdOsd, ColumnKeysStayExactUpToTheInt64RangeAndSaturateBeyond) {
  // Min-sum posteriors can grow past 1e12. Keys below 2^63 (|P| < 9223372036854.775808) keep
  // their order; from 2^63 on they all saturate and tie, so the higher index comes first.
  const std::vector<double> post = {9.05e12, -9.1e12, 9.2e12, 1e13, -2e13, 9.3e12};
  std::vector<int64_t> keys;
  std::vector<uint32_t> order(post.size());
  // 9.3e12·1e6 = 9.3e18 is already above 2^63 ≈ 9.223e18, so q5 saturates together with q3 and q4.
  // Those three tie and come out as 5,4,3. −9.1e12 ranks by its magnitude, between q0 and q2.
  osd_column_order(post, keys, order);
  EXPECT_EQ(keys[0], 9050000000000000000);
  EXPECT_EQ(keys[2], 9200000000000000000);
  EXPECT_EQ(keys[3], std::numeric_limits<int64_t>::max());
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 5, 4, 3}));
}

TEST(BpOsdOsd, SweepWidthAndSizes) {
  const std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> cases = {
      // n_qubits, osd_order, columns, largest set
      {100, 1, 6, 1}, {100, 2, 6, 2}, {100, 3, 6, 3}, {100, 4, 8, 4},
      {100, 10, 20, 8}, {5, 3, 5, 3}, {100, 0, 6, 0}};
  // The listed cases are consistent with columns = min(n, max(6, 2·order)) and largest set =
  // min(order, 8). The case n = 5 shows the column count is capped by the qubit count.
  for (auto [n, w, cols, size] : cases) {
    EXPECT_EQ(osd_sweep_columns(n, w), cols) << n << " " << w;
    EXPECT_EQ(osd_sweep_max_size(w), size) << w;
  }
}

TEST(BpOsdOsd, EqualReliabilityPivotsOnTheHigherIndex) {
  // Min-sum gives both qubits the posterior exactly 0, so the order alone decides.
  for (const auto& nested : {std::vector<std::vector<uint32_t>>{{0, 1}}, {{1, 0}}}) {
    // One check on two qubits with syndrome 1. Whichever way the check lists them, the tie in
    // reliability puts qubit 1 first in the column order. Qubit 1 therefore takes the pivot and
    // carries the flip.
    const BpOsdDecoder d = build_ok(CheckList::from_nested(nested), std::nullopt, 0.01, BpMethod::kMinSum);
    const auto post = bp_osd_bp_only(d, Bytes{1}, 50);
    EXPECT_EQ(post, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(bp_osd_decode(d, Bytes{1}), (Bytes{0, 1}));
  }
}

TEST(BpOsdOsd, HeavySatisfyingHardDecisionIsReplacedOnlyByALighterOne) {
  // p > 1/2 drives every posterior negative: the all-ones hard decision satisfies the zero
  // syndrome of one even check but weighs 12 > 8, so OSD runs. OSD-0 is seeded with it and
  // returns it again; only the sweep finds lighter corrections. A set of three free columns
  // would reach weight 8, but no pair improves on 10, so the sweep stops before size 3.
  std::vector<uint32_t> all(12);
  for (uint32_t i = 0; i < 12; ++i) all[i] = i;
  const CheckList checks = CheckList::from_nested({all});
  const Bytes zero{0};
  for (BpMethod m : kMethods) {
    // Order 0 has no sweep, so the 12-ones hard decision comes back unchanged.
    const BpOsdDecoder d0 = build_ok(checks, std::nullopt, 0.9, m, 0);
    EXPECT_EQ(bp_osd_decode(d0, zero), Bytes(12, 1));
    const BpOsdDecoder d1 = build_ok(checks, std::nullopt, 0.9, m, 1);
    const Bytes x1 = bp_osd_decode(d1, zero);
    EXPECT_EQ(weight(x1), 10u);
    EXPECT_EQ(parity(checks, x1), zero);
    const BpOsdDecoder d3 = build_ok(checks, std::nullopt, 0.9, m, 3);
    const Bytes x3 = bp_osd_decode(d3, zero);
    EXPECT_EQ(weight(x3), 10u);
    EXPECT_EQ(parity(checks, x3), zero);
  }
}

// The sweep must flip columns the solve leaves free: a flipped pivot column is fixed again by the
// solve, so a sweep over pivots returns the order-0 correction every time.
TEST(BpOsdOsd, SweepFindsLighterCorrectionsThanOrderZero) {
  const CheckList checks = core::generate_triangular_color_code_4_8_8_checks(7)->checks;
  const BpOsdDecoder d0 = build_ok(checks, std::nullopt, 0.08, BpMethod::kExact, 0);
  // A fixed seed keeps the 400 shots reproducible. Every sweep result must satisfy the syndrome
  // and be no heavier than order 0. At least 5 shots must be strictly lighter for the sweep to
  // count as effective.
  std::mt19937_64 rng(3);
  std::bernoulli_distribution flip(0.08);
  for (uint64_t order : {1u, 2u}) {
    const BpOsdDecoder dw = build_ok(checks, std::nullopt, 0.08, BpMethod::kExact, order);
    int lighter = 0;
    for (int shot = 0; shot < 400; ++shot) {
      Bytes error(d0.n_qubits);
      for (auto& b : error) b = flip(rng);
      const Bytes syndrome = parity(checks, error);
      const Bytes x0 = bp_osd_decode(d0, syndrome), xw = bp_osd_decode(dw, syndrome);
      ASSERT_EQ(parity(checks, xw), syndrome) << order << " shot " << shot;
      ASSERT_LE(weight(xw), weight(x0)) << order << " shot " << shot;
      lighter += weight(xw) < weight(x0);
    }
    EXPECT_GE(lighter, 5) << order;
  }
}

// The OSD stage written out with a fresh solve for every flip set of free columns; the decoder
// derives each set's correction from the order-0 elimination instead and must agree with it.
Bytes osd_by_solving(const BpOsdDecoder& d, const std::vector<double>& post, const Bytes& syndrome) {
  const uint32_t n = static_cast<uint32_t>(d.n_qubits);
  Bytes hard(n);
  // Only strictly negative posteriors become 1. A posterior of exactly 0 stays 0, as in the
  // half-rate test.
  for (uint32_t q = 0; q < n; ++q) hard[q] = post[q] < 0.0;
  uint64_t defects = 0;
  // Counts only the low bit of each syndrome byte, matching the decoder's reading of bytes.
  for (uint8_t b : syndrome) defects += b & 1u;
  const bool hard_ok = reproduces_syndrome(d, hard, syndrome);
  // Early exit: a hard decision that already satisfies the syndrome and weighs at most 4·defects+8
  // skips OSD. With a zero syndrome the limit is 8, so the 12-ones case above goes on to OSD.
  if (hard_ok && weight(hard) <= 4 * defects + 8) return hard;
  std::vector<int64_t> keys;
  std::vector<uint32_t> order(n);
  osd_column_order(post, keys, order);
  Gf2Workspace gf2;
  Bytes best(n);
  // Solves the syndrome with pivots chosen in reliability order, leaving `pivot_row` in `gf2` for
  // the sweep. The hard decision is passed along as the seed.
  const bool solved = gf2_solve_ordered(d.check_to_qubits, n, syndrome, d.n_checks, order, hard, gf2, best);
  if (!solved) best = hard;
  // A satisfying hard decision only replaces the order-0 solution when strictly lighter.
  if (hard_ok && weight(hard) < weight(best)) best = hard;
  if (!solved || d.osd_order == 0) return best;
  std::vector<uint32_t> free;
  // Free columns are reliability positions k with no pivot row, translated to qubits through
  // `order[k]`. They are taken least reliable first, up to the sweep width.
  for (uint32_t k = 0; k < n && free.size() < osd_sweep_columns(n, d.osd_order); ++k) {
    if (gf2.pivot_row[k] < 0) free.push_back(order[k]);
  }
  // Set sizes grow from 1. The sweep stops at the first size where no set beat the current best,
  // as in the 12-qubit test where no pair beats 10.
  for (uint64_t j = 1; j <= osd_sweep_max_size(d.osd_order) && j <= free.size(); ++j) {
    bool improved = false;
    std::vector<size_t> set;
    // Sets of one size in lexicographic order (with equal weights the first one found stays).
    std::function<void(size_t)> visit = [&](size_t from) {
      if (set.size() == j) {
        // The syndrome is XORed with each chosen column of H, counting every listing of a qubit,
        // so a repeated listing cancels. A correction for the modified syndrome, with the chosen
        // free qubits flipped back, then satisfies the original syndrome.
        Bytes flipped = syndrome, x(n);
        for (size_t i : set) {
          for (uint64_t c = 0; c < d.n_checks; ++c) {
            for (uint32_t q : d.check_to_qubits.check(c)) flipped[c] ^= q == free[i];
          }
        }
        if (!gf2_solve_ordered(d.check_to_qubits, n, flipped, d.n_checks, order, hard, gf2, x)) return;
        for (size_t i : set) x[free[i]] ^= 1;
        // Strict `<` keeps the first set found among equal weights. The result is rechecked
        // against the original syndrome before it is accepted.
        if (weight(x) < weight(best) && reproduces_syndrome(d, x, syndrome)) best = x, improved = true;
        return;
      }
      for (size_t i = from; i < free.size(); ++i) {
        set.push_back(i);
        visit(i + 1);
        set.pop_back();
      }
    };
    visit(0);
    if (!improved) break;
  }
  return best;
}

TEST(BpOsdOsd, SweepEqualsSolvingEveryFlipSetAnew) {
  const CheckList colour = core::generate_triangular_color_code_4_8_8_checks(7)->checks;
  std::mt19937_64 rng(11);
  // Exact agreement needs `bp_osd_decode` to yield the same posteriors as 50 iterations of
  // `bp_osd_bp_only`. It also needs the same tie-breaking as the reference.
  for (const CheckList& checks : {colour, qldpc(60, 4)}) {
    for (uint64_t order : {1u, 2u, 3u}) {
      const BpOsdDecoder d = build_ok(checks, std::nullopt, 0.1, BpMethod::kExact, order);
      std::bernoulli_distribution flip(0.1);
      for (int shot = 0; shot < 60; ++shot) {
        Bytes error(d.n_qubits);
        for (auto& b : error) b = flip(rng);
        const Bytes syndrome = parity(checks, error);
        const std::vector<double> post = bp_osd_bp_only(d, syndrome, 50);
        ASSERT_EQ(bp_osd_decode(d, syndrome), osd_by_solving(d, post, syndrome)) << order << " shot " << shot;
      }
    }
  }
}

TEST(BpOsdOsd, UnsolvableSyndromeReturnsTheHardDecision) {
  // Two checks on the same single qubit: syndrome [1, 0] has no solution.
  const BpOsdDecoder d = build_ok(CheckList::from_nested({{0}, {0}}), std::nullopt, 0.01, BpMethod::kExact, 2);
  BpWorkspace ws;
  Bytes out(1, 7);
  osd_stage(d, std::vector<double>{-2.0}, Bytes{1, 0}, ws, out);
  EXPECT_EQ(out, Bytes{1});
  osd_stage(d, std::vector<double>{2.0}, Bytes{1, 0}, ws, out);
  EXPECT_EQ(out, Bytes{0});
}

// ---- Decoding oracles ---------------------------------------------------------------------------

struct NamedCode {
  const char* name;
  CheckList checks;
};

// Two colour codes and two generated qLDPC codes. Each pairs a name for failure messages with its
// check list.
std::vector<NamedCode> oracle_codes() {
  return {{"color d=5", core::generate_triangular_color_code_4_8_8_checks(5)->checks},
          {"color d=7", core::generate_triangular_color_code_4_8_8_checks(7)->checks},
          {"qldpc 40/3", qldpc(40, 3)},
          {"qldpc 61/4", qldpc(61, 4)}};
}

// A weight-1 error is the unique lightest correction of its syndrome exactly when its column
// of H is nonzero and differs from every other column.
std::vector<uint32_t> uniquely_decodable_qubits(const BpOsdDecoder& d) {
  // Builds each column of H by XOR, so a qubit listed twice in a check cancels there. Uniqueness
  // then needs a nonzero column that differs from all others, which takes an O(n²) comparison.
  std::vector<Bytes> cols(d.n_qubits, Bytes(d.n_checks, 0));
  for (uint64_t c = 0; c < d.n_checks; ++c)
    for (uint32_t q : d.check_to_qubits.check(c)) cols[q][c] ^= 1;
  std::vector<uint32_t> out;
  for (uint32_t q = 0; q < d.n_qubits; ++q) {
    bool unique = weight(cols[q]) > 0;
    for (uint32_t r = 0; r < d.n_qubits && unique; ++r) unique = r == q || cols[r] != cols[q];
    if (unique) out.push_back(q);
  }
  return out;
}

TEST(BpOsdDecode, SingleQubitErrorsAreFoundExactly) {
  for (const auto& code : oracle_codes()) {
    for (BpMethod m : kMethods) {
      for (uint64_t w : {0u, 2u}) {
        const BpOsdDecoder d = build_ok(code.checks, std::nullopt, 0.02, m, w);
        const auto qubits = uniquely_decodable_qubits(d);
        // At least half the qubits must qualify, so the per-qubit checks cannot pass vacuously.
        ASSERT_GE(qubits.size(), d.n_qubits / 2) << code.name;
        for (uint32_t q : qubits) {
          Bytes e(d.n_qubits, 0);
          e[q] = 1;
          EXPECT_EQ(bp_osd_decode(d, parity(code.checks, e)), e)
              << code.name << " method " << int(m) << " order " << w << " qubit " << q;
        }
      }
    }
  }
}

TEST(BpOsdDecode, EveryCorrectionReproducesASolvableSyndrome) {
  std::mt19937_64 rng(7);
  for (const auto& code : oracle_codes()) {
    for (BpMethod m : kMethods) {
      const BpOsdDecoder d0 = build_ok(code.checks, std::nullopt, 0.05, m, 0);
      const BpOsdDecoder d3 = build_ok(code.checks, std::nullopt, 0.05, m, 3);
      for (int shot = 0; shot < 25; ++shot) {
        Bytes e(d0.n_qubits, 0);
        // Each qubit errs with probability 1/8. Errors this dense often defeat exact recovery, so
        // only syndrome agreement is required, plus order 3 never being heavier than order 0.
        for (auto& b : e) b = rng() % 8 == 0;
        Bytes s = parity(code.checks, e);
        const Bytes x0 = bp_osd_decode(d0, s);
        const Bytes x3 = bp_osd_decode(d3, s);
        EXPECT_EQ(parity(code.checks, x0), s) << code.name;
        EXPECT_EQ(parity(code.checks, x3), s) << code.name;
        // Same BP and OSD-0; the sweep only ever replaces by something lighter.
        EXPECT_LE(weight(x3), weight(x0)) << code.name;
        for (uint8_t b : x3) EXPECT_LE(b, 1);
      }
    }
  }
}

TEST(BpOsdDecode, WrongLengthSyndromeGivesZeros) {
  const BpOsdDecoder d = build_ok(qldpc(20, 3), std::nullopt, 0.05);
  // Lengths 0, n−1 and n+1 are all wrong. Decoding then gives all zeros, the timed variant gives
  // the same, and BP-only gives the untouched priors.
  for (size_t len : {size_t{0}, d.n_checks - 1, d.n_checks + 1}) {
    EXPECT_EQ(bp_osd_decode(d, Bytes(len, 1)), Bytes(d.n_qubits, 0));
    EXPECT_EQ(bp_osd_decode_timed(d, Bytes(len, 1), 1e9), Bytes(d.n_qubits, 0));
    EXPECT_EQ(bp_osd_bp_only(d, Bytes(len, 1), 10), std::vector<double>(d.n_qubits, prior_llr(0.05)));
  }
}

TEST(BpOsdDecode, DecodeIntoWritesAtMostTheGivenBuffer) {
  const CheckList checks = qldpc(20, 3);
  const BpOsdDecoder d = build_ok(checks, std::nullopt, 0.05);
  Bytes e(20, 0);
  e[13] = 1;
  const Bytes s = parity(checks, e);
  const Bytes full = bp_osd_decode(d, s);
  Bytes longer(25, 9);
  // Only `min(buffer length, n_qubits)` bytes are written. The longer buffer keeps its five
  // trailing 9s, and the shorter one receives the first 15 bytes of the full correction.
  bp_osd_decode_into(d, s, longer);
  EXPECT_EQ(Bytes(longer.begin(), longer.begin() + 20), full);
  EXPECT_EQ(Bytes(longer.begin() + 20, longer.end()), Bytes(5, 9));
  Bytes shorter(15, 9);
  bp_osd_decode_into(d, s, shorter);
  EXPECT_EQ(shorter, Bytes(full.begin(), full.begin() + 15));
}

TEST(BpOsdDecode, TimedDecodeWithoutBudgetRunsOsdOnThePrior) {
  const CheckList checks = qldpc(30, 3);
  const BpOsdDecoder d = build_ok(checks, std::nullopt, 0.05, BpMethod::kExact, 1);
  std::mt19937_64 rng(3);
  for (int shot = 0; shot < 10; ++shot) {
    Bytes e(30, 0);
    for (auto& b : e) b = rng() % 6 == 0;
    const Bytes s = parity(checks, e);
    BpWorkspace ws;
    Bytes expected(30, 0);
    // The reference is OSD run on prior-only posteriors. A budget of 0 or less must give exactly
    // this, which means BP contributes nothing. A huge budget must match the untimed decode.
    osd_stage(d, std::vector<double>(30, prior_llr(0.05)), s, ws, expected);
    EXPECT_EQ(bp_osd_decode_timed(d, s, 0.0), expected);
    EXPECT_EQ(bp_osd_decode_timed(d, s, -5.0), expected);
    EXPECT_EQ(bp_osd_decode_timed(d, s, 1e9), bp_osd_decode(d, s));
  }
}

TEST(BpOsdDecode, NestedUseOnOneThreadGetsAFreshWorkspace) {
  const CheckList checks = qldpc(20, 3);
  const BpOsdDecoder d = build_ok(checks, std::nullopt, 0.05);
  Bytes e(20, 0);
  e[4] = 1;
  const Bytes s = parity(checks, e);
  // The first lease on a thread holds the thread's own workspace. `bp_run` fills its posterior
  // with three iterations, and a copy is kept for comparison.
  ThreadWorkspaceLease outer;
  EXPECT_FALSE(outer.is_temporary());
  bp_run(d, s, outer.get(), 3);
  const std::vector<double> held = outer.get().posterior;
  {
    // A lease taken while another is held on the same thread must be a temporary, distinct
    // workspace.
    ThreadWorkspaceLease inner;
    EXPECT_TRUE(inner.is_temporary());
    EXPECT_NE(&inner.get(), &outer.get());
  }
  EXPECT_EQ(bp_osd_decode(d, s), e);
  EXPECT_EQ(outer.get().posterior, held);  // the nested decode left the outer workspace alone
}

TEST(BpOsdDecode, GrownWorkspaceDecodesWithoutAllocating) {
  const CheckList checks = qldpc(61, 4);
  for (BpMethod m : kMethods) {
    const BpOsdDecoder d = build_ok(checks, std::nullopt, 0.05, m, 3);
    std::mt19937_64 rng(11);
    std::vector<Bytes> shots;
    for (int i = 0; i < 8; ++i) {
      Bytes e(61, 0);
      for (auto& b : e) b = rng() % 7 == 0;
      shots.push_back(parity(checks, e));
    }
    BpWorkspace ws;
    Bytes out(61);
    // The first pass grows `ws` and `out` to fit every shot. The second pass over the same shots
    // must then allocate nothing, as measured by the allocation counter.
    for (const auto& s : shots) bp_osd_decode_with(d, s, ws, out);
    const long before = testing::allocation_count();
    for (const auto& s : shots) bp_osd_decode_with(d, s, ws, out);
    EXPECT_EQ(testing::allocation_count(), before);
  }
}

// ---- Batches ---------------------------------------------------------------------------------

TEST(BpOsdBatch, SerialParallelFlatAndSingleDecodesAgree) {
  const CheckList checks = qldpc(61, 4);
  std::mt19937_64 rng(5);
  for (BpMethod m : kMethods) {
    const BpOsdDecoder d = build_ok(checks, std::nullopt, 0.05, m, 2);
    const size_t batch = 37;
    // Strided layout puts each shot at i·(n_checks+3). The three padding bytes keep random values
    // 0–4, so the flat decoder must ignore bytes past `n_checks` in each stride.
    const size_t stride = d.n_checks + 3;
    Bytes flat(batch * d.n_checks), strided(batch * stride);
    for (auto& b : strided) b = static_cast<uint8_t>(rng() % 5);  // padding carries junk
    Bytes expected;
    for (size_t i = 0; i < batch; ++i) {
      Bytes e(61, 0);
      for (auto& b : e) b = rng() % 9 == 0;
      const Bytes s = parity(checks, e);
      std::copy(s.begin(), s.end(), flat.begin() + i * d.n_checks);
      std::copy(s.begin(), s.end(), strided.begin() + i * stride);
      const Bytes x = bp_osd_decode(d, s);
      expected.insert(expected.end(), x.begin(), x.end());
    }
    // Serial, parallel and flat results must all equal the per-shot decodes concatenated in shot
    // order.
    EXPECT_EQ(bp_osd_decode_batch_serial(d, flat, batch), expected);
    EXPECT_EQ(bp_osd_decode_batch_parallel(d, flat, batch), expected);
    auto r = bp_osd_decode_batch_flat(d, strided, batch, stride);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, expected);
  }
}

TEST(BpOsdBatch, EmptyAndShortInputsStayInBounds) {
  const CheckList checks = qldpc(20, 3);
  const BpOsdDecoder d = build_ok(checks, std::nullopt, 0.05);
  EXPECT_TRUE(bp_osd_decode_batch_serial(d, {}, 0).empty());
  EXPECT_TRUE(bp_osd_decode_batch_parallel(d, {}, 0).empty());
  // Two and a half shots of bytes for four shots: the missing shots decode to zeros.
  Bytes e(20, 0);
  e[7] = 1;
  const Bytes s = parity(checks, e);
  Bytes buf;
  for (int i = 0; i < 2; ++i) buf.insert(buf.end(), s.begin(), s.end());
  buf.insert(buf.end(), s.begin(), s.begin() + s.size() / 2);
  Bytes expected;
  for (int i = 0; i < 2; ++i) expected.insert(expected.end(), e.begin(), e.end());
  // Shots 0 and 1 recover the single error. Shot 2 has only half its bytes and shot 3 has none,
  // and both must come out as zeros, like a wrong-length syndrome.
  expected.resize(4 * 20, 0);
  EXPECT_EQ(bp_osd_decode_batch_serial(d, buf, 4), expected);
  EXPECT_EQ(bp_osd_decode_batch_parallel(d, buf, 4), expected);
  // Zero shots with stride 0 is accepted, although stride 0 is refused for 2 shots below.
  auto none = bp_osd_decode_batch_flat(d, {}, 0, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(BpOsdBatch, FlatBatchRefusesBadSizesAndShortStrides) {
  const BpOsdDecoder d = build_ok(qldpc(20, 3), std::nullopt, 0.05);
  ASSERT_EQ(d.n_checks, 20u);
  struct Case {
    size_t bytes;
    uint64_t shots, stride;
    std::string message;
  };
  // Worked sizes: 3 × 20 = 60 bytes are needed, so 59 is refused. 3 × 19 = 57 matches, but stride
  // 19 < 20 is refused. The last case needs 2^40 · 2^40 = 2^80 = 1208925819614629174706176 bytes,
  // so the product is reported without 64-bit wraparound.
  const std::vector<Case> cases = {
      {59, 3, 20, "Expected 60 bytes for 3 shots \xC3\x97 stride 20, got 59"},
      {0, 1, 20, "Expected 20 bytes for 1 shots \xC3\x97 stride 20, got 0"},
      {57, 3, 19, "stride 19 < n_checks 20: every shot needs n_checks bytes"},
      {0, 2, 0, "stride 0 < n_checks 20: every shot needs n_checks bytes"},
      {10, uint64_t{1} << 40, uint64_t{1} << 40,
       "Expected 1208925819614629174706176 bytes for 1099511627776 shots \xC3\x97 stride 1099511627776, got 10"},
  };
  for (const auto& c : cases) {
    auto r = bp_osd_decode_batch_flat(d, Bytes(c.bytes, 0), c.shots, c.stride);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind, core::ErrorKind::kInvalidInput);
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace sylvix::algebraic
