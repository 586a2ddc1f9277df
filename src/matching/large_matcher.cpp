// Large-instance matcher: a minimum-weight edge set with odd degree at every defect, solved as a
// minimum-weight perfect matching by LEMON.
//
// Both reductions work on a small multigraph: the defects, plus one node R standing for all
// virtual vertices together (they accept any degree, so only the number of edges they take as a
// whole matters, and that parity is fixed: D defects of odd degree leave R with degree D mod 2).
// With non-negative weights an optimum never uses an edge between virtual vertices, two parallel
// edges, or the dearer of two parallel edges, so only the cheapest edge per (defect, defect) and
// per (defect, R) pair is kept. A defect may need degree 3 or more (a defect joined to three
// others and nothing else); giving every defect a single partner on the given edges misses that.
//
// Closure: the optimum is a union of edge-disjoint paths pairing the defects (and R when D is
// odd), so it costs what a minimum perfect matching of those terminals on shortest-path
// distances costs; the symmetric difference of the matched shortest paths reaches it. One
// Dijkstra per terminal plus a matching on t terminals and up to t(t-1)/2 edges: quick for a few
// hundred defects, but quadratic in memory and cubic in time beyond. Small closures with moderate
// weights take one Floyd-Warshall over a flat matrix instead, far cheaper than the heaps: it
// minimises (distance, hop count) packed into one integer, so every step towards the far end
// lowers the key even across zero-weight edges, and walking the key down is a shortest path.
//
// Gadget: every kept edge becomes one node, which the matching must place inside the gadget of
// one of the edge's two ends: inside the gadget of its "owner" end it costs nothing and means
// "not chosen", inside the gadget of the other end it costs the edge's weight and means "chosen".
// A vertex's gadget has a perfect matching exactly when the number of edge nodes placed in it
// has one fixed parity; chosen owned edges leave the gadget and chosen foreign ones enter it, so
// that fixes the parity of the vertex's degree. A gadget over k edge nodes is a chain of small
// cliques: each clique holds a carry node from the previous one, a few edge nodes and a fresh
// carry for the next one; the carry stays free for the next clique exactly when an even number of
// the clique's other nodes are placed in it, so the carry passes the parity along and the last
// clique, with or without one extra node, fixes it. A clique edge costs the weights of the
// foreign edge nodes it matches. With m kept edges and kCliqueSize 4 that is about 2m nodes and
// 6m edges, linear in the input (LEMON's bound is O(n m log n) on these counts), where one clique
// over all boundary copies would grow with the square of the number of boundary edges.

#include "matching/large_matcher.h"

// LEMON's maps copy default-constructed arcs whose id is left unset; harmless, but GCC warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <lemon/matching.h>
#include <lemon/smart_graph.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace sylvix::matching {
namespace {

using Graph = lemon::SmartGraph;
using WeightMap = Graph::EdgeMap<int64_t>;
using Matcher = lemon::MaxWeightedPerfectMatching<Graph, WeightMap>;

// Up to this many terminals the closure is faster than the gadget graph; beyond it the closure's
// t^2 / 2 edges make it slower and hungry for memory.
constexpr size_t kClosureMaxTerminals = 400;
// Up to this many terminals a complete closure is matched by the exact matcher's dense form.
constexpr size_t kDenseClosureMax = 128;

// Largest clique in a gadget; each clique in the middle of a chain takes kCliqueSize - 2 edge
// nodes. Larger cliques mean fewer carry nodes but more edges per edge node.
constexpr size_t kCliqueSize = 4;

// LEMON scales integer weights by 4 and keeps potentials that can add up the weights along an
// alternating path, so the largest weight times the node count must stay far below 2^63.
constexpr uint64_t kWeightBudget = uint64_t{1} << 58;

constexpr uint32_t kNoVertex = std::numeric_limits<uint32_t>::max();
constexpr int64_t kUnreached = std::numeric_limits<int64_t>::max();
// Floyd-Warshall's "no path yet": the sum of two of them still fits in int64_t.
constexpr int64_t kKeyUnreached = std::numeric_limits<int64_t>::max() / 4;

// An input edge mapped to the multigraph: a < b are defect numbers, or b = D for R.
struct KeptEdge {
  uint32_t a;
  uint32_t b;
  int64_t weight;
  size_t index;
};

// One adjacency entry of the multigraph.
struct Step {
  uint32_t to;
  uint32_t edge;
  int64_t weight;
};

// One member of a gadget: a node and what placing it there costs.
struct Member {
  int node;
  int64_t cost;
};

struct GadgetEdge {
  int x;
  int y;
  int64_t cost;
  uint32_t vertex;  // whose gadget
};

// Working arrays reused by every call on a thread; they hold nothing between calls.
struct Scratch {
  std::vector<uint64_t> defects;
  std::vector<uint64_t> virtuals;
  std::vector<KeptEdge> kept;
  // closure
  std::vector<uint32_t> step_offset;
  std::vector<uint32_t> step_fill;
  std::vector<Step> steps;
  std::vector<uint32_t> terminals;
  std::vector<int64_t> dist;  // one row of all vertices per terminal
  std::vector<uint32_t> pred;  // kept edge reaching each vertex, per terminal
  std::vector<int64_t> keys;  // Floyd-Warshall matrix of (distance / key_unit << hop_bits) + hops
  std::vector<int32_t> keys32;  // the same when it fits (narrow_keys)
  int64_t key_unit = 1;
  bool narrow_keys = false;
  std::vector<std::pair<int64_t, uint32_t>> heap;
  std::vector<std::pair<int, int>> pairs;
  std::vector<uint8_t> in_set;
  std::vector<int64_t> mate;  // terminal partner, -1 when unmatched
  std::vector<CandidateEdge> dense_edges;
  std::vector<CandidateEdge> join_edges;
  std::vector<int64_t> pair_weights;  // t x t closure weights for the perfect matching
  // gadget
  std::vector<uint32_t> member_offset;
  std::vector<uint32_t> member_fill;
  std::vector<Member> members;
  std::vector<Member> clique;
  std::vector<GadgetEdge> gadget_edges;
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Position of `vertex` in the sorted list, or kNoVertex.
uint32_t find_sorted(const std::vector<uint64_t>& sorted, uint64_t vertex) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), vertex);
  if (it == sorted.end() || *it != vertex) return kNoVertex;
  return static_cast<uint32_t>(it - sorted.begin());
}

int64_t divide_rounded(int64_t value, int64_t divisor) {
  return value / divisor + (value % divisor >= (divisor + 1) / 2 ? 1 : 0);
}

// The divisor that brings `largest` times `nodes` within the budget (1 when it already is).
int64_t weight_divisor(int64_t largest, size_t nodes) {
  const uint64_t limit = std::max<uint64_t>(1, kWeightBudget / (static_cast<uint64_t>(nodes) + 2));
  if (static_cast<uint64_t>(largest) <= limit) return 1;
  return static_cast<int64_t>(static_cast<uint64_t>(largest) / limit + 1);
}

std::vector<size_t> chosen_indices(const Scratch& s) {
  std::vector<size_t> chosen;
  for (size_t j = 0; j < s.kept.size(); ++j) {
    if (s.in_set[j]) chosen.push_back(s.kept[j].index);
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// ---- closure ----

// LEMON's perfect matching on the closure's reachable pairs; leaves s.mate empty when none exists.
void solve_closure_with_lemon(Scratch& s, size_t t, size_t n_local, int64_t divisor) {
  Graph graph;
  graph.reserveNode(static_cast<int>(t));
  graph.reserveEdge(static_cast<int>(s.pairs.size()));
  for (size_t i = 0; i < t; ++i) graph.addNode();
  for (const auto& [i, j] : s.pairs) graph.addEdge(Graph::nodeFromId(i), Graph::nodeFromId(j));
  // LEMON maximises, so distances enter negated.
  WeightMap weight(graph);
  for (size_t p = 0; p < s.pairs.size(); ++p) {
    const auto [i, j] = s.pairs[p];
    const int64_t d = s.dist[static_cast<size_t>(i) * n_local + s.terminals[static_cast<size_t>(j)]];
    weight[Graph::edgeFromId(static_cast<int>(p))] = -(divisor == 1 ? d : divide_rounded(d, divisor));
  }
  Matcher matcher(graph, weight);
  if (!matcher.run()) return;
  s.mate.resize(t);
  for (size_t i = 0; i < t; ++i) s.mate[i] = Graph::id(matcher.mate(Graph::nodeFromId(static_cast<int>(i))));

}

// Pair weight in the closure as the matchings see it.
inline int64_t closure_weight(const Scratch& s, size_t n_local, size_t i, size_t j, int64_t divisor) {
  const int64_t d = s.dist[i * n_local + s.terminals[j]];
  return divisor == 1 ? d : divide_rounded(d, divisor);
}

// Shortest paths from every terminal by Dijkstra: s.dist and s.pred, one row per terminal.
void closure_distances_by_dijkstra(Scratch& s, size_t t, size_t n_local) {
  s.dist.assign(t * n_local, kUnreached);
  s.pred.assign(t * n_local, kNoVertex);
  const auto later = std::greater<std::pair<int64_t, uint32_t>>();
  for (size_t i = 0; i < t; ++i) {
    int64_t* dist = s.dist.data() + i * n_local;
    uint32_t* pred = s.pred.data() + i * n_local;
    dist[s.terminals[i]] = 0;
    s.heap.clear();
    s.heap.emplace_back(0, s.terminals[i]);
    while (!s.heap.empty()) {
      std::pop_heap(s.heap.begin(), s.heap.end(), later);
      const auto [d, v] = s.heap.back();
      s.heap.pop_back();
      if (d > dist[v]) continue;
      for (uint32_t k = s.step_offset[v]; k < s.step_offset[v + 1]; ++k) {
        const Step& step = s.steps[k];
        const int64_t next = d + step.weight;
        if (next < dist[step.to]) {
          dist[step.to] = next;
          pred[step.to] = step.edge;
          s.heap.emplace_back(next, step.to);
          std::push_heap(s.heap.begin(), s.heap.end(), later);
        }
      }
    }
  }
}

// Rows of the key matrix are padded to whole blocks of kKeyBlock so that the relaxation below
// runs on full vectors with no scalar tail.
constexpr size_t kKeyBlock = 16;

size_t key_stride(size_t n_local) { return (n_local + kKeyBlock - 1) / kKeyBlock * kKeyBlock; }

// Floyd-Warshall's relaxations over a padded key matrix: row_i = min(row_i, d_ik + row_k).
// Baseline x86-64 has no 64-bit vector compare, so wider clones are picked at load time where
// the CPU has them; the whole triple loop sits in one clone so that it is dispatched once.
template <class Key>
inline __attribute__((always_inline)) void relax_row(Key* __restrict row_i, const Key* __restrict row_k, Key d_ik,
                                                     size_t stride) {
  for (size_t j = 0; j < stride; j += kKeyBlock) {
    for (size_t q = 0; q < kKeyBlock; ++q) {
      const Key through = d_ik + row_k[j + q];
      row_i[j + q] = through < row_i[j + q] ? through : row_i[j + q];
    }
  }
}

template <class Key>
inline __attribute__((always_inline)) void relax_all_body(Key* keys, size_t n, size_t stride, Key unreached) {
  for (size_t k = 0; k < n; ++k) {
    const Key* row_k = keys + k * stride;
    for (size_t i = 0; i < n; ++i) {
      const Key d_ik = keys[i * stride + k];
      // Row k relaxes nothing into itself (its diagonal is 0), so rows i and k never overlap.
      if (i == k || d_ik >= unreached) continue;
      relax_row(keys + i * stride, row_k, d_ik, stride);
    }
  }
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void relax_all(int64_t* keys, size_t n, size_t stride, int64_t unreached) {
  relax_all_body(keys, n, stride, unreached);
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void relax_all(int32_t* keys, size_t n, size_t stride, int32_t unreached) {
  relax_all_body(keys, n, stride, unreached);
}

// Number of low bits that hold a hop count of a simple path over n_local nodes.
int hop_bits(size_t n_local) {
  int bits = 0;
  while ((size_t{1} << bits) < n_local) ++bits;
  return bits;
}

// All-pairs shortest paths by Floyd-Warshall on keys (weight << hop_bits) + 1 per edge, so a
// path's key is its distance, then its hop count; fills the key matrix (n_local rows of
// key_stride) and s.dist. Returns false, touching neither, when the closure is too large or the
// keys could overflow.
//
// Every weight is first divided by their common factor (uniform graphs give multiples of one
// step), which orders paths exactly as before; when the keys then fit, the matrix is int32 and
// twice as many entries go through each vector step.
template <class Key>
void floyd_warshall(std::vector<Key>& matrix, const Scratch& s, size_t t, size_t n, int bits, int64_t unit,
                    std::vector<int64_t>& dist) {
  constexpr Key unreached = std::numeric_limits<Key>::max() / 4;
  const size_t stride = key_stride(n);
  matrix.assign(n * stride, unreached);  // padding columns stay unreached
  Key* keys = matrix.data();
  for (size_t v = 0; v < n; ++v) keys[v * stride + v] = 0;
  for (const KeptEdge& e : s.kept) {  // one kept edge per pair
    const auto key = static_cast<Key>(((e.weight / unit) << bits) + 1);
    keys[size_t{e.a} * stride + e.b] = key;
    keys[size_t{e.b} * stride + e.a] = key;
  }
  relax_all(keys, n, stride, unreached);
  dist.resize(t * n);
  for (size_t i = 0; i < t; ++i) {
    const Key* row = keys + size_t{s.terminals[i]} * stride;
    for (size_t v = 0; v < n; ++v) {
      const Key key = row[v];
      dist[i * n + v] = key >= unreached ? kUnreached : (static_cast<int64_t>(key) >> bits) * unit;
    }
  }
}

bool closure_distances_by_keys(Scratch& s, size_t t, size_t n_local) {
  if (t > kDenseClosureMax || n_local > kDenseClosureMax + 1) return false;
  const int bits = hop_bits(n_local);
  int64_t largest = 0;
  uint64_t any_bits = 0;
  for (const KeptEdge& e : s.kept) {
    largest = std::max(largest, e.weight);
    any_bits |= static_cast<uint64_t>(e.weight);
  }
  // The common factor has exactly the power of two shared by all weights, so its search stops
  // as soon as it reaches that power (uniform graphs get there within a few edges).
  int64_t floor_unit = 1;
  while (any_bits != 0 && (any_bits & 1) == 0) {
    any_bits >>= 1;
    floor_unit <<= 1;
  }
  int64_t unit = 0;
  for (const KeptEdge& e : s.kept) {
    if (unit == floor_unit) break;
    int64_t a = e.weight;
    int64_t b = unit;
    while (b != 0) {
      const int64_t r = a % b;
      a = b;
      b = r;
    }
    unit = a;
  }
  if (unit == 0) unit = 1;
  // A simple path has fewer than n_local edges; keep it below half of "unreached" so that sums
  // of two keys stay distinct from it and far from overflow.
  const int64_t key_limit = kKeyUnreached / 2 / static_cast<int64_t>(n_local);
  if (largest > ((key_limit - 1) >> bits)) return false;
  constexpr int64_t kKeyUnreached32 = std::numeric_limits<int32_t>::max() / 4;
  const int64_t key_limit32 = kKeyUnreached32 / 2 / static_cast<int64_t>(n_local);
  s.key_unit = unit;
  s.narrow_keys = largest / unit <= ((key_limit32 - 1) >> bits);
  if (s.narrow_keys) {
    floyd_warshall(s.keys32, s, t, n_local, bits, unit, s.dist);
  } else {
    floyd_warshall(s.keys, s, t, n_local, bits, unit, s.dist);
  }
  return true;
}

// Toggles the edges of a shortest path from x to y in s.in_set, walking down the keys towards y.
// Every step lowers the key by at least 1, so the walk ends at y. False if a step is missing,
// which a finished Floyd-Warshall rules out.
template <class Key>
bool toggle_path_by_keys(Scratch& s, const std::vector<Key>& matrix, size_t n_local, uint32_t x, uint32_t y) {
  const int bits = hop_bits(n_local);
  const int64_t unit = s.key_unit;
  const Key* to_y = matrix.data() + size_t{y} * key_stride(n_local);  // symmetric: row y is the column
  for (uint32_t v = x; v != y;) {
    uint32_t next = kNoVertex;
    for (uint32_t k = s.step_offset[v]; k < s.step_offset[v + 1]; ++k) {
      const Step& step = s.steps[k];
      // key(step) + to_y[to] == to_y[v], with the step's weight a multiple of unit.
      const int64_t rest = static_cast<int64_t>(to_y[v]) - 1 - static_cast<int64_t>(to_y[step.to]);
      if (rest >= 0 && (rest & ((int64_t{1} << bits) - 1)) == 0 && (rest >> bits) * unit == step.weight) {
        next = step.to;
        s.in_set[step.edge] ^= 1;
        break;
      }
    }
    if (next == kNoVertex) return false;
    v = next;
  }
  return true;
}

bool toggle_path_by_keys(Scratch& s, size_t n_local, uint32_t x, uint32_t y) {
  return s.narrow_keys ? toggle_path_by_keys(s, s.keys32, n_local, x, y) : toggle_path_by_keys(s, s.keys, n_local, x, y);
}

// Offsets of an endpoint-major list of the kept edges (each edge listed at both of its ends):
// vertex v's entries are [offset[v], offset[v + 1]); fill[v] starts at offset[v].
void endpoint_offsets(const std::vector<KeptEdge>& kept, size_t n_local, std::vector<uint32_t>& offset,
                      std::vector<uint32_t>& fill) {
  offset.assign(n_local + 1, 0);
  for (const KeptEdge& e : kept) {
    ++offset[e.a + 1];
    ++offset[e.b + 1];
  }
  for (size_t v = 0; v < n_local; ++v) offset[v + 1] += offset[v];
  fill.assign(offset.begin(), offset.end() - 1);
}

std::vector<size_t> solve_by_closure(Scratch& s, uint32_t n_def) {
  const size_t n_local = size_t{n_def} + 1;
  const size_t m = s.kept.size();

  endpoint_offsets(s.kept, n_local, s.step_offset, s.step_fill);
  s.steps.resize(2 * m);
  for (size_t j = 0; j < m; ++j) {
    const KeptEdge& e = s.kept[j];
    s.steps[s.step_fill[e.a]++] = {e.b, static_cast<uint32_t>(j), e.weight};
    s.steps[s.step_fill[e.b]++] = {e.a, static_cast<uint32_t>(j), e.weight};
  }

  s.terminals.clear();
  for (uint32_t d = 0; d < n_def; ++d) s.terminals.push_back(d);
  if (n_def % 2 == 1) s.terminals.push_back(n_def);
  const size_t t = s.terminals.size();

  const bool by_keys = closure_distances_by_keys(s, t, n_local);
  if (!by_keys) closure_distances_by_dijkstra(s, t, n_local);

  // The reachable pairs (i < j), counted first: a complete closure goes to the exact matcher
  // without the pair list.
  size_t reachable = 0;
  int64_t largest = 0;
  for (size_t i = 0; i < t; ++i) {
    const int64_t* row = s.dist.data() + i * n_local;
    for (size_t j = i + 1; j < t; ++j) {
      const int64_t d = row[s.terminals[j]];
      if (d == kUnreached) continue;
      ++reachable;
      largest = std::max(largest, d);
    }
  }
  if (reachable > static_cast<size_t>(INT_MAX / 2)) return {};
  const int64_t divisor = weight_divisor(largest, t);

  // With every pair reachable the closure is a complete graph: at these sizes a warm-started
  // perfect matching on it (or, for weights beyond its range, the exact matcher's dense form)
  // beats building LEMON's graph.
  s.mate.clear();
  if (t <= kDenseClosureMax && reachable == t * (t - 1) / 2) {
    s.pair_weights.resize(t * t);
    for (size_t i = 0; i < t; ++i) {
      for (size_t j = i + 1; j < t; ++j) s.pair_weights[i * t + j] = closure_weight(s, n_local, i, j, divisor);
    }
    if (!min_weight_perfect_matching(t, s.pair_weights.data(), s.mate)) {
      s.dense_edges.clear();
      for (size_t i = 0; i < t; ++i) {
        for (size_t j = i + 1; j < t; ++j) {
          s.dense_edges.push_back({static_cast<uint64_t>(i), static_cast<uint64_t>(j), s.pair_weights[i * t + j]});
        }
      }
      min_weight_matching(t, s.dense_edges.data(), s.dense_edges.size(), s.mate);
    }
  } else {
    s.pairs.clear();
    for (size_t i = 0; i < t; ++i) {
      for (size_t j = i + 1; j < t; ++j) {
        if (s.dist[i * n_local + s.terminals[j]] == kUnreached) continue;
        s.pairs.emplace_back(static_cast<int>(i), static_cast<int>(j));
      }
    }
    solve_closure_with_lemon(s, t, n_local, divisor);
    if (s.mate.empty()) return {};
  }

  // Paths of different pairs may share edges; their symmetric difference keeps every parity.
  s.in_set.assign(m, 0);
  for (size_t i = 0; i < t; ++i) {
    if (s.mate[i] < 0 || static_cast<size_t>(s.mate[i]) < i) continue;
    const auto j = static_cast<size_t>(s.mate[i]);
    if (by_keys) {
      if (!toggle_path_by_keys(s, n_local, s.terminals[i], s.terminals[j])) return {};
      continue;
    }
    const uint32_t* pred = s.pred.data() + i * n_local;
    for (uint32_t v = s.terminals[j]; v != s.terminals[i];) {
      const KeptEdge& e = s.kept[pred[v]];
      s.in_set[pred[v]] ^= 1;
      v = e.a == v ? e.b : e.a;
    }
  }
  return chosen_indices(s);
}

// ---- certified matching on the kept edges ----

// When every vertex is a terminal (R counts as one only for an odd defect count), an optimum is
// usually a perfect matching of the kept edges themselves; a dual certificate confirms it, and
// the closure is then never built. False when the certificate is not obtained.
bool solve_by_join_matching(Scratch& s, uint32_t n_def) {
  const uint32_t root = n_def;
  const bool root_is_terminal = n_def % 2 == 1;
  const size_t terminals = size_t{n_def} + (root_is_terminal ? 1 : 0);
  s.join_edges.clear();
  for (const KeptEdge& e : s.kept) {
    if (e.b == root && !root_is_terminal) return false;  // R would be a free transit vertex
    s.join_edges.push_back({e.a, e.b, e.weight});
  }
  if (!min_weight_join_by_matching(terminals, s.join_edges.data(), s.join_edges.size(), s.mate)) return false;
  s.in_set.assign(s.kept.size(), 0);
  for (size_t i = 0; i < terminals; ++i) {
    const auto j = static_cast<uint32_t>(s.mate[i]);
    if (j < i) continue;
    // Kept edges are sorted by (a, b) and unique per pair.
    const auto it = std::lower_bound(s.kept.begin(), s.kept.end(), std::make_pair(static_cast<uint32_t>(i), j),
                                     [](const KeptEdge& e, const std::pair<uint32_t, uint32_t>& key) {
                                       return e.a != key.first ? e.a < key.first : e.b < key.second;
                                     });
    if (it == s.kept.end() || it->a != i || it->b != j) return false;
    s.in_set[static_cast<size_t>(it - s.kept.begin())] = 1;
  }
  return true;
}

// ---- gadget ----

void add_clique(const std::vector<Member>& nodes, uint32_t vertex, std::vector<GadgetEdge>& out) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (size_t j = i + 1; j < nodes.size(); ++j) {
      out.push_back({nodes[i].node, nodes[j].node, nodes[i].cost + nodes[j].cost, vertex});
    }
  }
}

// Adds the gadget of `vertex` over its k members, `owned` of which it owns, so that its degree
// gets parity `odd`. Carry and parity nodes are numbered from `next_node` on. Returns false when
// no choice can reach the parity (a vertex without edges that must have odd degree).
bool add_parity_gadget(uint32_t vertex, const Member* members, size_t k, size_t owned, bool odd, int& next_node,
                       Scratch& s) {
  if (k == 0) return !odd;
  std::vector<Member>& clique = s.clique;
  size_t taken = 0;
  size_t stages = 0;
  Member carry{-1, 0};
  for (;;) {
    clique.clear();
    if (carry.node >= 0) clique.push_back(carry);
    // One place stays free for the next carry or the parity node.
    const size_t take = std::min(kCliqueSize - 1 - clique.size(), k - taken);
    clique.insert(clique.end(), members + taken, members + taken + take);
    taken += take;
    ++stages;
    if (taken < k) {
      carry = {next_node++, 0};
      clique.push_back(carry);
      add_clique(clique, vertex, s.gadget_edges);
      continue;
    }
    // Carry j stays free iff j plus the members placed in cliques 1..j is odd, so the last
    // clique is even iff the members placed number stages - 1 + [parity node]. Placed members
    // are the owned edges not chosen and the foreign ones chosen, so their count has the
    // parity of owned + degree.
    const bool parity_node = (owned + (odd ? 1 : 0) + stages) % 2 == 0;
    if (parity_node) clique.push_back({next_node++, 0});
    add_clique(clique, vertex, s.gadget_edges);
    return true;
  }
}

std::vector<size_t> solve_by_gadget(Scratch& s, uint32_t n_def) {
  const size_t n_local = size_t{n_def} + 1;
  const size_t m = s.kept.size();

  // Members per multigraph vertex, owned ones first: edge j is node j, owned by its end a.
  endpoint_offsets(s.kept, n_local, s.member_offset, s.member_fill);
  s.members.resize(2 * m);
  for (size_t j = 0; j < m; ++j) s.members[s.member_fill[s.kept[j].a]++] = {static_cast<int>(j), 0};
  for (size_t j = 0; j < m; ++j) s.members[s.member_fill[s.kept[j].b]++] = {static_cast<int>(j), s.kept[j].weight};

  int next_node = static_cast<int>(m);
  s.gadget_edges.clear();
  for (uint32_t v = 0; v < n_local; ++v) {
    const size_t begin = s.member_offset[v];
    const size_t k = s.member_offset[v + 1] - begin;
    size_t owned = 0;
    while (owned < k && s.kept[static_cast<size_t>(s.members[begin + owned].node)].a == v) ++owned;
    const bool odd = v < n_def ? true : (n_def % 2 == 1);
    if (!add_parity_gadget(v, s.members.data() + begin, k, owned, odd, next_node, s)) return {};
  }
  if (s.gadget_edges.size() > static_cast<size_t>(INT_MAX / 2)) return {};

  int64_t largest = 0;
  for (const GadgetEdge& g : s.gadget_edges) largest = std::max(largest, g.cost);
  const int64_t divisor = weight_divisor(largest, static_cast<size_t>(next_node));

  Graph graph;
  graph.reserveNode(next_node);
  graph.reserveEdge(static_cast<int>(s.gadget_edges.size()));
  for (int i = 0; i < next_node; ++i) graph.addNode();
  for (const GadgetEdge& g : s.gadget_edges) graph.addEdge(Graph::nodeFromId(g.x), Graph::nodeFromId(g.y));
  // LEMON maximises, so costs enter negated.
  WeightMap weight(graph);
  for (size_t i = 0; i < s.gadget_edges.size(); ++i) {
    const int64_t cost = s.gadget_edges[i].cost;
    weight[Graph::edgeFromId(static_cast<int>(i))] = -(divisor == 1 ? cost : divide_rounded(cost, divisor));
  }
  Matcher matcher(graph, weight);
  if (!matcher.run()) return {};

  // Edge j is chosen when its node was placed in the gadget of its second end.
  s.in_set.assign(m, 0);
  for (size_t j = 0; j < m; ++j) {
    const Graph::Edge placed = matcher.matching(Graph::nodeFromId(static_cast<int>(j)));
    s.in_set[j] = s.gadget_edges[static_cast<size_t>(Graph::id(placed))].vertex == s.kept[j].b ? 1 : 0;
  }
  return chosen_indices(s);
}

}  // namespace

std::vector<size_t> solve_large_instance(size_t n_vertices, const CandidateEdge* edges, size_t n_edges,
                                         const uint64_t* virtual_vertices, size_t n_virtual,
                                         const uint64_t* defects, size_t n_defects, LargeInstanceMethod method) {
  Scratch& s = thread_scratch();

  s.defects.assign(defects, defects + n_defects);
  std::sort(s.defects.begin(), s.defects.end());
  s.defects.erase(std::unique(s.defects.begin(), s.defects.end()), s.defects.end());
  if (s.defects.empty()) return {};
  // A defect outside the vertex range can hold no edge, so it can never reach odd degree.
  if (s.defects.back() >= n_vertices) return {};
  if (s.defects.size() >= kNoVertex) return {};
  const auto n_def = static_cast<uint32_t>(s.defects.size());
  const uint32_t root = n_def;  // R, all virtual vertices together

  // A vertex listed both ways must have odd degree, so it counts as a defect only.
  s.virtuals.clear();
  for (size_t i = 0; i < n_virtual; ++i) {
    const uint64_t v = virtual_vertices[i];
    if (v < n_vertices && find_sorted(s.defects, v) == kNoVertex) s.virtuals.push_back(v);
  }
  std::sort(s.virtuals.begin(), s.virtuals.end());

  // Defects numbered 0..D-1 (as the blossom decoder passes them) map to themselves.
  const bool identity = s.defects.back() == n_def - 1;
  auto local_of = [&](uint64_t vertex) -> uint32_t {
    if (identity && vertex < n_def) return static_cast<uint32_t>(vertex);
    const uint32_t d = identity ? kNoVertex : find_sorted(s.defects, vertex);
    if (d != kNoVertex) return d;
    if (!s.virtuals.empty() && std::binary_search(s.virtuals.begin(), s.virtuals.end(), vertex)) return root;
    return kNoVertex;
  };

  // Map the edges; those touching a vertex that must keep degree 0, loops and edges between
  // virtual vertices are never part of an optimum.
  s.kept.clear();
  for (size_t i = 0; i < n_edges; ++i) {
    const CandidateEdge& e = edges[i];
    if (e.u >= n_vertices || e.v >= n_vertices || e.u == e.v) continue;
    uint32_t a = local_of(e.u);
    uint32_t b = local_of(e.v);
    if (a == kNoVertex || b == kNoVertex || (a == root && b == root)) continue;
    if (a > b) std::swap(a, b);
    // Weights are non-negative by contract; a negative one counts as 0.
    s.kept.push_back({a, b, std::max<int64_t>(e.weight, 0), i});
  }
  const auto kept_before = [](const KeptEdge& x, const KeptEdge& y) {
    if (x.a != y.a) return x.a < y.a;
    if (x.b != y.b) return x.b < y.b;
    if (x.weight != y.weight) return x.weight < y.weight;
    return x.index < y.index;
  };
  // The blossom decoder passes its edges already in this order.
  if (!std::is_sorted(s.kept.begin(), s.kept.end(), kept_before)) std::sort(s.kept.begin(), s.kept.end(), kept_before);
  s.kept.erase(std::unique(s.kept.begin(), s.kept.end(),
                           [](const KeptEdge& x, const KeptEdge& y) { return x.a == y.a && x.b == y.b; }),
               s.kept.end());
  const size_t m = s.kept.size();
  if (m > static_cast<size_t>(INT_MAX / 8)) return {};  // beyond LEMON's int indices

  // Keep sums of weights inside LEMON's integer range; only absurdly large weights get scaled
  // down (rounded), which can then break ties differently. Paths and gadget nodes stay below
  // 2m + D + 1 of them, and each method checks its own largest weight again.
  int64_t largest = 0;
  for (const KeptEdge& e : s.kept) largest = std::max(largest, e.weight);
  const int64_t divisor = weight_divisor(largest, 2 * m + n_def + 1);
  if (divisor > 1) {
    for (KeptEdge& e : s.kept) e.weight = divide_rounded(e.weight, divisor);
  }

  const size_t terminals = n_def + n_def % 2;
  if (method == LargeInstanceMethod::automatic && terminals <= kDenseClosureMax && solve_by_join_matching(s, n_def)) {
    return chosen_indices(s);
  }
  const bool closure = method == LargeInstanceMethod::closure ||
                       (method == LargeInstanceMethod::automatic && terminals <= kClosureMaxTerminals);
  return closure ? solve_by_closure(s, n_def) : solve_by_gadget(s, n_def);
}

}  // namespace sylvix::matching
