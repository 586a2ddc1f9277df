#include "matching/mwpm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sylvix::matching {
namespace {

using Edges = std::vector<CandidateEdge>;
using Mate = std::vector<int64_t>;

constexpr int64_t kMissing = std::numeric_limits<int64_t>::min();

bool is_dense(size_t n, size_t edge_count) {
  const size_t pairs = n * (n - 1) / 2;
  return pairs > 0 && 5 * edge_count >= 4 * pairs;
}

// n x n table of candidate weights, kMissing where the pair has no candidate.
std::vector<int64_t> weight_table(size_t n, const Edges& edges) {
  std::vector<int64_t> w(n * n, kMissing);
  for (const auto& e : edges) w[e.u * n + e.v] = w[e.v * n + e.u] = e.weight;
  return w;
}

// Partner list is an involution over 0..n-1 with -1 for unmatched vertices.
void expect_symmetric(const Mate& mate, size_t n) {
  ASSERT_EQ(mate.size(), n);
  for (size_t v = 0; v < n; ++v) {
    const int64_t m = mate[v];
    if (m == -1) continue;
    ASSERT_GE(m, 0);
    ASSERT_LT(m, static_cast<int64_t>(n));
    ASSERT_NE(m, static_cast<int64_t>(v));
    EXPECT_EQ(mate[m], static_cast<int64_t>(v)) << "vertex " << v;
  }
}

// Minimum cost over matchings that leave exactly n mod 2 vertices unmatched, by subset DP.
int64_t brute_min_near_perfect(size_t n, const std::vector<int64_t>& cost) {
  const size_t full = size_t{1} << n;
  constexpr int64_t kInf = std::numeric_limits<int64_t>::max();
  // best[skip][mask]: mask = vertices still to place, skip = one vertex may stay unmatched.
  std::vector<int64_t> best[2] = {std::vector<int64_t>(full, kInf), std::vector<int64_t>(full, kInf)};
  best[0][0] = best[1][0] = 0;
  for (size_t mask = 1; mask < full; ++mask) {
    const size_t i = static_cast<size_t>(__builtin_ctzll(mask));
    const size_t rest = mask & ~(size_t{1} << i);
    for (int skip = 0; skip < 2; ++skip) {
      int64_t b = kInf;
      if (skip == 1 && best[0][rest] != kInf) b = best[0][rest];
      for (size_t j = i + 1; j < n; ++j) {
        if (!(rest >> j & 1)) continue;
        const int64_t sub = best[skip][rest & ~(size_t{1} << j)];
        if (sub != kInf) b = std::min(b, sub + cost[i * n + j]);
      }
      best[skip][mask] = b;
    }
  }
  return best[n % 2][full - 1];
}

// Maximum total gain over all matchings of the pairs with a gain (gain 0 = no pair), by subset DP.
int64_t brute_max_matching(size_t n, const std::vector<int64_t>& gain) {
  const size_t full = size_t{1} << n;
  std::vector<int64_t> best(full, 0);
  for (size_t mask = 1; mask < full; ++mask) {
    const size_t i = static_cast<size_t>(__builtin_ctzll(mask));
    const size_t rest = mask & ~(size_t{1} << i);
    int64_t b = best[rest];
    for (size_t j = i + 1; j < n; ++j) {
      if ((rest >> j & 1) && gain[i * n + j] > 0) b = std::max(b, gain[i * n + j] + best[rest & ~(size_t{1} << j)]);
    }
    best[mask] = b;
  }
  return best[full - 1];
}

// Checks a dense-form result: matched as fully as n allows and at the brute-force minimum cost,
// pairs without a candidate costing 1 + the largest candidate weight.
void check_dense(size_t n, const Edges& edges, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(is_dense(n, edges.size()));
  std::vector<int64_t> cost = weight_table(n, edges);
  int64_t largest = std::numeric_limits<int64_t>::min();
  for (const auto& e : edges) largest = std::max(largest, e.weight);
  for (auto& c : cost) {
    if (c == kMissing) c = largest + 1;
  }
  const Mate mate = min_weight_matching(n, edges);
  expect_symmetric(mate, n);
  int64_t total = 0;
  size_t unmatched = 0;
  for (size_t v = 0; v < n; ++v) {
    if (mate[v] == -1) {
      ++unmatched;
    } else if (static_cast<size_t>(mate[v]) > v) {
      total += cost[v * n + mate[v]];
    }
  }
  EXPECT_EQ(unmatched, n % 2);
  EXPECT_EQ(total, brute_min_near_perfect(n, cost));
}

// Checks a sparse-form result: only given pairs, and the largest total of C - w over all
// matchings of the given pairs, where C = 1 + max(0, largest weight).
void check_sparse(size_t n, const Edges& edges, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(is_dense(n, edges.size()));
  const std::vector<int64_t> w = weight_table(n, edges);
  int64_t c = 0;
  for (const auto& e : edges) c = std::max(c, e.weight);
  c += 1;
  std::vector<int64_t> gain(n * n, 0);
  for (size_t i = 0; i < n * n; ++i) {
    if (w[i] != kMissing) gain[i] = c - w[i];
  }
  const Mate mate = min_weight_matching(n, edges);
  expect_symmetric(mate, n);
  int64_t total = 0;
  for (size_t v = 0; v < n; ++v) {
    if (mate[v] == -1 || static_cast<size_t>(mate[v]) < v) continue;
    ASSERT_NE(w[v * n + mate[v]], kMissing) << "pair " << v << "-" << mate[v] << " is not a candidate";
    total += gain[v * n + mate[v]];
  }
  EXPECT_EQ(total, brute_max_matching(n, gain));
}

struct WeightRange {
  const char* name;
  int64_t lo;
  int64_t hi;
};

// Small ranges force ties and zeros; the last ones sit near 2^40 or span 0..2^40.
const WeightRange kRanges[] = {
    {"ties 0..2", 0, 2},
    {"0..9", 0, 9},
    {"0..100000", 0, 100000},
    {"near 2^40", (int64_t{1} << 40) - 64, int64_t{1} << 40},
    {"0..2^40", 0, int64_t{1} << 40},
};

int64_t draw(std::mt19937_64& rng, const WeightRange& r) {
  return std::uniform_int_distribution<int64_t>(r.lo, r.hi)(rng);
}

Edges complete_graph(size_t n, std::mt19937_64& rng, const WeightRange& r) {
  Edges edges;
  for (uint64_t u = 0; u < n; ++u) {
    for (uint64_t v = u + 1; v < n; ++v) edges.push_back({u, v, draw(rng, r)});
  }
  return edges;
}

// Random duplicate-free pairs, each kept with probability p, optionally only inside two
// disconnected halves, thinned until the instance takes the sparse form.
Edges sparse_graph(size_t n, double p, bool split, std::mt19937_64& rng, const WeightRange& r) {
  std::bernoulli_distribution keep(p);
  const uint64_t half = n / 2;
  Edges edges;
  for (uint64_t u = 0; u < n; ++u) {
    for (uint64_t v = u + 1; v < n; ++v) {
      if (split && (u < half) != (v < half)) continue;
      if (keep(rng)) edges.push_back({u, v, draw(rng, r)});
    }
  }
  while (is_dense(n, edges.size())) edges.erase(edges.begin() + rng() % edges.size());
  return edges;
}

TEST(MwpmDense, CompleteGraphsMatchBruteForceMinimumPerfectMatching) {
  std::mt19937_64 rng(11);
  for (const auto& range : kRanges) {
    for (size_t n = 2; n <= 10; n += 2) {
      for (int rep = 0; rep < 40; ++rep) {
        check_dense(n, complete_graph(n, rng, range), std::string(range.name) + " n=" + std::to_string(n));
      }
    }
  }
}

TEST(MwpmPerfect, WarmStartedMatchingHasTheBruteForceMinimum) {
  std::mt19937_64 rng(17);
  for (const auto& range : kRanges) {
    for (size_t n = 2; n <= 12; n += 2) {
      for (int rep = 0; rep < 40; ++rep) {
        SCOPED_TRACE(std::string(range.name) + " n=" + std::to_string(n) + " rep " + std::to_string(rep));
        const Edges edges = complete_graph(n, rng, range);
        const std::vector<int64_t> cost = weight_table(n, edges);
        Mate mate;
        ASSERT_TRUE(min_weight_perfect_matching(n, cost.data(), mate));
        expect_symmetric(mate, n);
        int64_t total = 0;
        for (size_t v = 0; v < n; ++v) {
          ASSERT_NE(mate[v], -1);
          if (static_cast<size_t>(mate[v]) > v) total += cost[v * n + mate[v]];
        }
        EXPECT_EQ(total, brute_min_near_perfect(n, cost));
      }
    }
  }
}

TEST(MwpmPerfect, RefusesOddCountsAndOutOfRangeWeights) {
  Mate mate{7};
  EXPECT_TRUE(min_weight_perfect_matching(0, nullptr, mate));
  EXPECT_TRUE(mate.empty());
  const std::vector<int64_t> three(9, 1);
  EXPECT_FALSE(min_weight_perfect_matching(3, three.data(), mate));
  EXPECT_EQ(mate, Mate(3, -1));
  const std::vector<int64_t> negative = {0, -1, -1, 0};
  EXPECT_FALSE(min_weight_perfect_matching(2, negative.data(), mate));
  EXPECT_EQ(mate, Mate(2, -1));
}

// Least total weight of an edge subset giving every vertex odd degree, by enumeration; -1 when
// none exists.
int64_t brute_min_odd_join(size_t n, const Edges& edges) {
  int64_t best = -1;
  for (size_t subset = 0; subset < (size_t{1} << edges.size()); ++subset) {
    std::vector<int> degree(n, 0);
    int64_t total = 0;
    for (size_t i = 0; i < edges.size(); ++i) {
      if (!(subset >> i & 1)) continue;
      ++degree[edges[i].u];
      ++degree[edges[i].v];
      total += edges[i].weight;
    }
    if (std::all_of(degree.begin(), degree.end(), [](int d) { return d % 2 == 1; }) && (best < 0 || total < best)) {
      best = total;
    }
  }
  return best;
}

// Whenever the certificate is given, the perfect matching is an optimum among all odd-degree
// edge sets, including those where a vertex needs degree three.
TEST(MwpmJoin, CertifiedMatchingsAreMinimumOddDegreeSets) {
  std::mt19937_64 rng(23);
  size_t certified = 0;
  size_t refused_with_solution = 0;
  for (int round = 0; round < 1500; ++round) {
    const size_t n = 2 * (1 + rng() % 4);
    const size_t n_edges = 1 + rng() % 13;
    const int64_t max_weight = rng() % 2 == 0 ? 3 : 50;
    Edges edges;
    for (size_t i = 0; i < n_edges; ++i) {
      const uint64_t u = rng() % n;
      const uint64_t v = rng() % n;
      if (u == v) continue;
      edges.push_back({std::min(u, v), std::max(u, v), static_cast<int64_t>(rng() % (max_weight + 1))});
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const int64_t best = brute_min_odd_join(n, edges);
    Mate mate;
    if (!min_weight_join_by_matching(n, edges.data(), edges.size(), mate)) {
      EXPECT_EQ(mate, Mate(n, -1));
      if (best >= 0) ++refused_with_solution;
      continue;
    }
    ++certified;
    ASSERT_GE(best, 0);
    expect_symmetric(mate, n);
    int64_t total = 0;
    for (size_t v = 0; v < n; ++v) {
      ASSERT_NE(mate[v], -1);
      if (static_cast<size_t>(mate[v]) < v) continue;
      // Duplicated pairs: the cheapest copy counts.
      int64_t cheapest = std::numeric_limits<int64_t>::max();
      for (const auto& e : edges) {
        if (e.u == std::min<uint64_t>(v, mate[v]) && e.v == std::max<uint64_t>(v, mate[v])) cheapest = std::min(cheapest, e.weight);
      }
      ASSERT_NE(cheapest, std::numeric_limits<int64_t>::max()) << "matched pair without an edge";
      total += cheapest;
    }
    EXPECT_EQ(total, best);
  }
  EXPECT_GT(certified, 300u);
  EXPECT_GT(refused_with_solution, 10u);
}

TEST(MwpmJoin, RefusesWhenADegreeThreeVertexIsCheaper) {
  // Vertex 0 reaches 1, 2 and 3 at cost 1; the only perfect matchings cost 11 or more, the star 3.
  const Edges star = {{0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {1, 2, 10}};
  EXPECT_EQ(brute_min_odd_join(4, star), 3);
  Mate mate;
  EXPECT_FALSE(min_weight_join_by_matching(4, star.data(), star.size(), mate));
  EXPECT_EQ(mate, Mate(4, -1));
  // With the dear pair cheap the matching {0-3, 1-2} costs 2 < 3 and is certified.
  const Edges cheap = {{0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {1, 2, 1}};
  ASSERT_TRUE(min_weight_join_by_matching(4, cheap.data(), cheap.size(), mate));
  EXPECT_EQ(mate, (Mate{3, 2, 1, 0}));
  // No perfect matching on the given edges, an odd count, an edge out of range.
  const Edges path = {{0, 1, 1}, {1, 2, 1}};
  EXPECT_FALSE(min_weight_join_by_matching(4, path.data(), path.size(), mate));
  EXPECT_FALSE(min_weight_join_by_matching(3, path.data(), path.size(), mate));
  const Edges outside = {{0, 1, 1}, {2, 4, 1}};
  EXPECT_FALSE(min_weight_join_by_matching(4, outside.data(), outside.size(), mate));
}

TEST(MwpmDense, OddVertexCountLeavesOneVertexOutAtMinimumCost) {
  std::mt19937_64 rng(12);
  for (const auto& range : kRanges) {
    for (size_t n = 3; n <= 9; n += 2) {
      for (int rep = 0; rep < 30; ++rep) {
        check_dense(n, complete_graph(n, rng, range), std::string(range.name) + " n=" + std::to_string(n));
      }
    }
  }
}

TEST(MwpmDense, MissingPairsExistAndCostMoreThanAnyCandidate) {
  std::mt19937_64 rng(13);
  for (const auto& range : kRanges) {
    for (size_t n = 4; n <= 10; ++n) {
      for (int rep = 0; rep < 30; ++rep) {
        Edges edges = complete_graph(n, rng, range);
        std::shuffle(edges.begin(), edges.end(), rng);
        while (edges.size() > 1 && is_dense(n, edges.size() - 1) && rng() % 3 != 0) edges.pop_back();
        check_dense(n, edges, std::string(range.name) + " n=" + std::to_string(n));
      }
    }
  }
}

TEST(MwpmSparse, MatchesBruteForceMaximumTransformedWeight) {
  std::mt19937_64 rng(21);
  for (const auto& range : kRanges) {
    for (size_t n = 2; n <= 10; ++n) {
      for (int rep = 0; rep < 40; ++rep) {
        const double p = 0.1 + 0.1 * (rep % 7);
        const bool split = rep % 4 == 3;
        check_sparse(n, sparse_graph(n, p, split, rng, range),
                     std::string(range.name) + " n=" + std::to_string(n) + " rep=" + std::to_string(rep));
      }
    }
  }
}

// Bigger instances grow nested blossoms far more often than n <= 10 does.
TEST(MwpmBothForms, LargerInstancesAgreeWithSubsetDp) {
  std::mt19937_64 rng(31);
  const WeightRange ranges[] = {kRanges[1], kRanges[2]};
  for (const auto& range : ranges) {
    for (size_t n = 11; n <= 16; ++n) {
      for (int rep = 0; rep < 15; ++rep) {
        const std::string what = std::string(range.name) + " n=" + std::to_string(n) + " rep=" + std::to_string(rep);
        check_sparse(n, sparse_graph(n, 0.2 + 0.1 * (rep % 5), rep % 5 == 4, rng, range), what);
        if (n % 2 == 0) check_dense(n, complete_graph(n, rng, range), what);
      }
    }
  }
}

struct FixedCase {
  const char* name;
  size_t n;
  Edges edges;
  Mate expected;
};

TEST(MwpmFixed, FormChoiceAndMaximumWeightSemantics) {
  const int64_t huge = std::numeric_limits<int64_t>::max();
  const FixedCase cases[] = {
      {"no vertices", 0, {}, {}},
      {"one vertex", 1, {}, {-1}},
      {"sparse without edges leaves all unmatched", 5, {}, {-1, -1, -1, -1, -1}},
      {"two vertices without edges take the sparse form", 2, {}, {-1, -1}},
      {"a single pair is dense and always matched", 2, {{0, 1, 1000}}, {1, 0}},
      {"zero weight pair", 2, {{0, 1, 0}}, {1, 0}},
      // 5 of 6 pairs: dense, so the missing pair 2-3 is used to complete the matching.
      {"dense uses a missing pair",
       4,
       {{0, 1, 0}, {0, 2, 100}, {0, 3, 100}, {1, 2, 100}, {1, 3, 100}},
       {1, 0, 3, 2}},
      // 4 of 6 pairs: sparse; 0-1 alone (gain 101) beats 0-3 + 1-2 (gain 2).
      {"sparse prefers weight over cardinality", 4, {{0, 1, 0}, {0, 2, 100}, {0, 3, 100}, {1, 2, 100}}, {1, 0, -1, -1}},
      // Path 0-1-2-3 with gains 1, 11, 1: the middle pair alone is best.
      {"sparse path keeps the cheap middle pair", 4, {{0, 1, 10}, {1, 2, 0}, {2, 3, 10}}, {-1, 2, 1, -1}},
      // Gains 1, 2, 1: both matchings are worth 2; the stage stops once the free ends' duals would
      // reach zero, so the first augmentation stands.
      {"sparse stops before a gainless augmentation", 4, {{0, 1, 2}, {1, 2, 1}, {2, 3, 2}}, {-1, 2, 1, -1}},
      // 12 of 15 pairs (5 * 12 == 4 * 15) is dense: vertex 5 takes the missing pair to 0 (1001)
      // rather than 3 or 4 (100), which would force a 1000 pair on 0.
      {"dense at exactly four fifths of the pairs", 6,
       {{0, 2, 1000}, {0, 3, 1000}, {0, 4, 1000}, {0, 1, 1000}, {1, 2, 0}, {1, 3, 5}, {1, 4, 5},
        {2, 3, 5}, {2, 4, 5}, {3, 4, 0}, {3, 5, 100}, {4, 5, 100}},
       {5, 2, 1, 4, 3, 0}},
      // One pair fewer is sparse: 0 and 5 share no pair and the two gain-1001 pairs win.
      {"sparse just below four fifths of the pairs", 6,
       {{0, 2, 1000}, {0, 3, 1000}, {0, 4, 1000}, {1, 2, 0}, {1, 3, 5}, {1, 4, 5},
        {2, 3, 5}, {2, 4, 5}, {3, 4, 0}, {3, 5, 100}, {4, 5, 100}},
       {-1, 2, 1, 4, 3, -1}},
      // All gains equal to 1 on a path: two pairs beat one.
      {"sparse equal weights match as many as possible", 4, {{0, 1, 7}, {1, 2, 7}, {2, 3, 7}}, {1, 0, 3, 2}},
      {"sparse disconnected components match independently",
       6,
       {{0, 1, 3}, {2, 3, 5}, {4, 5, 9}},
       {1, 0, 3, 2, 5, 4}},
      // Extreme weights are accepted and keep their order.
      {"dense with extreme weights", 4,
       {{0, 1, huge}, {0, 2, 0}, {0, 3, huge}, {1, 2, huge}, {1, 3, 0}, {2, 3, huge}},
       {2, 3, 0, 1}},
      {"sparse with extreme weights", 6,
       {{0, 1, huge}, {2, 3, std::numeric_limits<int64_t>::min()}},
       {1, 0, 3, 2, -1, -1}},
      {"dense with negative weights", 4,
       {{0, 1, -5}, {0, 2, 3}, {0, 3, 3}, {1, 2, 3}, {1, 3, 3}, {2, 3, -7}},
       {1, 0, 3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(min_weight_matching(c.n, c.edges), c.expected);
  }
}

TEST(MwpmFixed, OutputVectorIsResizedAndOverwritten) {
  const Edges edges = {{0, 1, 4}, {2, 3, 4}};
  Mate mate(9, 77);
  min_weight_matching(5, edges, mate);
  EXPECT_EQ(mate, (Mate{1, 0, 3, 2, -1}));
  mate.assign(2, 77);
  min_weight_matching(5, edges, mate);
  EXPECT_EQ(mate, (Mate{1, 0, 3, 2, -1}));
  min_weight_matching(0, {}, mate);
  EXPECT_TRUE(mate.empty());
}

TEST(MwpmWorkspace, ReuseAcrossSizesMatchesFreshThread) {
  std::mt19937_64 rng(41);
  std::vector<std::pair<size_t, Edges>> instances;
  for (size_t n : {40u, 7u, 24u, 2u, 13u, 40u, 5u, 31u, 10u, 1u, 36u}) {
    instances.emplace_back(n, n % 3 == 0 ? sparse_graph(n, 0.3, n % 2 == 0, rng, kRanges[2])
                                         : complete_graph(n, rng, kRanges[n % 5]));
  }
  // The calling thread's workspace first grows to 40 and is then reused for every size.
  std::vector<Mate> reused;
  for (const auto& [n, edges] : instances) reused.push_back(min_weight_matching(n, edges));
  for (size_t i = 0; i < instances.size(); ++i) {
    Mate fresh;
    std::thread([&] { fresh = min_weight_matching(instances[i].first, instances[i].second); }).join();
    EXPECT_EQ(reused[i], fresh) << "instance " << i << " n=" << instances[i].first;
  }
}

}  // namespace
}  // namespace sylvix::matching

namespace sylvix::matching {
namespace {

// Cheapest way to send every defect to the boundary or into a listed pair (brute force over
// the defects in order: the first one left either leaves or pairs with a later one).
int64_t brute_force_boundary_cost(size_t n, const std::vector<int64_t>& boundary, const Edges& pairs) {
  const int64_t kInf = std::numeric_limits<int64_t>::max() / 4;
  std::vector<int64_t> memo(size_t{1} << n, -1);
  auto best = [&](auto&& self, uint32_t done) -> int64_t {
    if (done == (1u << n) - 1) return 0;
    int64_t& m = memo[done];
    if (m >= 0) return m;
    uint32_t i = 0;
    while (done >> i & 1u) ++i;
    int64_t out = kInf;
    if (boundary[i] != kNoBoundary) out = std::min(out, boundary[i] + self(self, done | 1u << i));
    for (const CandidateEdge& e : pairs) {
      const uint32_t other = e.u == i ? static_cast<uint32_t>(e.v) : e.v == i ? static_cast<uint32_t>(e.u) : i;
      if (other == i || (done >> other & 1u)) continue;
      out = std::min(out, e.weight + self(self, done | 1u << i | 1u << other));
    }
    return m = out;
  };
  return best(best, 0);
}

TEST(MwpmBoundary, MatchesTheBruteForceMinimumWithAndWithoutBoundaries) {
  std::mt19937_64 rng(31);
  int solved = 0, unsolvable = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const size_t n = 1 + rng() % 9;
    std::vector<int64_t> boundary(n);
    for (auto& b : boundary) b = rng() % 5 == 0 ? kNoBoundary : static_cast<int64_t>(rng() % 20);
    Edges pairs;
    for (uint64_t u = 0; u < n; ++u)
      for (uint64_t v = u + 1; v < n; ++v)
        if (rng() % 3 != 0) pairs.push_back({u, v, static_cast<int64_t>(rng() % 30)});
    if (rng() % 4 == 0 && !pairs.empty()) pairs.push_back({pairs[0].u, pairs[0].v, 0});  // a cheaper copy
    Mate partner;
    const bool ok = min_weight_boundary_matching(n, boundary, pairs, partner);
    const int64_t want = brute_force_boundary_cost(n, boundary, pairs);
    if (want >= std::numeric_limits<int64_t>::max() / 4) {
      EXPECT_FALSE(ok) << "trial " << trial;
      ++unsolvable;
      continue;
    }
    ASSERT_TRUE(ok) << "trial " << trial;
    int64_t cost = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (partner[i] == kToBoundary) {
        ASSERT_NE(boundary[i], kNoBoundary);
        cost += boundary[i];
        continue;
      }
      const auto j = static_cast<uint64_t>(partner[i]);
      ASSERT_EQ(partner[j], static_cast<int64_t>(i)) << "trial " << trial;
      if (j < i) continue;
      int64_t w = std::numeric_limits<int64_t>::max();
      for (const CandidateEdge& e : pairs)
        if (e.u == i && e.v == j) w = std::min(w, e.weight);
      ASSERT_NE(w, std::numeric_limits<int64_t>::max()) << "a pair that was not a candidate";
      cost += w;
    }
    EXPECT_EQ(cost, want) << "trial " << trial;
    ++solved;
  }
  EXPECT_GT(solved, 250);
  EXPECT_GT(unsolvable, 5);
}

}  // namespace
}  // namespace sylvix::matching
