#include "matching/sparse_blossom.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include "core/format.h"
#include "core/pool.h"
#include "core/thread_lease.h"
#include "matching/flood_matcher.h"

namespace sylvix::matching {

namespace {

constexpr uint32_t kMaxCost = 100000;
constexpr uint32_t kMaxDistance = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kUnreached = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kNoQubit = std::numeric_limits<uint32_t>::max();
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

// Per-thread working memory of the decode.
struct DecodeScratch {
  std::vector<uint32_t> defects;
  FloodGraph graph;             // for tables other than the decoder's own
  std::vector<uint32_t> qubit;  // per slot of `graph`
  FloodScratch flood;
  FloodResult matched;
  std::vector<uint8_t> parity;  // per check, for the verification
};

// The flooding matcher's graph under a cost table: the checks with their adjacency, then one
// boundary node joined to every check that has a boundary qubit, at the cost of its cheapest one
// (the first among equals). qubit[slot] is the qubit a slot stands for. Costs are integers of at
// most 100000, within the matcher's range. Left empty for a check count past 32-bit indices.
void build_flood(const SparseBlossomDecoder& dec, const CostTable& table, FloodGraph& f, std::vector<uint32_t>& qubit) {
  const uint64_t n = dec.n_checks;
  f.n_nodes = 0;
  f.offset.clear();
  if (n >= std::numeric_limits<uint32_t>::max()) return;
  const auto b = static_cast<uint32_t>(n);
  f.n_nodes = b + 1;
  f.offset.assign(n + 2, 0);
  for (uint64_t c = 0; c < n; ++c) {
    const bool at_boundary = dec.boundary_offset[c + 1] > dec.boundary_offset[c];
    f.offset[c + 1] = dec.adjacency[c].size() + (at_boundary ? 1 : 0);
    f.offset[n + 1] += at_boundary ? 1 : 0;
  }
  for (uint64_t m = 0; m <= n; ++m) f.offset[m + 1] += f.offset[m];
  const uint64_t slots = f.offset[n + 1];
  f.target.resize(slots);
  f.weight.resize(slots);
  qubit.resize(slots);
  uint64_t at_b = f.offset[n];
  for (uint64_t c = 0; c < n; ++c) {
    uint64_t k = f.offset[c];
    for (const SparseAdjEntry& e : dec.adjacency[c]) {
      f.target[k] = static_cast<uint32_t>(e.neighbour);
      f.weight[k] = entry_cost(table, dec.weight_scale, e);
      qubit[k++] = e.qubit;
    }
    if (k == f.offset[c + 1]) continue;
    uint32_t best = kMaxDistance;
    uint32_t best_qubit = kNoQubit;
    for (uint64_t i = dec.boundary_offset[c]; i < dec.boundary_offset[c + 1]; ++i) {
      const uint32_t q = dec.boundary_qubits[i];
      const uint32_t cost = cost_or_base(table, dec.weight_scale, q, 1);
      if (cost < best) {
        best = cost;
        best_qubit = q;
      }
    }
    f.target[k] = b;
    f.weight[k] = best;
    qubit[k] = best_qubit;
    f.target[at_b] = static_cast<uint32_t>(c);
    f.weight[at_b] = best;
    qubit[at_b++] = best_qubit;
  }
  f.is_boundary.assign(n + 1, 0);
  f.is_boundary[n] = 1;
}

void answer_by_fallback(const SparseBlossomDecoder& dec, std::span<const uint8_t> syndrome, std::span<uint8_t> out) {
  dec.fallback_count->fetch_add(1, std::memory_order_relaxed);
  blossom_decode_into(dec.fallback, syndrome, out);
}

// A minimum-weight correction for the integer costs into `correction` (n_qubits bytes, zero on
// entry): every defect is matched to another defect or to the boundary along a shortest path, by
// regions grown on the check graph itself.
core::Status decode_with_table_into(const SparseBlossomDecoder& dec, std::span<const uint8_t> syndrome,
                                    const CostTable& table, std::span<uint8_t> correction) {
  if (syndrome.size() != dec.n_checks) {
    return core::invalid_input(core::fmt(kMsgSparseSyndromeLength, syndrome.size(), dec.n_checks));
  }
  dec.decode_count->fetch_add(1, std::memory_order_relaxed);
  core::ThreadLease<DecodeScratch> lease;
  DecodeScratch& s = *lease;
  core::low_bit_defects(syndrome, s.defects);
  if (s.defects.empty()) return core::Status::success();

  // The decoder's own table comes with its graph; any other table gets one here.
  const bool own_table = table.dense.data() == dec.cost_table.data() && table.dense.size() == dec.cost_table.size() &&
                         table.beyond.empty();
  if (!own_table) build_flood(dec, table, s.graph, s.qubit);
  const FloodGraph& graph = own_table ? dec.flood : s.graph;
  const std::vector<uint32_t>& qubit = own_table ? dec.flood_qubit : s.qubit;
  if (flood_match(graph, s.defects, s.flood, s.matched)) {
    for (const uint64_t slot : s.matched.path_slots) {
      const uint32_t q = qubit[slot];
      if (q < dec.n_qubits) correction[q] ^= 1;
    }
    if (blossom_reproduces(dec.fallback, correction, syndrome, s.parity)) return core::Status::success();
  }
  // No matching at all (a component with an odd number of defects and no boundary), or one that
  // does not reproduce the syndrome.
  answer_by_fallback(dec, syndrome, correction);
  return core::Status::success();
}

core::Result<std::vector<uint8_t>> decode_with_table(const SparseBlossomDecoder& dec,
                                                     std::span<const uint8_t> syndrome,
                                                     const CostTable& table) {
  std::vector<uint8_t> correction(dec.n_qubits, 0);
  if (core::Status st = decode_with_table_into(dec, syndrome, table, correction); !st.ok()) return st.error();
  return correction;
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
  build_flood(dec, dec.cost_table, dec.flood, dec.flood_qubit);
  return dec;
}

core::Result<std::vector<uint8_t>> sparse_decode(const SparseBlossomDecoder& decoder,
                                                 std::span<const uint8_t> syndrome) {
  return decode_with_table(decoder, syndrome, decoder.cost_table);
}

core::Status sparse_decode_into(const SparseBlossomDecoder& decoder, std::span<const uint8_t> syndrome,
                                std::span<uint8_t> out) {
  if (out.size() != decoder.n_qubits) {
    return core::invalid_input(core::fmt(kMsgSparseOutLength, out.size(), decoder.n_qubits));
  }
  std::fill(out.begin(), out.end(), uint8_t{0});
  return decode_with_table_into(decoder, syndrome, decoder.cost_table, out);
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
  // Costs follow the scale.
  build_flood(decoder, decoder.cost_table, decoder.flood, decoder.flood_qubit);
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
