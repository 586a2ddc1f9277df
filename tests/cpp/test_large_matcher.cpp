#include "matching/large_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace sylvix::matching {
namespace {

struct Instance {
  size_t n = 0;
  std::vector<CandidateEdge> edges;
  std::vector<uint64_t> virtuals;
  std::vector<uint64_t> defects;
};

std::vector<size_t> solve(const Instance& in) {
  return solve_large_instance(in.n, std::span<const CandidateEdge>(in.edges), std::span<const uint64_t>(in.virtuals),
                              std::span<const uint64_t>(in.defects));
}

std::vector<size_t> solve(const Instance& in, LargeInstanceMethod method) {
  return solve_large_instance(in.n, in.edges.data(), in.edges.size(), in.virtuals.data(), in.virtuals.size(),
                              in.defects.data(), in.defects.size(), method);
}

// Both reductions, each forced, then the automatic choice.
constexpr LargeInstanceMethod kMethods[] = {LargeInstanceMethod::closure, LargeInstanceMethod::gadget,
                                            LargeInstanceMethod::automatic};

std::string method_name(LargeInstanceMethod method) {
  switch (method) {
    case LargeInstanceMethod::closure:
      return "closure";
    case LargeInstanceMethod::gadget:
      return "gadget";
    case LargeInstanceMethod::automatic:
      return "automatic";
  }
  return "?";
}

bool contains(const std::vector<uint64_t>& list, uint64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Empty when the chosen set is valid: indices strictly increasing and in range, every defect of
// odd degree, every vertex that is neither defect nor virtual of degree 0.
std::string degree_violation(const Instance& in, const std::vector<size_t>& chosen) {
  std::vector<size_t> degree(in.n, 0);
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (chosen[i] >= in.edges.size()) return "index out of range";
    if (i > 0 && chosen[i] <= chosen[i - 1]) return "indices not strictly increasing";
    ++degree[in.edges[chosen[i]].u];
    ++degree[in.edges[chosen[i]].v];
  }
  for (uint64_t v = 0; v < in.n; ++v) {
    const bool defect = contains(in.defects, v);
    if (defect && degree[v] % 2 == 0) return "defect " + std::to_string(v) + " has even degree";
    if (!defect && !contains(in.virtuals, v) && degree[v] != 0) return "vertex " + std::to_string(v) + " is used";
  }
  return "";
}

int64_t weight_of(const Instance& in, const std::vector<size_t>& chosen) {
  int64_t total = 0;
  for (size_t e : chosen) total += in.edges[e].weight;
  return total;
}

// Minimum weight over every subset of the edges with the degree conditions, walked in Gray-code
// order; nullopt when no subset qualifies.
std::optional<int64_t> brute_force_minimum(const Instance& in) {
  const size_t m = in.edges.size();
  uint64_t defect_mask = 0;
  for (uint64_t d : in.defects) defect_mask |= uint64_t{1} << d;
  std::vector<uint64_t> toggles(m);
  std::vector<int> touches_other(m);
  for (size_t i = 0; i < m; ++i) {
    const CandidateEdge& e = in.edges[i];
    toggles[i] = (uint64_t{1} << e.u) ^ (uint64_t{1} << e.v);
    for (uint64_t x : {e.u, e.v}) {
      if (!contains(in.defects, x) && !contains(in.virtuals, x)) ++touches_other[i];
    }
  }
  std::optional<int64_t> best;
  uint64_t parity = 0;
  int64_t weight = 0;
  int others = 0;
  std::vector<bool> in_set(m, false);
  for (uint64_t step = 0;; ++step) {
    if ((parity & defect_mask) == defect_mask && others == 0 && (!best || weight < *best)) best = weight;
    if (step + 1 == (uint64_t{1} << m)) break;
    const auto flip = static_cast<size_t>(__builtin_ctzll(step + 1));
    in_set[flip] = !in_set[flip];
    const int sign = in_set[flip] ? 1 : -1;
    parity ^= toggles[flip];
    weight += sign * in.edges[flip].weight;
    others += sign * touches_other[flip];
  }
  return best;
}

// The classical route to the same optimum: shortest paths on the graph of defects and one merged
// virtual node (other vertices must stay unused), then a minimum perfect matching of the defects,
// plus the virtual node when the defect count is odd, by dynamic programming over subsets.
std::optional<int64_t> closure_matching_minimum(const Instance& in) {
  constexpr int64_t kInf = std::numeric_limits<int64_t>::max() / 4;
  const size_t d = in.defects.size();
  const size_t nodes = d + 1;  // node d: all virtual vertices together
  auto node_of = [&](uint64_t v) -> std::optional<size_t> {
    for (size_t i = 0; i < d; ++i) {
      if (in.defects[i] == v) return i;
    }
    if (contains(in.virtuals, v)) return d;
    return std::nullopt;
  };
  std::vector<int64_t> dist(nodes * nodes, kInf);
  for (size_t i = 0; i < nodes; ++i) dist[i * nodes + i] = 0;
  for (const CandidateEdge& e : in.edges) {
    auto a = node_of(e.u);
    auto b = node_of(e.v);
    if (!a || !b) continue;
    dist[*a * nodes + *b] = std::min(dist[*a * nodes + *b], e.weight);
    dist[*b * nodes + *a] = std::min(dist[*b * nodes + *a], e.weight);
  }
  for (size_t k = 0; k < nodes; ++k) {
    for (size_t i = 0; i < nodes; ++i) {
      for (size_t j = 0; j < nodes; ++j) {
        dist[i * nodes + j] = std::min(dist[i * nodes + j], dist[i * nodes + k] + dist[k * nodes + j]);
      }
    }
  }
  std::vector<size_t> terminals(d);
  std::iota(terminals.begin(), terminals.end(), size_t{0});
  if (d % 2 == 1) terminals.push_back(d);
  const size_t t = terminals.size();
  std::vector<int64_t> best(size_t{1} << t, kInf);
  best[0] = 0;
  for (size_t mask = 1; mask < best.size(); ++mask) {
    if (__builtin_popcountll(mask) % 2 == 1) continue;
    const auto i = static_cast<size_t>(__builtin_ctzll(mask));
    for (size_t j = i + 1; j < t; ++j) {
      if (!(mask >> j & 1)) continue;
      const size_t rest = mask & ~(size_t{1} << i) & ~(size_t{1} << j);
      const int64_t pair = dist[terminals[i] * nodes + terminals[j]];
      if (pair < kInf && best[rest] < kInf) best[mask] = std::min(best[mask], best[rest] + pair);
    }
  }
  if (best.back() >= kInf) return std::nullopt;
  return best.back();
}

// Defects first, then the virtual vertices, then unconstrained vertices; edges between random
// pairs (parallel edges included) with small weights so that zeros and ties are common.
Instance random_instance(std::mt19937_64& rng, size_t n_defects, size_t n_virtual, size_t n_other, size_t n_edges,
                         int64_t max_weight) {
  Instance in;
  in.n = n_defects + n_virtual + n_other;
  for (uint64_t v = 0; v < n_defects; ++v) in.defects.push_back(v);
  for (uint64_t v = n_defects; v < n_defects + n_virtual; ++v) in.virtuals.push_back(v);
  if (in.n < 2) return in;
  std::uniform_int_distribution<uint64_t> vertex(0, in.n - 1);
  std::uniform_int_distribution<int64_t> weight(0, max_weight);
  while (in.edges.size() < n_edges) {
    uint64_t a = vertex(rng);
    uint64_t b = vertex(rng);
    if (a == b) continue;
    in.edges.push_back({std::min(a, b), std::max(a, b), weight(rng)});
  }
  // The solver must not depend on where the defects sit among the vertices.
  std::vector<uint64_t> relabel(in.n);
  std::iota(relabel.begin(), relabel.end(), uint64_t{0});
  std::shuffle(relabel.begin(), relabel.end(), rng);
  for (auto& v : in.defects) v = relabel[v];
  for (auto& v : in.virtuals) v = relabel[v];
  for (auto& e : in.edges) {
    const uint64_t a = relabel[e.u];
    const uint64_t b = relabel[e.v];
    e.u = std::min(a, b);
    e.v = std::max(a, b);
  }
  return in;
}

// The optimum may give a defect degree 3 or more; records whether it had to.
bool needs_high_degree(const Instance& in, const std::vector<size_t>& chosen) {
  std::vector<size_t> degree(in.n, 0);
  for (size_t e : chosen) {
    ++degree[in.edges[e].u];
    ++degree[in.edges[e].v];
  }
  for (uint64_t v : in.defects) {
    if (degree[v] >= 3) return true;
  }
  return false;
}

// Every method must return no set when there is no optimum (`best` empty), else a valid set of
// the optimum's weight. The gadget method's set is stored in `gadget_set` when asked for.
void check_every_method(const Instance& in, const std::optional<int64_t>& best,
                        std::vector<size_t>* gadget_set = nullptr) {
  for (LargeInstanceMethod method : kMethods) {
    SCOPED_TRACE(method_name(method));
    std::vector<size_t> chosen = solve(in, method);
    if (!best) {
      EXPECT_TRUE(chosen.empty());
      continue;
    }
    ASSERT_EQ(degree_violation(in, chosen), "");
    EXPECT_EQ(weight_of(in, chosen), *best);
    if (gadget_set && method == LargeInstanceMethod::gadget) *gadget_set = std::move(chosen);
  }
}

TEST(LargeMatcher, MatchesExhaustiveSearchOnSmallRandomInstances) {
  std::mt19937_64 rng(20240611);
  size_t solvable = 0;
  size_t unsolvable = 0;
  size_t high_degree = 0;
  for (int round = 0; round < 3000; ++round) {
    const size_t n_defects = rng() % 11;
    const size_t n_virtual = rng() % 4 == 0 ? 0 : (rng() % 5 == 0 ? 2 : 1);
    const size_t n_other = rng() % 3;
    const size_t n_edges = rng() % 17;
    const int64_t max_weight = rng() % 2 == 0 ? 3 : 20;
    const Instance in = random_instance(rng, n_defects, n_virtual, n_other, n_edges, max_weight);
    SCOPED_TRACE("round " + std::to_string(round));

    const std::optional<int64_t> best = brute_force_minimum(in);
    if (best) {
      ++solvable;
    } else {
      ++unsolvable;
    }
    std::vector<size_t> gadget_set;
    check_every_method(in, best, &gadget_set);
    if (HasFatalFailure()) return;
    if (needs_high_degree(in, gadget_set)) ++high_degree;
  }
  // The generator must reach every kind of outcome for the comparison to mean something.
  EXPECT_GT(solvable, 500u);
  EXPECT_GT(unsolvable, 500u);
  EXPECT_GT(high_degree, 10u);
}

// Up to 16 defects with up to 80 edges, so that gadgets become chains of several cliques.
TEST(LargeMatcher, MatchesShortestPathMatchingOnDenserInstances) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 300; ++round) {
    const size_t n_defects = 8 + rng() % 9;
    const size_t n_virtual = rng() % 3 == 0 ? 0 : 1 + rng() % 3;
    const size_t n_other = rng() % 3;
    const size_t n_edges = 10 + rng() % 70;
    const Instance in = random_instance(rng, n_defects, n_virtual, n_other, n_edges, rng() % 2 == 0 ? 4 : 1000);
    SCOPED_TRACE("round " + std::to_string(round));

    const std::optional<int64_t> best = closure_matching_minimum(in);
    check_every_method(in, best);
    if (HasFatalFailure()) return;
  }
}

// Mostly zero weights on dense instances: zero-weight cycles among the defects give many
// shortest paths of equal length, and the paths taken must still be real ones of that length.
TEST(LargeMatcher, ZeroWeightCyclesStillGiveOptimalSets) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 200; ++round) {
    const size_t n_defects = 6 + rng() % 13;
    const size_t n_virtual = rng() % 3 == 0 ? 0 : 1 + rng() % 2;
    const size_t n_edges = 10 + rng() % 100;
    Instance in = random_instance(rng, n_defects, n_virtual, rng() % 2, n_edges, 3);
    // Weights 0 three times in four, else 1 to 3; sometimes all of them 0.
    const bool all_zero = round % 10 == 0;
    for (CandidateEdge& e : in.edges) {
      if (all_zero || rng() % 4 != 0) e.weight = 0;
    }
    SCOPED_TRACE("round " + std::to_string(round));

    const std::optional<int64_t> best = closure_matching_minimum(in);
    check_every_method(in, best);
    if (HasFatalFailure()) return;
  }
}

struct HandCase {
  const char* name;
  Instance in;
  std::vector<size_t> expected;
};

void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

class LargeMatcherCases : public testing::TestWithParam<HandCase> {};

TEST_P(LargeMatcherCases, ChoosesTheExpectedEdges) {
  const HandCase& c = GetParam();
  EXPECT_EQ(solve(c.in), c.expected);
  for (LargeInstanceMethod method : kMethods) EXPECT_EQ(solve(c.in, method), c.expected) << method_name(method);
}

INSTANTIATE_TEST_SUITE_P(
    LargeMatcher, LargeMatcherCases,
    testing::Values(
        // Defects 0 and 1 are far apart but both close to the boundary vertex 2.
        HandCase{"both_defects_prefer_the_boundary", {3, {{0, 1, 10}, {0, 2, 3}, {1, 2, 3}}, {2}, {0, 1}}, {1, 2}},
        HandCase{"near_defects_pair_with_each_other", {3, {{0, 1, 5}, {0, 2, 3}, {1, 2, 3}}, {2}, {0, 1}}, {0}},
        // Three defects: one of them has to end on the boundary; 1-2 plus 0-boundary is cheapest.
        HandCase{"odd_defect_count_uses_the_boundary",
                 {4, {{0, 1, 1}, {1, 2, 1}, {0, 3, 2}, {2, 3, 9}}, {3}, {0, 1, 2}},
                 {1, 2}},
        HandCase{"odd_defect_count_without_boundary_has_no_solution",
                 {3, {{0, 1, 1}, {1, 2, 1}, {0, 2, 1}}, {}, {0, 1, 2}},
                 {}},
        HandCase{"defect_without_edges_has_no_solution", {3, {{0, 1, 1}}, {}, {0, 1, 2}}, {}},
        HandCase{"no_defects_choose_nothing", {3, {{0, 1, 0}, {1, 2, 0}}, {2}, {}}, {}},
        // Defect 0 joined to three defects is the only way to give all four odd degree.
        HandCase{"a_defect_may_take_three_edges", {4, {{0, 1, 1}, {0, 2, 1}, {0, 3, 1}}, {}, {0, 1, 2, 3}}, {0, 1, 2}},
        // The star costs 3; the best one-partner-each choice (1-2 and 0-3) costs 11.
        HandCase{"a_star_beats_single_partners",
                 {4, {{1, 2, 10}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}}, {}, {0, 1, 2, 3}},
                 {1, 2, 3}},
        // Vertex 2 is neither defect nor virtual: its free edges must stay unused.
        HandCase{"unconstrained_vertices_stay_unused", {3, {{0, 2, 0}, {1, 2, 0}, {0, 1, 7}}, {}, {0, 1}}, {2}},
        // Two virtual vertices act as one boundary; the edge between them is never needed.
        HandCase{"several_virtual_vertices", {4, {{0, 2, 1}, {1, 3, 1}, {2, 3, 1}, {0, 1, 5}}, {2, 3}, {0, 1}}, {0, 1}},
        HandCase{"cheapest_parallel_edge_wins", {2, {{0, 1, 5}, {0, 1, 2}, {0, 1, 4}}, {}, {0, 1}}, {1}},
        // Defect 0 reaches the boundary only through defect 1, which then has degree 3.
        HandCase{"path_to_the_boundary_through_a_defect",
                 {4, {{0, 1, 1}, {1, 3, 1}, {1, 2, 1}}, {3}, {0, 1, 2}},
                 {0, 1, 2}}),
    [](const testing::TestParamInfo<HandCase>& info) { return std::string(info.param.name); });

// A defect joined to up to fifteen others, so that its gadget is a chain of several cliques.
TEST(LargeMatcher, LongGadgetChainsKeepTheParity) {
  for (uint64_t leaves = 1; leaves <= 15; ++leaves) {
    Instance star;
    star.n = leaves + 2;
    for (uint64_t v = 0; v <= leaves; ++v) star.defects.push_back(v);
    for (uint64_t v = 1; v <= leaves; ++v) star.edges.push_back({0, v, static_cast<int64_t>(v)});
    // A boundary vertex the leaves may also use, dearer than their star edge.
    star.virtuals.push_back(leaves + 1);
    for (uint64_t v = 1; v <= leaves; ++v) star.edges.push_back({v, leaves + 1, 100});
    SCOPED_TRACE("leaves " + std::to_string(leaves));
    // Odd leaf count: the centre takes every star edge. Even: one leaf goes to the boundary
    // instead, the dearest star edge being the one dropped.
    std::vector<size_t> expected(leaves);
    std::iota(expected.begin(), expected.end(), size_t{0});
    if (leaves % 2 == 0) expected.back() = 2 * leaves - 1;
    for (LargeInstanceMethod method : kMethods) EXPECT_EQ(solve(star, method), expected) << method_name(method);
  }
}

// The decoder hands over doubled, possibly saturated fixed-point weights; the set must stay
// valid and the obviously cheaper choice must still win.
TEST(LargeMatcher, HugeWeightsStillGiveAValidMinimalSet) {
  const int64_t huge = std::numeric_limits<int64_t>::max() / 2;
  const Instance in{3, {{0, 1, huge}, {0, 2, 1}, {1, 2, 1}, {0, 2, huge}}, {2}, {0, 1}};
  const Instance all_huge{4, {{0, 1, huge}, {1, 2, huge - 1}, {2, 3, huge}, {0, 3, huge}}, {}, {0, 1, 2, 3}};
  for (LargeInstanceMethod method : kMethods) {
    SCOPED_TRACE(method_name(method));
    const std::vector<size_t> chosen = solve(in, method);
    ASSERT_EQ(degree_violation(in, chosen), "");
    EXPECT_EQ(chosen, (std::vector<size_t>{1, 2}));

    const std::vector<size_t> pairs = solve(all_huge, method);
    ASSERT_EQ(degree_violation(all_huge, pairs), "");
    EXPECT_EQ(pairs.size(), 2u);
  }
}

// Points in the unit square joined within a radius, weights as fixed-point doubled distances,
// every point joined to one boundary vertex at its distance from the nearest side.
Instance geometric_instance(std::mt19937_64& rng, size_t n_defects, double radius) {
  std::uniform_real_distribution<double> coord(0.0, 1.0);
  std::vector<double> x(n_defects);
  std::vector<double> y(n_defects);
  for (size_t i = 0; i < n_defects; ++i) {
    x[i] = coord(rng);
    y[i] = coord(rng);
  }
  Instance in;
  in.n = n_defects + 1;
  for (uint64_t v = 0; v < n_defects; ++v) in.defects.push_back(v);
  in.virtuals.push_back(n_defects);
  auto fixed = [](double dist) { return 2 * static_cast<int64_t>(std::llround(65536.0 * dist)); };
  for (uint64_t a = 0; a < n_defects; ++a) {
    for (uint64_t b = a + 1; b < n_defects; ++b) {
      const double dist = std::hypot(x[a] - x[b], y[a] - y[b]);
      if (dist <= radius) in.edges.push_back({a, b, fixed(dist)});
    }
    const double side = std::min({x[a], 1.0 - x[a], y[a], 1.0 - y[a]});
    in.edges.push_back({a, n_defects, fixed(side)});
  }
  return in;
}

// Cheapest edges first, each defect used once; every defect completes at the latest with its
// own boundary edge, so this is a valid set whenever each defect has one.
std::vector<size_t> greedy_choice(const Instance& in, uint64_t boundary) {
  std::vector<bool> done(in.n, false);
  std::vector<size_t> order(in.edges.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t p, size_t q) { return in.edges[p].weight < in.edges[q].weight; });
  std::vector<size_t> greedy;
  for (size_t e : order) {
    const CandidateEdge& edge = in.edges[e];
    const bool to_boundary = edge.v == boundary;
    if (done[edge.u] || (!to_boundary && done[edge.v])) continue;
    done[edge.u] = true;
    if (!to_boundary) done[edge.v] = true;
    greedy.push_back(e);
  }
  std::sort(greedy.begin(), greedy.end());
  return greedy;
}

TEST(LargeMatcher, GeometricInstanceOfTwoHundredDefects) {
  std::mt19937_64 rng(5);
  const Instance in = geometric_instance(rng, 200, 0.15);
  const std::vector<size_t> greedy = greedy_choice(in, 200);
  ASSERT_EQ(degree_violation(in, greedy), "");

  const std::vector<size_t> by_closure = solve(in, LargeInstanceMethod::closure);
  ASSERT_FALSE(by_closure.empty());
  ASSERT_EQ(degree_violation(in, by_closure), "");
  EXPECT_LE(weight_of(in, by_closure), weight_of(in, greedy));

  // The two reductions reach the same optimum, whatever the order of the edges.
  const std::vector<size_t> by_gadget = solve(in, LargeInstanceMethod::gadget);
  ASSERT_EQ(degree_violation(in, by_gadget), "");
  EXPECT_EQ(weight_of(in, by_gadget), weight_of(in, by_closure));

  Instance shuffled = in;
  std::shuffle(shuffled.edges.begin(), shuffled.edges.end(), rng);
  for (LargeInstanceMethod method : kMethods) {
    const std::vector<size_t> again = solve(shuffled, method);
    ASSERT_EQ(degree_violation(shuffled, again), "") << method_name(method);
    EXPECT_EQ(weight_of(shuffled, again), weight_of(in, by_closure)) << method_name(method);
  }
}

// Past the closure's size limit the automatic choice takes the gadget graph; the optimum stays.
TEST(LargeMatcher, AutomaticChoiceOnManyDefectsKeepsTheOptimum) {
  std::mt19937_64 rng(9);
  const Instance in = geometric_instance(rng, 421, 0.07);
  const std::vector<size_t> automatic = solve(in);
  ASSERT_EQ(degree_violation(in, automatic), "");
  const std::vector<size_t> by_closure = solve(in, LargeInstanceMethod::closure);
  ASSERT_EQ(degree_violation(in, by_closure), "");
  EXPECT_EQ(weight_of(in, automatic), weight_of(in, by_closure));
  const std::vector<size_t> greedy = greedy_choice(in, 421);
  ASSERT_EQ(degree_violation(in, greedy), "");
  EXPECT_LE(weight_of(in, automatic), weight_of(in, greedy));
}

// The sizes the blossom decoder hands over (41 to 128 terminals): the automatic choice first
// tries a certified perfect matching of the given edges and otherwise takes the closure; either
// way it must meet LEMON's optimum on the gadget graph. The radii give both outcomes (about
// half of the rounds are certified). Odd defect counts make the boundary a terminal; even ones
// are given without it (with it, the boundary is a transit vertex and only the closure serves).
TEST(LargeMatcher, AutomaticChoiceMeetsTheGadgetOptimumAtDecoderSizes) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 24; ++round) {
    const size_t n_defects = 41 + rng() % 87;
    Instance in = geometric_instance(rng, n_defects, round % 2 == 0 ? 0.2 : 0.5);
    if (n_defects % 2 == 0) {
      in.virtuals.clear();
      std::erase_if(in.edges, [&](const CandidateEdge& e) { return e.v == n_defects; });
    }
    if (round % 3 == 0) {  // ties: weights on a coarse grid
      for (CandidateEdge& e : in.edges) e.weight = e.weight / 8192 * 8192;
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n_defects) + " defects");
    const std::vector<size_t> by_gadget = solve(in, LargeInstanceMethod::gadget);
    const std::vector<size_t> automatic = solve(in);
    if (by_gadget.empty()) {
      EXPECT_TRUE(automatic.empty());
      continue;
    }
    ASSERT_EQ(degree_violation(in, automatic), "");
    EXPECT_EQ(weight_of(in, automatic), weight_of(in, by_gadget));
  }
}

// Scaling every weight by a power of two scales the optimum exactly. The largest factor moves
// 100 defects' closure past the weights its packed (distance, hops) keys can hold, onto the
// heap-based shortest paths, so both ways of finding paths meet the same optimum.
TEST(LargeMatcher, ScaledWeightsScaleTheOptimum) {
  std::mt19937_64 rng(12);
  const Instance in = geometric_instance(rng, 100, 0.2);
  const int64_t base = weight_of(in, solve(in, LargeInstanceMethod::gadget));
  for (const int shift : {0, 20, 31}) {
    Instance scaled = in;
    for (CandidateEdge& e : scaled.edges) e.weight <<= shift;
    SCOPED_TRACE("shift " + std::to_string(shift));
    for (LargeInstanceMethod method : kMethods) {
      const std::vector<size_t> chosen = solve(scaled, method);
      ASSERT_EQ(degree_violation(scaled, chosen), "") << method_name(method);
      EXPECT_EQ(weight_of(scaled, chosen), base << shift) << method_name(method);
    }
  }
}

}  // namespace
}  // namespace sylvix::matching
