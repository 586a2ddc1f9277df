// Union-Find growth and peeling over the flat decoding graph. Everything a decode needs lives in
// the caller's scratch; per-round marks are epoch stamps and per-edge growth is undone through the
// touched-edge list, so a decode costs O(n_nodes) for the reset plus the work near the defects.
#include "unionfind/uf_core.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "algebraic/gf2.h"
#include "core/format.h"

namespace sylvix::uf {
namespace {

using core::DecodingGraph;
using core::Edge;

constexpr uint32_t kRateSaturated = 0xFFFFFFFFu;
constexpr float kSaturationTolerance = 2e-6f;
constexpr size_t kInsertionSortMax = 20;

// Short lists are the common case (a handful of touched nodes per cluster); insertion sort beats
// the general sort's set-up cost there. Keys are distinct, so the result does not depend on the sort.
template <class T>
void sort_small(T* first, size_t n) {
  if (n > kInsertionSortMax) {
    std::sort(first, first + n);
    return;
  }
  for (size_t i = 1; i < n; ++i) {
    const T x = first[i];
    size_t j = i;
    for (; j > 0 && x < first[j - 1]; --j) first[j] = first[j - 1];
    first[j] = x;
  }
}

inline uint32_t find(uint32_t* parent, uint32_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

void resize_scratch(UfScratch& s, const DecodingGraph& g) {
  const size_t n = g.n_nodes;
  const size_t m = g.edges.size();
  s.parent.resize(n);
  s.rank.resize(n);
  s.parity.resize(n);
  s.touches_boundary.resize(n);
  s.head.resize(n);
  s.tail.resize(n);
  s.next.resize(n);
  s.frontier_stamp.resize(n);
  s.touched_stamp.resize(n);
  s.active_stamp.resize(n);
  s.local_index.resize(n);
  s.node_bits.resize((n + 63) / 64);
  s.parent2.resize(n);
  s.support.resize(m);
  s.growth.resize(m);
  s.round_stamp.resize(m);
  s.candidate_stamp.resize(m);
  // Every list has a bound known from the graph; reserving it once keeps pushes allocation-free.
  s.defects.reserve(n);
  s.active_roots.reserve(n);
  s.touched_nodes.reserve(n);
  s.candidates.reserve(m);
  s.rates.reserve(m);
  s.saturated.reserve(m);
  s.touched_edges.reserve(m);
  s.internal_edges.reserve(m);
  s.sort_keys.reserve(m);
  s.local_offsets.reserve(n + 1);
  s.local_cursor.reserve(n);
  s.visited.reserve(n);
  s.tree_parent.reserve(n);
  s.tree_parent_qubit.reserve(n);
  s.local_defect.reserve(n);
  s.visit_order.reserve(n);
  s.local_adj_node.reserve(2 * m);
  s.local_adj_qubit.reserve(2 * m);
}

// A wrap inside a decode must not forget which nodes this decode already touched, so the nodes on
// the touched list are re-marked with the restarted epoch.
void advance_round_epoch(UfScratch& s) {
  if (s.round_epoch != kNone) {
    ++s.round_epoch;
    return;
  }
  std::fill(s.round_stamp.begin(), s.round_stamp.end(), 0u);
  std::fill(s.active_stamp.begin(), s.active_stamp.end(), 0u);
  std::fill(s.touched_stamp.begin(), s.touched_stamp.end(), 0u);
  s.round_epoch = 1;
  s.decode_epoch = 1;
  for (uint32_t x : s.touched_nodes) s.touched_stamp[x] = 1;
}

// 4294967295 marks a frontier as not collected, so the counter must never take that value.
void advance_decode_counter(UfScratch& s) {
  if (s.decode_counter < kNone - 1) {
    ++s.decode_counter;
    return;
  }
  std::fill(s.candidate_stamp.begin(), s.candidate_stamp.end(), 0u);
  s.decode_counter = 1;
}

// Cluster state for the growth loops, as raw pointers into the scratch.
struct Forest {
  uint32_t* parent;
  uint8_t* rank;
  uint8_t* parity;
  uint8_t* boundary;
  uint32_t* head;
  uint32_t* tail;
  uint32_t* next;
  uint32_t* frontier;
  uint32_t* mark;      // active stamps, set on every member of an active cluster
  uint32_t epoch = 0;  // round epoch of the last collection

  explicit Forest(UfScratch& s)
      : parent(s.parent.data()),
        rank(s.rank.data()),
        parity(s.parity.data()),
        boundary(s.touches_boundary.data()),
        head(s.head.data()),
        tail(s.tail.data()),
        next(s.next.data()),
        frontier(s.frontier_stamp.data()),
        mark(s.active_stamp.data()) {}

  bool active(uint32_t root) const { return parity[root] != 0 && boundary[root] == 0; }
  // [find(u) active] + [find(v) active], valid until the next union.
  uint32_t active_ends(const Edge& e) const {
    return static_cast<uint32_t>(mark[e.u] == epoch) + static_cast<uint32_t>(mark[e.v] == epoch);
  }
};

inline void mark_touched(UfScratch& s, uint32_t x) {
  if (s.touched_stamp[x] != s.decode_epoch) {
    s.touched_stamp[x] = s.decode_epoch;
    s.touched_nodes.push_back(x);
  }
}

void unite(UfScratch& s, Forest& f, uint32_t u, uint32_t v) {
  mark_touched(s, u);
  mark_touched(s, v);
  const uint32_t ru = find(f.parent, u);
  const uint32_t rv = find(f.parent, v);
  if (ru == rv) return;
  uint32_t r = ru;
  uint32_t a = rv;
  if (f.rank[ru] < f.rank[rv]) {
    r = rv;
    a = ru;
  } else if (f.rank[ru] == f.rank[rv]) {
    ++f.rank[ru];
  }
  f.parent[a] = r;
  f.parity[r] = f.parity[ru] ^ f.parity[rv];
  f.boundary[r] = f.boundary[ru] | f.boundary[rv];
  f.next[f.tail[r]] = f.head[a];
  f.tail[r] = f.tail[a];
  f.frontier[r] = kNone;
  f.frontier[a] = kNone;
}

enum class Gather : uint8_t {
  kNone,       // full scan: every edge is a candidate
  kRound,      // frontier growth: this round's candidates, deduplicated by round stamp
  kDecode,     // weighted growth: new edges of unstamped frontiers join the decode-long list
};

// Collects the active roots (defect order, each once) and stamps every member of an active cluster
// with the round epoch, so that whether find(x) is active becomes one comparison. The member walk
// also gathers candidate edges, in active-root, member-list and adjacency order. One epoch serves
// the active stamps and the round stamps of the same round, as they live in different arrays.
template <Gather kMode>
bool collect_active_roots(const DecodingGraph& g, UfScratch& s, Forest& f) {
  advance_round_epoch(s);
  const uint32_t epoch = s.round_epoch;
  f.epoch = epoch;
  const uint32_t* offsets = g.offsets.data();
  const uint32_t* adjacency = g.adjacency.data();
  uint32_t* round_stamp = s.round_stamp.data();
  uint32_t* cand_stamp = s.candidate_stamp.data();
  const uint32_t counter = s.decode_counter;
  s.active_roots.clear();
  if constexpr (kMode == Gather::kRound) s.candidates.clear();
  for (uint32_t d : s.defects) {
    const uint32_t r = find(f.parent, d);
    if (f.mark[r] == epoch || !f.active(r)) continue;
    s.active_roots.push_back(r);
    const bool gather = kMode == Gather::kRound || (kMode == Gather::kDecode && f.frontier[r] != counter);
    for (uint32_t x = f.head[r]; x != kNone; x = f.next[x]) {
      f.mark[x] = epoch;
      if (!gather) continue;
      for (uint32_t i = offsets[x], end = offsets[x + 1]; i < end; ++i) {
        const uint32_t e = adjacency[i];
        if constexpr (kMode == Gather::kRound) {
          if (round_stamp[e] != epoch) {
            round_stamp[e] = epoch;
            s.candidates.push_back(e);
          }
        } else {
          // The candidate stamp keeps an edge once per decode, which covers repeats within a round too.
          if (cand_stamp[e] != counter) {
            cand_stamp[e] = counter;
            s.candidates.push_back(e);
          }
        }
      }
    }
    if constexpr (kMode == Gather::kDecode) f.frontier[r] = counter;
  }
  return !s.active_roots.empty();
}

// One unweighted round over `candidates`: half-edge growth, then unions of the full edges.
// Returns false when nothing grew.
template <class Candidates>
bool grow_half_edges(const DecodingGraph& g, UfScratch& s, Forest& f, const Candidates& candidates) {
  const Edge* edges = g.edges.data();
  uint8_t* support = s.support.data();
  bool grew = false;
  for (uint32_t e : candidates) {
    const uint8_t sup = support[e];
    if (sup >= 2) continue;
    const uint32_t k = f.active_ends(edges[e]);
    if (k == 0) continue;
    if (sup == 0) s.touched_edges.push_back(e);
    support[e] = static_cast<uint8_t>(std::min<uint32_t>(sup + k, 2));
    grew = true;
  }
  if (!grew) return false;
  for (uint32_t e : candidates) {
    if (support[e] == 2) unite(s, f, edges[e].u, edges[e].v);
  }
  return true;
}

void grow_frontier(const DecodingGraph& g, UfScratch& s, Forest& f) {
  const uint64_t max_rounds = uint64_t{g.n_nodes} + 2;
  for (uint64_t round = 0; round < max_rounds; ++round) {
    if (!collect_active_roots<Gather::kRound>(g, s, f)) return;
    if (!grow_half_edges(g, s, f, s.candidates)) return;
  }
}

// Every edge in index order stands in for the candidate list.
struct AllEdges {
  uint32_t n;
  struct Iter {
    uint32_t e;
    uint32_t operator*() const { return e; }
    Iter& operator++() {
      ++e;
      return *this;
    }
    bool operator!=(const Iter& o) const { return e != o.e; }
  };
  Iter begin() const { return {0}; }
  Iter end() const { return {n}; }
};

void grow_full_scan(const DecodingGraph& g, UfScratch& s, Forest& f) {
  const uint64_t max_rounds = uint64_t{g.n_nodes} + 2;
  const AllEdges all{static_cast<uint32_t>(g.edges.size())};
  for (uint64_t round = 0; round < max_rounds; ++round) {
    if (!collect_active_roots<Gather::kNone>(g, s, f)) return;
    if (!grow_half_edges(g, s, f, all)) return;
  }
}

void grow_weighted(const DecodingGraph& g, UfScratch& s, Forest& f) {
  const uint64_t max_rounds = uint64_t{g.n_nodes} + g.edges.size() + 2;
  const Edge* edges = g.edges.data();
  const float* length = g.growth_lengths->data();
  float* growth = s.growth.data();
  for (uint64_t round = 0; round < max_rounds; ++round) {
    if (!collect_active_roots<Gather::kDecode>(g, s, f)) return;
    const size_t n = s.candidates.size();
    s.rates.resize(n);
    s.saturated.clear();
    if (n == 0) return;
    uint32_t* cand = s.candidates.data();
    uint32_t* rates = s.rates.data();
    // Branch-free step: an unsaturated edge has length - growth > 0, so with no active end the
    // quotient is +inf and leaves delta alone; halving and the identity are exact as products.
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kPerEnd[3] = {kInf, 1.0f, 0.5f};
    float delta = kInf;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t e = cand[i];
      if (growth[e] >= length[e] - kSaturationTolerance) {
        rates[i] = kRateSaturated;
        continue;
      }
      const uint32_t k = f.active_ends(edges[e]);
      rates[i] = k;
      delta = std::min(delta, std::max((length[e] - growth[e]) * kPerEnd[k], 0.0f));
    }
    if (!(delta < kInf)) return;  // also stops on NaN
    // A saturated edge never grows or unites again, so it leaves the list (order kept).
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t e = cand[i];
      const uint32_t k = rates[i];
      if (k == kRateSaturated) continue;
      const float before = growth[e];
      if (before == 0.0f && k != 0) s.touched_edges.push_back(e);
      const float after = before + delta * static_cast<float>(k);  // k = 0 adds exactly zero
      growth[e] = after;
      if (after >= length[e] - kSaturationTolerance) {
        growth[e] = length[e];
        s.saturated.push_back(e);
        continue;
      }
      cand[kept++] = e;
    }
    s.candidates.resize(kept);
    for (uint32_t e : s.saturated) unite(s, f, edges[e].u, edges[e].v);
  }
}

// Touched nodes in increasing order. Above the insertion-sort size a bitmap over the nodes sorts in
// O(n_nodes / 64 + count) when that beats a comparison sort; the bitmap is left all zero.
void sort_touched(UfScratch& s, uint32_t n_nodes) {
  uint32_t* t = s.touched_nodes.data();
  const size_t nt = s.touched_nodes.size();
  const size_t words = (size_t{n_nodes} + 63) / 64;
  if (nt <= kInsertionSortMax || words > 4 * nt) {
    sort_small(t, nt);
    return;
  }
  uint64_t* bits = s.node_bits.data();
  for (size_t i = 0; i < nt; ++i) bits[t[i] >> 6] |= uint64_t{1} << (t[i] & 63);
  size_t k = 0;
  for (size_t w = 0; w < words; ++w) {
    uint64_t b = bits[w];
    if (b == 0) continue;
    bits[w] = 0;
    for (; b != 0; b &= b - 1) t[k++] = static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(b)));
  }
}

// Spanning forest of every final cluster, peeled leaf-first into the correction.
void peel(const DecodingGraph& g, const uint8_t* syndrome, size_t n_read, UfScratch& s, uint8_t* c) {
  std::vector<uint32_t>& touched = s.touched_nodes;
  const size_t nt = touched.size();
  if (nt == 0) return;
  sort_touched(s, g.n_nodes);

  const Edge* edges = g.edges.data();

  // The forest spans the fully grown edges only: those are the edges the clusters were joined by,
  // so they connect every cluster. An edge that never grew may join two far parts of one cluster
  // (both sides of the code meet in the boundary node), and a tree through it would carry a
  // correction across the code.
  std::vector<uint32_t>& internal = s.internal_edges;
  internal.clear();
  if (!g.growth_lengths) {
    const uint8_t* support = s.support.data();
    for (uint32_t e : s.touched_edges) {
      if (support[e] == 2) internal.push_back(e);
    }
  } else {
    // Saturation sets growth to exactly the edge's length.
    const float* length = g.growth_lengths->data();
    const float* growth = s.growth.data();
    for (uint32_t e : s.touched_edges) {
      if (growth[e] == length[e]) internal.push_back(e);
    }
  }

  if (!g.growth_lengths) {
    sort_small(internal.data(), internal.size());
  } else {
    // Kruskal by (length, edge index): positive floats order like their bit patterns.
    const float* length = g.growth_lengths->data();
    std::vector<uint64_t>& keys = s.sort_keys;
    keys.clear();
    for (uint32_t e : internal) keys.push_back((uint64_t{std::bit_cast<uint32_t>(length[e])} << 32) | e);
    sort_small(keys.data(), keys.size());
    uint32_t* parent2 = s.parent2.data();
    for (uint32_t x : touched) parent2[x] = x;
    internal.clear();
    for (uint64_t key : keys) {
      const auto e = static_cast<uint32_t>(key);
      const uint32_t a = find(parent2, edges[e].u);
      const uint32_t b = find(parent2, edges[e].v);
      if (a != b) {
        parent2[a] = b;
        internal.push_back(e);
      }
    }
  }

  // Local graph over the touched nodes.
  uint32_t* local = s.local_index.data();
  for (size_t i = 0; i < nt; ++i) local[touched[i]] = static_cast<uint32_t>(i);
  s.local_offsets.assign(nt + 1, 0);
  s.local_cursor.resize(nt);
  s.visited.assign(nt, 0);
  s.tree_parent.resize(nt);
  s.tree_parent_qubit.resize(nt);
  s.local_defect.resize(nt);
  s.visit_order.resize(nt);
  s.local_adj_node.resize(2 * internal.size());
  s.local_adj_qubit.resize(2 * internal.size());
  uint32_t* loff = s.local_offsets.data();
  uint32_t* cursor = s.local_cursor.data();
  uint8_t* visited = s.visited.data();
  uint32_t* tparent = s.tree_parent.data();
  uint32_t* tqubit = s.tree_parent_qubit.data();
  uint8_t* ldefect = s.local_defect.data();
  uint32_t* order = s.visit_order.data();
  uint32_t* adj_node = s.local_adj_node.data();
  uint32_t* adj_qubit = s.local_adj_qubit.data();

  for (uint32_t e : internal) {
    ++loff[local[edges[e].u] + 1];
    ++loff[local[edges[e].v] + 1];
  }
  for (size_t i = 0; i < nt; ++i) {
    loff[i + 1] += loff[i];
    cursor[i] = loff[i];
    tparent[i] = static_cast<uint32_t>(i);
    tqubit[i] = kNone;
    const uint32_t x = touched[i];
    ldefect[i] = x < n_read ? static_cast<uint8_t>(syndrome[x] & 1u) : uint8_t{0};
  }
  for (uint32_t e : internal) {
    const uint32_t lu = local[edges[e].u];
    const uint32_t lv = local[edges[e].v];
    const uint32_t q = edges[e].qubit;
    uint32_t p = cursor[lu]++;
    adj_node[p] = lv;
    adj_qubit[p] = q;
    p = cursor[lv]++;
    adj_node[p] = lu;
    adj_qubit[p] = q;
  }

  // Breadth-first forest; the boundary's tree first so that it roots the cluster it belongs to.
  size_t n_order = 0;
  auto grow_tree = [&](uint32_t root) {
    visited[root] = 1;
    size_t head = n_order;
    order[n_order++] = root;
    while (head < n_order) {
      const uint32_t x = order[head++];
      for (uint32_t i = loff[x], end = loff[x + 1]; i < end; ++i) {
        const uint32_t y = adj_node[i];
        if (visited[y]) continue;
        visited[y] = 1;
        tparent[y] = x;
        tqubit[y] = adj_qubit[i];
        order[n_order++] = y;
      }
    }
  };
  if (touched[nt - 1] == g.n_checks) grow_tree(static_cast<uint32_t>(nt - 1));
  for (size_t i = 0; i < nt; ++i) {
    if (!visited[i]) grow_tree(static_cast<uint32_t>(i));
  }

  const uint32_t n_qubits = g.n_qubits;
  for (size_t i = nt; i-- > 0;) {
    const uint32_t x = order[i];
    const uint32_t p = tparent[x];
    if (p == x || !ldefect[x]) continue;
    const uint32_t q = tqubit[x];
    if (q < n_qubits) c[q] ^= 1u;
    ldefect[p] ^= 1u;
    ldefect[x] = 0;
  }
}

}  // namespace

void decode_grow_and_peel(const DecodingGraph& graph, std::span<const uint8_t> syndrome, UfScratch& scratch,
                          std::span<uint8_t> correction) {
  UfScratch& s = scratch;
  resize_scratch(s, graph);
  const uint32_t n_qubits = graph.n_qubits;
  if (correction.size() < n_qubits) {
    std::fill(correction.begin(), correction.end(), uint8_t{0});
    return;
  }
  uint8_t* c = correction.data();
  std::memset(c, 0, n_qubits);
  const size_t n_read = std::min<size_t>(syndrome.size(), graph.n_checks);
  if (n_read == 0) return;
  const uint8_t* syn = syndrome.data();

  core::low_bit_defects({syn, n_read}, s.defects);
  const size_t n_defects = s.defects.size();
  if (n_defects == 0) return;

  // Reset, linear in n_nodes.
  const uint32_t n = graph.n_nodes;
  Forest f(s);
  for (uint32_t x = 0; x < n; ++x) f.parent[x] = x;
  std::memcpy(f.head, f.parent, n * sizeof(uint32_t));
  std::memcpy(f.tail, f.parent, n * sizeof(uint32_t));
  std::memset(f.rank, 0, n);
  std::memset(f.parity, 0, n);
  std::memset(f.boundary, 0, n);
  static_assert(kNone == 0xFFFFFFFFu, "all-ones bytes fill kNone");
  std::memset(f.next, 0xFF, n * sizeof(uint32_t));
  std::memset(f.frontier, 0xFF, n * sizeof(uint32_t));
  f.boundary[graph.n_checks] = 1;
  s.active_roots.clear();
  s.candidates.clear();
  s.touched_nodes.clear();
  s.internal_edges.clear();
  for (uint32_t d : s.defects) f.parity[d] = 1;
  advance_round_epoch(s);
  s.decode_epoch = s.round_epoch;
  advance_decode_counter(s);

  if (graph.growth_lengths) {
    grow_weighted(graph, s, f);
  } else if (uint64_t{n} > 4 * uint64_t{n_defects}) {
    grow_frontier(graph, s, f);
  } else {
    grow_full_scan(graph, s, f);
  }

  peel(graph, syn, n_read, s, c);

  for (uint32_t e : s.touched_edges) {
    s.support[e] = 0;
    s.growth[e] = 0.0f;
  }
  s.touched_edges.clear();
}

void decode_verified(const DecodingGraph& graph, std::span<const uint8_t> syndrome, UfScratch& scratch,
                     std::span<uint8_t> correction) {
  decode_grow_and_peel(graph, syndrome, scratch, correction);
  if (!graph.check_copy) return;
  const uint32_t n_qubits = graph.n_qubits;
  if (correction.size() < n_qubits) return;
  const core::CheckList& checks = *graph.check_copy;
  const size_t n_checks = checks.n_checks();
  uint8_t* c = correction.data();
  for (size_t i = 0; i < n_checks; ++i) {
    uint8_t x = 0;
    for (uint32_t q : checks.check(i)) {
      if (q < n_qubits) x ^= c[q];
    }
    const uint8_t expected = i < syndrome.size() ? static_cast<uint8_t>(syndrome[i] & 1u) : uint8_t{0};
    if (x == expected) continue;
    std::optional<std::vector<uint8_t>> solution;
    if (syndrome.size() >= n_checks) {
      solution = algebraic::gf2_solve(checks, n_qubits, syndrome);
    } else {
      std::vector<uint8_t> padded(n_checks, 0);
      std::copy(syndrome.begin(), syndrome.end(), padded.begin());
      solution = algebraic::gf2_solve(checks, n_qubits, padded);
    }
    if (solution) {
      std::copy_n(solution->data(), n_qubits, c);
    } else {
      std::memset(c, 0, n_qubits);
    }
    return;
  }
}

std::vector<uint8_t> decode_one_shot(const DecodingGraph& graph, std::span<const uint8_t> syndrome) {
  std::vector<uint8_t> out(graph.n_qubits, 0);
  UfScratch scratch;
  decode_verified(graph, syndrome, scratch, out);
  return out;
}

core::Status set_growth_weights(DecodingGraph& graph, std::span<const double> weights) {
  if (weights.size() != graph.n_qubits) {
    return core::invalid_input(core::fmt(kMsgWeightsLength, weights.size(), graph.n_qubits));
  }
  for (size_t i = 0; i < weights.size(); ++i) {
    if (!std::isfinite(weights[i])) return core::invalid_input(core::fmt(kMsgWeightNotFinite, i, weights[i]));
  }
  double w_min = std::numeric_limits<double>::infinity();
  for (const Edge& e : graph.edges) {
    const double w = weights[e.qubit];
    if (w > 0.0 && w < w_min) w_min = w;
  }
  if (!(w_min < std::numeric_limits<double>::infinity())) return core::invalid_input(kMsgNoPositiveWeight);
  std::vector<float> lengths(graph.edges.size());
  for (size_t i = 0; i < graph.edges.size(); ++i) {
    const double w = weights[graph.edges[i].qubit];
    const auto len = static_cast<float>((2.0 * std::max(w, w_min)) / w_min);
    lengths[i] = std::clamp(len, kMinGrowthLength, kMaxGrowthLength);
  }
  graph.growth_lengths = std::move(lengths);
  return core::Status::success();
}

}  // namespace sylvix::uf
