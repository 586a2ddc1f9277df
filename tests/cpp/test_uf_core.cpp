#include "unionfind/uf_core.h"

#include <gtest/gtest.h>

#include "alloc_counter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "algebraic/gf2.h"
#include "test_codes.h"

namespace sylvix::uf {
namespace {

using core::CheckList;
using core::DecodingGraph;
using core::HyperedgePolicy;
using Bytes = std::vector<uint8_t>;
using Nested = std::vector<std::vector<uint32_t>>;

DecodingGraph build(const Nested& nested, std::optional<uint32_t> n_qubits = std::nullopt,
                    HyperedgePolicy policy = HyperedgePolicy::kReject) {
  auto g = core::build_decoding_graph(CheckList::from_nested(nested), n_qubits, policy);
  EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().message);
  return std::move(g).value();
}

DecodingGraph build_weighted(const Nested& nested, const std::vector<double>& w,
                             HyperedgePolicy policy = HyperedgePolicy::kReject) {
  DecodingGraph g = build(nested, static_cast<uint32_t>(w.size()), policy);
  core::Status st = set_growth_weights(g, w);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
  return g;
}

Bytes grow_and_peel(const DecodingGraph& g, const Bytes& s) {
  UfScratch scratch;
  Bytes c(g.n_qubits, 7);
  decode_grow_and_peel(g, s, scratch, c);
  return c;
}

Bytes verified(const DecodingGraph& g, const Bytes& s) {
  UfScratch scratch;
  Bytes c(g.n_qubits, 7);
  decode_verified(g, s, scratch, c);
  return c;
}

// Parity of a correction on every check, counting each listing of a qubit.
Bytes parity_of(const Nested& checks, const Bytes& c) {
  Bytes s(checks.size(), 0);
  for (size_t i = 0; i < checks.size(); ++i)
    for (uint32_t q : checks[i]) s[i] ^= c[q] & 1u;
  return s;
}

Bytes low_bits(Bytes s) {
  for (auto& b : s) b &= 1u;
  return s;
}

// ---- Reference model ----------------------------------------------------------------------
// A deliberately naive second implementation of the same decoder: cluster labels are rewritten by
// scanning every node on each merge, activity is recomputed from scratch every round, every edge is
// examined every round, and nothing is stamped, cached or lazily reset. Orders and tie rules are the
// decoder's: the fully grown edges by index (weighted: Kruskal by length then index), touched nodes
// in increasing order, breadth-first trees with the boundary's tree first, peeling in reverse visit order.

struct Reference {
  Bytes correction;
  bool all_neutral = true;  // every cluster ended with even parity or on the boundary
};

Reference reference_decode(const DecodingGraph& g, const Bytes& syndrome) {
  const uint32_t n = g.n_nodes;
  const uint32_t boundary = g.n_checks;
  const size_t m = g.edges.size();
  Reference out{Bytes(g.n_qubits, 0), true};
  const size_t n_read = std::min<size_t>(syndrome.size(), g.n_checks);
  Bytes defect(n, 0);
  for (size_t i = 0; i < n_read; ++i) defect[i] = syndrome[i] & 1u;
  if (std::count(defect.begin(), defect.end(), 1) == 0) return out;

  std::vector<uint32_t> label(n);
  std::iota(label.begin(), label.end(), 0u);
  std::vector<bool> touched(n, false);
  auto merge = [&](uint32_t u, uint32_t v) {
    touched[u] = touched[v] = true;
    const uint32_t a = label[u];
    const uint32_t b = label[v];
    for (auto& l : label)
      if (l == b) l = a;
  };
  auto active_labels = [&] {
    Bytes parity(n, 0);
    Bytes active(n, 0);
    for (uint32_t x = 0; x < n; ++x) parity[label[x]] ^= defect[x];
    for (uint32_t l = 0; l < n; ++l) active[l] = parity[l] && l != label[boundary];
    return active;
  };
  auto any = [](const Bytes& active) { return std::count(active.begin(), active.end(), 1) > 0; };
  auto ends = [&](const Bytes& active, size_t e) {
    return uint32_t{active[label[g.edges[e].u]]} + uint32_t{active[label[g.edges[e].v]]};
  };

  std::vector<bool> grown(m, false);  // fully grown: support 2, or saturated
  if (!g.growth_lengths) {
    std::vector<uint32_t> support(m, 0);
    for (uint64_t round = 0; round < uint64_t{n} + 2; ++round) {
      const Bytes active = active_labels();
      if (!any(active)) break;
      bool grew = false;
      for (size_t e = 0; e < m; ++e) {
        if (support[e] >= 2 || ends(active, e) == 0) continue;
        support[e] = std::min(support[e] + ends(active, e), 2u);
        grew = true;
      }
      if (!grew) break;
      for (size_t e = 0; e < m; ++e)
        if (support[e] == 2) merge(g.edges[e].u, g.edges[e].v);
    }
    for (size_t e = 0; e < m; ++e) grown[e] = support[e] == 2;
  } else {
    const std::vector<float>& len = *g.growth_lengths;
    std::vector<float> growth(m, 0.0f);
    for (uint64_t round = 0; round < uint64_t{n} + m + 2; ++round) {
      const Bytes active = active_labels();
      if (!any(active)) break;
      std::vector<uint32_t> rate(m, 0);
      float delta = std::numeric_limits<float>::infinity();
      for (size_t e = 0; e < m; ++e) {
        if (growth[e] >= len[e] - 2e-6f) continue;
        rate[e] = ends(active, e);
        if (rate[e] > 0) delta = std::min(delta, std::max((len[e] - growth[e]) / static_cast<float>(rate[e]), 0.0f));
      }
      if (std::isinf(delta)) break;
      std::vector<size_t> saturated;
      for (size_t e = 0; e < m; ++e) {
        if (rate[e] == 0) continue;
        growth[e] += delta * static_cast<float>(rate[e]);
        if (growth[e] >= len[e] - 2e-6f) {
          growth[e] = len[e];
          grown[e] = true;
          saturated.push_back(e);
        }
      }
      for (size_t e : saturated) merge(g.edges[e].u, g.edges[e].v);
    }
  }
  out.all_neutral = !any(active_labels());

  std::vector<uint32_t> nodes;
  for (uint32_t x = 0; x < n; ++x)
    if (touched[x]) nodes.push_back(x);
  if (nodes.empty()) return out;
  std::vector<size_t> internal;
  for (size_t e = 0; e < m; ++e)
    if (grown[e]) internal.push_back(e);
  if (g.growth_lengths) {
    const std::vector<float>& len = *g.growth_lengths;
    std::stable_sort(internal.begin(), internal.end(), [&](size_t a, size_t b) { return len[a] < len[b]; });
    std::vector<uint32_t> tree(n);
    std::iota(tree.begin(), tree.end(), 0u);
    std::vector<size_t> kept;
    for (size_t e : internal) {
      const uint32_t a = tree[g.edges[e].u];
      const uint32_t b = tree[g.edges[e].v];
      if (a == b) continue;
      for (auto& t : tree)
        if (t == a) t = b;
      kept.push_back(e);
    }
    internal = kept;
  }

  const size_t nt = nodes.size();
  std::vector<size_t> local(n, 0);
  for (size_t i = 0; i < nt; ++i) local[nodes[i]] = i;
  std::vector<std::vector<std::pair<size_t, uint32_t>>> adj(nt);
  for (size_t e : internal) {
    const auto& ed = g.edges[e];
    adj[local[ed.u]].push_back({local[ed.v], ed.qubit});
    adj[local[ed.v]].push_back({local[ed.u], ed.qubit});
  }
  std::vector<size_t> parent(nt);
  std::iota(parent.begin(), parent.end(), size_t{0});
  std::vector<uint32_t> parent_qubit(nt, 0xFFFFFFFFu);
  std::vector<bool> seen(nt, false);
  std::vector<size_t> order;
  auto bfs = [&](size_t root) {
    std::deque<size_t> queue{root};
    seen[root] = true;
    while (!queue.empty()) {
      const size_t x = queue.front();
      queue.pop_front();
      order.push_back(x);
      for (auto [y, q] : adj[x]) {
        if (seen[y]) continue;
        seen[y] = true;
        parent[y] = x;
        parent_qubit[y] = q;
        queue.push_back(y);
      }
    }
  };
  if (nodes.back() == boundary) bfs(nt - 1);
  for (size_t i = 0; i < nt; ++i)
    if (!seen[i]) bfs(i);
  Bytes bit(nt, 0);
  for (size_t i = 0; i < nt; ++i) bit[i] = nodes[i] < boundary ? defect[nodes[i]] : 0;
  for (size_t i = order.size(); i-- > 0;) {
    const size_t x = order[i];
    if (parent[x] == x || !bit[x]) continue;
    if (parent_qubit[x] < g.n_qubits) out.correction[parent_qubit[x]] ^= 1u;
    bit[parent[x]] ^= 1u;
    bit[x] = 0;
  }
  return out;
}

Bytes reference_verified(const DecodingGraph& g, const Bytes& syndrome) {
  Bytes c = reference_decode(g, syndrome).correction;
  if (!g.check_copy) return c;
  const Nested checks = g.check_copy->to_nested();
  Bytes padded(checks.size(), 0);
  for (size_t i = 0; i < std::min(syndrome.size(), padded.size()); ++i) padded[i] = syndrome[i] & 1u;
  Bytes parity(checks.size(), 0);
  for (size_t i = 0; i < checks.size(); ++i)
    for (uint32_t q : checks[i])
      if (q < g.n_qubits) parity[i] ^= c[q];
  if (parity == padded) return c;
  auto solved = algebraic::gf2_solve(*g.check_copy, g.n_qubits, padded);
  return solved ? *solved : Bytes(g.n_qubits, 0);
}

// ---- Code families ------------------------------------------------------------------------

// Z checks of a d x d planar code: checks on a d x (d-1) grid of vertices, a qubit on every
// horizontal edge (the first and last of each row end on the boundary) and every vertical edge.
Nested planar_checks(uint32_t d) {
  Nested checks(d * (d - 1));
  auto vertex = [d](uint32_t r, uint32_t c) { return r * (d - 1) + c; };
  uint32_t q = 0;
  for (uint32_t r = 0; r < d; ++r) {
    for (uint32_t j = 0; j < d; ++j, ++q) {
      if (j > 0) checks[vertex(r, j - 1)].push_back(q);
      if (j + 1 < d) checks[vertex(r, j)].push_back(q);
    }
  }
  for (uint32_t r = 0; r + 1 < d; ++r) {
    for (uint32_t c = 0; c + 1 < d; ++c, ++q) {
      checks[vertex(r, c)].push_back(q);
      checks[vertex(r + 1, c)].push_back(q);
    }
  }
  return checks;
}

Nested chain_checks(uint32_t n) {
  Nested checks;
  for (uint32_t i = 0; i < n; ++i) checks.push_back({i, i + 1});
  return checks;
}

Nested ring_checks(uint32_t n) {
  Nested checks;
  for (uint32_t i = 0; i < n; ++i) checks.push_back({i, (i + 1) % n});
  return checks;
}

// Random checks where each qubit lands in 0..max_checks checks (duplicates inside one check allowed
// when `self_loops`); an empty check gets a fresh boundary qubit.
Nested random_checks(std::mt19937_64& rng, uint32_t n_checks, uint32_t n_qubits, uint32_t max_checks,
                     bool self_loops) {
  Nested checks(n_checks);
  for (uint32_t q = 0; q < n_qubits; ++q) {
    const uint32_t k = static_cast<uint32_t>(rng() % (max_checks + 1));
    std::vector<uint32_t> chosen;
    while (chosen.size() < k) {
      const uint32_t c = static_cast<uint32_t>(rng() % n_checks);
      if (self_loops || std::find(chosen.begin(), chosen.end(), c) == chosen.end()) chosen.push_back(c);
    }
    for (uint32_t c : chosen) checks[c].push_back(q);
  }
  uint32_t next = n_qubits;
  for (auto& c : checks)
    if (c.empty()) c.push_back(next++);
  for (auto& c : checks) std::sort(c.begin(), c.end());
  return checks;
}

struct Code {
  std::string name;
  Nested checks;
  std::optional<uint32_t> n_qubits;
  HyperedgePolicy policy = HyperedgePolicy::kReject;
  bool every_component_on_boundary = false;  // every cluster must end neutral
};

std::vector<Code> oracle_codes() {
  std::mt19937_64 rng(12345);
  std::vector<Code> codes = {
      {"chain6", chain_checks(6), std::nullopt, HyperedgePolicy::kReject, true},
      {"ring7", ring_checks(7), std::nullopt, HyperedgePolicy::kReject, false},
      {"planar3", planar_checks(3), std::nullopt, HyperedgePolicy::kReject, true},
      {"planar4", planar_checks(4), std::nullopt, HyperedgePolicy::kReject, true},
      {"planar6", planar_checks(6), std::nullopt, HyperedgePolicy::kReject, true},
      {"chain_and_ring", {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {5, 3}}, 8, HyperedgePolicy::kReject, false},
      {"self_loops", {{0, 0, 1, 4}, {1, 2}, {2, 3, 3}, {5, 5}, {6, 7}, {7}}, std::nullopt, HyperedgePolicy::kReject,
       false},
  };
  // Explicit n_qubits past the largest index leaves unused qubits.
  for (int i = 0; i < 3; ++i) {
    Nested checks = random_checks(rng, 10, 24, 2, false);
    uint32_t top = 0;
    for (const auto& c : checks) top = std::max(top, *std::max_element(c.begin(), c.end()));
    codes.push_back({"graphlike" + std::to_string(i), checks, top + 3, HyperedgePolicy::kReject, false});
  }
  codes.push_back({"graphlike_loops", random_checks(rng, 8, 20, 2, true), std::nullopt, HyperedgePolicy::kReject,
                   false});
  for (int i = 0; i < 3; ++i)
    codes.push_back({"split" + std::to_string(i), random_checks(rng, 7, 14, 4, false), std::nullopt,
                     HyperedgePolicy::kBestEffortVerified, false});
  return codes;
}

// Weight patterns: random with zeros, all equal, few distinct values (many equal lengths), and
// lengths a few 1e-6 apart, where the saturation tolerance decides what saturates together.
std::vector<double> weights_for(std::mt19937_64& rng, const Nested& checks, uint32_t n_qubits, int pattern) {
  std::vector<double> w(n_qubits);
  std::uniform_real_distribution<double> u(0.0, 3.0);
  for (auto& x : w) {
    switch (pattern) {
      case 0: x = (rng() % 5 == 0) ? 0.0 : u(rng); break;
      case 1: x = 0.7; break;
      case 2: x = static_cast<double>(rng() % 3); break;
      default: {
        const double near[] = {1.0, 1.0 + 5e-7, 1.0 + 1.2e-6, 2.0, 2.0 + 1e-6, 1.5};
        x = near[rng() % 6];
      }
    }
  }
  w[checks[0][0]] = std::max(w[checks[0][0]], 1.0);  // at least one positive weight on an edge
  return w;
}

std::vector<Bytes> syndromes_for(std::mt19937_64& rng, const Nested& checks, uint32_t n_qubits, int count) {
  std::vector<Bytes> out;
  const uint8_t values[] = {1, 3, 255, 2, 0};
  const double ps[] = {0.02, 0.05, 0.15, 0.35};
  for (int i = 0; i < count; ++i) {
    Bytes s(checks.size(), 0);
    if (i % 2 == 0) {  // from an error pattern, sparse to heavy
      const double p = ps[(i / 2) % 4];
      Bytes err(n_qubits);
      for (auto& e : err) e = std::bernoulli_distribution(p)(rng);
      s = parity_of(checks, err);
    } else {  // arbitrary bytes, dense enough for the full-scan regime
      const double density = (i % 4 == 1) ? 0.5 : 0.9;
      for (auto& b : s) b = std::bernoulli_distribution(density)(rng) ? values[rng() % 4] : values[3 + rng() % 2];
    }
    out.push_back(std::move(s));
  }
  return out;
}

struct Instance {
  std::string name;
  Code code;
  DecodingGraph graph;
};

std::vector<Instance> oracle_instances() {
  std::mt19937_64 rng(777);
  std::vector<Instance> out;
  for (const Code& code : oracle_codes()) {
    DecodingGraph g = build(code.checks, code.n_qubits, code.policy);
    out.push_back({code.name + "/unweighted", code, g});
    for (int pattern = 0; pattern < 4; ++pattern) {
      DecodingGraph w = g;
      core::Status st = set_growth_weights(w, weights_for(rng, code.checks, g.n_qubits, pattern));
      EXPECT_TRUE(st.ok());
      out.push_back({code.name + "/weighted" + std::to_string(pattern), code, std::move(w)});
    }
  }
  return out;
}

// ---- Edge cases -----------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  Nested checks;
  std::optional<uint32_t> n_qubits;
  Bytes syndrome;
  Bytes expected;
};

TEST(UfCoreDecode, SmallCasesGiveTheirExactCorrections) {
  const Nested chain = {{0, 1}, {1, 2}, {2, 3}};
  const DecodeCase cases[] = {
      {"single defect peels to the boundary", chain, {}, {0, 1, 0}, {1, 1, 0, 0}},
      {"adjacent defects meet on their shared edge", chain, {}, {1, 1, 0}, {0, 1, 0, 0}},
      {"defect next to the boundary", chain, {}, {0, 0, 1}, {0, 0, 0, 1}},
      {"zero syndrome", chain, {}, {0, 0, 0}, {0, 0, 0, 0}},
      {"byte 2 is not a defect", chain, {}, {0, 2, 0}, {0, 0, 0, 0}},
      {"byte 3 is a defect", chain, {}, {0, 3, 0}, {1, 1, 0, 0}},
      {"byte 255 is a defect", chain, {}, {255, 254, 0}, {1, 0, 0, 0}},
      {"empty syndrome", chain, {}, {}, {0, 0, 0, 0}},
      {"isolated odd ring stays unresolved", {{0, 1}, {1, 2}, {2, 0}}, {}, {1, 0, 0}, {0, 0, 0}},
      {"unused qubits stay zero", {{0, 1}, {1, 2}}, 5, {1, 1}, {0, 1, 0, 0, 0}},
  };
  for (const auto& tc : cases) {
    const DecodingGraph g = build(tc.checks, tc.n_qubits);
    EXPECT_EQ(grow_and_peel(g, tc.syndrome), tc.expected) << tc.name;
    EXPECT_EQ(verified(g, tc.syndrome), tc.expected) << tc.name;
    EXPECT_EQ(decode_one_shot(g, tc.syndrome), tc.expected) << tc.name;
  }
}

TEST(UfCoreDecode, WeightedGrowthTakesTheLightPathWhereUnweightedTakesTheShortOne) {
  const Nested chain = {{0, 1}, {1, 2}, {2, 3}};
  const Bytes syndrome = {1, 0, 0};
  EXPECT_EQ(grow_and_peel(build(chain), syndrome), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(grow_and_peel(build_weighted(chain, {10, 1, 1, 1}), syndrome), (Bytes{0, 1, 1, 1}));
  // Equal weights behave like the unweighted decoder here.
  EXPECT_EQ(grow_and_peel(build_weighted(chain, {1, 1, 1, 1}), syndrome), (Bytes{1, 0, 0, 0}));
}

TEST(UfCoreDecode, ZeroSyndromeLeavesPerNodeStateUntouched) {
  const DecodingGraph g = build(planar_checks(3));
  UfScratch scratch;
  Bytes c(g.n_qubits, 0);
  Bytes s(g.n_checks, 0);
  s[1] = 1;
  s[4] = 1;
  decode_grow_and_peel(g, s, scratch, c);
  std::fill(scratch.parent.begin(), scratch.parent.end(), 77u);
  std::fill(scratch.parity.begin(), scratch.parity.end(), uint8_t{9});
  std::fill(scratch.next.begin(), scratch.next.end(), 5u);
  const uint32_t epoch = scratch.round_epoch;
  for (const Bytes& zero : {Bytes(g.n_checks, 0), Bytes(g.n_checks, 2)}) {
    std::fill(c.begin(), c.end(), uint8_t{1});
    decode_verified(g, zero, scratch, c);
    EXPECT_EQ(c, Bytes(g.n_qubits, 0));
  }
  EXPECT_EQ(scratch.parent, std::vector<uint32_t>(g.n_nodes, 77u));
  EXPECT_EQ(scratch.parity, Bytes(g.n_nodes, 9));
  EXPECT_EQ(scratch.next, std::vector<uint32_t>(g.n_nodes, 5u));
  EXPECT_EQ(scratch.round_epoch, epoch);
}

std::vector<uint32_t> members(const UfScratch& s, uint32_t root) {
  std::vector<uint32_t> out;
  for (uint32_t x = s.head[root]; x != kNone; x = s.next[x]) out.push_back(x);
  return out;
}

// The cluster structure is observable in the scratch after a decode.
TEST(UfCoreDecode, UnionKeepsTheHigherRankRootOrTheFirstOnATieAndListsSurvivorMembersFirst) {
  const Nested chain = {{0, 1}, {1, 2}, {2, 3}};
  UfScratch scratch;
  Bytes c(4);
  // One defect on check 1: unions (0,1), (1,2), (0,3) in that order, all kept by root 0.
  decode_grow_and_peel(build(chain), Bytes{0, 1, 0}, scratch, c);
  EXPECT_EQ(scratch.parent, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(scratch.rank[0], 1);
  EXPECT_EQ(members(scratch, 0), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(scratch.tail[0], 3u);
  // Lengths 4096, 4, 2, 4096 and defects 0, 1, 2: (1,2) saturates first (root 1, rank 1), then
  // (0,1) brings the rank-0 root 0 under root 1, then (0, boundary).
  decode_grow_and_peel(build_weighted(chain, {2048, 2, 1, 2048}), Bytes{1, 1, 1}, scratch, c);
  EXPECT_EQ(c, (Bytes{1, 0, 1, 0}));
  EXPECT_EQ(scratch.parent, (std::vector<uint32_t>{1, 1, 1, 1}));
  EXPECT_EQ(scratch.rank[1], 1);
  EXPECT_EQ(members(scratch, 1), (std::vector<uint32_t>{1, 2, 0, 3}));
  EXPECT_EQ(scratch.tail[1], 3u);
  EXPECT_EQ(scratch.touches_boundary[1], 1);
}

// checks [[0,1],[0,1,2],[0,2]]: qubit 0 is split into three edges. Defects on checks 0 and 1 meet on
// the split edge of qubit 0, which also flips check 2; the exact solve answers qubit 1.
TEST(UfCoreDecode, SplitHyperedgeViolationIsRepairedByTheExactSolve) {
  const DecodingGraph g = build({{0, 1}, {0, 1, 2}, {0, 2}}, std::nullopt, HyperedgePolicy::kBestEffortVerified);
  ASSERT_TRUE(g.check_copy.has_value());
  EXPECT_EQ(grow_and_peel(g, {1, 1, 0}), (Bytes{1, 0, 0}));
  EXPECT_EQ(verified(g, {1, 1, 0}), (Bytes{0, 1, 0}));
  EXPECT_EQ(decode_one_shot(g, Bytes{1, 1, 0}), (Bytes{0, 1, 0}));
}

TEST(UfCoreDecode, UnsatisfiableSyndromeOnSplitGraphGivesAllZeros) {
  // Checks 0 and 1 are the same row, so a syndrome that tells them apart has no solution.
  const DecodingGraph g = build({{0, 1}, {0, 1}, {0, 2}}, std::nullopt, HyperedgePolicy::kBestEffortVerified);
  EXPECT_NE(grow_and_peel(g, {1, 0, 0}), (Bytes{0, 0, 0}));
  EXPECT_EQ(verified(g, {1, 0, 0}), (Bytes{0, 0, 0}));
}

TEST(UfCoreDecode, VerificationReadsTheLowestBitOfEachSyndromeByte) {
  // Qubit 0 touches all three checks; grow-and-peel explains (1,1,1) with the three boundary qubits.
  const DecodingGraph g = build({{0, 1}, {0, 2}, {0, 3}}, std::nullopt, HyperedgePolicy::kBestEffortVerified);
  EXPECT_EQ(verified(g, {1, 1, 1}), (Bytes{0, 1, 1, 1}));
  // Bytes 3 and 255 are defects and byte 2 is none, in growth and in verification alike.
  EXPECT_EQ(grow_and_peel(g, {3, 1, 255}), (Bytes{0, 1, 1, 1}));
  EXPECT_EQ(verified(g, {3, 1, 255}), (Bytes{0, 1, 1, 1}));
  EXPECT_EQ(verified(g, {3, 2, 0}), verified(g, {1, 0, 0}));
  // A correction that misses a check is still repaired by the exact solve.
  EXPECT_EQ(verified(g, {1, 1, 0}), (Bytes{0, 1, 1, 0}));
  // Without a check copy there is nothing to verify.
  const DecodingGraph plain = build({{0, 1}, {1, 2}, {2, 3}});
  EXPECT_EQ(verified(plain, {3, 0, 0}), grow_and_peel(plain, {1, 0, 0}));
}

// ---- Growth weights -------------------------------------------------------------------------

TEST(UfCoreWeights, LengthsFollowTheWeightRatioClampedToTwoAnd4096) {
  struct Case {
    const char* name;
    Nested checks;
    std::vector<double> weights;
    std::vector<float> lengths;
  };
  const Nested chain = {{0, 1}, {1, 2}, {2, 3}};
  const Case cases[] = {
      {"equal weights", chain, {0.3, 0.3, 0.3, 0.3}, {2, 2, 2, 2}},
      {"ratios 1, 2048, 3, 5000", chain, {1, 2048, 3, 5000}, {2, 4096, 6, 4096}},
      {"weights 0, 1, 1", {{0, 1}, {1, 2}}, {0, 1, 1}, {2, 2, 2}},
      {"zero and negative raised to the minimum", chain, {0, 1, 1, -4}, {2, 2, 2, 2}},
      {"ratio 1.5", chain, {2, 3, 2, 2}, {2, 3, 2, 2}},
      // Qubit 3 touches no check, so its small weight does not set the minimum.
      {"edgeless qubit ignored", {{0, 1}, {1, 2}}, {2, 4, 2, 0.001}, {2, 4, 2}},
  };
  for (const auto& tc : cases) {
    DecodingGraph g = build(tc.checks, static_cast<uint32_t>(tc.weights.size()));
    ASSERT_TRUE(set_growth_weights(g, tc.weights).ok()) << tc.name;
    ASSERT_TRUE(g.growth_lengths.has_value()) << tc.name;
    EXPECT_EQ(*g.growth_lengths, tc.lengths) << tc.name;
  }
}

TEST(UfCoreWeights, LengthIsComputedInDoubleThenRoundedToFloat) {
  DecodingGraph g = build({{0, 1}});
  ASSERT_TRUE(set_growth_weights(g, std::vector<double>{0.1, 0.7}).ok());
  EXPECT_EQ(*g.growth_lengths, (std::vector<float>{2.0f, static_cast<float>((2.0 * 0.7) / 0.1)}));
}

TEST(UfCoreWeights, InvalidWeightsFailWithTheirMessageAndLeaveTheGraphUnchanged) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> weights;
    std::string message;
  };
  const Case cases[] = {
      {{1, 1, 1}, "qubit_weights length 3 != n_qubits 4"},
      {{1, 1, 1, 1, 1}, "qubit_weights length 5 != n_qubits 4"},
      {{1, 1, nan, 1}, "qubit_weights[2] is NaN \xE2\x80\x94 weights must be finite"},
      {{inf, 1, nan, 1}, "qubit_weights[0] is inf \xE2\x80\x94 weights must be finite"},
      {{1, 1, 1, -inf}, "qubit_weights[3] is -inf \xE2\x80\x94 weights must be finite"},
      {{0, 0, -1, 0}, "no edge carries a positive weight \xE2\x80\x94 cannot build a weighted growth metric"},
  };
  const Nested chain = {{0, 1}, {1, 2}, {2, 3}};
  for (const auto& tc : cases) {
    DecodingGraph unweighted = build(chain);
    core::Status st = set_growth_weights(unweighted, tc.weights);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, tc.message);
    EXPECT_EQ(st.error().kind, core::ErrorKind::kInvalidInput);
    EXPECT_FALSE(unweighted.growth_lengths.has_value());

    DecodingGraph weighted = build_weighted(chain, {1, 3, 1, 1});
    EXPECT_FALSE(set_growth_weights(weighted, tc.weights).ok());
    EXPECT_EQ(*weighted.growth_lengths, (std::vector<float>{2, 6, 2, 2}));
  }
  // Only qubits with an edge count: a positive weight on an edgeless qubit does not help.
  DecodingGraph g = build({{0, 1}}, 3);
  EXPECT_EQ(set_growth_weights(g, std::vector<double>{0, 0, 5}).error().message,
            "no edge carries a positive weight \xE2\x80\x94 cannot build a weighted growth metric");
}

// ---- Oracles --------------------------------------------------------------------------------

TEST(UfCoreOracle, MatchesTheReferenceModelOnRandomSyndromes) {
  std::mt19937_64 rng(2024);
  size_t frontier_shots = 0;
  size_t full_scan_shots = 0;
  size_t parity_checked = 0;
  size_t total = 0;
  for (const Instance& inst : oracle_instances()) {
    const DecodingGraph& g = inst.graph;
    const bool split = g.check_copy.has_value();
    UfScratch scratch;
    Bytes c(g.n_qubits);
    for (const Bytes& s : syndromes_for(rng, inst.code.checks, g.n_qubits, 150)) {
      const size_t d = static_cast<size_t>(std::count_if(s.begin(), s.end(), [](uint8_t b) { return b & 1u; }));
      if (!g.growth_lengths && d > 0) ++(g.n_nodes > 4 * d ? frontier_shots : full_scan_shots);
      const Reference ref = reference_decode(g, s);
      decode_grow_and_peel(g, s, scratch, c);
      ASSERT_EQ(c, ref.correction) << inst.name;
      decode_verified(g, s, scratch, c);
      ASSERT_EQ(c, reference_verified(g, s)) << inst.name;
      if (inst.code.every_component_on_boundary) {
        EXPECT_TRUE(ref.all_neutral) << inst.name;
      }
      if (ref.all_neutral && !split) {
        EXPECT_EQ(parity_of(inst.code.checks, c), low_bits(s)) << inst.name;
        ++parity_checked;
      }
      ++total;
    }
  }
  EXPECT_GT(frontier_shots, 200u);
  EXPECT_GT(full_scan_shots, 800u);
  EXPECT_GT(parity_checked, total / 3);
}

TEST(UfCoreOracle, CorrectionReproducesTheSyndromeOnPlanarCodes) {
  std::mt19937_64 rng(99);
  for (uint32_t d : {5u, 9u}) {
    const Nested checks = planar_checks(d);
    const DecodingGraph g = build(checks);
    std::vector<double> w(g.n_qubits);
    for (auto& x : w) x = std::uniform_real_distribution<double>(0.01, 1.0)(rng);
    const DecodingGraph gw = build_weighted(checks, w);
    UfScratch scratch;
    Bytes c(g.n_qubits);
    for (const Bytes& s : syndromes_for(rng, checks, g.n_qubits, 200)) {
      for (const DecodingGraph* graph : {&g, &gw}) {
        decode_verified(*graph, s, scratch, c);
        ASSERT_EQ(parity_of(checks, c), low_bits(s)) << "d=" << d;
      }
    }
  }
}

// The rotated planar code of distance 5 (Z checks; the weight-two checks on the top and bottom
// rows). Every qubit on the left and right columns is a boundary qubit, so all of them meet in
// the one boundary node.
const Nested kPlanar5 = {{1, 2},         {3, 4},          {0, 1, 5, 6},     {2, 3, 7, 8},
                         {6, 7, 11, 12}, {8, 9, 13, 14},  {10, 11, 15, 16}, {12, 13, 17, 18},
                         {16, 17, 21, 22}, {18, 19, 23, 24}, {20, 21},       {22, 23}};

TEST(UfCoreOracle, PeelingNeverCrossesTheCodeThroughAnEdgeThatDidNotGrow) {
  // Error {0, 2}: defects 0, 2 and 3. The final cluster holds the boundary node, and the edge of
  // qubit 4 (check 3 to the boundary, on the far side) lies in it without having grown; a tree
  // through it gave {1, 3, 4}, which completes a logical operator.
  Bytes error(25, 0);
  error[0] = error[2] = 1;
  const Bytes s = testing::parity(kPlanar5, error);
  ASSERT_EQ(s, (Bytes{1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  const Bytes expected = error;
  EXPECT_EQ(grow_and_peel(build(kPlanar5), s), expected);
  EXPECT_EQ(grow_and_peel(build_weighted(kPlanar5, std::vector<double>(25, 1.0)), s), expected);
}

// Union-Find corrects every error of weight up to (d - 1) / 2. With equal weights the weighted
// growth must do as well.
TEST(UfCoreOracle, CorrectsEveryErrorWithinTheCodeDistance) {
  for (uint32_t d : {3u, 5u, 7u}) {
    const uint32_t n = d * d;
    Bytes column(n, 0);  // a logical operator, as the check below must see it
    for (uint32_t r = 0; r < d; ++r) column[r * d] = 1;
    ASSERT_EQ(testing::parity(testing::rotated_planar_z(d), column), Bytes((n - 1) / 2, 0));
    ASSERT_TRUE(testing::flips_logical(d, column));

    const Nested checks = testing::rotated_planar_z(d).to_nested();
    const DecodingGraph plain = build(checks, n);
    const DecodingGraph weighted = build_weighted(checks, std::vector<double>(n, 0.3));
    UfScratch scratch;
    for (const DecodingGraph* g : {&plain, &weighted}) {
      const size_t failures = testing::uncorrected_within_distance(d, [&](const Bytes& s) {
        Bytes c(n);
        decode_grow_and_peel(*g, s, scratch, c);
        return c;
      });
      EXPECT_EQ(failures, 0u) << "d=" << d << (g == &plain ? " unweighted" : " weighted");
    }
  }
}

// ---- Scratch reuse and epochs ---------------------------------------------------------------

TEST(UfCoreScratch, OneScratchAcrossGraphsMatchesFreshScratches) {
  std::mt19937_64 rng(5);
  const std::vector<Instance> instances = oracle_instances();
  std::vector<std::vector<Bytes>> syndromes;
  for (const Instance& inst : instances)
    syndromes.push_back(syndromes_for(rng, inst.code.checks, inst.graph.n_qubits, 40));
  UfScratch shared;
  for (size_t shot = 0; shot < 40; ++shot) {
    for (size_t i = 0; i < instances.size(); ++i) {
      const DecodingGraph& g = instances[i].graph;
      const Bytes& s = syndromes[i][shot];
      Bytes c(g.n_qubits, 9);
      decode_verified(g, s, shared, c);
      ASSERT_EQ(c, verified(g, s)) << instances[i].name << " shot " << shot;
    }
  }
}

// Stamps are only compared for equality with the current epoch, so counters may jump forward but
// never back: each shot warms a scratch up with ordinary decodes, then moves the counters next to
// their wrap points so that the wrap falls at every stage of the next decode.
TEST(UfCoreScratch, EpochAndCounterWrapsDoNotChangeResults) {
  std::mt19937_64 rng(6);
  size_t wrapped = 0;
  size_t counter_wrapped = 0;
  for (const Instance& inst : oracle_instances()) {
    const DecodingGraph& g = inst.graph;
    const std::vector<Bytes> shots = syndromes_for(rng, inst.code.checks, g.n_qubits, 48);
    Bytes c(g.n_qubits);
    for (uint32_t shot = 1; shot < shots.size(); ++shot) {
      const Bytes& s = shots[shot];
      const Bytes& other = shots[shot - 1];
      UfScratch scratch;
      decode_verified(g, other, scratch, c);
      decode_verified(g, s, scratch, c);
      scratch.round_epoch = kNone - shot % 24;
      scratch.decode_counter = kNone - 1 - shot % 2;
      decode_verified(g, s, scratch, c);
      ASSERT_EQ(c, verified(g, s)) << inst.name << " shot " << shot;
      wrapped += scratch.round_epoch < 1000;
      const auto& touched = scratch.touched_nodes;  // sorted by the peeling
      EXPECT_EQ(std::adjacent_find(touched.begin(), touched.end()), touched.end()) << inst.name;
      counter_wrapped += scratch.decode_counter == 1;
      EXPECT_NE(scratch.decode_counter, kNone);
      // Marks left by the wrapped decode must not leak into the next one.
      decode_verified(g, other, scratch, c);
      ASSERT_EQ(c, verified(g, other)) << inst.name << " shot " << shot;
    }
  }
  EXPECT_GT(wrapped, 250u);
  EXPECT_GT(counter_wrapped, 500u);
}

TEST(UfCoreScratch, GrownScratchDecodesWithoutAllocating) {
  std::mt19937_64 rng(8);
  const Nested checks = planar_checks(7);
  const DecodingGraph g = build(checks);
  std::vector<double> weights(g.n_qubits);
  for (auto& x : weights) x = std::uniform_real_distribution<double>(0.1, 1.0)(rng);
  const DecodingGraph gw = build_weighted(checks, weights);
  const std::vector<Bytes> shots = syndromes_for(rng, checks, g.n_qubits, 100);
  UfScratch scratch;
  Bytes c(g.n_qubits);
  // One decode with every node a defect and one with none grow every array to its bound.
  for (const DecodingGraph* graph : {&g, &gw}) decode_verified(*graph, Bytes(g.n_checks, 1), scratch, c);
  const long before = sylvix::testing::allocation_count();
  for (const Bytes& s : shots)
    for (const DecodingGraph* graph : {&g, &gw}) decode_verified(*graph, s, scratch, c);
  EXPECT_EQ(sylvix::testing::allocation_count(), before);
}

// ---- Buffer lengths -------------------------------------------------------------------------

TEST(UfCoreBuffers, ShortCorrectionIsOnlyZeroFilled) {
  const DecodingGraph g = build({{0, 1}, {1, 2}, {2, 3}}, std::nullopt, HyperedgePolicy::kReject);
  const DecodingGraph split = build({{0, 1}, {0, 1, 2}, {0, 2}}, std::nullopt, HyperedgePolicy::kBestEffortVerified);
  UfScratch scratch;
  for (const DecodingGraph* graph : {&g, &split}) {
    Bytes guarded(graph->n_qubits + 4, 0xAB);
    const std::span<uint8_t> short_span(guarded.data(), graph->n_qubits - 1);
    decode_verified(*graph, Bytes{1, 1, 0}, scratch, short_span);
    for (size_t i = 0; i < guarded.size(); ++i) EXPECT_EQ(guarded[i], i < short_span.size() ? 0 : 0xAB) << i;
    // An exactly sized short heap buffer, for the address sanitizer.
    auto* exact = new uint8_t[2]{5, 5};
    decode_grow_and_peel(*graph, Bytes{1, 1, 0}, scratch, std::span<uint8_t>(exact, 2));
    EXPECT_EQ(exact[0] + exact[1], 0);
    delete[] exact;
  }
}

TEST(UfCoreBuffers, LongCorrectionKeepsBytesPastNQubits) {
  const DecodingGraph g = build({{0, 1}, {1, 2}, {2, 3}});
  UfScratch scratch;
  Bytes c(g.n_qubits + 3, 0xCD);
  decode_verified(g, Bytes{0, 1, 0}, scratch, c);
  EXPECT_EQ(c, (Bytes{1, 1, 0, 0, 0xCD, 0xCD, 0xCD}));
}

TEST(UfCoreBuffers, ShortSyndromeReadsAsZeroPaddedAndLongOneIsCut) {
  std::mt19937_64 rng(3);
  for (const Instance& inst : oracle_instances()) {
    const DecodingGraph& g = inst.graph;
    UfScratch scratch;
    for (const Bytes& s : syndromes_for(rng, inst.code.checks, g.n_qubits, 10)) {
      const size_t cut = rng() % (s.size() + 1);
      auto* prefix = new uint8_t[cut];  // exact size, for the address sanitizer
      std::copy_n(s.begin(), cut, prefix);
      Bytes padded(s.size(), 0);
      std::copy_n(s.begin(), cut, padded.begin());
      Bytes c(g.n_qubits);
      decode_verified(g, std::span<const uint8_t>(prefix, cut), scratch, c);
      EXPECT_EQ(c, verified(g, padded)) << inst.name;
      decode_grow_and_peel(g, std::span<const uint8_t>(prefix, cut), scratch, c);
      EXPECT_EQ(c, grow_and_peel(g, padded)) << inst.name;
      delete[] prefix;
      Bytes longer = s;
      longer.insert(longer.end(), {1, 1, 3});
      EXPECT_EQ(verified(g, longer), verified(g, s)) << inst.name;
    }
  }
}

}  // namespace
}  // namespace sylvix::uf
