/*
 * Builds the flooding matcher's CSR graph and checks one for consistency. build_flood_graph
 * validates every edge before allocating, counts each node's degree, turns the counts into offsets
 * by a prefix sum, then writes both directions of each edge; flood_graph_valid re-derives the same
 * invariants from a finished graph.
 */
#include "matching/flood_graph.h"

#include <algorithm>
#include <tuple>

namespace sylvix::matching {

bool build_flood_graph(uint32_t n_nodes, std::span<const FloodEdge> edges, std::span<const uint8_t> is_boundary,
                       FloodGraph& out) {
  // Cleared first, so every false return leaves out empty.
  out = FloodGraph{};
  if (!is_boundary.empty() && is_boundary.size() != n_nodes) return false;
  for (const FloodEdge& e : edges) {
    if (e.u >= n_nodes || e.v >= n_nodes || e.weight > kFloodMaxWeight) return false;
  }
  FloodGraph g;
  g.n_nodes = n_nodes;
  // Degrees are counted into offset[u + 1] so the prefix sum below yields start offsets directly:
  // edges (0,1),(1,2) on three nodes count [0,1,2,1], summed to [0,1,3,4].
  g.offset.assign(static_cast<size_t>(n_nodes) + 1, 0);
  for (const FloodEdge& e : edges) {
    if (e.u == e.v) continue;
    ++g.offset[e.u + 1];
    ++g.offset[e.v + 1];
  }
  for (uint32_t u = 0; u < n_nodes; ++u) g.offset[u + 1] += g.offset[u];
  g.target.resize(g.offset[n_nodes]);
  g.weight.resize(g.offset[n_nodes]);
  // Each node's next free slot, so its slots keep input order.
  std::vector<uint64_t> fill(g.offset.begin(), g.offset.end() - 1);
  for (const FloodEdge& e : edges) {
    if (e.u == e.v) continue;
    g.target[fill[e.u]] = e.v;
    g.weight[fill[e.u]++] = e.weight;
    g.target[fill[e.v]] = e.u;
    g.weight[fill[e.v]++] = e.weight;
  }
  g.is_boundary.assign(n_nodes, 0);
  // Only the low bit counts; an empty is_boundary leaves every node non-boundary.
  for (uint32_t u = 0; u < is_boundary.size(); ++u) g.is_boundary[u] = is_boundary[u] & 1;
  out = std::move(g);
  return true;
}

bool flood_graph_valid(const FloodGraph& g) {
  if (g.offset.size() != static_cast<size_t>(g.n_nodes) + 1 || g.is_boundary.size() != g.n_nodes) return false;
  if (g.offset[0] != 0 || g.offset[g.n_nodes] != g.target.size() || g.weight.size() != g.target.size()) return false;
  for (uint32_t u = 0; u < g.n_nodes; ++u) {
    if (g.offset[u] > g.offset[u + 1]) return false;
  }
  // Symmetry as multisets: the slots read forwards and backwards must be the same list.
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> fwd, bwd;
  fwd.reserve(g.target.size());
  bwd.reserve(g.target.size());
  for (uint32_t u = 0; u < g.n_nodes; ++u) {
    for (uint64_t k = g.offset[u]; k < g.offset[u + 1]; ++k) {
      const uint32_t v = g.target[k];
      if (v >= g.n_nodes || g.weight[k] > kFloodMaxWeight) return false;
      fwd.emplace_back(u, v, g.weight[k]);
      bwd.emplace_back(v, u, g.weight[k]);
    }
  }
  // Sorting makes the check multiset equality, so parallel edges must each have a reverse slot of
  // equal weight.
  std::sort(fwd.begin(), fwd.end());
  std::sort(bwd.begin(), bwd.end());
  return fwd == bwd;
}

}  // namespace sylvix::matching
