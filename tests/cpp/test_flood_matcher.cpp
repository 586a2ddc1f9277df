/*
 * Tests flood_match against an exact oracle. The oracle runs Dijkstra from each defect without
 * passing through boundary nodes, solves the matching with min_weight_boundary_matching, and
 * cross-checks that result by enumeration when at most eight defects remain. check_instance runs
 * the oracle and then flood_match, and compares their weight and success flag. expect_consistent
 * then checks the partners, the paths, their weights and their parity. Instances come from random
 * sparse graphs, grids and lattices, and hand-built fixtures. Other tests cover refused input,
 * allocation-free reuse of a grown FloodScratch, CSR building and validation, corrupted graphs and
 * a failed allocation. Each test reuses one scratch across calls, so every comparison also checks
 * that state left by earlier calls does no harm.
 */
#include "matching/flood_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "matching/flood_graph.h"
#include "matching/mwpm.h"

namespace sylvix::matching {
namespace {

// Marks an unreachable node in distances, and a defect with no boundary in to_boundary and
// brute_force.
constexpr uint64_t kInf = std::numeric_limits<uint64_t>::max();

struct Instance {
  FloodGraph g;
  std::vector<uint32_t> defects;
};

FloodGraph make_graph(uint32_t n, const std::vector<FloodEdge>& edges, const std::vector<uint8_t>& boundary) {
  FloodGraph g;
  // EXPECT rather than ASSERT, because the function returns a value; a failed build records the
  // failure and still returns g.
  EXPECT_TRUE(build_flood_graph(n, edges, boundary, g));
  return g;
}

// Distances from `from` over paths whose inner nodes are not boundary nodes.
std::vector<uint64_t> distances(const FloodGraph& g, uint32_t from) {
  // Every node starts unreached; the source alone starts at 0.
  std::vector<uint64_t> d(g.n_nodes, kInf);
  using Item = std::pair<uint64_t, uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q;
  d[from] = 0;
  q.emplace(0, from);
  while (!q.empty()) {
    const auto [du, u] = q.top();
    q.pop();
    // Lazy-deletion Dijkstra. A queue entry older than d[u] is skipped. A boundary node gets a
    // distance but is never expanded unless it is the source, so the path 0 - 1(boundary) - 2
    // leaves node 2 at kInf when starting from 0.
    if (du != d[u] || (g.is_boundary[u] && u != from)) continue;
    // CSR layout: the edges out of u sit in slots offset[u] up to offset[u + 1].
    for (uint64_t k = g.offset[u]; k < g.offset[u + 1]; ++k) {
      const uint32_t v = g.target[k];
      if (du + g.weight[k] < d[v]) {
        d[v] = du + g.weight[k];
        q.emplace(d[v], v);
      }
    }
  }
  return d;
}

// The exact answer, from all-pairs distances and the existing exact matcher (and by enumeration
// when there are few defects). Defects of components with an odd count and no boundary cannot be
// matched; they are left out and listed.
struct Oracle {
  std::vector<std::vector<uint64_t>> dist;  // per defect, to every node
  std::vector<uint64_t> to_boundary;        // per defect
  std::vector<uint8_t> unmatchable;         // per defect
  uint64_t weight = 0;
  bool any_unmatchable = false;
};

// Enumerates every perfect matching of the unused defects, each paired with another defect or sent
// alone to the boundary, and returns the least total. Returns kInf when the defects from i onward
// cannot all be placed. The cost is exponential, so callers keep it to small counts.
uint64_t brute_force(const std::vector<std::vector<uint64_t>>& pair, const std::vector<uint64_t>& bnd,
                     std::vector<uint8_t>& used, size_t i) {
  const size_t n = bnd.size();
  while (i < n && used[i]) ++i;
  if (i == n) return 0;
  uint64_t best = kInf;
  used[i] = 1;
  if (bnd[i] != kInf) {
    const uint64_t rest = brute_force(pair, bnd, used, i + 1);
    if (rest != kInf) best = std::min(best, bnd[i] + rest);
  }
  for (size_t j = i + 1; j < n; ++j) {
    if (used[j] || pair[i][j] == kInf) continue;
    used[j] = 1;
    // Recursing from i + 1 is enough; the skip loop at the top passes over j, which is now marked
    // used.
    const uint64_t rest = brute_force(pair, bnd, used, i + 1);
    if (rest != kInf) best = std::min(best, pair[i][j] + rest);
    used[j] = 0;
  }
  used[i] = 0;
  return best;
}

Oracle solve_exactly(const Instance& in) {
  Oracle o;
  const size_t n = in.defects.size();
  for (uint32_t d : in.defects) o.dist.push_back(distances(in.g, d));
  o.to_boundary.assign(n, kInf);
  for (size_t i = 0; i < n; ++i) {
    for (uint32_t v = 0; v < in.g.n_nodes; ++v) {
      // The nearest boundary node by the restricted distances; this stays kInf when no boundary
      // node is reachable.
      if (in.g.is_boundary[v]) o.to_boundary[i] = std::min(o.to_boundary[i], o.dist[i][v]);
    }
  }
  // Same component = finite distance (boundary nodes are never passed through).
  o.unmatchable.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    // A defect that reaches the boundary can always be matched, whatever its component holds.
    if (o.to_boundary[i] != kInf) continue;
    size_t count = 0;
    // Counts the defects in i's component, including i itself, whose distance is 0. For example,
    // three defects on a boundary-free path each count 3, which is odd, so all three are marked
    // unmatchable.
    for (size_t j = 0; j < n; ++j) count += o.dist[i][in.defects[j]] != kInf;
    if (count % 2 == 1) o.unmatchable[i] = 1;
  }
  std::vector<size_t> kept;
  for (size_t i = 0; i < n; ++i) {
    if (o.unmatchable[i]) {
      o.any_unmatchable = true;
    } else {
      kept.push_back(i);
    }
  }
  const size_t m = kept.size();
  // bnd holds the exact matcher's signed boundary weights, with kNoBoundary where bw is kInf.
  std::vector<int64_t> bnd(m);
  std::vector<CandidateEdge> pairs;
  std::vector<std::vector<uint64_t>> pw(m, std::vector<uint64_t>(m, kInf));
  std::vector<uint64_t> bw(m);
  for (size_t a = 0; a < m; ++a) {
    bw[a] = o.to_boundary[kept[a]];
    bnd[a] = bw[a] == kInf ? kNoBoundary : static_cast<int64_t>(bw[a]);
    for (size_t b = a + 1; b < m; ++b) {
      const uint64_t d = o.dist[kept[a]][in.defects[kept[b]]];
      // Defects in different components get no candidate edge; pw keeps kInf for them, which
      // brute_force skips.
      if (d == kInf) continue;
      pw[a][b] = pw[b][a] = d;
      pairs.push_back(CandidateEdge{a, b, static_cast<int64_t>(d)});
    }
  }
  std::vector<int64_t> partner;
  EXPECT_TRUE(min_weight_boundary_matching(m, bnd, pairs, partner));
  for (size_t a = 0; a < m; ++a) {
    if (partner[a] == kToBoundary) {
      o.weight += bw[a];
    } else if (partner[a] > static_cast<int64_t>(a)) {
      o.weight += pw[a][partner[a]];
    }
  }
  if (m <= 8) {
    std::vector<uint8_t> used(m, 0);
    // Enumeration is the second oracle, so a fault in the exact matcher cannot hide a fault in
    // flood_match.
    EXPECT_EQ(brute_force(pw, bw, used, 0), o.weight) << "the exact matcher and the enumeration disagree";
  }
  return o;
}

// Everything a result must satisfy besides optimality: symmetric partners, paths that walk from
// their defect to its partner or to a boundary node along shortest paths without passing through a
// boundary node, path weights that add up, and edges whose XOR has exactly the matched defects as
// its odd-degree nodes.
void expect_consistent(const Instance& in, const Oracle& o, const FloodResult& out) {
  const FloodGraph& g = in.g;
  const size_t n = in.defects.size();
  // Partner indices below are only checked when the partner array has one entry per defect.
  ASSERT_EQ(out.partner.size(), n);
  size_t expected_paths = 0;
  for (size_t i = 0; i < n; ++i) {
    const int64_t p = out.partner[i];
    if (o.unmatchable[i]) {
      EXPECT_EQ(p, kFloodUnmatched) << "defect " << i;
      continue;
    }
    // Each boundary match owns one path; each pair owns one path, counted at its lower index.
    if (p == kFloodToBoundary) {
      ++expected_paths;
      continue;
    }
    ASSERT_GE(p, 0) << "defect " << i;
    ASSERT_LT(p, static_cast<int64_t>(n));
    ASSERT_NE(p, static_cast<int64_t>(i));
    // Partners must be mutual.
    EXPECT_EQ(out.partner[p], static_cast<int64_t>(i));
    if (p > static_cast<int64_t>(i)) ++expected_paths;
  }
  // path_offset has one more entry than there are paths, and its last entry must equal
  // path_slots.size().
  ASSERT_EQ(out.path_offset.size(), expected_paths + 1);
  ASSERT_EQ(out.path_defect.size(), expected_paths);
  ASSERT_EQ(out.path_offset.back(), out.path_slots.size());
  // path_slots stores CSR slot indices, which hold only a target node, so this maps each slot back
  // to the node it leaves.
  std::vector<uint32_t> slot_source(g.target.size());
  for (uint32_t u = 0; u < g.n_nodes; ++u) {
    for (uint64_t k = g.offset[u]; k < g.offset[u + 1]; ++k) slot_source[k] = u;
  }
  std::vector<uint8_t> odd(g.n_nodes, 0);
  uint64_t total = 0;
  for (size_t p = 0; p < expected_paths; ++p) {
    const uint32_t d = out.path_defect[p];
    ASSERT_LT(d, n);
    uint32_t at = in.defects[d];
    uint64_t w = 0;
    for (uint64_t i = out.path_offset[p]; i < out.path_offset[p + 1]; ++i) {
      const uint64_t k = out.path_slots[i];
      ASSERT_LT(k, g.target.size());
      // Checked before each step, so the defect and every inner node must be non-boundary. Only
      // the node reached by the last step may be a boundary node.
      EXPECT_FALSE(g.is_boundary[at]) << "a path passes through boundary node " << at;
      const uint32_t a = slot_source[k], b = g.target[k];
      // Each slot must touch the current end of the walk; the walk then continues from the slot's
      // other node, in either direction.
      ASSERT_TRUE(a == at || b == at) << "path " << p << " is not connected";
      at = a == at ? b : a;
      w += g.weight[k];
      // Parity of each node's degree in the XOR of all path edges.
      odd[a] ^= 1;
      odd[b] ^= 1;
    }
    const int64_t partner = out.partner[d];
    if (partner == kFloodToBoundary) {
      EXPECT_TRUE(g.is_boundary[at]) << "boundary path of defect " << d << " ends at " << at;
      // Each path must itself be a shortest path, not only sum to the optimum.
      EXPECT_EQ(w, o.to_boundary[d]);
    } else {
      EXPECT_EQ(at, in.defects[partner]);
      EXPECT_EQ(w, o.dist[d][in.defects[partner]]);
    }
    total += w;
  }
  EXPECT_EQ(total, out.weight);
  std::vector<uint8_t> expect_odd(g.n_nodes, 0);
  // Matched defects must have odd degree; unmatchable defects and every other non-boundary node
  // must have even degree. Boundary nodes are skipped because any number of paths may end there.
  for (size_t i = 0; i < n; ++i) expect_odd[in.defects[i]] = !o.unmatchable[i];
  for (uint32_t v = 0; v < g.n_nodes; ++v) {
    if (!g.is_boundary[v]) {
      EXPECT_EQ(odd[v], expect_odd[v]) << "node " << v;
    }
  }
}

// Runs the matcher and checks it against the oracle.
void check_instance(const Instance& in, FloodScratch& s, const std::string& what) {
  SCOPED_TRACE(what);
  const Oracle o = solve_exactly(in);
  FloodResult out;
  const bool ok = flood_match(in.g, in.defects, s, out);
  // flood_match must report failure exactly when some component has an odd defect count and no
  // boundary.
  EXPECT_EQ(ok, !o.any_unmatchable);
  EXPECT_EQ(out.weight, o.weight);
  expect_consistent(in, o, out);
}

// Returns distinct non-boundary nodes in random order, and fewer than count when too few such
// nodes exist.
std::vector<uint32_t> sample_defects(const FloodGraph& g, size_t count, std::mt19937_64& rng) {
  std::vector<uint32_t> nodes;
  for (uint32_t v = 0; v < g.n_nodes; ++v) {
    if (!g.is_boundary[v]) nodes.push_back(v);
  }
  std::shuffle(nodes.begin(), nodes.end(), rng);
  nodes.resize(std::min(count, nodes.size()));
  return nodes;
}

// A random graph: a few nodes, random edges with weights in [0, max_weight] (so zeros and ties
// are common), some of the nodes boundary nodes (maybe none).
Instance random_graph(std::mt19937_64& rng, uint32_t n, uint32_t n_edges, uint32_t max_weight, uint32_t n_boundary,
                      size_t n_defects) {
  std::vector<FloodEdge> edges;
  std::uniform_int_distribution<uint32_t> node(0, n - 1), weight(0, max_weight);
  // Edges may be self-loops or repeats; build_flood_graph decides what becomes of them.
  for (uint32_t e = 0; e < n_edges; ++e) edges.push_back(FloodEdge{node(rng), node(rng), weight(rng)});
  std::vector<uint8_t> boundary(n, 0);
  // Picks may repeat, so there can be fewer than n_boundary boundary nodes.
  for (uint32_t b = 0; b < n_boundary; ++b) boundary[node(rng)] = 1;
  Instance in{make_graph(n, edges, boundary), {}};
  in.defects = sample_defects(in.g, n_defects, rng);
  return in;
}

// nx x ny x nz grid (nz = 1: a plane), edges along the axes, weights in [min_w, max_w]; with
// `boundary`, every node at x = 0 has an edge to one boundary node and every node at x = nx - 1
// to another.
FloodGraph lattice(uint32_t nx, uint32_t ny, uint32_t nz, bool boundary, uint32_t min_w, uint32_t max_w,
                   std::mt19937_64& rng) {
  const uint32_t n = nx * ny * nz;
  std::uniform_int_distribution<uint32_t> weight(min_w, max_w);
  // Row-major index with x fastest: for nx = ny = 4, id(1, 2, 0) = 2 * 4 + 1 = 9.
  auto id = [&](uint32_t x, uint32_t y, uint32_t z) { return (z * ny + y) * nx + x; };
  std::vector<FloodEdge> edges;
  for (uint32_t z = 0; z < nz; ++z) {
    for (uint32_t y = 0; y < ny; ++y) {
      for (uint32_t x = 0; x < nx; ++x) {
        if (x + 1 < nx) edges.push_back(FloodEdge{id(x, y, z), id(x + 1, y, z), weight(rng)});
        if (y + 1 < ny) edges.push_back(FloodEdge{id(x, y, z), id(x, y + 1, z), weight(rng)});
        if (z + 1 < nz) edges.push_back(FloodEdge{id(x, y, z), id(x, y, z + 1), weight(rng)});
        if (boundary && x == 0) edges.push_back(FloodEdge{id(x, y, z), n, weight(rng)});
        if (boundary && x + 1 == nx) edges.push_back(FloodEdge{id(x, y, z), n + 1, weight(rng)});
      }
    }
  }
  // Nodes n and n + 1 are always present and flagged as boundary; without `boundary` they are
  // isolated.
  std::vector<uint8_t> is_boundary(n + 2, 0);
  is_boundary[n] = is_boundary[n + 1] = 1;
  return make_graph(n + 2, edges, is_boundary);
}

TEST(FloodMatcher, MatchesTheExactMatcherOnRandomSparseGraphs) {
  std::mt19937_64 rng(11);
  FloodScratch s;
  FloodStats seen;
  struct Shape {
    const char* name;
    uint32_t n_min, n_max, edge_factor, max_weight, boundary_max;
  };
  const Shape shapes[] = {
      {"sparse with boundary", 4, 14, 1, 5, 3},
      {"denser, many ties", 4, 12, 3, 2, 2},
      {"no boundary", 2, 14, 2, 6, 0},
      {"zero and unit weights, fragmented", 3, 16, 1, 1, 1},
  };
  for (const Shape& sh : shapes) {
    for (int t = 0; t < 800; ++t) {
      const uint32_t n = std::uniform_int_distribution<uint32_t>(sh.n_min, sh.n_max)(rng);
      // Up to edge_factor * n + 2 edges; 0 leaves every defect isolated.
      const uint32_t m = std::uniform_int_distribution<uint32_t>(0, sh.edge_factor * n + 2)(rng);
      const uint32_t nb = std::uniform_int_distribution<uint32_t>(0, sh.boundary_max)(rng);
      // Up to n defects requested; sample_defects caps this at the number of non-boundary nodes.
      const size_t k = std::uniform_int_distribution<size_t>(0, n)(rng);
      const Instance in = random_graph(rng, n, m, sh.max_weight, nb, k);
      check_instance(in, s, std::string(sh.name) + " #" + std::to_string(t));
      // Stops at the first failing instance so one fault does not repeat 800 times in the output.
      if (::testing::Test::HasFailure()) return;
      // Sums the counters that s.stats() reports after each call; the checks at the end need each
      // case to have been reached at least once.
      seen.blossoms += s.stats().blossoms;
      seen.zero_radius_defects += s.stats().zero_radius_defects;
      seen.shatters += s.stats().shatters;
    }
  }
  // The oracle only proves something about the cases the instances reach.
  EXPECT_GT(seen.blossoms, 0u);
  EXPECT_GT(seen.zero_radius_defects, 0u);
  EXPECT_GT(seen.shatters, 0u);
}

TEST(FloodMatcher, MatchesTheExactMatcherOnGridsAndLattices) {
  std::mt19937_64 rng(12);
  FloodScratch s;
  struct Shape {
    const char* name;
    uint32_t nx, ny, nz;
    bool boundary;
    uint32_t min_w, max_w;
    int count;
  };
  const Shape shapes[] = {
      {"2-D grid, unit weights", 7, 7, 1, true, 1, 1, 300},
      {"2-D grid, random weights", 8, 6, 1, true, 0, 9, 300},
      {"3-D lattice, unit weights", 4, 4, 4, true, 1, 1, 200},
      {"3-D lattice, random weights", 5, 4, 3, true, 1, 7, 200},
      {"2-D torus-free grid without boundary", 6, 6, 1, false, 1, 4, 200},
  };
  for (const Shape& sh : shapes) {
    for (int t = 0; t < sh.count; ++t) {
      Instance in{lattice(sh.nx, sh.ny, sh.nz, sh.boundary, sh.min_w, sh.max_w, rng), {}};
      const size_t cells = size_t{sh.nx} * sh.ny * sh.nz;
      size_t k = std::uniform_int_distribution<size_t>(0, cells / 2)(rng);
      // Without boundary, the grid is one connected component, so an even defect count keeps every
      // defect matchable. cells / 2 never exceeds the non-boundary node count, so sample_defects
      // keeps k.
      if (!sh.boundary) k &= ~size_t{1};
      in.defects = sample_defects(in.g, k, rng);
      check_instance(in, s, std::string(sh.name) + " #" + std::to_string(t));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

struct Fixture {
  const char* name;
  uint32_t n_nodes;
  std::vector<FloodEdge> edges;
  std::vector<uint32_t> boundary;
  std::vector<uint32_t> defects;
  uint64_t weight;
  // Pointers to FloodStats counters.
  std::vector<uint64_t FloodStats::*> events;  // each must have happened at least once
};

Instance fixture_instance(const Fixture& f) {
  std::vector<uint8_t> boundary(f.n_nodes, 0);
  // Unlisted nodes are not boundary nodes.
  for (uint32_t b : f.boundary) boundary[b] = 1;
  return Instance{make_graph(f.n_nodes, f.edges, boundary), f.defects};
}

TEST(FloodMatcher, BlossomsFormNestAndShatterOnFixtures) {
  // In the triangle, two arm ends pair through the hub at 2 + 2 = 4, and the third goes to
  // boundary node 7 at 2 + 5, giving 11. In the ring, two adjacent pairs cost 2 each, and the
  // remaining defect 0 reaches boundary 5 at 7.
  const Fixture fixtures[] = {
      // Three defects at the ends of a star's arms, all 4 apart: two pair, the third joins them
      // in a blossom that grows to the boundary behind the hub.
      {"equidistant triangle", 8, {{0, 1, 1}, {1, 2, 1}, {0, 3, 1}, {3, 4, 1}, {0, 5, 1}, {5, 6, 1}, {0, 7, 5}},
       {7}, {2, 4, 6}, 4 + 2 + 5, {&FloodStats::blossoms}},
      // Five defects round a five-cycle: an odd cycle of tight edges.
      {"odd ring of defects", 6, {{0, 1, 2}, {1, 2, 2}, {2, 3, 2}, {3, 4, 2}, {4, 0, 2}, {0, 5, 7}},
       {5}, {0, 1, 2, 3, 4}, 2 + 2 + 7, {&FloodStats::blossoms}},
      // 0 and 1 pair at radius 1; 3 reaches 1, which shrinks to radius zero between 0 and 3:
      // 1 pairs with 3 and 0 goes to the boundary.
      {"inner defect shrinks to zero", 5, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {0, 4, 10}},
       {4}, {0, 1, 3}, 2 + 10, {&FloodStats::zero_radius_defects, &FloodStats::blossoms}},
      // Found by search over small random graphs: a blossom nests inside another and an inner
      // blossom falls apart.
      {"nested blossoms shatter", 8,
       {{1, 4, 1}, {3, 6, 1}, {2, 6, 3}, {2, 6, 3}, {6, 3, 1}, {3, 1, 1}, {4, 7, 3}, {7, 5, 4}, {4, 0, 3},
        {5, 1, 4}, {7, 5, 4}, {6, 7, 2}, {3, 5, 4}, {4, 2, 2}},
       {7}, {0, 1, 2, 3, 4, 5, 6}, 11, {&FloodStats::nested_blossoms, &FloodStats::shatters}},
      {"inner blossom shatters", 10,
       {{6, 7, 3}, {7, 4, 1}, {4, 3, 4}, {7, 3, 3}, {1, 0, 4}, {3, 8, 4}, {5, 8, 1}, {3, 9, 2}, {3, 0, 1},
        {9, 2, 2}, {4, 7, 3}, {2, 4, 2}, {7, 3, 1}, {6, 4, 2}, {7, 1, 4}, {2, 8, 4}, {2, 7, 4}},
       {9}, {0, 1, 3, 5, 6, 7}, 12, {&FloodStats::shatters}},
  };
  FloodScratch s;
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    const Instance in = fixture_instance(f);
    FloodResult out;
    // Runs flood_match directly first, so the stats checked below come from this fixture alone;
    // check_instance then runs it again against the oracle.
    ASSERT_TRUE(flood_match(in.g, in.defects, s, out));
    EXPECT_EQ(out.weight, f.weight);
    for (const auto event : f.events) EXPECT_GT(s.stats().*event, 0u);
    check_instance(in, s, f.name);
  }
}

TEST(FloodMatcher, OddComponentWithoutBoundaryIsUnmatchedAndTheRestStillOptimal) {
  // Nodes 0..5: a path with a boundary node at 5. Nodes 6..9: a path without boundary holding
  // three defects. Node 10: isolated, holding one defect.
  const std::vector<FloodEdge> edges = {{0, 1, 2}, {1, 2, 2}, {2, 3, 2}, {3, 4, 2}, {4, 5, 1},
                                        {6, 7, 1}, {7, 8, 1}, {8, 9, 1}};
  std::vector<uint8_t> boundary(11, 0);
  boundary[5] = 1;
  // Defect indices map to nodes 0, 7, 1, 10, 6, 4, 9. Nodes 0 and 1 pair at weight 2 and node 4
  // reaches boundary 5 at weight 1. Nodes 6, 7 and 9 form an odd component with no boundary, and
  // 10 is alone, so those four stay unmatched.
  const Instance in{make_graph(11, edges, boundary), {0, 7, 1, 10, 6, 4, 9}};
  FloodScratch s;
  FloodResult out;
  EXPECT_FALSE(flood_match(in.g, in.defects, s, out));
  const std::vector<int64_t> expected = {2, kFloodUnmatched, 0, kFloodUnmatched, kFloodUnmatched, kFloodToBoundary,
                                         kFloodUnmatched};
  EXPECT_EQ(out.partner, expected);
  // Unmatched defects add nothing to the weight.
  EXPECT_EQ(out.weight, 2u + 1u);
  check_instance(in, s, "odd component");
}

TEST(FloodMatcher, RefusesInvalidInputAndStaysUsableAfterwards) {
  std::mt19937_64 rng(3);
  // The 4 x 4 grid has nodes 0..15 and boundary nodes 16 and 17, so 18 is just past the graph.
  const FloodGraph grid = lattice(4, 4, 1, true, 1, 3, rng);  // nodes 0..15, boundary 16 and 17
  FloodGraph short_offsets = grid;
  short_offsets.offset.pop_back();
  FloodGraph short_boundary = grid;
  short_boundary.is_boundary.pop_back();
  struct Case {
    const char* name;
    const FloodGraph* g;
    std::vector<uint32_t> defects;
  };
  const Case cases[] = {
      {"duplicate defect", &grid, {1, 5, 1}},
      {"boundary node as a defect", &grid, {2, 16}},
      {"defect index past the graph", &grid, {3, 18}},
      {"defect index far past the graph", &grid, {UINT32_MAX, 4}},
      {"offsets one short", &short_offsets, {1, 2}},
      {"boundary flags one short", &short_boundary, {1, 2}},
  };
  FloodScratch s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloodResult out;
    // Stale contents, so the checks below prove that a refusal overwrites every field.
    out.weight = 99;
    out.path_slots.assign(3, 7);
    EXPECT_FALSE(flood_match(*c.g, c.defects, s, out));
    // A refusal marks every defect unmatched, sets the weight to 0 and leaves no paths.
    EXPECT_EQ(out.partner, std::vector<int64_t>(c.defects.size(), kFloodUnmatched));
    EXPECT_EQ(out.weight, 0u);
    EXPECT_TRUE(out.path_slots.empty());
    // The same scratch still matches a valid set exactly after a refused one.
    Instance ok{grid, {1, 5, 6, 12, 15}};
    check_instance(ok, s, "after a refusal");
  }
  FloodResult out;
  // An empty defect list succeeds with an empty result.
  EXPECT_TRUE(flood_match(grid, std::vector<uint32_t>{}, s, out));
  EXPECT_TRUE(out.partner.empty());
  EXPECT_EQ(out.weight, 0u);
}

TEST(FloodMatcher, GrownScratchMatchesWithoutAllocating) {
  std::mt19937_64 rng(21);
  std::vector<Instance> instances;
  const FloodGraph cube = lattice(7, 7, 7, true, 1, 9, rng);
  const FloodGraph grid = lattice(20, 20, 1, true, 1, 1, rng);
  for (size_t k : {0, 3, 17, 40, 90}) {
    instances.push_back(Instance{cube, sample_defects(cube, k, rng)});
    instances.push_back(Instance{grid, sample_defects(grid, k, rng)});
  }
  FloodScratch s;
  FloodResult out;
  std::vector<uint64_t> weights;
  // Warm-up pass: grows the scratch and out to the largest need and records each weight as the
  // reference.
  for (const Instance& in : instances) {
    flood_match(in.g, in.defects, s, out);
    weights.push_back(out.weight);
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < instances.size(); ++i) {
      const long before = sylvix::testing::allocation_count();
      const bool ok = flood_match(instances[i].g, instances[i].defects, s, out);
      // Any heap allocation inside flood_match on an already seen instance shows up here,
      // including any growth of out.
      EXPECT_EQ(sylvix::testing::allocation_count() - before, 0) << "instance " << i;
      EXPECT_TRUE(ok);
      EXPECT_EQ(out.weight, weights[i]);
    }
  }
}

TEST(FloodGraph, BuildsCsrAndValidatesShapeRangeAndSymmetry) {
  FloodGraph g;
  // Self-loop 2-2 is dropped. Node 0 gets [1], node 1 gets [0, 2, 3], node 2 gets [1] and node 3
  // gets [1], which gives offsets 0, 1, 4, 5, 6.
  ASSERT_TRUE(build_flood_graph(4, std::vector<FloodEdge>{{0, 1, 3}, {1, 2, 0}, {2, 2, 5}, {1, 3, 7}},
                                std::vector<uint8_t>{0, 0, 0, 1}, g));
  EXPECT_EQ(g.offset, (std::vector<uint64_t>{0, 1, 4, 5, 6}));  // the self-loop is dropped
  EXPECT_EQ(g.target, (std::vector<uint32_t>{1, 0, 2, 3, 1, 1}));
  EXPECT_TRUE(flood_graph_valid(g));
  // The cases are refused in turn: node 3 is out of range for 3 nodes, the weight is over the
  // limit, and boundary flags have the wrong length. The call at 591 shows that an empty flag
  // vector is accepted.
  EXPECT_FALSE(build_flood_graph(3, std::vector<FloodEdge>{{0, 3, 1}}, {}, g));
  EXPECT_FALSE(build_flood_graph(3, std::vector<FloodEdge>{{0, 1, kFloodMaxWeight + 1}}, {}, g));
  EXPECT_FALSE(build_flood_graph(3, {}, std::vector<uint8_t>{0, 1}, g));

  // Slots are 0→1, 1→0, 1→2, 2→1 with weights 2, 2, 4, 4 and offsets 0, 1, 3, 4; each edit below
  // breaks one rule of this layout.
  ASSERT_TRUE(build_flood_graph(3, std::vector<FloodEdge>{{0, 1, 2}, {1, 2, 4}}, {}, g));
  struct Broken {
    const char* name;
    std::function<void(FloodGraph&)> edit;
  };
  const Broken broken[] = {
      {"asymmetric weight", [](FloodGraph& h) { h.weight[0] = 5; }},
      {"target out of range", [](FloodGraph& h) { h.target[1] = 3; }},
      {"offsets decrease", [](FloodGraph& h) { h.offset[1] = 2, h.offset[2] = 1; }},
      {"offsets end short of the slots", [](FloodGraph& h) { h.offset[3] = 3; }},
      {"boundary flags missing", [](FloodGraph& h) { h.is_boundary.clear(); }},
      {"weight above the limit", [](FloodGraph& h) { h.weight[0] = h.weight[1] = kFloodMaxWeight + 1; }},
  };
  for (const Broken& b : broken) {
    FloodGraph h = g;
    b.edit(h);
    EXPECT_FALSE(flood_graph_valid(h)) << b.name;
  }
}

// Graph contents are only checked by flood_graph_valid; a caller that skips it gets wrong
// matchings, never a crash, a hang or a result of the wrong shape.
TEST(FloodMatcher, CorruptGraphContentsNeitherCrashNorHang) {
  std::mt19937_64 rng(9);
  FloodScratch s;
  FloodResult out;
  for (int it = 0; it < 20000; ++it) {
    // At least two nodes, so rng() % n is defined and offset has at least three entries.
    const uint32_t n = 2 + rng() % 12;
    std::vector<FloodEdge> edges;
    for (uint32_t i = rng() % (3 * n); i > 0; --i) {
      edges.push_back(FloodEdge{uint32_t(rng() % n), uint32_t(rng() % n), uint32_t(rng() % 5)});
    }
    std::vector<uint8_t> boundary(n);
    for (auto& b : boundary) b = rng() % 5 == 0;
    FloodGraph g = make_graph(n, edges, boundary);
    for (auto& w : g.weight) {
      if (rng() % 4 == 0) w = rng() % 7;  // asymmetric
    }
    // Targets up to n + 2, past the node range.
    if (rng() % 10 == 0 && !g.target.empty()) g.target[rng() % g.target.size()] = n + rng() % 3;
    // Overwrites one offset with any value up to two past the slot count, which can make offsets
    // decrease or overrun.
    if (rng() % 10 == 0) g.offset[rng() % (n + 1)] = rng() % (g.target.size() + 3);
    std::vector<uint32_t> defects;
    for (uint32_t v = 0; v < n; ++v) {
      if (!boundary[v] && rng() % 2) defects.push_back(v);
    }
    flood_match(g, defects, s, out);
    // Only the result's shape is checked; its contents may be wrong.
    ASSERT_EQ(out.partner.size(), defects.size());
    ASSERT_EQ(out.path_offset.size(), out.path_defect.size() + 1);
    ASSERT_EQ(out.path_offset.back(), out.path_slots.size());
  }
}

TEST(FloodMatcher, RunningOutOfMemoryIsRefusedAndTheNextCallRecovers) {
  std::mt19937_64 rng(4);
  // 10 x 10 x 10 + 2 boundary nodes = 1002 nodes, times 4 bytes = 4008 bytes.
  const FloodGraph cube = lattice(10, 10, 10, true, 1, 5, rng);  // 1002 nodes: 4008-byte node arrays
  const Instance in{cube, {5, 250, 777, 901}};
  FloodScratch s;
  FloodResult out;
  // Fails every allocation of exactly one uint32_t per node; setting 0 afterwards lets allocations
  // succeed again.
  sylvix::testing::fail_allocations_of_size(size_t{cube.n_nodes} * sizeof(uint32_t));
  const bool ok = flood_match(in.g, in.defects, s, out);
  sylvix::testing::fail_allocations_of_size(0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out.partner, std::vector<int64_t>(4, kFloodUnmatched));
  EXPECT_EQ(out.weight, 0u);
  // The same scratch, after the failed call, must give the exact answer.
  check_instance(in, s, "after running out of memory");
  FloodScratch moved = std::move(s);
  // The moved-from scratch must still work, as well as the one it was moved into.
  check_instance(in, s, "moved-from scratch");
  check_instance(in, moved, "moved-to scratch");
}

}  // namespace
}  // namespace sylvix::matching
