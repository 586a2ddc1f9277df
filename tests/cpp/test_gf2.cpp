/*
 * Tests the GF(2) solvers against fixed cases and against brute-force checks. gf2_solve solves H x
 * = s using only the low bit of each syndrome byte. gf2_solve_ordered uses only the first n_rows
 * checks and eliminates columns in a given order. It sets free qubits from the low bit of a seed
 * and writes into a caller's buffer, using a workspace that can be reused. Helpers build random
 * systems with repeated and out-of-range indices and junk in the high syndrome bits. They list all
 * 2^n assignments to find the one solution whose non-pivot qubits match the seed, with pivots
 * found by a greedy span test in the same column order.
 */
#include "algebraic/gf2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace sylvix::algebraic {
namespace {

using core::CheckList;
using Bytes = std::vector<uint8_t>;

// Syndrome of x under the first n_rows checks, counting every listed qubit < n_qubits once per
// listing, so repeats cancel the way the solver must treat them.
Bytes syndrome_of(const CheckList& checks, uint32_t n_qubits, const Bytes& x, size_t n_rows) {
  Bytes s(n_rows, 0);
  for (size_t r = 0; r < n_rows; ++r) {
    for (uint32_t q : checks.check(r)) {
      // Only the low bit of x is used, so junk in higher bits has no effect. An index listed twice
      // toggles the bit twice and cancels, and indices at or beyond n_qubits add nothing.
      if (q < n_qubits) s[r] ^= x[q] & 1u;
    }
  }
  return s;
}
Bytes syndrome_of(const CheckList& checks, uint32_t n_qubits, const Bytes& x) {
  return syndrome_of(checks, n_qubits, x, checks.n_checks());
}

// Reduces each syndrome byte to its parity bit, which is the only bit the solvers are expected to
// read.
Bytes low_bits(Bytes s) {
  for (auto& b : s) b &= 1u;
  return s;
}

struct RandomSystem {
  CheckList checks;
  uint32_t n_qubits = 0;
  Bytes syndrome;
};

// Random checks with repeated entries and out-of-range indices mixed in; syndrome bytes carry
// junk in the upper bits.
RandomSystem random_system(std::mt19937_64& rng, uint32_t n_qubits, size_t n_rows, bool solvable) {
  RandomSystem sys;
  sys.n_qubits = n_qubits;
  // The range goes up to n_qubits + 1, so two of the values fall outside the qubits and test the
  // skip path. With n_qubits 0, every index drawn is out of range.
  std::uniform_int_distribution<uint32_t> qubit(0, n_qubits + 1);
  // A length of 0 is allowed, which gives empty checks that only force their syndrome bit to be
  // even.
  std::uniform_int_distribution<int> len(0, 5);
  for (size_t r = 0; r < n_rows; ++r) {
    std::vector<uint32_t> c;
    for (int i = len(rng); i > 0; --i) c.push_back(qubit(rng));
    // About one check in four lists its first index one more time, which flips that index's parity
    // in the row.
    if (!c.empty() && rng() % 4 == 0) c.push_back(c.front());
    sys.checks.push_check(std::span<const uint32_t>(c));
  }
  if (solvable) {
    Bytes x(n_qubits);
    for (auto& b : x) b = rng() & 1u;
    // A syndrome computed from a real assignment is always solvable. The random syndrome in the
    // other branch may not be.
    sys.syndrome = syndrome_of(sys.checks, n_qubits, x);
  } else {
    sys.syndrome.resize(n_rows);
    for (auto& b : sys.syndrome) b = rng() & 1u;
  }
  // The mask 0xFE sets random bits 1 to 7 and leaves bit 0 alone, so the parity the solver must
  // use does not change.
  for (auto& b : sys.syndrome) b |= static_cast<uint8_t>(rng() & 0xFEu);
  return sys;
}

std::vector<uint32_t> random_order(std::mt19937_64& rng, uint32_t n) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

// The same system with qubit order[k] renamed to column k.
CheckList permute_columns(const CheckList& checks, uint32_t n_qubits, const std::vector<uint32_t>& order) {
  std::vector<uint32_t> col(n_qubits);
  // col is the inverse of order. For order {2, 0, 1} it gives col[2]=0, col[0]=1 and col[1]=2.
  for (uint32_t k = 0; k < n_qubits; ++k) col[order[k]] = k;
  CheckList out;
  for (size_t r = 0; r < checks.n_checks(); ++r) {
    std::vector<uint32_t> c;
    // Out-of-range indices keep their value, so they are still skipped after renaming.
    for (uint32_t q : checks.check(r)) c.push_back(q < n_qubits ? col[q] : q);
    out.push_check(std::span<const uint32_t>(c));
  }
  return out;
}

// Pivot qubits of a greedy elimination in the given column order: a column is a pivot exactly
// when it is independent of the columns before it. Rows are limited to 16 here.
std::vector<bool> greedy_pivots(const CheckList& checks, uint32_t n_qubits, size_t n_rows,
                                const std::vector<uint32_t>& order) {
  std::vector<uint32_t> column(n_qubits, 0);
  for (size_t r = 0; r < n_rows; ++r) {
    for (uint32_t q : checks.check(r)) {
      // Each column becomes a bitmask over rows. Bit r is set when qubit q appears an odd number
      // of times in check r.
      if (q < n_qubits) column[q] ^= 1u << r;
    }
  }
  // in_span is a lookup table over all 2^n_rows masks that marks which masks are sums of the pivot
  // columns chosen so far. span lists those same masks one by one.
  std::vector<bool> in_span(size_t{1} << n_rows, false), pivot(n_qubits, false);
  std::vector<uint32_t> span{0};
  in_span[0] = true;
  for (uint32_t q : order) {
    // A column already in the span depends on earlier columns in the order, so it is free and not
    // a pivot.
    if (in_span[column[q]]) continue;
    pivot[q] = true;
    // size is read before the loop because the loop adds to span. Each new pivot doubles the span,
    // so after k pivots it holds 2^k masks.
    const size_t size = span.size();
    for (size_t i = 0; i < size; ++i) {
      span.push_back(span[i] ^ column[q]);
      in_span[span.back()] = true;
    }
  }
  return pivot;
}

// Every x with H x = s whose non-pivot qubits equal seed & 1, by enumeration.
std::vector<Bytes> brute_force(const CheckList& checks, uint32_t n_qubits, const Bytes& syndrome, size_t n_rows,
                               const std::vector<bool>& pivot, const Bytes& seed) {
  std::vector<Bytes> found;
  // Syndrome bytes past n_rows are dropped and the rest are reduced to parity, which matches what
  // the solver is expected to read.
  const Bytes target = low_bits(Bytes(syndrome.begin(), syndrome.begin() + n_rows));
  // Goes through all 2^n_qubits assignments, with bit q of bits standing for qubit q, so callers
  // keep n_qubits small.
  for (uint32_t bits = 0; bits < (1u << n_qubits); ++bits) {
    Bytes x(n_qubits);
    bool fits = true;
    for (uint32_t q = 0; q < n_qubits; ++q) {
      x[q] = (bits >> q) & 1u;
      // A free qubit must equal the low bit of its seed, while a pivot qubit may take either
      // value.
      if (!pivot[q] && x[q] != (seed[q] & 1u)) fits = false;
    }
    if (fits && syndrome_of(checks, n_qubits, x, n_rows) == target) found.push_back(x);
  }
  return found;
}

bool solvable_by_enumeration(const CheckList& checks, uint32_t n_qubits, const Bytes& syndrome, size_t n_rows) {
  // Marking every qubit as a pivot removes the seed constraint, so any solution at all counts.
  return !brute_force(checks, n_qubits, syndrome, n_rows, std::vector<bool>(n_qubits, true), Bytes(n_qubits))
              .empty();
}

bool run_ordered(const RandomSystem& sys, size_t n_rows, const std::vector<uint32_t>& order, const Bytes& seed,
                 Gf2Workspace& ws, Bytes& out) {
  return gf2_solve_ordered(sys.checks, sys.n_qubits, sys.syndrome, n_rows, order, seed, ws, out);
}

// ---- Fixed cases ----------------------------------------------------------------------------

struct SolveCase {
  const char* name;
  std::vector<std::vector<uint32_t>> checks;
  uint32_t n_qubits;
  Bytes syndrome;
  // nullopt means no solution exists.
  std::optional<Bytes> expected;
};

TEST(Gf2Solve, FixedCasesGiveTheExpectedSolutionOrNone) {
  // In the repetition code, qubits 0 and 1 are pivots and qubit 2 is free, set to 0. Row 1 then
  // gives x1=0 and row 0 gives x0=1. In "index beyond n_qubits skipped", qubit 7 is ignored, so
  // row 1 is empty but needs parity 1.
  const std::vector<SolveCase> cases = {
      {"repetition code", {{0, 1}, {1, 2}}, 3, {1, 0}, Bytes{1, 0, 0}},
      {"zero syndrome", {{0, 1, 3}, {1, 2}, {2, 3}}, 4, {0, 0, 0}, Bytes{0, 0, 0, 0}},
      {"no checks", {}, 5, {}, Bytes(5, 0)},
      {"no checks no qubits", {}, 0, {}, Bytes{}},
      {"no qubits even syndrome", {{0}, {1, 2}}, 0, {0, 2}, Bytes{}},
      {"no qubits odd byte", {{0}, {1, 2}}, 0, {0, 3}, std::nullopt},
      {"byte 3 counts as 1", {{0}, {1}}, 2, {3, 0}, Bytes{1, 0}},
      {"byte 2 counts as 0", {{0}, {1}}, 2, {2, 1}, Bytes{0, 1}},
      {"repeated qubit cancels", {{0, 1, 1}}, 2, {1}, Bytes{1, 0}},
      {"only a repeated qubit", {{1, 1}}, 2, {1}, std::nullopt},
      {"index beyond n_qubits skipped", {{0, 7}, {7}}, 2, {1, 1}, std::nullopt},
      {"inconsistent rows", {{0, 1}, {0, 1}}, 2, {1, 0}, std::nullopt},
      {"longer syndrome ignored", {{0}}, 1, {1, 1, 1}, Bytes{1}},
      {"syndrome shorter than checks", {{0}, {1}}, 2, {1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gf2_solve(CheckList::from_nested(c.checks), c.n_qubits, c.syndrome), c.expected);
  }
}

TEST(Gf2Solve, SyndromeBitDoesNotMixWithLastColumnAtWordBoundaries) {
  // The last column and the syndrome bit share a word at 63 columns and split at 64.
  for (uint32_t n : {1u, 63u, 64u, 65u, 127u, 128u, 129u}) {
    SCOPED_TRACE(n);
    // Both rows hold only qubit n-1. A solution therefore needs the two syndrome bits to be equal,
    // and when both are 1 the only set qubit is n-1.
    const CheckList checks = CheckList::from_nested({{n - 1}, {n - 1}});
    Bytes expected(n, 0);
    expected[n - 1] = 1;
    EXPECT_EQ(gf2_solve(checks, n, Bytes{1, 1}), expected);
    EXPECT_EQ(gf2_solve(checks, n, Bytes{1, 0}), std::nullopt);
    EXPECT_EQ(gf2_solve(checks, n, Bytes{0, 0}), Bytes(n, 0));

    std::vector<uint32_t> order(n);
    // Using reverse iterators, iota fills order with n-1, ..., 0.
    std::iota(order.rbegin(), order.rend(), 0u);  // last qubit becomes column 0
    Gf2Workspace ws;
    // out starts as 7 so the check shows every entry is overwritten, the zero free qubits
    // included.
    Bytes out(n, 7);
    ASSERT_TRUE(gf2_solve_ordered(checks, n, Bytes{1, 1}, 2, order, Bytes(n, 0), ws, out));
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(gf2_solve_ordered(checks, n, Bytes{0, 1}, 2, order, Bytes(n, 0), ws, out));
  }
}

TEST(Gf2SolveOrdered, RepetitionCodeFollowsTheOrder) {
  const CheckList checks = CheckList::from_nested({{0, 1}, {1, 2}});
  const std::vector<uint32_t> order{2, 1, 0};
  Gf2Workspace ws;
  Bytes out(3, 9);
  ASSERT_TRUE(gf2_solve_ordered(checks, 3, Bytes{1, 0}, 2, order, Bytes{0, 0, 0}, ws, out));
  // With order {2,1,0}, qubits 2 and 1 are pivots and qubit 0 is free. Seed 0 gives x0=0, then
  // check 0 gives x1=1 and check 1 gives x2=1.
  EXPECT_EQ(out, (Bytes{0, 1, 1}));
  // Qubit 0 is free in this order; seeding it flips the solution onto the other coset member.
  ASSERT_TRUE(gf2_solve_ordered(checks, 3, Bytes{1, 0}, 2, order, Bytes{3, 0, 0}, ws, out));
  // Only the low bit of seed byte 3 is used, which is 1. So x0=1, which forces x1=0 and then x2=0.
  EXPECT_EQ(out, (Bytes{1, 0, 0}));
  // Seeds of pivot qubits are ignored.
  ASSERT_TRUE(gf2_solve_ordered(checks, 3, Bytes{1, 0}, 2, order, Bytes{0, 1, 1}, ws, out));
  EXPECT_EQ(out, (Bytes{0, 1, 1}));
}

TEST(Gf2SolveOrdered, UsesOnlyTheFirstNRowsChecks) {
  const CheckList checks = CheckList::from_nested({{0}, {0}});
  const std::vector<uint32_t> order{0};
  Gf2Workspace ws;
  Bytes out{5};
  // The two rows ask for x0=1 and x0=0, so the call fails and out keeps its 5.
  EXPECT_FALSE(gf2_solve_ordered(checks, 1, Bytes{1, 0}, 2, order, Bytes{0}, ws, out));
  EXPECT_EQ(out, Bytes{5});
  ASSERT_TRUE(gf2_solve_ordered(checks, 1, Bytes{1}, 1, order, Bytes{0}, ws, out));
  EXPECT_EQ(out, Bytes{1});
  ASSERT_TRUE(gf2_solve_ordered(checks, 1, Bytes{}, 0, order, Bytes{1}, ws, out));
  EXPECT_EQ(out, Bytes{1});  // no rows: every column free, takes its seed
}

TEST(Gf2SolveOrdered, NoQubitsSucceedsOnlyOnEvenSyndrome) {
  const CheckList checks = CheckList::from_nested({{0}, {3}});
  Gf2Workspace ws;
  Bytes out;
  // With no qubits every row is an empty sum, so each syndrome bit used must be even. Byte 2 has
  // low bit 0, while a second byte of 1 is odd.
  EXPECT_TRUE(gf2_solve_ordered(checks, 0, Bytes{2, 0}, 2, {}, {}, ws, out));
  EXPECT_FALSE(gf2_solve_ordered(checks, 0, Bytes{2, 1}, 2, {}, {}, ws, out));
}

TEST(Gf2SolveOrdered, BadInputsReturnFalseAndLeaveOutputUntouched) {
  const CheckList checks = CheckList::from_nested({{0, 1}, {1, 2}});
  const Bytes syndrome{1, 0};
  const std::vector<uint32_t> order{2, 1, 0};
  const Bytes seed(3, 0);
  struct Case {
    const char* name;
    Bytes syndrome;
    size_t n_rows;
    std::vector<uint32_t> order;
    Bytes seed;
    size_t out_len;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"valid call for reference", syndrome, 2, order, seed, 3, true},
      {"syndrome shorter than n_rows", Bytes{1}, 2, order, seed, 3, false},
      {"more rows than checks", Bytes{1, 0, 0}, 3, order, seed, 3, false},
      {"order too short", syndrome, 2, {2, 1}, seed, 3, false},
      {"order too long", syndrome, 2, {2, 1, 0, 3}, seed, 3, false},
      {"order entry out of range", syndrome, 2, {2, 3, 0}, seed, 3, false},
      {"order entry repeated", syndrome, 2, {2, 2, 0}, seed, 3, false},
      {"seed too short", syndrome, 2, order, Bytes(2, 0), 3, false},
      {"output too short", syndrome, 2, order, seed, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gf2Workspace ws;
    // Filling with 0xAB shows any partial write made before an input is rejected.
    Bytes out(c.out_len, 0xAB);
    const bool ok = gf2_solve_ordered(checks, 3, c.syndrome, c.n_rows, c.order, c.seed, ws, out);
    if (c.valid) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(out, (Bytes{0, 1, 1}));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(out, Bytes(c.out_len, 0xAB));
    }
  }
}

// ---- Oracles on random systems --------------------------------------------------------------

TEST(Gf2Solve, MatchesEnumerationOnRandomSmallSystems) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 600; ++trial) {
    // At most 12 qubits and 9 rows keep brute_force's 2^n loop and greedy_pivots' 2^rows table
    // small.
    const uint32_t n = static_cast<uint32_t>(rng() % 13);
    const size_t rows = rng() % 10;
    // Even trials build a system with a known solution. Odd trials use a random syndrome that may
    // be inconsistent.
    const RandomSystem sys = random_system(rng, n, rows, trial % 2 == 0);
    SCOPED_TRACE(trial);
    const auto x = gf2_solve(sys.checks, n, sys.syndrome);
    ASSERT_EQ(x.has_value(), solvable_by_enumeration(sys.checks, n, sys.syndrome, rows));
    if (!x) continue;
    ASSERT_EQ(x->size(), n);
    EXPECT_EQ(syndrome_of(sys.checks, n, *x), low_bits(sys.syndrome));
    // Free columns are 0, so the answer is the one solution supported on the greedy pivots.
    std::vector<uint32_t> identity(n);
    std::iota(identity.begin(), identity.end(), 0u);
    const auto pivots = greedy_pivots(sys.checks, n, rows, identity);
    const auto expected = brute_force(sys.checks, n, sys.syndrome, rows, pivots, Bytes(n, 0));
    // With every free qubit fixed to 0, the independent pivot columns allow at most one solution,
    // and since x exists there is exactly one.
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(*x, expected[0]);
  }
}

TEST(Gf2SolveOrdered, MatchesEnumerationWithSeedsOnRandomSmallSystems) {
  std::mt19937_64 rng(23);
  Gf2Workspace ws;
  for (int trial = 0; trial < 600; ++trial) {
    const uint32_t n = static_cast<uint32_t>(rng() % 13);
    const size_t total_rows = rng() % 10;
    // rows can be below total_rows, so the later checks and syndrome bytes must be ignored.
    const size_t rows = total_rows == 0 ? 0 : rng() % (total_rows + 1);
    const RandomSystem sys = random_system(rng, n, total_rows, trial % 2 == 0);
    const auto order = random_order(rng, n);
    Bytes seed(n);
    // Seeds use the full byte to show that only their low bit counts.
    for (auto& b : seed) b = static_cast<uint8_t>(rng() & 0xFFu);
    SCOPED_TRACE(trial);

    Bytes out(n, 0xCD);
    const bool ok = run_ordered(sys, rows, order, seed, ws, out);
    const auto pivots = greedy_pivots(sys.checks, n, rows, order);
    const auto expected = brute_force(sys.checks, n, sys.syndrome, rows, pivots, seed);
    ASSERT_EQ(ok, solvable_by_enumeration(sys.checks, n, sys.syndrome, rows));
    if (!ok) {
      EXPECT_EQ(out, Bytes(n, 0xCD));
      continue;
    }
    // Pivots follow the order and every free qubit carries its seed: exactly one such solution.
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(out, expected[0]);
  }
}

TEST(Gf2SolveOrdered, ZeroSeedsEqualPlainSolveOnPermutedColumns) {
  std::mt19937_64 rng(5);
  Gf2Workspace ws;
  for (int trial = 0; trial < 200; ++trial) {
    // Up to 199 qubits is too many to enumerate, so the result is compared with gf2_solve on
    // renamed columns instead.
    const uint32_t n = static_cast<uint32_t>(rng() % 200);
    const size_t rows = rng() % 120;
    const RandomSystem sys = random_system(rng, n, rows, trial % 3 != 0);
    const auto order = random_order(rng, n);
    SCOPED_TRACE(trial);

    // Renaming qubit order[k] to column k makes the plain solver's left-to-right elimination
    // follow order. Column k of plain therefore matches qubit order[k].
    const auto plain = gf2_solve(permute_columns(sys.checks, n, order), n, sys.syndrome);
    Bytes out(n, 0xCD);
    const bool ok = run_ordered(sys, rows, order, Bytes(n, 0), ws, out);
    ASSERT_EQ(ok, plain.has_value());
    if (!ok) continue;
    for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(out[order[k]], (*plain)[k]) << "column " << k;
    EXPECT_EQ(syndrome_of(sys.checks, n, out), low_bits(sys.syndrome));
  }
}

TEST(Gf2SolveOrdered, ReusedWorkspaceAgreesWithFreshOneAcrossSizes) {
  std::mt19937_64 rng(99);
  Gf2Workspace reused;
  // The sizes mix large and small values, including 0 and the word boundaries 63, 64 and 129. This
  // runs the reused workspace after calls that were both larger and smaller.
  const uint32_t sizes[] = {300, 5, 64, 0, 129, 1, 200, 63};
  for (int round = 0; round < 3; ++round) {
    for (uint32_t n : sizes) {
      const size_t rows = n / 2 + rng() % 40;
      const RandomSystem sys = random_system(rng, n, rows, rng() % 3 != 0);
      const auto order = random_order(rng, n);
      Bytes seed(n);
      for (auto& b : seed) b = rng() & 1u;
      SCOPED_TRACE(n);

      Gf2Workspace fresh;
      Bytes out_fresh(n, 0xEE), out_reused(n, 0xEE);
      const bool ok_fresh = run_ordered(sys, rows, order, seed, fresh, out_fresh);
      const bool ok_reused = run_ordered(sys, rows, order, seed, reused, out_reused);
      ASSERT_EQ(ok_reused, ok_fresh);
      EXPECT_EQ(out_reused, out_fresh);
      if (ok_fresh) {
        EXPECT_EQ(syndrome_of(sys.checks, n, out_fresh), low_bits(sys.syndrome));
      }
    }
  }
}

TEST(Gf2Solve, SolutionsOfLargerSolvableSystemsReproduceTheSyndrome) {
  std::mt19937_64 rng(7);
  for (uint32_t n : {63u, 64u, 65u, 128u, 130u, 500u}) {
    // Rows from a quarter to twice the qubit count give both under- and over-determined systems.
    // Only the syndrome is checked, since these sizes are too large to enumerate.
    for (size_t rows : {size_t{n / 4}, size_t{n / 2}, size_t{n}, size_t{2 * n}}) {
      const RandomSystem sys = random_system(rng, n, rows, true);
      SCOPED_TRACE(testing::Message() << n << " x " << rows);
      const auto x = gf2_solve(sys.checks, n, sys.syndrome);
      ASSERT_TRUE(x.has_value());
      EXPECT_EQ(syndrome_of(sys.checks, n, *x), low_bits(sys.syndrome));
    }
  }
}

}  // namespace
}  // namespace sylvix::algebraic
