#include "matching/sparse_blossom.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <set>

#include "core/format.h"
#include "core/pool.h"
#include "core/thread_lease.h"
#include "matching/mwpm.h"

namespace sylvix::matching {

namespace {

constexpr uint32_t kMaxCost = 100000;
constexpr uint32_t kMaxDistance = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kUnreached = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kNoQubit = std::numeric_limits<uint32_t>::max();
// Largest check count with a hop table (n^2 16-bit entries, a few megabytes at most).
constexpr size_t kMaxHopTableChecks = 1536;
constexpr uint16_t kNoHops = 0xFFFF;
// Shots per worker task in batches; one shot is cheap, so tasks bundle a few.
constexpr size_t kBatchMinTask = 8;

uint32_t saturating_add(uint32_t a, uint32_t b) {
  const uint64_t s = uint64_t{a} + b;
  return s > kMaxDistance ? kMaxDistance : static_cast<uint32_t>(s);
}

// `base` is what an unset entry costs: the adjacency entry's own base cost.
// Cost-table values per qubit: a dense part and, for the few qubits past it that a call names,
// (qubit, value) pairs sorted by qubit. Absent qubits read as unset (-1).
struct CostTable {
  std::span<const double> dense;
  std::span<const std::pair<uint32_t, double>> beyond;

  CostTable(std::span<const double> d, std::span<const std::pair<uint32_t, double>> b = {}) : dense(d), beyond(b) {}
  CostTable(const std::vector<double>& d) : dense(d) {}  // NOLINT: a plain table converts implicitly
  double value(uint32_t qubit) const {
    if (qubit < dense.size()) return dense[qubit];
    const auto it = std::lower_bound(beyond.begin(), beyond.end(), qubit,
                                     [](const std::pair<uint32_t, double>& e, uint32_t q) { return e.first < q; });
    return it != beyond.end() && it->first == qubit ? it->second : -1.0;
  }
};

uint32_t cost_or_base(const CostTable& table, double scale, uint32_t qubit, uint32_t base) {
  const double v = table.value(qubit);
  if (!(v >= 0.0)) return base;  // negative or NaN: unset
  if (v == 0.0) return kMaxCost;
  const double c = scale / v;
  uint32_t ci;
  if (!(c > 0.0)) {
    ci = 0;
  } else if (c >= static_cast<double>(kMaxDistance)) {
    ci = kMaxDistance;
  } else {
    ci = static_cast<uint32_t>(c);
  }
  if (ci == 0) return 1;
  return std::min(ci, kMaxCost);
}

uint32_t entry_cost(const CostTable& table, double scale, const SparseAdjEntry& e) {
  return cost_or_base(table, scale, e.qubit, e.base_cost);
}

struct HeapItem {
  uint32_t distance;
  uint64_t node;
  // std::push_heap builds a max-heap; inverting the order pops the smallest (distance, node).
  bool operator<(const HeapItem& o) const {
    return distance != o.distance ? distance > o.distance : node > o.node;
  }
};

// Per-thread working memory of the decode; every array is indexed by check and only the
// touched entries are reset between searches.
struct DecodeScratch {
  std::vector<uint64_t> dist;
  std::vector<uint64_t> mask;
  std::vector<uint64_t> pred;
  std::vector<uint32_t> pred_qubit;
  std::vector<uint64_t> touched;
  std::vector<HeapItem> heap;
  std::vector<int64_t> defect_of;    // per check: defect index or -1
  std::vector<uint64_t> defects;
  std::vector<uint32_t> bd;          // per defect: distance to the boundary
  std::vector<uint32_t> pair_dist;   // D x D: distance between two defects (kMaxDistance = not found)
  std::vector<CandidateEdge> pairs;
  std::vector<int64_t> boundary_cost;
  std::vector<int64_t> mate;
  SparseBoundaryTree boundary;       // for tables other than the decoder's own

  void ensure(size_t n_checks) {
    if (dist.size() < n_checks) {
      dist.resize(n_checks, kUnreached);
      mask.resize(n_checks, 0);
      pred.resize(n_checks, kUnreached);
      pred_qubit.resize(n_checks, kNoQubit);
      defect_of.resize(n_checks, -1);
    }
  }

  void reset_search() {
    for (uint64_t t : touched) {
      dist[t] = kUnreached;
      mask[t] = 0;
      pred[t] = kUnreached;
      pred_qubit[t] = kNoQubit;
    }
    touched.clear();
    heap.clear();
  }
};

// Dijkstra from `source` over the checks, ordered by (distance, node) with stale entries
// skipped. `on_settle(node, distance)` sees every settled node in order and returns false to
// stop. Leaves distances, path masks and predecessors in the scratch until the next search.
template <class OnSettle>
void dijkstra(const SparseBlossomDecoder& dec, const CostTable& table, uint64_t source, DecodeScratch& s,
              OnSettle&& on_settle) {
  s.reset_search();
  s.dist[source] = 0;
  s.mask[source] = 0;
  s.touched.push_back(source);
  s.heap.push_back({0, source});
  while (!s.heap.empty()) {
    std::pop_heap(s.heap.begin(), s.heap.end());
    const HeapItem top = s.heap.back();
    s.heap.pop_back();
    if (top.distance > s.dist[top.node]) continue;
    if (!on_settle(top.node, top.distance)) return;
    for (const SparseAdjEntry& e : dec.adjacency[top.node]) {
      const uint32_t nd = saturating_add(top.distance, entry_cost(table, dec.weight_scale, e));
      const uint64_t nb = e.neighbour;
      if (nd < s.dist[nb]) {
        if (s.dist[nb] == kUnreached) s.touched.push_back(nb);
        s.dist[nb] = nd;
        s.mask[nb] = s.mask[top.node] | e.mask;
        s.pred[nb] = top.node;
        s.pred_qubit[nb] = e.qubit;
        s.heap.push_back({nd, nb});
        std::push_heap(s.heap.begin(), s.heap.end());
      }
    }
  }
}

// Whether every step of the graph costs 1 under `table` (unset entries cost their base, 1).
bool all_unit_costs(const SparseBlossomDecoder& dec, const CostTable& table) {
  for (size_t q = 0; q < table.dense.size(); ++q) {
    if (cost_or_base(table, dec.weight_scale, static_cast<uint32_t>(q), 1) != 1) return false;
  }
  for (const auto& [q, v] : table.beyond) {
    if (cost_or_base(table, dec.weight_scale, q, 1) != 1) return false;
  }
  return true;
}

// One search from the boundary: every check with a boundary qubit starts at the cost of its
// cheapest one (the first among equals), then Dijkstra over the checks by (distance, node).
void build_boundary_tree(const SparseBlossomDecoder& dec, const CostTable& table, SparseBoundaryTree& t,
                         std::vector<HeapItem>& heap) {
  const size_t n = dec.n_checks;
  t.dist.assign(n, kMaxDistance);
  t.pred.assign(n, n);
  t.pred_qubit.assign(n, kNoQubit);
  heap.clear();
  for (size_t c = 0; c < n; ++c) {
    for (uint64_t i = dec.boundary_offset[c]; i < dec.boundary_offset[c + 1]; ++i) {
      const uint32_t q = dec.boundary_qubits[i];
      const uint32_t cost = cost_or_base(table, dec.weight_scale, q, 1);
      if (cost < t.dist[c]) {
        t.dist[c] = cost;
        t.pred_qubit[c] = q;
      }
    }
    if (t.dist[c] != kMaxDistance) heap.push_back({t.dist[c], c});
  }
  std::make_heap(heap.begin(), heap.end());
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    const HeapItem top = heap.back();
    heap.pop_back();
    if (top.distance > t.dist[top.node]) continue;
    for (const SparseAdjEntry& e : dec.adjacency[top.node]) {
      const uint32_t nd = saturating_add(top.distance, entry_cost(table, dec.weight_scale, e));
      if (nd < t.dist[e.neighbour]) {
        t.dist[e.neighbour] = nd;
        t.pred[e.neighbour] = top.node;
        t.pred_qubit[e.neighbour] = e.qubit;
        heap.push_back({nd, e.neighbour});
        std::push_heap(heap.begin(), heap.end());
      }
    }
  }
}

// Flips the path from `check` to the boundary along the tree.
void flip_boundary_path(const SparseBlossomDecoder& dec, const SparseBoundaryTree& t, uint64_t check,
                        std::vector<uint8_t>& correction) {
  if (t.dist[check] == kMaxDistance) return;
  for (uint64_t c = check; c < dec.n_checks; c = t.pred[c]) {
    const uint32_t q = t.pred_qubit[c];
    if (q < dec.n_qubits) correction[q] ^= 1;
  }
}

// Flips the path that the search from `from` (unit costs) finds to `to`. The search settles
// nodes by (distance, node), so a node's predecessor is its lowest-numbered neighbour one hop
// closer to `from`, and the step taken is that neighbour's first entry leading to it.
void table_path(const SparseBlossomDecoder& dec, uint64_t from, uint64_t to, std::vector<uint8_t>& correction) {
  const uint16_t* row = dec.hops.data() + from * dec.n_checks;
  if (row[to] == kNoHops) return;
  for (uint64_t v = to; v != from;) {
    const uint16_t want = static_cast<uint16_t>(row[v] - 1);
    uint64_t u = kUnreached;
    for (const SparseAdjEntry& e : dec.adjacency[v])
      if (row[e.neighbour] == want && e.neighbour < u) u = e.neighbour;
    if (u == kUnreached) return;  // cannot happen: a hop count one less always has a neighbour
    for (const SparseAdjEntry& e : dec.adjacency[u]) {
      if (e.neighbour != v) continue;
      if (e.qubit < dec.n_qubits) correction[e.qubit] ^= 1;
      break;
    }
    v = u;
  }
}

std::vector<uint8_t> answer_by_fallback(const SparseBlossomDecoder& dec, std::span<const uint8_t> syndrome) {
  dec.fallback_count->fetch_add(1, std::memory_order_relaxed);
  return blossom_decode(dec.fallback, dec.fallback.graph, syndrome);
}

bool reproduces(const SparseBlossomDecoder& dec, std::span<const uint8_t> correction,
                std::span<const uint8_t> syndrome) {
  // From the checks of the flipped qubits when the fallback's incidence covers these qubits.
  const std::vector<uint32_t>& offset = dec.fallback.qubit_check_offset;
  if (offset.size() == correction.size() + 1 && syndrome.size() == dec.check_to_qubits.n_checks()) {
    thread_local std::vector<uint8_t> parity;
    parity.assign(syndrome.size(), 0);
    for (size_t q = 0; q < correction.size(); ++q) {
      if (correction[q] == 0) continue;
      for (uint32_t i = offset[q]; i < offset[q + 1]; ++i) parity[dec.fallback.qubit_checks[i]] ^= 1;
    }
    return std::equal(parity.begin(), parity.end(), syndrome.begin());
  }
  for (size_t c = 0; c < dec.check_to_qubits.n_checks(); ++c) {
    uint8_t parity = 0;
    for (uint32_t q : dec.check_to_qubits.check(c)) {
      if (q < correction.size()) parity ^= correction[q];
    }
    if (parity != syndrome[c]) return false;
  }
  return true;
}

// A minimum-weight correction for the integer costs: every defect is matched to another defect
// or, through a boundary twin of its own, to the boundary along its own shortest path there.
// Matching the twins of two defects to each other costs nothing, so the twins fold into the
// pair weights (a pair costs the cheaper of its path and both boundary paths), which the exact
// boundary matcher of mwpm solves group by group.
core::Result<std::vector<uint8_t>> decode_with_table(const SparseBlossomDecoder& dec,
                                                     std::span<const uint8_t> syndrome,
                                                     const CostTable& table) {
  if (syndrome.size() != dec.n_checks) {
    return core::invalid_input(core::fmt(kMsgSparseSyndromeLength, syndrome.size(), dec.n_checks));
  }
  dec.decode_count->fetch_add(1, std::memory_order_relaxed);
  std::vector<uint8_t> low_bits;
  syndrome = core::low_bit_syndrome(syndrome, low_bits);

  std::vector<uint8_t> correction(dec.n_qubits, 0);
  core::ThreadLease<DecodeScratch> lease;
  DecodeScratch& s = *lease;
  s.ensure(dec.n_checks);

  s.defects.clear();
  for (uint64_t i = 0; i < dec.n_checks; ++i) {
    if (syndrome[i] == 1) s.defects.push_back(i);
  }
  if (s.defects.empty()) return correction;
  const size_t n_def = s.defects.size();

  // The decoder's own table comes with its boundary tree; any other table gets one here.
  const bool own_table = table.dense.data() == dec.cost_table.data() && table.dense.size() == dec.cost_table.size() &&
                         table.beyond.empty();
  const bool unit = own_table ? dec.unit_costs : all_unit_costs(dec, table);
  if (!own_table) build_boundary_tree(dec, table, s.boundary, s.heap);
  const SparseBoundaryTree& tree = own_table ? dec.boundary : s.boundary;

  s.bd.resize(n_def);
  bool all_on_boundary = true;
  uint32_t max_bd = 0;
  for (size_t i = 0; i < n_def; ++i) {
    s.bd[i] = tree.dist[s.defects[i]];
    if (s.bd[i] == kMaxDistance) all_on_boundary = false;
    max_bd = std::max(max_bd, s.bd[i]);
  }

  // Pair distances: with every step costing 1 they are hop counts, and paths follow from the
  // table too (see table_path). Otherwise one search per defect settles the later defects in
  // order; it stops once a pair could only cost more than both boundary paths (a tie is still
  // recorded: the direct path wins ties, as with the table).
  const bool by_table = unit && !dec.hops.empty();
  s.pair_dist.assign(n_def * n_def, kMaxDistance);
  if (by_table) {
    const size_t n = dec.n_checks;
    for (size_t i = 0; i + 1 < n_def; ++i) {
      const uint16_t* row = dec.hops.data() + s.defects[i] * n;
      for (size_t j = i + 1; j < n_def; ++j) {
        const uint16_t h = row[s.defects[j]];
        if (h != kNoHops) s.pair_dist[i * n_def + j] = h;
      }
    }
  } else {
    for (size_t i = 0; i < n_def; ++i) s.defect_of[s.defects[i]] = static_cast<int64_t>(i);
    for (size_t i = 0; i + 1 < n_def; ++i) {
      size_t remaining = n_def - 1 - i;
      const uint64_t bound = all_on_boundary ? uint64_t{s.bd[i]} + max_bd : kUnreached;
      dijkstra(dec, table, s.defects[i], s, [&](uint64_t node, uint32_t distance) {
        if (distance > bound) return false;
        const int64_t j = s.defect_of[node];
        if (j > static_cast<int64_t>(i)) {
          s.pair_dist[i * n_def + static_cast<size_t>(j)] = distance;
          if (--remaining == 0) return false;
        }
        return true;
      });
    }
    for (uint64_t d : s.defects) s.defect_of[d] = -1;
  }

  // The matching: pairs with their path lengths, boundaries with theirs (see
  // min_weight_boundary_matching; a pair no cheaper than both boundaries is never needed).
  s.pairs.clear();
  for (size_t i = 0; i + 1 < n_def; ++i) {
    for (size_t j = i + 1; j < n_def; ++j) {
      const uint32_t direct = s.pair_dist[i * n_def + j];
      if (direct == kMaxDistance) continue;
      if (s.bd[i] != kMaxDistance && s.bd[j] != kMaxDistance && uint64_t{direct} > uint64_t{s.bd[i]} + s.bd[j]) continue;
      s.pairs.push_back({i, j, static_cast<int64_t>(direct)});
    }
  }
  s.boundary_cost.resize(n_def);
  for (size_t i = 0; i < n_def; ++i) s.boundary_cost[i] = s.bd[i] == kMaxDistance ? kNoBoundary : s.bd[i];
  if (!min_weight_boundary_matching(n_def, s.boundary_cost, s.pairs, s.mate)) return answer_by_fallback(dec, syndrome);

  // Correction: the path of every matched pair, the boundary path of every other defect.
  for (size_t i = 0; i < n_def; ++i) {
    const int64_t m = s.mate[i];
    if (m == kToBoundary) {
      flip_boundary_path(dec, tree, s.defects[i], correction);
      continue;
    }
    if (m < static_cast<int64_t>(i)) continue;
    const uint64_t from = s.defects[i];
    const uint64_t to = s.defects[static_cast<size_t>(m)];
    if (by_table) {
      table_path(dec, from, to, correction);
      continue;
    }
    bool reached = false;
    dijkstra(dec, table, from, s, [&](uint64_t node, uint32_t) {
      if (node != to) return true;
      reached = true;
      return false;
    });
    if (!reached) continue;
    for (uint64_t node = to; node != from; node = s.pred[node]) {
      const uint32_t q = s.pred_qubit[node];
      if (q < dec.n_qubits) correction[q] ^= 1;
    }
  }

  if (reproduces(dec, correction, syndrome)) return correction;
  return answer_by_fallback(dec, syndrome);
}

// Monotone integer priority queue in 33 buckets. Bucket 0 holds keys equal to the last extracted
// key; bucket b > 0 holds keys whose highest bit differing from the last extracted key is b - 1.
// Buckets above the one being emptied never need to move, and the first non-empty bucket always
// holds the smallest key.
class RadixHeap {
 public:
  using Item = std::pair<uint32_t, uint64_t>;  // (key, node)

  bool empty() const { return size_ == 0; }

  void push(uint32_t key, uint64_t node) {
    buckets_[bucket_of(key)].push_back({key, node});
    ++size_;
  }

  Item pop() {
    if (head0_ == buckets_[0].size()) {
      buckets_[0].clear();
      head0_ = 0;
      size_t b = 1;
      while (buckets_[b].empty()) ++b;
      std::vector<Item>& src = buckets_[b];
      uint32_t smallest = src.front().first;
      for (const Item& it : src) smallest = std::min(smallest, it.first);
      last_ = smallest;
      // Swap out first: re-filed items land in lower buckets only.
      moving_.swap(src);
      for (const Item& it : moving_) buckets_[bucket_of(it.first)].push_back(it);
      moving_.clear();
    }
    --size_;
    return buckets_[0][head0_++];
  }

 private:
  size_t bucket_of(uint32_t key) const {
    return key <= last_ ? 0 : static_cast<size_t>(std::bit_width(key ^ last_));
  }

  std::array<std::vector<Item>, 33> buckets_;
  std::vector<Item> moving_;
  size_t head0_ = 0;
  size_t size_ = 0;
  uint32_t last_ = 0;
};

}  // namespace

uint32_t sparse_cost(std::span<const double> cost_table, double weight_scale, uint32_t qubit) {
  return cost_or_base(cost_table, weight_scale, qubit, 1);
}

core::Result<SparseBlossomDecoder> build_sparse_blossom(const core::CheckList& checks,
                                                        std::optional<uint64_t> n_qubits,
                                                        const std::optional<std::vector<double>>& weights) {
  auto fallback = build_blossom(checks, n_qubits, weights);
  if (!fallback.ok()) return fallback.take_error();

  SparseBlossomDecoder dec;
  dec.n_checks = checks.n_checks();
  uint64_t g = 0;
  for (uint32_t q : checks.qubits) g = std::max<uint64_t>(g, uint64_t{q} + 1);
  dec.graph_qubits = std::max<uint64_t>(g, 1);

  // (qubit, check) pairs sorted by qubit, checks in order within a qubit: the incidence costs
  // what the checks list, however large an index they name.
  std::vector<std::pair<uint32_t, uint64_t>> incidence;
  incidence.reserve(checks.n_entries());
  for (uint64_t c = 0; c < dec.n_checks; ++c)
    for (uint32_t q : checks.check(c)) incidence.emplace_back(q, c);
  std::stable_sort(incidence.begin(), incidence.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // Groups of one qubit: [group[i], group[i + 1]).
  std::vector<size_t> group;
  uint64_t pair_edges = 0;
  for (size_t begin = 0; begin < incidence.size();) {
    size_t end = begin;
    while (end < incidence.size() && incidence[end].first == incidence[begin].first) ++end;
    group.push_back(begin);
    const uint64_t k = end - begin;
    pair_edges += k * (k - 1) / 2;
    begin = end;
  }
  group.push_back(incidence.size());
  if (const uint64_t limit = core::pair_edge_limit(checks.n_entries()); pair_edges > limit) {
    return core::invalid_input(core::fmt(core::kMsgPairEdgesTooLarge, pair_edges, limit));
  }

  dec.adjacency.assign(dec.n_checks, {});
  dec.boundary_flags.assign(dec.n_checks, 0);
  dec.boundary_offset.assign(dec.n_checks + 1, 0);
  for (size_t gi = 0; gi + 1 < group.size(); ++gi) {
    const auto* first = incidence.data() + group[gi];
    const size_t count = group[gi + 1] - group[gi];
    const uint32_t q = first->first;
    const uint64_t bit = uint64_t{1} << (q % 64);
    if (count == 1) {
      dec.boundary_flags[first->second] = 1;
      ++dec.boundary_offset[first->second + 1];
      continue;
    }
    for (size_t i = 0; i < count; ++i) {
      for (size_t j = i + 1; j < count; ++j) {
        dec.adjacency[first[i].second].push_back({first[j].second, bit, 1, q});
        dec.adjacency[first[j].second].push_back({first[i].second, bit, 1, q});
      }
    }
  }

  // Boundary qubits per check, in qubit order.
  for (uint64_t c = 0; c < dec.n_checks; ++c) dec.boundary_offset[c + 1] += dec.boundary_offset[c];
  dec.boundary_qubits.resize(dec.boundary_offset[dec.n_checks]);
  {
    std::vector<uint64_t> fill(dec.boundary_offset.begin(), dec.boundary_offset.end() - 1);
    for (size_t gi = 0; gi + 1 < group.size(); ++gi) {
      if (group[gi + 1] - group[gi] != 1) continue;
      const auto& [q, c] = incidence[group[gi]];
      dec.boundary_qubits[fill[c]++] = q;
    }
  }

  if (dec.n_checks <= kMaxHopTableChecks) {
    const size_t n = dec.n_checks;
    dec.hops.assign(n * n, kNoHops);
    std::vector<uint64_t> queue(n);
    for (size_t src = 0; src < n; ++src) {
      uint16_t* row = dec.hops.data() + src * n;
      row[src] = 0;
      queue[0] = src;
      size_t tail = 1;
      for (size_t head = 0; head < tail; ++head) {
        const uint64_t m = queue[head];
        for (const SparseAdjEntry& e : dec.adjacency[m]) {
          if (row[e.neighbour] != kNoHops) continue;
          row[e.neighbour] = static_cast<uint16_t>(row[m] + 1);  // n <= kMaxHopTableChecks keeps it below kNoHops
          queue[tail++] = e.neighbour;
        }
      }
    }
  }

  dec.n_qubits = n_qubits.value_or(dec.graph_qubits);
  dec.cost_table.assign(dec.n_qubits, -1.0);
  if (weights) {
    const size_t m = static_cast<size_t>(std::min<uint64_t>(weights->size(), dec.n_qubits));
    for (size_t q = 0; q < m; ++q) {
      const double w = (*weights)[q];
      // At the default scale the cost is then w truncated, at least 1.
      if (w > 0.0 && std::isfinite(w)) dec.cost_table[q] = 1000.0 / w;
    }
  }
  dec.fallback = std::move(fallback).value();
  dec.check_to_qubits = checks;
  dec.weight_scale = 1000.0;
  std::vector<HeapItem> heap;
  dec.unit_costs = all_unit_costs(dec, dec.cost_table);
  build_boundary_tree(dec, dec.cost_table, dec.boundary, heap);
  return dec;
}

core::Result<std::vector<uint8_t>> sparse_decode(const SparseBlossomDecoder& decoder,
                                                 std::span<const uint8_t> syndrome) {
  return decode_with_table(decoder, syndrome, decoder.cost_table);
}

core::Result<std::vector<uint8_t>> sparse_decode_with_weights(const SparseBlossomDecoder& decoder,
                                                              std::span<const uint8_t> syndrome,
                                                              std::span<const std::pair<uint32_t, double>> weights) {
  // The overrides live in their own table, so constructor weights stay in force for later
  // decodes. Qubits past n_qubits (in the graph but never flipped) are kept as sorted pairs, so a
  // large index costs one entry; entries past the graph's qubits are never read and not stored.
  struct OverrideTable {
    std::vector<double> values;
    std::vector<std::pair<uint32_t, double>> beyond;
  };
  core::ThreadLease<OverrideTable> t;
  t->values.assign(decoder.cost_table.size(), -1.0);
  t->beyond.clear();
  for (const auto& [q, w] : weights) {
    if (q < t->values.size()) t->values[q] = w;
  }
  // A qubit listed twice takes its last weight, as in the dense part: taken newest first, the
  // stable sort puts it first among its equals, which unique keeps.
  for (auto it = weights.rbegin(); it != weights.rend(); ++it) {
    if (it->first >= t->values.size() && it->first < decoder.graph_qubits) t->beyond.push_back(*it);
  }
  auto by_qubit = [](const auto& x, const auto& y) { return x.first < y.first; };
  std::stable_sort(t->beyond.begin(), t->beyond.end(), by_qubit);
  t->beyond.erase(std::unique(t->beyond.begin(), t->beyond.end(),
                              [](const auto& x, const auto& y) { return x.first == y.first; }),
                  t->beyond.end());
  return decode_with_table(decoder, syndrome, CostTable(t->values, t->beyond));
}

void set_weight_scale(SparseBlossomDecoder& decoder, double scale) {
  if (!(scale > 0.0 && std::isfinite(scale)) || scale == decoder.weight_scale) return;
  decoder.weight_scale = scale;
  // Costs follow the scale, and so do the boundary paths.
  std::vector<HeapItem> heap;
  decoder.unit_costs = all_unit_costs(decoder, decoder.cost_table);
  build_boundary_tree(decoder, decoder.cost_table, decoder.boundary, heap);
}

core::Result<std::vector<RadixReport>> k_nearest_via_radix(const SparseBlossomDecoder& decoder,
                                                           std::span<const uint64_t> defects, uint64_t k) {
  std::vector<RadixReport> reports;
  if (defects.empty() || k == 0) return reports;
  for (uint64_t d : defects) {
    if (d >= decoder.n_checks) return core::invalid_input(core::fmt(kMsgRadixDefectRange, d, decoder.n_checks));
  }

  const size_t n = decoder.n_checks;
  std::vector<uint8_t> is_defect(n, 0);
  for (uint64_t d : defects) is_defect[d] = 1;
  std::vector<uint64_t> dist(n, kUnreached);
  std::vector<uint64_t> mask(n, 0);
  std::vector<uint64_t> touched;
  std::set<std::pair<uint64_t, uint64_t>> seen;

  for (uint64_t source : defects) {
    for (uint64_t t : touched) {
      dist[t] = kUnreached;
      mask[t] = 0;
    }
    touched.clear();
    RadixHeap heap;
    dist[source] = 0;
    touched.push_back(source);
    heap.push(0, source);
    uint64_t found = 0;
    while (!heap.empty()) {
      const auto [key, node] = heap.pop();
      if (key > dist[node]) continue;
      if (node != source && is_defect[node]) {
        const std::pair<uint64_t, uint64_t> pair{std::min(node, source), std::max(node, source)};
        if (seen.insert(pair).second) {
          reports.push_back({pair.first, pair.second, key, mask[node]});
          if (++found == k) break;
        }
      }
      for (const SparseAdjEntry& e : decoder.adjacency[node]) {
        const uint32_t nd = saturating_add(key, entry_cost(decoder.cost_table, decoder.weight_scale, e));
        if (nd < dist[e.neighbour]) {
          if (dist[e.neighbour] == kUnreached) touched.push_back(e.neighbour);
          dist[e.neighbour] = nd;
          mask[e.neighbour] = e.mask | mask[node] | (uint64_t{1} << (e.qubit % 64));
          heap.push(nd, e.neighbour);
        }
      }
    }
  }
  std::stable_sort(reports.begin(), reports.end(),
                   [](const RadixReport& x, const RadixReport& y) { return x.distance < y.distance; });
  return reports;
}

std::vector<uint8_t> sparse_batch_decode(const SparseBlossomDecoder& decoder, const uint8_t* syndromes, size_t batch) {
  const size_t width = static_cast<size_t>(decoder.n_qubits);
  const size_t stride = static_cast<size_t>(decoder.n_checks);
  std::vector<uint8_t> out(batch * width, 0);
  core::parallel_rows(batch, kBatchMinTask, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      auto correction = sparse_decode(decoder, std::span<const uint8_t>(syndromes + r * stride, stride));
      if (!correction.ok()) continue;  // cannot happen: every row has n_checks bytes
      std::copy_n(correction->begin(), std::min(width, correction->size()), out.begin() + r * width);
    }
  });
  return out;
}

}  // namespace sylvix::matching
