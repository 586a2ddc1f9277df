/*
 * Tests the ambiguity-cluster decoder through its builder, the binding's length and shape checks
 * and message texts, single decode and batch decode. Each test builds a decoder with make from a
 * CheckList and a Params bundle, runs ambig_decode or ambig_batch_decode with an AmbigScratch, and
 * checks the output against the parity of the checks or against brute force over every 2^n flip
 * pattern, so the codes stay small. Some tests also read scratch fields (posterior, clusters,
 * ambiguous_list) left by the last decode. Batch tests reuse one scratch and use the allocation
 * counter to show that a grown scratch allocates nothing and keeps no state between shots.
 */
#include "algebraic/ambig_cluster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "core/format.h"
#include "test_codes.h"

namespace sylvix::algebraic {
namespace {

using sylvix::testing::Bytes;
using sylvix::testing::Nested;
using sylvix::testing::parity;

using core::CheckList;

// Used as the threshold where a test needs every qubit treated as ambiguous, and to show that a
// valid hard decision skips cluster work even then.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The defaults match the binding signature text checked below (0.05, 0.5, 12, None). Designated
// initializers let a test set only the fields it varies, and they must follow this member order.
struct Params {
  double error_rate = 0.05;
  double threshold = 0.5;
  uint64_t max_cluster_size = 12;
  std::optional<uint32_t> n_qubits = std::nullopt;
};

// A build error shows up as a test failure carrying its message. EXPECT is used because ASSERT
// cannot return from a helper that returns a value.
AmbiguityClusterDecoder make(const CheckList& checks, const Params& p) {
  auto d = build_ambiguity_cluster_decoder(checks, p.n_qubits, p.error_rate, p.threshold, p.max_cluster_size);
  EXPECT_TRUE(d.ok()) << d.error().message;
  return std::move(d).value();
}

// A fresh scratch per call gives a reference result untouched by reuse. Prefilling with 0xAB
// exposes any qubit the decoder leaves unwritten.
Bytes decode(const AmbiguityClusterDecoder& d, const Bytes& syndrome) {
  AmbigScratch scratch;
  Bytes out(d.n_qubits, 0xAB);
  ambig_decode(d, syndrome, scratch, out);
  return out;
}

// Outputs are 0/1 bytes, so this sum is the number of flipped qubits.
int weight(const Bytes& x) {
  int w = 0;
  for (uint8_t b : x) w += b;
  return w;
}

// Lightest set of qubits whose flip turns `base` into a correction of `syndrome`, or -1.
int min_repair_weight(const CheckList& checks, uint32_t n_qubits, const Bytes& base, const Bytes& syndrome) {
  // Stays -1 when no flip of base reproduces the syndrome, that is, when the syndrome is
  // unsolvable.
  int best = -1;
  // Tries every mask f, where bit q flips qubit q. The cost is 2^n_qubits parity checks, so
  // callers keep n_qubits at 10 or below.
  for (uint32_t f = 0; f < (1u << n_qubits); ++f) {
    Bytes x = base;
    for (uint32_t q = 0; q < n_qubits; ++q) x[q] ^= (f >> q) & 1u;
    if (parity(checks, x) != syndrome) continue;
    const int w = std::popcount(f);
    if (best < 0 || w < best) best = w;
  }
  return best;
}

// Small codes with repeated entries, empty checks and qubits in no check.
CheckList random_checks(std::mt19937_64& rng, uint32_t n_qubits, size_t n_checks) {
  // The range 0..n_qubits-1 requires n_qubits of at least 1. The length range 0..4 yields some
  // empty checks, and random picks leave some qubits in no check.
  std::uniform_int_distribution<uint32_t> qubit(0, n_qubits - 1);
  std::uniform_int_distribution<int> len(0, 4);
  CheckList checks;
  for (size_t c = 0; c < n_checks; ++c) {
    std::vector<uint32_t> entries;
    for (int i = len(rng); i > 0; --i) entries.push_back(qubit(rng));
    // About one in five non-empty checks repeats its first qubit, which gives a duplicate entry
    // within that check.
    if (!entries.empty() && rng() % 5 == 0) entries.push_back(entries.front());
    checks.push_check(std::span<const uint32_t>(entries));
  }
  return checks;
}

Bytes random_bytes(std::mt19937_64& rng, size_t n, int percent) {
  Bytes b(n);
  // Each byte is 1 with chance percent/100. With percent 40, a byte is 1 when rng()%100 falls in
  // 0..39.
  for (auto& v : b) v = static_cast<uint8_t>(static_cast<int>(rng() % 100) < percent);
  return b;
}

// ---- Construction ---------------------------------------------------------------------------

TEST(AmbigClusterBuild, RefusesReservedAndOutOfRangeIndicesWithModelMessages) {
  struct Case {
    Nested checks;
    std::optional<uint32_t> n_qubits;
    const char* message;
  };
  // The reserved index is reported even when n_qubits is given, as in the second case. An explicit
  // n_qubits of 0 rejects any entry at all.
  const std::vector<Case> cases = {
      {{{0, 1}, {core::kInvalidQubit}}, std::nullopt, "Invalid qubit index (u32::MAX)"},
      {{{0, core::kInvalidQubit}}, 5, "Invalid qubit index (u32::MAX)"},
      {{{0, 5}}, 5, "Qubit index 5 >= n_qubits 5"},
      {{{7}, {2}}, 3, "Qubit index 7 >= n_qubits 3"},
      {{{0}}, 0, "Qubit index 0 >= n_qubits 0"},
  };
  for (const auto& c : cases) {
    auto d = build_ambiguity_cluster_decoder(CheckList::from_nested(c.checks), c.n_qubits, 0.05, 0.5, 12);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind, core::ErrorKind::kInvalidInput);
    EXPECT_EQ(d.error().message, c.message);
  }
}

TEST(AmbigClusterBuild, AcceptsEmptyInputsAndResolvesSizes) {
  struct Case {
    Nested checks;
    std::optional<uint32_t> n_qubits;
    uint64_t n_checks;
    uint32_t expected_qubits;
  };
  // With n_qubits unset, the count is one past the largest index and at least 1: {{3,1},{}} gives
  // 4, and no entries gives 1. An explicit value, including 0, is kept as given.
  const std::vector<Case> cases = {
      {{}, std::nullopt, 0, 1},
      {{{}, {}}, std::nullopt, 2, 1},
      {{{}, {}}, 0, 2, 0},
      {{{3, 1}, {}}, std::nullopt, 2, 4},
      {{{3, 1}}, 10, 1, 10},
  };
  for (const auto& c : cases) {
    const auto d = make(CheckList::from_nested(c.checks), {.n_qubits = c.n_qubits});
    EXPECT_EQ(d.n_checks, c.n_checks);
    EXPECT_EQ(d.n_qubits, c.expected_qubits);
    Bytes s(d.n_checks, 0);
    // Every accepted shape, including zero checks or zero qubits, decodes an all-zero syndrome to
    // an all-zero correction.
    EXPECT_EQ(decode(d, s), Bytes(d.n_qubits, 0));
  }
}

TEST(AmbigClusterBuild, ClampsErrorRateAndKeepsOtherParameters) {
  const CheckList checks = CheckList::from_nested({{0, 1}});
  const std::vector<std::pair<double, double>> cases = {
      {0.0, 1e-10}, {-3.0, 1e-10}, {1.0, 0.9999999999}, {7.0, 0.9999999999}, {0.3, 0.3}};
  for (const auto& [given, stored] : cases) {
    const auto d = make(checks, {.error_rate = given, .threshold = -2.5, .max_cluster_size = 99});
    EXPECT_EQ(d.error_rate, stored);
    // Threshold and cluster size are stored as given, even a negative threshold, and
    // max_iterations is always 200 whatever the other parameters are.
    EXPECT_EQ(d.ambig_threshold, -2.5);
    EXPECT_EQ(d.max_cluster_size, 99u);
    EXPECT_EQ(d.max_iterations, 200u);
  }
}

TEST(AmbigClusterBuild, EdgeListsMapEachEntryBothWays) {
  // Qubit 2 appears twice in check 0, and check 1 is empty. Each duplicate entry still gets its
  // own slot.
  const CheckList checks = CheckList::from_nested({{2, 0, 2}, {}, {1, 2}, {0}});
  const auto d = make(checks, {.n_qubits = 4});
  ASSERT_EQ(d.qubit_offsets.size(), 5u);
  ASSERT_EQ(d.edge_slot.size(), checks.n_entries());
  for (uint64_t c = 0; c < checks.n_checks(); ++c) {
    for (uint64_t e = checks.offsets[c]; e < checks.offsets[c + 1]; ++e) {
      const uint32_t q = checks.qubits[e];
      const uint64_t slot = d.edge_slot[e];
      EXPECT_GE(slot, d.qubit_offsets[q]);
      EXPECT_LT(slot, d.qubit_offsets[q + 1]);
      // slot_edge and slot_check invert edge_slot, so a slot leads back to its original entry and
      // check.
      EXPECT_EQ(d.slot_edge[slot], e);
      EXPECT_EQ(d.slot_check[slot], c);
    }
  }
  // Per qubit: increasing check order, list order within a check.
  for (uint32_t q = 0; q < d.n_qubits; ++q) {
    // Entries are numbered check by check, so increasing slot_edge within a qubit's range means
    // increasing check order, then list order within a check.
    for (uint64_t t = d.qubit_offsets[q] + 1; t < d.qubit_offsets[q + 1]; ++t) EXPECT_LT(d.slot_edge[t - 1], d.slot_edge[t]);
  }
  // Qubit 0 sits in checks 0 and 3 (2 slots), qubit 1 in check 2 (1), qubit 2 twice in check 0 and
  // once in check 2 (3), and qubit 3 in none, giving offsets 0,2,3,6,6.
  EXPECT_EQ(d.qubit_offsets, (std::vector<uint64_t>{0, 2, 3, 6, 6}));
}

// ---- Messages the binding raises ----------------------------------------------------------

TEST(AmbigClusterMessages, LengthAndShapeChecksReportExactTexts) {
  // Four checks over qubits 0..4, so a valid syndrome has length 4.
  const auto d = make(CheckList::from_nested({{0, 1}, {1, 2}, {2, 3}, {3, 4}}), {});
  EXPECT_TRUE(ambig_check_syndrome_length(d, 4).ok());
  const core::Status len = ambig_check_syndrome_length(d, 3);
  ASSERT_FALSE(len.ok());
  EXPECT_EQ(len.error().kind, core::ErrorKind::kInvalidInput);
  EXPECT_EQ(len.error().message, "Syndrome length mismatch: 3 != 4");

  struct Case {
    std::vector<uint64_t> shape;
    const char* message;  // nullptr: accepted
  };
  // A shape is accepted only with exactly two dimensions and a second dimension of n_checks. Zero
  // rows are allowed, and the message lists the shape as given.
  const std::vector<Case> cases = {
      {{3, 4}, nullptr},
      {{0, 4}, nullptr},
      {{3, 5}, "Expected shape (batch, 4), got [3, 5]"},
      {{4}, "Expected shape (batch, 4), got [4]"},
      {{2, 4, 1}, "Expected shape (batch, 4), got [2, 4, 1]"},
  };
  for (const auto& c : cases) {
    const core::Status st = ambig_check_batch_shape(d, c.shape);
    if (c.message == nullptr) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind, core::ErrorKind::kInvalidInput);
      EXPECT_EQ(st.error().message, c.message);
    }
  }
}

TEST(AmbigClusterMessages, BindingTemplatesHaveTheirExactTexts) {
  // fmt fills the template's single placeholder with the argument.
  EXPECT_EQ(core::fmt(kMsgAmbigInvalidSyndrome, "not contiguous"), "Invalid syndrome: not contiguous");
  EXPECT_EQ(core::fmt(kMsgAmbigInvalidSyndromes, "not contiguous"), "Invalid syndromes: not contiguous");
  EXPECT_EQ(core::fmt(kMsgAmbigReshape, "x"), "Array reshape error: x");
  EXPECT_STREQ(kAmbigSignature,
               "AmbiguityClusterDecoder(check_to_qubits, n_qubits=None, error_rate=0.05, ambig_threshold=0.5, "
               "max_cluster_size=12)");
  EXPECT_STREQ(kAmbigDocDecode, "Decode a single syndrome (NumPy array).");
  EXPECT_STREQ(kAmbigDocBatchDecode,
               "Batch decode (NumPy 2D array, shape `(batch, n_checks)`).\n\nReuses one [`AmbigScratch`] across the "
               "batch, so the per-shot BP and\ncluster buffers are allocated once rather than once per syndrome.");
}

// ---- Decode -------------------------------------------------------------------------------

TEST(AmbigClusterDecode, WrongLengthsYieldAllZeroOutput) {
  const auto d = make(CheckList::from_nested({{0, 1}, {1, 2}}), {});
  AmbigScratch scratch;
  // Lengths 1, 3 and 0 all mismatch the 2 checks, and each clears the 3-qubit output.
  const std::vector<Bytes> syndromes = {{1}, {1, 1, 1}, {}};
  for (const Bytes& s : syndromes) {
    Bytes out(3, 7);
    ambig_decode(d, s, scratch, out);
    EXPECT_EQ(out, Bytes(3, 0));
  }
  // An output of the wrong length, 2 or 4 where 3 is expected, is zeroed over its own length
  // instead of being decoded.
  for (size_t len : {2u, 4u}) {
    Bytes out(len, 7);
    ambig_decode(d, Bytes{1, 0}, scratch, out);
    EXPECT_EQ(out, Bytes(len, 0));
  }
}

TEST(AmbigClusterDecode, ZeroSyndromeGivesZeroCorrectionBelowHalf) {
  auto surface = core::generate_surface_code_checks(3);
  ASSERT_TRUE(surface.ok());
  const std::vector<CheckList> codes = {CheckList::from_nested({{0, 1}, {1, 2}, {2, 3}}),
                                        CheckList::from_nested({{0, 1, 2, 3}, {1, 2, 4}, {4, 4, 0}, {}}), surface->checks};
  for (const CheckList& checks : codes) {
    for (double p : {1e-12, 0.01, 0.3, 0.49}) {
      AmbigScratch scratch;
      const auto d = make(checks, {.error_rate = p, .threshold = kInf});
      Bytes out(d.n_qubits, 9);
      ambig_decode(d, Bytes(d.n_checks, 0), scratch, out);
      EXPECT_EQ(out, Bytes(d.n_qubits, 0));
      EXPECT_TRUE(scratch.clusters.empty());
    }
  }
}

// On a tree-shaped code min-sum is exact: once converged, the posterior of q is
// lambda * (lightest solution with q flipped - lightest solution with q clear).
TEST(AmbigClusterDecode, BpPosteriorsOnTreeCodesMatchBruteForceMinMarginals) {
  std::mt19937_64 rng(19);
  for (int trial = 0; trial < 60; ++trial) {
    // Every new check joins one existing qubit to one or two new ones, so the graph stays a tree
    // and every syndrome is solvable.
    CheckList checks;
    uint32_t n = 1;
    while (n < 9) {
      // Each check starts from an existing qubit and adds one or two new ones, so the graph has no
      // cycles.
      std::vector<uint32_t> c = {static_cast<uint32_t>(rng() % n)};
      for (uint64_t k = 1 + rng() % 2; k > 0; --k) c.push_back(n++);
      // The swap sometimes moves the existing qubit to the end, so entry order within a check
      // varies.
      if (rng() % 2) std::swap(c.front(), c.back());
      checks.push_check(std::span<const uint32_t>(c));
    }
    const Bytes s = random_bytes(rng, checks.n_checks(), 40);
    // p takes one of 0.02, 0.07, ..., 0.37.
    const double p = 0.02 + 0.05 * static_cast<double>(rng() % 8);
    // Threshold 0 leaves the output as the BP hard decision, matching the posterior read from
    // scratch.
    const auto d = make(checks, {.error_rate = p, .threshold = 0.0});
    AmbigScratch scratch;
    Bytes out(n);
    ambig_decode(d, s, scratch, out);
    // lambda is the log-likelihood weight of one flip. At p = 0.1 it is log 9, about 2.197.
    const double lambda = std::log((1.0 - p) / p);
    for (uint32_t q = 0; q < n; ++q) {
      int w[2] = {-1, -1};
      for (uint32_t f = 0; f < (1u << n); ++f) {
        Bytes x(n);
        for (uint32_t i = 0; i < n; ++i) x[i] = (f >> i) & 1u;
        if (parity(checks, x) != s) continue;
        // w[0] holds the lightest solution with q clear and w[1] the lightest with q set. Every
        // tree syndrome is solvable, so both are found.
        int& slot = w[x[q]];
        const int wt = std::popcount(f);
        if (slot < 0 || wt < slot) slot = wt;
      }
      ASSERT_GE(w[0], 0);
      ASSERT_GE(w[1], 0);
      EXPECT_NEAR(scratch.posterior[q], lambda * (w[1] - w[0]), 1e-9) << "trial " << trial << " qubit " << q;
      // On a tie the posterior is zero, and the hard decision for that qubit is not checked.
      if (w[1] != w[0]) {
        EXPECT_EQ(out[q], w[1] < w[0] ? 1 : 0);
      }
    }
  }
}

TEST(AmbigClusterDecode, ClampedErrorRatesKeepPosteriorsFinite) {
  const CheckList checks = CheckList::from_nested({{0, 1}, {1, 2}, {2, 3}, {0, 3}});
  // Clamping keeps lambda finite at the end rates: log((1 - 1e-10) / 1e-10) is about 23.03.
  for (double p : {0.0, 1.0}) {
    const auto d = make(checks, {.error_rate = p});
    for (const Bytes& s : {Bytes{0, 0, 0, 0}, Bytes{1, 0, 1, 0}}) {
      AmbigScratch scratch;
      Bytes out(d.n_qubits);
      ambig_decode(d, s, scratch, out);
      for (double v : scratch.posterior) EXPECT_TRUE(std::isfinite(v));
      for (uint8_t b : out) EXPECT_LE(b, 1);
    }
  }
}

// A chain 0-1-2-3 with defects on its outer checks: BP at p = 0.5 leaves every posterior at
// zero, so the hard decision is empty and every qubit is ambiguous.
TEST(AmbigClusterDecode, HardDecisionFailingIsReturnedWhenNothingIsAmbiguous) {
  const CheckList chain = CheckList::from_nested({{0, 1}, {1, 2}, {2, 3}});
  // At p = 0.5, lambda is log 1 = 0, so every posterior stays at zero.
  const Bytes s = {1, 0, 1};
  AmbigScratch scratch;
  const auto strict = make(chain, {.error_rate = 0.5, .threshold = 0.0});
  Bytes out(4);
  ambig_decode(strict, s, scratch, out);
  EXPECT_EQ(out, Bytes(4, 0));
  EXPECT_TRUE(scratch.ambiguous_list.empty());
  // The same code with a positive threshold repairs it.
  EXPECT_EQ(parity(chain, decode(make(chain, {.error_rate = 0.5}), s)), s);
}

TEST(AmbigClusterDecode, ValidHardDecisionSkipsClusterWork) {
  const CheckList chain = CheckList::from_nested({{0, 1}, {1, 2}, {2, 3}, {3, 4}});
  const Bytes s = {0, 0, 0, 1};
  // At p = 0.1, BP alone already satisfies the syndrome, which the next line confirms.
  const Bytes bp = decode(make(chain, {.error_rate = 0.1, .threshold = 0.0}), s);
  ASSERT_EQ(parity(chain, bp), s);
  // Because the hard decision is already valid, any threshold, even infinity, returns it unchanged
  // with no clusters.
  for (double threshold : {0.5, 1e3, kInf}) {
    const auto d = make(chain, {.error_rate = 0.1, .threshold = threshold});
    AmbigScratch scratch;
    Bytes out(d.n_qubits);
    ambig_decode(d, s, scratch, out);
    EXPECT_EQ(out, bp);
    EXPECT_TRUE(scratch.clusters.empty());
  }
}

TEST(AmbigClusterDecode, ExhaustiveRepairPrefersSmallestMaskAmongLightest) {
  // Members in order 0,1,2,3; {1,2} (mask 6) and {0,3} (mask 9) both repair (1, 0, 1).
  const CheckList chain = CheckList::from_nested({{0, 1}, {1, 2}, {2, 3}});
  // Both repairs have weight 2. Mask bits follow member order, so {1,2} is mask 6, which beats
  // {0,3} at mask 9.
  EXPECT_EQ(decode(make(chain, {.error_rate = 0.5}), Bytes{1, 0, 1}), (Bytes{0, 1, 1, 0}));
}

TEST(AmbigClusterDecode, ClusterWhoseOnlyRepairIsEmptyStaysUnchanged) {
  // With every qubit ambiguous, cluster {0,1,2} only admits mask 0 (its checks have no nonzero
  // solution); cluster {3,4} then takes its first member.
  const CheckList checks = CheckList::from_nested({{0, 1}, {1, 2}, {2}, {3, 4}});
  AmbigScratch scratch;
  const auto d = make(checks, {.error_rate = 0.5, .threshold = kInf});
  Bytes out(5);
  ambig_decode(d, Bytes{0, 0, 0, 1}, scratch, out);
  // Check {3,4} with defect 1 has the weight-1 repairs mask 1 (qubit 3) and mask 2 (qubit 4); the
  // smaller mask flips qubit 3.
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0}));
  EXPECT_EQ(scratch.clusters.size(), 2u);
}

TEST(AmbigClusterDecode, ClusterSizeLimitChoosesExhaustiveOrOrderedSolve) {
  // Cluster A = chain 0-1-2-3 (members in index order), cluster B = 4-6-5 (members 4, 6, 5).
  // Exhaustive repair is minimum weight; the ordered solve pivots on members first and keeps
  // only the cluster's own changes, so A's solve does not settle B's check.
  const CheckList checks = CheckList::from_nested({{0, 1}, {1, 2}, {2, 3}, {4, 6}, {6, 5}});
  const Bytes s = {0, 0, 1, 0, 1};
  struct Case {
    uint64_t max_cluster_size;
    Bytes expected;
  };
  // The sizes are A = 4 and B = 3. Limits 0 and 2 send both clusters to the ordered solve, 3 sends
  // only A there, and 4 or more repair both exhaustively, flipping just qubits 3 and 5.
  const std::vector<Case> cases = {
      {0, {1, 1, 1, 0, 1, 0, 1}},
      {2, {1, 1, 1, 0, 1, 0, 1}},
      {3, {1, 1, 1, 0, 0, 1, 0}},  // A by elimination, B exhaustively
      {4, {0, 0, 0, 1, 0, 1, 0}},
      {12, {0, 0, 0, 1, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    const Bytes out = decode(make(checks, {.error_rate = 0.5, .max_cluster_size = c.max_cluster_size}), s);
    EXPECT_EQ(out, c.expected) << "max_cluster_size " << c.max_cluster_size;
    EXPECT_EQ(parity(checks, out), s);
  }
}

TEST(AmbigClusterDecode, EmptyCheckWithDefectStillGetsCorrection) {
  // The empty check has no qubits, so its defect cannot be met.
  const CheckList checks = CheckList::from_nested({{0, 1}, {}, {1, 2}});
  const Bytes s = {1, 1, 0};
  const Bytes out = decode(make(checks, {.error_rate = 0.5}), s);
  // Qubit 0 still settles check 0's defect. The parity then differs from s only at the empty
  // check.
  EXPECT_EQ(out, (Bytes{1, 0, 0}));
  EXPECT_NE(parity(checks, out), s);
}

TEST(AmbigClusterDecode, SyndromeBytesMeanTheirLowestBit) {
  const CheckList chain = CheckList::from_nested({{0, 1}, {1, 2}});
  for (const Params& opts : {Params{.error_rate = 0.1, .threshold = 0.0}, Params{.error_rate = 0.1, .threshold = kInf},
                             Params{.error_rate = 0.5}}) {
    const auto dec = make(chain, opts);
    // Only the lowest bit of each syndrome byte counts: 3 acts as 1, 2 as 0 and 255 as 1.
    EXPECT_EQ(decode(dec, Bytes{3, 0}), decode(dec, Bytes{1, 0}));
    EXPECT_EQ(decode(dec, Bytes{2, 0}), decode(dec, Bytes{0, 0}));
    EXPECT_EQ(decode(dec, Bytes{2, 255}), decode(dec, Bytes{0, 1}));
  }
}

// With every qubit ambiguous, clusters are the connected pieces of the code, so each repair
// settles its own checks: a solvable syndrome is always reproduced, and the exhaustive repair
// adds the fewest flips to the BP hard decision.
TEST(AmbigClusterDecode, AllAmbiguousRepairsReproduceSolvableSyndromesWithMinimumFlips) {
  std::mt19937_64 rng(41);
  for (int trial = 0; trial < 150; ++trial) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 10);
    const CheckList checks = random_checks(rng, n, 1 + rng() % 8);
    // The syndrome is the parity of a random error, so it is always solvable.
    const Bytes s = parity(checks, random_bytes(rng, n, 35));
    for (double p : {0.5, 0.1, 0.01}) {
      // Threshold 0 gives the BP hard decision. Infinity with the default limit of 12 (at least n)
      // repairs exhaustively, and limit 0 forces the ordered solve.
      const Bytes bp = decode(make(checks, {.error_rate = p, .threshold = 0.0, .n_qubits = n}), s);
      const Bytes exhaustive = decode(make(checks, {.error_rate = p, .threshold = kInf, .n_qubits = n}), s);
      const Bytes ordered =
          decode(make(checks, {.error_rate = p, .threshold = kInf, .max_cluster_size = 0, .n_qubits = n}), s);
      EXPECT_EQ(parity(checks, exhaustive), s);
      EXPECT_EQ(parity(checks, ordered), s);
      Bytes diff(n);
      for (uint32_t q = 0; q < n; ++q) diff[q] = exhaustive[q] ^ bp[q];
      // The exhaustive result adds exactly the brute-force minimum number of flips to the BP
      // decision.
      EXPECT_EQ(weight(diff), min_repair_weight(checks, n, bp, s)) << "trial " << trial << " p " << p;
    }
  }
}

TEST(AmbigClusterDecode, RepairedOrNotOutputIsBinaryOnRandomInputs) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 100; ++trial) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 12);
    // rng() % 9 can be 0, so some codes have no checks at all.
    const CheckList checks = random_checks(rng, n, rng() % 9);
    Bytes s = random_bytes(rng, checks.n_checks(), 40);
    // A byte of 2 checks that non-binary syndrome input still gives binary output.
    if (!s.empty() && rng() % 4 == 0) s[0] = 2;
    const double threshold = static_cast<double>(rng() % 40) / 10.0;
    const auto d = make(checks, {.error_rate = 0.02 + 0.1 * static_cast<double>(rng() % 5),
                                 .threshold = threshold,
                                 .max_cluster_size = rng() % 4,
                                 .n_qubits = n});
    const Bytes out = decode(d, s);
    ASSERT_EQ(out.size(), n);
    for (uint8_t b : out) EXPECT_LE(b, 1);
  }
}

// ---- Batch and scratch reuse --------------------------------------------------------------

struct Workload {
  CheckList checks;
  uint32_t n_qubits = 0;
  std::vector<Bytes> syndromes;
};

Workload random_workload(uint64_t seed) {
  std::mt19937_64 rng(seed);
  Workload w;
  auto surface = core::generate_surface_code_checks(3);
  w.checks = surface->checks;
  w.n_qubits = surface->n_qubits;
  for (int i = 0; i < 40; ++i) {
    // Odd rows are parities of random errors and so solvable. Even rows are random bytes that may
    // be unsolvable.
    Bytes s = (i % 2) ? parity(w.checks, random_bytes(rng, w.n_qubits, 15))
                      : random_bytes(rng, w.checks.n_checks(), 30);
    w.syndromes.push_back(s);
  }
  return w;
}

TEST(AmbigClusterBatch, BatchEqualsSingleDecodesRowByRow) {
  const Workload w = random_workload(3);
  for (uint64_t mcs : {0u, 2u, 12u}) {
    const auto d = make(w.checks, {.error_rate = 0.08, .threshold = 2.0, .max_cluster_size = mcs});
    Bytes flat;
    // Rows are laid end to end, n_checks bytes each, and the output holds n_qubits bytes per row
    // in the same order.
    for (const Bytes& s : w.syndromes) flat.insert(flat.end(), s.begin(), s.end());
    AmbigScratch scratch;
    // The prefill of 5 exposes any row that batch decode leaves unwritten.
    Bytes out(w.syndromes.size() * d.n_qubits, 5);
    ambig_batch_decode(d, flat, w.syndromes.size(), scratch, out);
    for (size_t i = 0; i < w.syndromes.size(); ++i) {
      const Bytes row(out.begin() + static_cast<long>(i * d.n_qubits), out.begin() + static_cast<long>((i + 1) * d.n_qubits));
      EXPECT_EQ(row, decode(d, w.syndromes[i])) << "row " << i;
    }
  }
}

TEST(AmbigClusterBatch, MismatchedSizesLeaveOutputZero) {
  const auto d = make(CheckList::from_nested({{0, 1}, {1, 2}}), {});
  AmbigScratch scratch;
  struct Case {
    size_t syndrome_bytes, n_rows, output_bytes;
  };
  // The cases are: 5 syndrome bytes against 2 rows of 2; 5 output bytes against 6; 3 rows against
  // 4 bytes; 0 rows with 1 output byte; and SIZE_MAX rows, whose product with the row width
  // overflows and must still be refused.
  for (const Case& c : std::vector<Case>{{5, 2, 6}, {4, 2, 5}, {4, 3, 6}, {0, 0, 1}, {4, SIZE_MAX, 6}}) {
    Bytes syn(c.syndrome_bytes, 1), out(c.output_bytes, 7);
    ambig_batch_decode(d, syn, c.n_rows, scratch, out);
    EXPECT_EQ(out, Bytes(c.output_bytes, 0));
  }
  Bytes none;
  ambig_batch_decode(d, none, 0, scratch, none);  // an empty batch is fine
}

TEST(AmbigClusterBatch, GrownScratchDecodesWithoutAllocating) {
  const Workload w = random_workload(11);
  for (uint64_t mcs : {0u, 12u}) {
    const auto d = make(w.checks, {.error_rate = 0.08, .threshold = 2.0, .max_cluster_size = mcs});
    AmbigScratch scratch;
    Bytes out(d.n_qubits);
    std::vector<Bytes> first;
    // The first pass grows the scratch to the largest size any of the 40 syndromes needs.
    for (const Bytes& s : w.syndromes) {
      ambig_decode(d, s, scratch, out);
      first.push_back(out);
    }
    const long before = testing::allocation_count();
    for (const Bytes& s : w.syndromes) ambig_decode(d, s, scratch, out);
    // Any allocation in the process during the second pass, on this thread or another, would
    // change the count.
    EXPECT_EQ(testing::allocation_count(), before);
    // The reused scratch carries nothing between decodes.
    for (size_t i = 0; i < w.syndromes.size(); ++i) {
      ambig_decode(d, w.syndromes[i], scratch, out);
      EXPECT_EQ(out, first[i]);
    }
  }
}

TEST(AmbigClusterBatch, ConcurrentDecodesOnOneDecoderAgreeWithSerial) {
  const Workload w = random_workload(5);
  // Limit 0 forces the ordered solve for every cluster.
  const auto d = make(w.checks, {.error_rate = 0.08, .threshold = 3.0, .max_cluster_size = 0});
  std::vector<Bytes> serial;
  for (const Bytes& s : w.syndromes) serial.push_back(decode(d, s));
  std::vector<std::vector<Bytes>> results(2);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    // Each thread owns its scratch and its results row, so the only shared object is the const
    // decoder, which is only read.
    threads.emplace_back([&, t] {
      AmbigScratch scratch;
      for (const Bytes& s : w.syndromes) {
        Bytes out(d.n_qubits);
        ambig_decode(d, s, scratch, out);
        results[t].push_back(out);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, serial);
}

}  // namespace
}  // namespace sylvix::algebraic
