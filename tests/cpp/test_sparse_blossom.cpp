#include "matching/sparse_blossom.h"
#include "test_codes.h"
#include "alloc_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace sylvix::matching {
namespace {

using sylvix::testing::parity;

using core::CheckList;

// Ring of n checks; qubit i joins checks i and i + 1 (mod n). No boundary.
CheckList ring(uint32_t n) {
  std::vector<std::vector<uint32_t>> nested(n);
  for (uint32_t i = 0; i < n; ++i) {
    nested[i].push_back(i);
    nested[(i + 1) % n].push_back(i);
  }
  return CheckList::from_nested(nested);
}

// Repetition code: check i = {i, i + 1}; qubits 0 and n are boundary qubits.
CheckList line(uint32_t n_checks) {
  std::vector<std::vector<uint32_t>> nested;
  for (uint32_t i = 0; i < n_checks; ++i) nested.push_back({i, i + 1});
  return CheckList::from_nested(nested);
}

// Grid of checks with nearest-neighbour qubits and boundary qubits on the left and right edges.
CheckList grid(uint32_t rows, uint32_t cols) {
  std::vector<std::vector<uint32_t>> nested(rows * cols);
  uint32_t q = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      const uint32_t id = r * cols + c;
      if (c + 1 < cols) {
        nested[id].push_back(q);
        nested[id + 1].push_back(q++);
      }
      if (r + 1 < rows) {
        nested[id].push_back(q);
        nested[id + cols].push_back(q++);
      }
      if (c == 0) nested[id].push_back(q++);
      if (c + 1 == cols) nested[id].push_back(q++);
    }
  }
  return CheckList::from_nested(nested);
}

SparseBlossomDecoder build(const CheckList& checks, std::optional<uint64_t> n_qubits = std::nullopt,
                           std::optional<std::vector<double>> weights = std::nullopt) {
  auto dec = build_sparse_blossom(checks, n_qubits, weights);
  EXPECT_TRUE(dec.ok()) << dec.error().message;
  return std::move(dec).value();
}

std::vector<uint8_t> random_error(std::mt19937& rng, size_t n_qubits, double p) {
  std::bernoulli_distribution flip(p);
  std::vector<uint8_t> e(n_qubits);
  for (auto& b : e) b = flip(rng) ? 1 : 0;
  return e;
}

std::vector<uint8_t> decode_ok(const SparseBlossomDecoder& dec, const std::vector<uint8_t>& s) {
  auto r = sparse_decode(dec, s);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? r.value() : std::vector<uint8_t>{};
}

std::vector<uint8_t> decode_weighted_ok(const SparseBlossomDecoder& dec, const std::vector<uint8_t>& s,
                                        const std::vector<std::pair<uint32_t, double>>& w) {
  auto r = sparse_decode_with_weights(dec, s, w);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? r.value() : std::vector<uint8_t>{};
}

// Shortest distances by repeated relaxation, independent of any heap.
std::vector<uint64_t> reference_distances(const SparseBlossomDecoder& dec, uint64_t source) {
  std::vector<uint64_t> dist(dec.n_checks, std::numeric_limits<uint64_t>::max());
  dist[source] = 0;
  for (bool changed = true; changed;) {
    changed = false;
    for (uint64_t c = 0; c < dec.n_checks; ++c) {
      if (dist[c] == std::numeric_limits<uint64_t>::max()) continue;
      for (const SparseAdjEntry& e : dec.adjacency[c]) {
        const uint64_t nd = dist[c] + sparse_cost(dec.cost_table, dec.weight_scale, e.qubit);
        if (nd < dist[e.neighbour]) {
          dist[e.neighbour] = nd;
          changed = true;
        }
      }
    }
  }
  return dist;
}

uint64_t fallbacks(const SparseBlossomDecoder& dec) { return dec.fallback_count->load(); }
uint64_t decodes(const SparseBlossomDecoder& dec) { return dec.decode_count->load(); }

// ---- construction ---------------------------------------------------------------------------

TEST(SparseBlossomBuild, AdjacencyHasOneEntryPerOrderedCheckPairWithWrappedMasks) {
  // Qubit 65 sits in three checks; qubits 0 and 3 touch one check each.
  const CheckList checks = CheckList::from_nested({{0, 1}, {1, 2, 65}, {2, 65, 3}, {65}});
  const SparseBlossomDecoder dec = build(checks);
  EXPECT_EQ(dec.n_checks, 4u);
  EXPECT_EQ(dec.graph_qubits, 66u);
  EXPECT_EQ(dec.n_qubits, 66u);
  EXPECT_EQ(dec.boundary_flags, (std::vector<uint8_t>{1, 0, 1, 0}));

  auto as_tuples = [](const std::vector<SparseAdjEntry>& list) {
    std::vector<std::tuple<uint64_t, uint64_t, uint32_t, uint32_t>> out;
    for (const auto& e : list) out.emplace_back(e.neighbour, e.mask, e.base_cost, e.qubit);
    return out;
  };
  using T = std::tuple<uint64_t, uint64_t, uint32_t, uint32_t>;
  EXPECT_EQ(as_tuples(dec.adjacency[0]), (std::vector<T>{{1, 2, 1, 1}}));
  EXPECT_EQ(as_tuples(dec.adjacency[1]), (std::vector<T>{{0, 2, 1, 1}, {2, 4, 1, 2}, {2, 2, 1, 65}, {3, 2, 1, 65}}));
  EXPECT_EQ(as_tuples(dec.adjacency[2]), (std::vector<T>{{1, 4, 1, 2}, {1, 2, 1, 65}, {3, 2, 1, 65}}));
  EXPECT_EQ(as_tuples(dec.adjacency[3]), (std::vector<T>{{1, 2, 1, 65}, {2, 2, 1, 65}}));
}

TEST(SparseBlossomBuild, ConstructorWeightsBecomeCostsAndReachTheFallbackUnchanged) {
  const std::vector<double> weights{2.7, 0.3, 0.0, -1.0, std::numeric_limits<double>::infinity(), NAN, 5.0};
  const SparseBlossomDecoder dec = build(line(5), 6, weights);
  ASSERT_EQ(dec.cost_table.size(), 6u);
  EXPECT_EQ(sparse_cost(dec.cost_table, dec.weight_scale, 0), 2u);
  EXPECT_EQ(sparse_cost(dec.cost_table, dec.weight_scale, 1), 1u);
  for (uint32_t q = 2; q < 6; ++q) {
    EXPECT_EQ(dec.cost_table[q], -1.0) << q;
    EXPECT_EQ(sparse_cost(dec.cost_table, dec.weight_scale, q), 1u) << q;
  }
  EXPECT_EQ(dec.fallback.n_qubits, 6u);
  ASSERT_EQ(dec.fallback.edge_weights.size(), weights.size());
  EXPECT_EQ(dec.fallback.edge_weights[0], 2.7);
  EXPECT_EQ(dec.fallback.edge_weights[6], 5.0);
  EXPECT_EQ(dec.weight_scale, 1000.0);
  EXPECT_EQ(decodes(dec), 0u);
  EXPECT_EQ(fallbacks(dec), 0u);
}

// What a decoder allocates follows what the checks list, not the largest index they name.
TEST(SparseBlossomBuild, AHugeIndexCostsOnlyItsEntry) {
  const size_t before = testing::allocated_bytes();
  const SparseBlossomDecoder dec = build(CheckList::from_nested({{0, 1}, {1, 1u << 28}}), 3);
  EXPECT_EQ(dec.graph_qubits, (uint64_t{1} << 28) + 1);
  EXPECT_EQ(decode_ok(dec, {1, 1}), (std::vector<uint8_t>{0, 1, 0}));
  // Check 1 reaches the boundary cheapest through that qubit, which cannot be flipped: the
  // fallback answers.
  EXPECT_EQ(decode_ok(dec, {0, 1}), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(fallbacks(dec), 1u);
  // A per-call weight on it is one more entry, not a table up to it; the last weight given for a
  // qubit counts (0 makes it cost 100000), so the path runs through qubits 1 and 0.
  EXPECT_EQ(decode_weighted_ok(dec, {0, 1}, {{1u << 28, 1000.0}, {1u << 28, 0.0}}), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(fallbacks(dec), 1u);
  EXPECT_LT(testing::allocated_bytes() - before, size_t{1} << 20);
}

TEST(SparseBlossomBuild, AQubitInThousandsOfChecksIsRefusedBeforeItsPairsAreBuilt) {
  const CheckList shared = CheckList::from_nested(std::vector<std::vector<uint32_t>>(4000, {0, 1}));
  const size_t before = testing::allocated_bytes();
  auto dec = build_sparse_blossom(shared, std::nullopt, std::nullopt);
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().message,
            "matching graph too large: qubits shared by many checks give 15996000 edges, above the limit of 1048576");
  auto exact = build_blossom(shared, std::nullopt, std::nullopt);
  ASSERT_FALSE(exact.ok());
  EXPECT_EQ(exact.error().message, dec.error().message);
  EXPECT_LT(testing::allocated_bytes() - before, size_t{16} << 20);
  // A qubit in 33 checks of a small code is still fine.
  EXPECT_TRUE(build_sparse_blossom(CheckList::from_nested(std::vector<std::vector<uint32_t>>(33, {0, 1})),
                                   std::nullopt, std::nullopt)
                  .ok());
}

TEST(SparseBlossomBuild, ZeroChecksReportTheFallbackError) {
  auto dec = build_sparse_blossom(CheckList{}, std::nullopt, std::nullopt);
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().message, kMsgNoChecks);
}

// ---- costs and scale ------------------------------------------------------------------------

TEST(SparseBlossomCost, CostRuleCases) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    double scale;
    uint32_t expected;
  };
  const Case cases[] = {
      {-1.0, 1000, 1},      {NAN, 1000, 1},         {0.0, 1000, 100000},  {-0.0, 1000, 100000},
      {1000.0, 1000, 1},    {2000.0, 1000, 1},      {250.0, 1000, 4},     {3.0, 10, 3},
      {1000.0 / 2.7, 1000, 2}, {1000.0 / 0.3, 1000, 1}, {0.001, 1000, 100000}, {1e-300, 1000, 100000},
      {inf, 1000, 1},       {1.0, 99999.9, 99999},
  };
  for (const Case& c : cases) {
    const std::vector<double> table{c.value};
    EXPECT_EQ(sparse_cost(table, c.scale, 0), c.expected) << c.value << " at scale " << c.scale;
  }
  const std::vector<double> table{0.0};
  EXPECT_EQ(sparse_cost(table, 1000, 1), 1u) << "qubits beyond the table keep the base cost";
}

TEST(SparseBlossomCost, OnlyPositiveFiniteScalesReplaceTheScale) {
  SparseBlossomDecoder dec = build(line(3), std::nullopt, std::vector<double>{4.0});
  set_weight_scale(dec, 2000.0);
  EXPECT_EQ(dec.weight_scale, 2000.0);
  EXPECT_EQ(sparse_cost(dec.cost_table, dec.weight_scale, 0), 8u);
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::nan("")}) {
    set_weight_scale(dec, bad);
    EXPECT_EQ(dec.weight_scale, 2000.0) << bad;
  }
  set_weight_scale(dec, 0.5);
  EXPECT_EQ(dec.weight_scale, 0.5);
}

// ---- decode: errors, counters and the fallback -------------------------------------------------

TEST(SparseBlossomDecode, WrongSyndromeLengthIsRefusedWithoutCounting) {
  const SparseBlossomDecoder dec = build(ring(4));
  const std::vector<uint8_t> s(3, 0);
  auto r = sparse_decode(dec, s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Syndrome length mismatch: 3 != 4");
  auto w = sparse_decode_with_weights(dec, std::vector<uint8_t>(5, 0), {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message, "Syndrome length mismatch: 5 != 4");
  EXPECT_EQ(decodes(dec), 0u);
}

TEST(SparseBlossomDecode, ShotsWithoutAFaithfulMatchingAreAnsweredByTheFallback) {
  struct Case {
    const char* name;
    CheckList checks;
    std::vector<uint8_t> syndrome;
  };
  const std::vector<Case> cases = {
      // Nothing to match with: one defect and no boundary.
      {"single defect without boundary", ring(6), {0, 0, 1, 0, 0, 0}},
      {"odd defect count without boundary", ring(6), {1, 1, 1, 0, 0, 0}},
      // Qubit 0 joins all three checks: the pair edge it gives checks 0 and 1 also flips check 2.
      {"qubit in three checks", CheckList::from_nested({{0, 1}, {0, 2}, {0, 3}}), {1, 1, 0}},
  };
  for (const Case& c : cases) {
    const SparseBlossomDecoder dec = build(c.checks);
    const auto got = decode_ok(dec, c.syndrome);
    EXPECT_EQ(decodes(dec), 1u) << c.name;
    EXPECT_EQ(fallbacks(dec), 1u) << c.name;
    EXPECT_EQ(got, blossom_decode(dec.fallback, dec.fallback.graph, c.syndrome)) << c.name;
  }
}

// Every defect can reach the boundary through its own path, whether it starts on a boundary
// check or deep inside the code; a boundary match flips that path, boundary qubit included.
TEST(SparseBlossomDecode, BoundaryMatchesFlipTheirPathToTheNearestBoundaryQubit) {
  struct Case {
    const char* name;
    CheckList checks;
    std::vector<uint8_t> syndrome;
    std::vector<uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {"defect on a boundary check", line(4), {1, 0, 0, 0}, {1, 0, 0, 0, 0}},
      {"defect inside, nearer the left end", line(6), {0, 0, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0}},
      {"boundary defect next to a pair", line(5), {1, 0, 0, 1, 1}, {1, 0, 0, 0, 1, 0}},
      // Defects 2 apart with 1 to the boundary each: both boundaries (2) tie the pair (2); the pair wins.
      {"tie between a pair and two boundary paths", line(4), {1, 0, 1, 0}, {0, 1, 1, 0, 0}},
      {"far pair goes to both boundaries", line(7), {1, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SparseBlossomDecoder dec = build(c.checks);
    EXPECT_EQ(decode_ok(dec, c.syndrome), c.expected) << c.name;
    EXPECT_EQ(fallbacks(dec), 0u) << c.name;
  }
}

TEST(SparseBlossomDecode, ScaleChangesReachTheBoundaryPaths) {
  // A defect on check 0 of a three-check line leaves by qubit 0 alone or by qubits 1, 2 and 3.
  // Weight 2.5 costs 2 at the default scale and 5 at twice the scale; weight 0.9 costs 1 at both.
  SparseBlossomDecoder dec = build(line(3), std::nullopt, std::vector<double>{2.5, 0.9, 0.9, 0.9});
  const std::vector<uint8_t> s{1, 0, 0};
  EXPECT_EQ(decode_ok(dec, s), (std::vector<uint8_t>{1, 0, 0, 0}));
  set_weight_scale(dec, 2000.0);
  EXPECT_EQ(decode_ok(dec, s), (std::vector<uint8_t>{0, 1, 1, 1}));
  EXPECT_EQ(fallbacks(dec), 0u);
}

TEST(SparseBlossomDecode, EmptySyndromeGivesZerosWithoutFallback) {
  const SparseBlossomDecoder dec = build(grid(2, 3));
  const auto got = decode_ok(dec, std::vector<uint8_t>(6, 0));
  EXPECT_EQ(got, std::vector<uint8_t>(dec.n_qubits, 0));
  EXPECT_EQ(decodes(dec), 1u);
  EXPECT_EQ(fallbacks(dec), 0u);
}

// ---- decode: oracles ----------------------------------------------------------------------

// Minimum total cost over all corrections with the given syndrome (brute force).
uint64_t brute_force_min_cost(const CheckList& checks, uint32_t n_qubits, const std::vector<uint8_t>& s,
                              const std::vector<uint32_t>& cost) {
  uint64_t best = std::numeric_limits<uint64_t>::max();
  for (uint32_t bits = 0; bits < (1u << n_qubits); ++bits) {
    std::vector<uint8_t> x(n_qubits);
    uint64_t total = 0;
    for (uint32_t q = 0; q < n_qubits; ++q) {
      x[q] = (bits >> q) & 1;
      if (x[q]) total += cost[q];
    }
    if (total < best && parity(checks, x) == s) best = total;
  }
  return best;
}

uint64_t correction_cost(const std::vector<uint8_t>& x, const std::vector<uint32_t>& cost) {
  uint64_t total = 0;
  for (size_t q = 0; q < x.size(); ++q) total += x[q] ? cost[q] : 0;
  return total;
}

// Small codes with and without a boundary, each small enough for the brute force.
std::vector<std::pair<const char*, CheckList>> brute_force_codes() {
  return {{"ring 6", ring(6)},     {"ring 12", ring(12)},   {"line 9", line(9)},
          {"grid 2x3", grid(2, 3)}, {"grid 3x3", grid(3, 3)}, {"planar 3", testing::rotated_planar_z(3)}};
}

TEST(SparseBlossomDecode, CorrectionsHaveMinimumWeight) {
  std::mt19937 rng(7);
  for (const auto& [name, checks] : brute_force_codes()) {
    const SparseBlossomDecoder dec = build(checks);
    const auto n = static_cast<uint32_t>(dec.n_qubits);
    ASSERT_LE(n, 18u) << name;
    const std::vector<uint32_t> unit(n, 1);
    for (int shot = 0; shot < 30; ++shot) {
      const auto s = parity(checks, random_error(rng, n, 0.3));
      const auto x = decode_ok(dec, s);
      ASSERT_EQ(parity(checks, x), s);
      EXPECT_EQ(correction_cost(x, unit), brute_force_min_cost(checks, n, s, unit)) << name;
    }
    EXPECT_EQ(fallbacks(dec), 0u) << name;
  }
}

TEST(SparseBlossomDecode, CorrectionsHaveMinimumCostUnderPerCallWeights) {
  std::mt19937 rng(11);
  // Costs that divide the scale exactly, so weight = 1000 / cost converts back without rounding.
  const uint32_t choices[] = {1, 2, 4, 5, 8};
  for (const auto& [name, checks] : brute_force_codes()) {
    const SparseBlossomDecoder dec = build(checks);
    const auto n = static_cast<uint32_t>(dec.n_qubits);
    for (int shot = 0; shot < 30; ++shot) {
      std::vector<uint32_t> cost(n);
      std::vector<std::pair<uint32_t, double>> weights;
      for (uint32_t q = 0; q < n; ++q) {
        cost[q] = choices[rng() % 5];
        weights.emplace_back(q, 1000.0 / cost[q]);
      }
      const auto s = parity(checks, random_error(rng, n, 0.3));
      const auto x = decode_weighted_ok(dec, s, weights);
      ASSERT_EQ(parity(checks, x), s);
      EXPECT_EQ(correction_cost(x, cost), brute_force_min_cost(checks, n, s, cost)) << name;
    }
    EXPECT_EQ(fallbacks(dec), 0u) << name;
  }
}

TEST(SparseBlossomDecode, CorrectsEveryErrorWithinTheCodeDistance) {
  for (uint32_t d : {3u, 5u, 7u}) {
    const SparseBlossomDecoder dec = build(testing::rotated_planar_z(d));
    EXPECT_EQ(testing::uncorrected_within_distance(d, [&](const auto& s) { return decode_ok(dec, s); }), 0u)
        << "d=" << d;
    EXPECT_EQ(fallbacks(dec), 0u) << "d=" << d;
  }
}

// With uniform costs both decoders find minimum-weight corrections, so their weights agree shot
// by shot, many-defect shots included.
TEST(SparseBlossomDecode, CorrectionsWeighAsMuchAsTheExactBlossomDecoders) {
  std::mt19937 rng(17);
  for (uint32_t d : {5u, 9u, 13u, 17u}) {
    const CheckList checks = testing::rotated_planar_z(d);
    const SparseBlossomDecoder dec = build(checks);
    for (double p : {0.02, 0.05}) {
      for (int shot = 0; shot < 150; ++shot) {
        const auto s = parity(checks, random_error(rng, dec.n_qubits, p));
        const auto ours = decode_ok(dec, s);
        const auto exact = blossom_decode(dec.fallback, dec.fallback.graph, s);
        ASSERT_EQ(parity(checks, ours), s);
        EXPECT_EQ(std::count(ours.begin(), ours.end(), 1), std::count(exact.begin(), exact.end(), 1))
            << "d=" << d << " p=" << p;
      }
    }
    EXPECT_EQ(fallbacks(dec), 0u) << "d=" << d;
  }
}

TEST(SparseBlossomDecode, EveryResultReproducesTheSyndromeOnGraphLikeCodes) {
  std::mt19937 rng(3);
  const std::vector<CheckList> codes{line(7), ring(10), grid(3, 4), grid(4, 5)};
  for (const CheckList& checks : codes) {
    const SparseBlossomDecoder dec = build(checks);
    for (int shot = 0; shot < 40; ++shot) {
      const auto s = parity(checks, random_error(rng, dec.n_qubits, 0.15));
      EXPECT_EQ(parity(checks, decode_ok(dec, s)), s);
      std::vector<std::pair<uint32_t, double>> weights;
      for (uint32_t q = 0; q < dec.n_qubits; ++q) weights.emplace_back(q, std::uniform_real_distribution<>(0, 3)(rng));
      EXPECT_EQ(parity(checks, decode_weighted_ok(dec, s, weights)), s);
    }
    EXPECT_EQ(decodes(dec), 80u);
  }
}

TEST(SparseBlossomDecode, PerCallWeightsSteerPathsAndLeaveConstructorWeightsInForce) {
  // Qubit q joins checks q and q + 1 of a six-check ring; small weights are expensive.
  struct Case {
    std::vector<uint8_t> syndrome;
    std::vector<std::pair<uint32_t, double>> weights;
    std::vector<uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {{1, 1, 0, 0, 0, 0}, {}, {1, 0, 0, 0, 0, 0}},
      {{1, 1, 0, 0, 0, 0}, {{0, 0.0}}, {0, 1, 1, 1, 1, 1}},
      {{1, 1, 0, 0, 0, 0}, {{0, 0.01}}, {0, 1, 1, 1, 1, 1}},
      {{1, 0, 0, 1, 0, 0}, {{1, 100.0}}, {0, 0, 0, 1, 1, 1}},
      {{1, 0, 0, 1, 0, 0}, {{4, 100.0}}, {1, 1, 1, 0, 0, 0}},
      // Large weights make a long path cheap: 5 qubits of cost 1 beat one of cost 10.
      {{1, 1, 0, 0, 0, 0}, {{0, 100.0}, {1, 5000}, {2, 5000}, {3, 5000}, {4, 5000}, {5, 5000}}, {0, 1, 1, 1, 1, 1}},
  };
  // Constructor weight 50 makes qubit 2 cost 50 in plain decodes.
  const SparseBlossomDecoder dec = build(ring(6), std::nullopt, std::vector<double>{1, 1, 50, 1, 1, 1});
  const std::vector<double> table_before = dec.cost_table;
  const std::vector<uint8_t> around{1, 1, 0, 1, 1, 1};
  for (const Case& c : cases) {
    EXPECT_EQ(decode_weighted_ok(dec, c.syndrome, c.weights), c.expected);
    EXPECT_EQ(dec.cost_table, table_before);
    EXPECT_EQ(decode_ok(dec, {0, 0, 1, 1, 0, 0}), around) << "constructor weights still apply";
  }
  EXPECT_EQ(decodes(dec), 2 * cases.size());
  EXPECT_EQ(fallbacks(dec), 0u);
}

TEST(SparseBlossomDecode, PerCallWeightsGrowTheTableBeyondNQubits) {
  // n_qubits = 5 leaves qubit 5 (checks 5 and 0) in the graph but outside the correction.
  const SparseBlossomDecoder dec = build(ring(6), 5);
  ASSERT_EQ(dec.cost_table.size(), 5u);
  const std::vector<uint8_t> s{1, 0, 0, 0, 0, 1};
  // The cheap path uses qubit 5, which cannot be flipped: the fallback answers.
  decode_ok(dec, s);
  EXPECT_EQ(fallbacks(dec), 1u);
  // Weight 0 on qubit 5 makes it cost 100000, so the path runs through qubits 0..4.
  EXPECT_EQ(decode_weighted_ok(dec, s, {{5, 0.0}, {4000000000u, 0.0}}), (std::vector<uint8_t>{1, 1, 1, 1, 1}));
  EXPECT_EQ(fallbacks(dec), 1u);
  EXPECT_EQ(dec.cost_table.size(), 5u);
}

TEST(SparseBlossomDecode, BatchMatchesSingleDecodesAndCountsEveryShot) {
  std::mt19937 rng(5);
  const CheckList checks = grid(3, 5);
  const SparseBlossomDecoder dec = build(checks);
  const size_t batch = 50;
  std::vector<uint8_t> flat;
  for (size_t b = 0; b < batch; ++b) {
    // Mix reachable syndromes with arbitrary bytes so that fallbacks run inside the batch too.
    std::vector<uint8_t> s = parity(checks, random_error(rng, dec.n_qubits, 0.2));
    if (b % 5 == 0) s[rng() % s.size()] = static_cast<uint8_t>(rng() % 3);
    flat.insert(flat.end(), s.begin(), s.end());
  }
  const auto out = sparse_batch_decode(dec, flat.data(), batch);
  EXPECT_EQ(decodes(dec), batch);
  ASSERT_EQ(out.size(), batch * dec.n_qubits);
  for (size_t b = 0; b < batch; ++b) {
    const std::vector<uint8_t> s(flat.begin() + b * dec.n_checks, flat.begin() + (b + 1) * dec.n_checks);
    const std::vector<uint8_t> row(out.begin() + b * dec.n_qubits, out.begin() + (b + 1) * dec.n_qubits);
    EXPECT_EQ(row, decode_ok(dec, s)) << "shot " << b;
  }
  EXPECT_EQ(decodes(dec), 2 * batch);
  EXPECT_TRUE(sparse_batch_decode(dec, nullptr, 0).empty());
  EXPECT_EQ(decodes(dec), 2 * batch);
}

// ---- nearest-defect search -----------------------------------------------------------------

std::vector<RadixReport> radix_ok(const SparseBlossomDecoder& dec, const std::vector<uint64_t>& defects, uint64_t k) {
  auto r = k_nearest_via_radix(dec, defects, k);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? r.value() : std::vector<RadixReport>{};
}

TEST(SparseBlossomRadix, RefusesOutOfRangeDefectsAndReturnsNothingForNoWork) {
  const SparseBlossomDecoder dec = build(ring(4));
  auto r = k_nearest_via_radix(dec, std::vector<uint64_t>{1, 9}, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "defect index 9 >= n_checks 4");
  EXPECT_TRUE(radix_ok(dec, {}, 3).empty());
  EXPECT_TRUE(radix_ok(dec, {0, 2}, 0).empty());
}

TEST(SparseBlossomRadix, TwoDefectsReportTheirPairOnce) {
  const SparseBlossomDecoder dec = build(ring(6));
  // Checks 4 and 1 are three steps apart both ways; both searches reach the other defect.
  const auto got = radix_ok(dec, {4, 1}, 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].a, 1u);
  EXPECT_EQ(got[0].b, 4u);
  EXPECT_EQ(got[0].distance, 3u);
  // Either arc of the ring is a shortest path.
  EXPECT_TRUE(got[0].mask == 0b001110 || got[0].mask == 0b110001) << got[0].mask;
}

// Checks that a report's mask names a path between its ends whose cost is its distance (codes
// with fewer than 64 qubits, so that every mask bit names one qubit).
void expect_mask_is_shortest_path(const SparseBlossomDecoder& dec, const RadixReport& r) {
  std::vector<uint8_t> ends(dec.n_checks, 0);
  uint64_t cost = 0;
  for (uint32_t q = 0; q < 64; ++q) {
    if (!((r.mask >> q) & 1)) continue;
    cost += sparse_cost(dec.cost_table, dec.weight_scale, q);
    for (size_t c = 0; c < dec.n_checks; ++c) {
      for (uint32_t cq : dec.check_to_qubits.check(c)) ends[c] ^= (cq == q);
    }
  }
  std::vector<uint8_t> expected(dec.n_checks, 0);
  expected[r.a] = expected[r.b] = 1;
  EXPECT_EQ(ends, expected) << r.a << "-" << r.b;
  EXPECT_EQ(cost, r.distance) << r.a << "-" << r.b;
}

TEST(SparseBlossomRadix, DistancesEqualPlainShortestPathsUnderMixedCosts) {
  std::mt19937 rng(13);
  const CheckList checks = grid(4, 5);  // 20 checks, 39 qubits
  for (int trial = 0; trial < 12; ++trial) {
    std::vector<double> weights;
    for (int q = 0; q < 39; ++q) weights.push_back(std::uniform_real_distribution<>(0.5, 60.0)(rng));
    const SparseBlossomDecoder dec = build(checks, std::nullopt, weights);
    std::vector<uint64_t> defects;
    for (uint64_t c = 0; c < dec.n_checks; ++c) {
      if (rng() % 3 == 0) defects.push_back(c);
    }
    std::shuffle(defects.begin(), defects.end(), rng);
    const auto got = radix_ok(dec, defects, defects.size());

    std::set<std::pair<uint64_t, uint64_t>> pairs;
    for (size_t i = 0; i < got.size(); ++i) {
      const RadixReport& r = got[i];
      EXPECT_LT(r.a, r.b);
      EXPECT_TRUE(pairs.insert({r.a, r.b}).second) << "pair reported twice";
      EXPECT_EQ(r.distance, reference_distances(dec, r.a)[r.b]);
      if (i > 0) {
        EXPECT_LE(got[i - 1].distance, r.distance);
      }
      expect_mask_is_shortest_path(dec, r);
    }
    const size_t d = std::set<uint64_t>(defects.begin(), defects.end()).size();
    EXPECT_EQ(pairs.size(), d * (d - 1) / 2) << "every pair of a connected code is found";
  }
}

TEST(SparseBlossomRadix, KLimitsNewPairsPerSource) {
  const SparseBlossomDecoder dec = build(line(12));
  // Each source reports its nearest defect whose pair is still new: 5-7, 0-2, then 7-11 (5-7 is
  // known), 2-5 (0-2 is known) and 5-11 (7-11 is known).
  const auto got = radix_ok(dec, {5, 0, 7, 2, 11}, 1);
  std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> seen;
  for (const auto& r : got) seen.emplace_back(r.a, r.b, r.distance);
  using T = std::tuple<uint64_t, uint64_t, uint32_t>;
  EXPECT_EQ(seen, (std::vector<T>{{5, 7, 2}, {0, 2, 2}, {2, 5, 3}, {7, 11, 4}, {5, 11, 6}}));
}

}  // namespace
}  // namespace sylvix::matching
