/*
 * Turns a check list and a syndrome into a graph for the neural predecoder: checks become nodes,
 * every pair of checks that share a qubit gets an edge, and the adjacency is stored flat with
 * per-node offsets. build_detector_graph fills the edge and node feature rows. update_syndrome
 * later rewrites only the syndrome-dependent node slots (3 and 8) for a new shot. enrich_features
 * appends three slots per node. Both later calls need a built graph, and they reuse its visited
 * and touched buffers and its degree, adjacency and edge arrays.
 */
#include "neural/gnn_graph.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "core/format.h"

namespace sylvix::neural {

namespace {

// Depth-2 search from every node: the number of nodes found (the start included) whose syndrome
// byte is exactly 1. Flags are cleared through the touched list, so a search costs only its
// neighbourhood. Returns the largest count.
uint32_t local_defect_counts(DetectorGraph& g, std::span<const uint8_t> syndrome) {
  // All zero between searches: each search clears what it set.
  if (g.visited.size() != g.n_nodes) g.visited.assign(g.n_nodes, 0);
  // Holds one count per node for the caller to normalise; update_syndrome and build_detector_graph
  // read it right after this returns.
  g.local_count.resize(g.n_nodes);
  uint32_t largest = 0;
  for (uint64_t c = 0; c < g.n_nodes; ++c) {
    g.touched.clear();
    g.touched.push_back(c);
    g.visited[c] = 1;
    // Breadth-first by levels: the touched list doubles as the queue.
    size_t level_begin = 0, level_end = 1;
    // Two expansion rounds reach every node within two hops: on the path 0-1-2-3 the search from 0
    // touches {0, 1, 2} and not 3.
    for (int depth = 0; depth < 2; ++depth) {
      for (size_t i = level_begin; i < level_end; ++i) {
        const uint64_t u = g.touched[i];
        for (uint64_t k = g.adj_offset[u]; k < g.adj_offset[u + 1]; ++k) {
          const uint64_t w = g.adj_node[k];
          if (!g.visited[w]) {
            g.visited[w] = 1;
            g.touched.push_back(w);
          }
        }
      }
      level_begin = level_end;
      level_end = g.touched.size();
    }
    uint32_t count = 0;
    for (uint64_t t : g.touched) {
      // Counts only bytes equal to 1, so any other nonzero syndrome value is not a defect here.
      count += syndrome[t] == 1;
      // Resetting each touched flag keeps visited all zero for the next start node and the next
      // call.
      g.visited[t] = 0;
    }
    g.local_count[c] = count;
    largest = std::max(largest, count);
  }
  return largest;
}

}  // namespace

// Positions and types are checked only when given; an absent one passes.
core::Status validate_graph_input(uint64_t n_checks, size_t syndrome_len, std::optional<size_t> positions_len,
                                  std::optional<size_t> types_len) {
  if (syndrome_len != n_checks) return core::invalid_input(core::fmt(kMsgGraphSyndromeLength, syndrome_len, n_checks));
  if (positions_len && *positions_len != n_checks) {
    return core::invalid_input(core::fmt(kMsgGraphPositionsLength, *positions_len, n_checks));
  }
  if (types_len && *types_len != n_checks) {
    return core::invalid_input(core::fmt(kMsgGraphTypesLength, *types_len, n_checks));
  }
  return core::Status::success();
}

DetectorGraph build_detector_graph(const core::CheckList& checks, std::span<const uint8_t> syndrome,
                                   const std::optional<std::vector<std::pair<double, double>>>& positions,
                                   const std::optional<std::vector<uint8_t>>& types,
                                   const std::optional<std::vector<double>>& base_weights,
                                   std::optional<uint64_t> n_qubits_arg) {
  DetectorGraph g;
  const uint64_t n = checks.n_checks();
  g.n_nodes = n;

  // With no n_qubits and no listed qubit, this stays 1, so `listed` ends at 0 and no edges are
  // made.
  uint64_t n_qubits = 1;
  if (n_qubits_arg) {
    n_qubits = *n_qubits_arg;
  } else if (!checks.qubits.empty()) {
    n_qubits = uint64_t{*std::max_element(checks.qubits.begin(), checks.qubits.end())} + 1;
  }
  // Only qubits that some check lists can have checks: the incidence is sized by them, not by
  // n_qubits (which may be huge).
  uint64_t listed = 0;
  // Qubits at or past n_qubits are left out entirely, so they neither join checks nor mark a
  // boundary.
  for (uint32_t q : checks.qubits) {
    if (q < n_qubits) listed = std::max<uint64_t>(listed, uint64_t{q} + 1);
  }
  // Counting sort of the incidence. inc[inc_offset[q] .. inc_offset[q + 1]) lists q's checks in
  // ascending check order, because checks are visited in order.
  std::vector<uint64_t> inc_offset(listed + 1, 0);
  for (uint32_t q : checks.qubits) {
    if (q < n_qubits) ++inc_offset[q + 1];
  }
  for (uint64_t q = 0; q < listed; ++q) inc_offset[q + 1] += inc_offset[q];
  std::vector<uint32_t> inc(inc_offset[listed]);
  {
    std::vector<uint64_t> fill(inc_offset.begin(), inc_offset.end() - 1);
    for (uint64_t c = 0; c < n; ++c) {
      for (uint32_t q : checks.check(c)) {
        if (q < n_qubits) inc[fill[q]++] = static_cast<uint32_t>(c);
      }
    }
  }

  // Without positions, check c sits at (c, 0), so every edge then has equal y and f[2] = 1.
  auto pos = [&](uint64_t c) -> std::pair<double, double> {
    if (positions) return (*positions)[c];
    return {static_cast<double>(c), 0.0};
  };

  // Edges, in qubit order then pair order; adjacency counted first so it can be laid out flat in
  // the same per-node order as appending would give.
  std::vector<uint64_t> degree(n, 0);
  // A qubit in k checks yields k(k-1)/2 edges and adds k - 1 to each of those checks' degree. For
  // k = 3 that is 3 edges and 2 more neighbours each.
  for (uint64_t q = 0; q < listed; ++q) {
    const uint64_t k = inc_offset[q + 1] - inc_offset[q];
    if (k < 2) continue;
    g.n_edges += k * (k - 1) / 2;
    for (uint64_t i = inc_offset[q]; i < inc_offset[q + 1]; ++i) degree[inc[i]] += k - 1;
  }
  g.edge_src.reserve(g.n_edges);
  g.edge_dst.reserve(g.n_edges);
  g.edge_qubit_id.reserve(g.n_edges);
  g.edge_features.assign(g.n_edges * kEdgeFeatureDim, 0.0);
  g.adj_offset.assign(n + 1, 0);
  for (uint64_t v = 0; v < n; ++v) g.adj_offset[v + 1] = g.adj_offset[v] + degree[v];
  g.adj_node.resize(g.adj_offset[n]);
  g.adj_edge.resize(g.adj_offset[n]);
  // Write cursors per node. Filling in the same qubit-then-pair order as the edges keeps each
  // node's adjacency in edge order.
  std::vector<uint64_t> fill(g.adj_offset.begin(), g.adj_offset.end() - 1);
  double longest = 0.0;
  for (uint64_t q = 0; q < listed; ++q) {
    const uint64_t b = inc_offset[q], end = inc_offset[q + 1];
    for (uint64_t i = b; i < end; ++i) {
      for (uint64_t j = i + 1; j < end; ++j) {
        // e is the index the edge is about to get, since edges are appended one at a time.
        const uint64_t a = inc[i], c = inc[j], e = g.edge_src.size();
        g.edge_src.push_back(a);
        g.edge_dst.push_back(c);
        g.edge_qubit_id.push_back(static_cast<uint32_t>(q));
        double* f = g.edge_features.data() + e * kEdgeFeatureDim;
        // Slot 0 is the qubit's base weight, 1.0 when none is given for it.
        f[0] = base_weights && q < base_weights->size() ? (*base_weights)[q] : 1.0;
        const auto [x1, y1] = pos(a);
        const auto [x2, y2] = pos(c);
        f[1] = std::fabs(x1 - x2) + std::fabs(y1 - y2);
        f[2] = y1 == y2 ? 1.0 : 0.0;
        f[3] = x1 == x2 ? 1.0 : 0.0;
        f[4] = 1.0;
        if (f[1] > longest) longest = f[1];
        g.adj_node[fill[a]] = c;
        g.adj_edge[fill[a]++] = e;
        g.adj_node[fill[c]] = a;
        g.adj_edge[fill[c]++] = e;
      }
    }
  }
  // The floor of 1 keeps short layouts from being scaled up. Longest 4 turns a length of 2 into
  // 0.5, while longest 0.5 leaves lengths as they are.
  const double dist_scale = std::max(1.0, longest);
  for (uint64_t e = 0; e < g.n_edges; ++e) g.edge_features[e * kEdgeFeatureDim + 1] /= dist_scale;

  // Boundary checks: the only check of some qubit.
  std::vector<uint8_t> boundary(n, 0);
  // A check is on the boundary when it is the only listed check of some qubit.
  for (uint64_t q = 0; q < listed; ++q) {
    if (inc_offset[q + 1] - inc_offset[q] == 1) boundary[inc[inc_offset[q]]] = 1;
  }

  // Boundary distance: breadth-first from every boundary check at once.
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> dist(n, inf);
  std::deque<uint64_t> queue;
  for (uint64_t c = 0; c < n; ++c) {
    if (boundary[c]) {
      dist[c] = 0.0;
      queue.push_back(c);
    }
  }
  while (!queue.empty()) {
    const uint64_t u = queue.front();
    queue.pop_front();
    for (uint64_t k = g.adj_offset[u]; k < g.adj_offset[u + 1]; ++k) {
      const uint64_t w = g.adj_node[k];
      // Unit steps from all boundary checks at once give each node its hop count to the nearest
      // one.
      if (dist[u] + 1.0 < dist[w]) {
        dist[w] = dist[u] + 1.0;
        queue.push_back(w);
      }
    }
  }
  // Nodes with no path to a boundary get n, which is above any real hop count (at most n - 1).
  for (double& d : dist) {
    if (d == inf) d = static_cast<double>(n);
  }

  // Also fills g.local_count for slot 8.
  const uint32_t largest_count = local_defect_counts(g, syndrome);

  uint64_t largest_degree = 0;
  double largest_dist = 0.0;
  for (uint64_t c = 0; c < n; ++c) {
    largest_degree = std::max(largest_degree, g.degree(c));
    largest_dist = std::max(largest_dist, dist[c]);
  }
  // Every scale is at least 1, which avoids division by zero on empty or edgeless graphs.
  const double degree_scale = static_cast<double>(std::max<uint64_t>(largest_degree, 1));
  const double count_scale = std::max(static_cast<double>(largest_count), 1.0);
  const double distance_scale = std::max(largest_dist, 1.0);
  double x_scale = 1.0, y_scale = 1.0;
  if (positions) {
    for (const auto& [x, y] : *positions) {
      if (x > x_scale) x_scale = x;
      if (y > y_scale) y_scale = y;
    }
  } else {
    // Default x becomes c / n, in [0, 1); slot 2 is never written and stays 0.
    x_scale = static_cast<double>(std::max<uint64_t>(n, 1));
  }

  g.node_dim = kNodeFeatureDim;
  g.node_features.assign(n * kNodeFeatureDim, 0.0);
  for (uint64_t c = 0; c < n; ++c) {
    double* f = g.node_features.data() + c * kNodeFeatureDim;
    const auto [x, y] = pos(c);
    f[0] = x / x_scale;
    f[1] = y / y_scale;
    f[3] = static_cast<double>(syndrome[c]);
    // Without types, every node reads as a nonzero type: f[4] = 1 and f[5] = 0.
    f[4] = (!types || (*types)[c] != 0) ? 1.0 : 0.0;
    f[5] = (types && (*types)[c] == 0) ? 1.0 : 0.0;
    f[6] = boundary[c] ? 1.0 : 0.0;
    f[7] = static_cast<double>(g.degree(c)) / degree_scale;
    f[8] = static_cast<double>(g.local_count[c]) / count_scale;
    f[9] = dist[c] / distance_scale;
  }
  return g;
}

void update_syndrome(DetectorGraph& g, std::span<const uint8_t> syndrome) {
  // Recomputes the local counts and rescales by the new largest, so slot 8 of the shot with the
  // most local defects reaches 1. It indexes syndrome up to n_nodes unchecked;
  // update_syndrome_checked guards the length. Stepping by g.node_dim keeps it valid after
  // enrich_features.
  const double scale = std::max(static_cast<double>(local_defect_counts(g, syndrome)), 1.0);
  for (uint64_t c = 0; c < g.n_nodes; ++c) {
    double* f = g.node_features.data() + c * g.node_dim;
    f[3] = static_cast<double>(syndrome[c]);
    f[8] = static_cast<double>(g.local_count[c]) / scale;
  }
}

core::Status update_syndrome_checked(DetectorGraph& graph, std::span<const uint8_t> syndrome) {
  if (syndrome.size() != graph.n_nodes) {
    return core::invalid_input(core::fmt(kMsgGraphUpdateLength, syndrome.size(), graph.n_nodes));
  }
  update_syndrome(graph, syndrome);
  return core::Status::success();
}

// Copies each node's existing slots and appends three; a second call appends three more.
void enrich_features(DetectorGraph& g, const std::optional<std::vector<double>>& llr_priors) {
  const uint64_t n = g.n_nodes, old_dim = g.node_dim, dim = old_dim + 3;
  std::vector<double> out(n * dim, 0.0);
  for (uint64_t v = 0; v < n; ++v) {
    std::copy_n(g.node_features.data() + v * old_dim, old_dim, out.data() + v * dim);
  }

  // Slot +0, short-cycle score: held at 0.0. Its normalisation starts every node at a cycle
  // length of 4, so a true 3-/4-cycle search would only flag triangles (none on the square
  // lattices of matching codes, and 0 again when every node is on one); the constant keeps
  // enriched inputs identical to those other predecoders were trained on.

  // Slot +1, neighbour-degree spread, against twice the mean degree.
  double degree_sum = 0.0;
  for (uint64_t v = 0; v < n; ++v) degree_sum += static_cast<double>(g.degree(v));
  // The scale is twice the mean degree, at least 1. With mean degree 4 and neighbour degrees {2,
  // 4, 6}, the standard deviation 1.63 divided by 8 gives about 0.20.
  const double spread_scale = std::max(2.0 * degree_sum / static_cast<double>(std::max<uint64_t>(n, 1)), 1.0);
  for (uint64_t v = 0; v < n; ++v) {
    const uint64_t k = g.degree(v);
    // Isolated nodes keep a spread of 0.
    if (k == 0) continue;
    double sum = 0.0;
    for (uint64_t i = g.adj_offset[v]; i < g.adj_offset[v + 1]; ++i) sum += static_cast<double>(g.degree(g.adj_node[i]));
    const double mean = sum / static_cast<double>(k);
    double sq = 0.0;
    for (uint64_t i = g.adj_offset[v]; i < g.adj_offset[v + 1]; ++i) {
      const double d = static_cast<double>(g.degree(g.adj_node[i])) - mean;
      sq += d * d;
    }
    const double s = std::sqrt(sq / static_cast<double>(k)) / spread_scale;
    out[v * dim + old_dim + 1] = std::clamp(s, 0.0, 1.0);
  }

  // Slot +2, prior-weight spread: coefficient of variation of |prior(src) x base weight| over
  // the edges at each node.
  std::vector<double> abs_sum(n, 0.0), sq_sum(n, 0.0);
  std::vector<uint64_t> count(n, 0);
  for (uint64_t e = 0; e < g.n_edges; ++e) {
    const uint64_t s = g.edge_src[e], d = g.edge_dst[e];
    // The prior is looked up by the edge's source check, 1.0 when absent, and the same product is
    // credited to both endpoints.
    const double prior = llr_priors && s < llr_priors->size() ? (*llr_priors)[s] : 1.0;
    const double a = prior * g.edge_features[e * kEdgeFeatureDim];
    for (uint64_t v : {s, d}) {
      abs_sum[v] += std::fabs(a);
      sq_sum[v] += a * a;
      ++count[v];
    }
  }
  for (uint64_t v = 0; v < n; ++v) {
    if (count[v] == 0) continue;
    const double cnt = static_cast<double>(count[v]);
    const double m = abs_sum[v] / cnt;
    // Standard deviation over mean of |a|, capped at 1. Edges with a = 1 and a = 3 give mean 2,
    // mean square 5, deviation 1, so 0.5. A near-zero mean yields 0.
    out[v * dim + old_dim + 2] = m > 1e-9 ? std::min(std::sqrt(std::max(sq_sum[v] / cnt - m * m, 0.0)) / m, 1.0) : 0.0;
  }

  // Features and node_dim change together, so rows stay node_dim wide for later updates.
  g.node_features = std::move(out);
  g.node_dim = dim;
}

}  // namespace sylvix::neural
