/*
 * Builds and inspects parity-check models: flat CheckList conversions, validation and qubit-count
 * resolution, and a DecodingGraph with an edge list plus a CSR adjacency. It also has generators
 * for fixed code layouts, each size-checked in 128 bits before allocating, and helpers for dense
 * matrices, distance estimates, detector differences and low-bit syndrome scans. build_incidence
 * is the shared step: it groups check indices by qubit, and both the graph builder and
 * estimate_distance read its groups.
 */
#include "core/utils.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/format.h"

namespace sylvix::core {

namespace {

constexpr const char* kMsgDistanceTooSmall = "distance must be >= 2";
constexpr const char* kMsgSpaceTimeArgs = "distance must be >= 2 and rounds must be > 0";
constexpr const char* kMsgColorCodeDistance = "distance must be odd and >= 3 for triangular color code";
constexpr const char* kMsgQldpcArgs = "n_qubits must be >= 4 and degree must be >= 2";
constexpr const char* kMsgTooManyChecks = "too many checks: {} exceed the limit of {}";
constexpr const char* kMsgGraphTooLarge = "decoding graph too large: {} edges exceed the limit of {}";

// Node indices (checks plus the boundary) and offsets are 32-bit, so the boundary index
// n_checks must stay below the reserved all-ones value.
constexpr uint64_t kMaxChecks = std::numeric_limits<uint32_t>::max() - 1;

// Edge indices are 32-bit and the adjacency holds two per edge. Splitting a hyperedge
// yields k(k-1)/2 edges from k entries, so a tiny input could otherwise ask for tens of
// gigabytes; edges are capped at the larger of the entry count (never exceeded without
// split hyperedges) and the generated-layout limit.
constexpr uint64_t kMaxAdjacencyEdges = std::numeric_limits<uint32_t>::max() / 2;

// The result is max(n_entries, kMaxGeneratedEntries) clamped to kMaxAdjacencyEdges, so an input
// without split hyperedges always fits unless it passes the adjacency limit itself.
uint64_t graph_edge_limit(uint64_t n_entries) {
  return std::min(std::max(n_entries, kMaxGeneratedEntries), kMaxAdjacencyEdges);
}

// Qubits that touch at least one check, in increasing order, each with its incidence
// (check indices in increasing order, one per appearance): qubits[g] owns
// checks[start[g] .. start[g + 1]).
struct Incidence {
  std::vector<uint32_t> qubits;
  // Starts with a single 0, so there are n_groups() + 1 offsets and group g's slice begins where
  // group g - 1's ends.
  std::vector<size_t> start{0};
  std::vector<uint32_t> checks;

  size_t n_groups() const { return qubits.size(); }
  std::span<const uint32_t> group(size_t g) const { return {checks.data() + start[g], start[g + 1] - start[g]}; }
};

// A per-qubit counting sort pays O(n_qubits) memory and time; it is used only when that
// is comparable to the number of entries, otherwise the (qubit, check) pairs are sorted.
bool use_counting_sort(uint64_t n_qubits, uint64_t n_entries) { return n_qubits <= 4 * n_entries + 4096; }

// Entries >= n_qubits are left out.
Incidence build_incidence(const CheckList& checks, uint64_t n_qubits) {
  Incidence inc;
  const size_t n_checks = checks.n_checks();
  // Counting path: pos[q + 1] first counts q's entries; the prefix sum below then turns pos[q]
  // into q's first slot in checks.
  if (use_counting_sort(n_qubits, checks.n_entries())) {
    std::vector<size_t> pos(static_cast<size_t>(n_qubits) + 1, 0);
    for (uint32_t q : checks.qubits)
      if (q < n_qubits) ++pos[q + size_t{1}];
    size_t n_groups = 0;
    for (size_t q = 0; q < n_qubits; ++q) {
      // The count is tested before the prefix sum adds to it, so only qubits with at least one
      // entry become groups.
      if (pos[q + 1] != 0) ++n_groups;
      pos[q + 1] += pos[q];
    }
    // After the prefix sum, pos[n_qubits] is the number of kept entries.
    inc.checks.resize(pos[n_qubits]);
    inc.qubits.reserve(n_groups);
    inc.start.reserve(n_groups + 1);
    for (size_t q = 0; q < n_qubits; ++q) {
      if (pos[q + 1] != pos[q]) {
        inc.qubits.push_back(static_cast<uint32_t>(q));
        // Pushes the end of q's slice; skipped qubits have empty ranges, so this end is also the
        // start of the next group.
        inc.start.push_back(pos[q + 1]);
      }
    }
    // Checks are visited in increasing order, so every list comes out sorted.
    for (size_t c = 0; c < n_checks; ++c)
      for (uint32_t q : checks.check(c))
        if (q < n_qubits) inc.checks[pos[q]++] = static_cast<uint32_t>(c);
    return inc;
  }
  // Sort path: each key holds the qubit in the high 32 bits and the check in the low 32 bits, so
  // one sort orders by qubit, then by check.
  std::vector<uint64_t> keys;
  keys.reserve(checks.n_entries());
  for (size_t c = 0; c < n_checks; ++c)
    for (uint32_t q : checks.check(c))
      if (q < n_qubits) keys.push_back((uint64_t{q} << 32) | c);
  std::sort(keys.begin(), keys.end());
  inc.checks.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto q = static_cast<uint32_t>(keys[i] >> 32);
    // A repeated qubit extends the open group's end. Keys (5,0), (5,3), (7,1) give qubits [5, 7],
    // start [0, 2, 3] and checks [0, 3, 1].
    if (i > 0 && static_cast<uint32_t>(keys[i - 1] >> 32) == q) {
      inc.start.back() = i + 1;
    } else {
      inc.qubits.push_back(q);
      inc.start.push_back(i + 1);
    }
    inc.checks[i] = static_cast<uint32_t>(keys[i]);
  }
  return inc;
}

// Sizes of generated layouts can exceed 64 bits (8·d²·rounds with 32-bit d and rounds).
using u128 = unsigned __int128;

// Checked before anything is allocated.
Status check_layout_size(u128 entries) {
  // The 128-bit size reaches the message through FormatArg's unsigned __int128 overload, so even a
  // size that would wrap 64 bits prints exactly.
  if (entries > kMaxGeneratedEntries) return invalid_input(fmt(kMsgLayoutTooLarge, entries, kMaxGeneratedEntries));
  return {};
}

Error invalid(const char* msg) { return invalid_input(msg); }

// Surface family A then family B, every index shifted by `shift`.
void push_surface_checks(CheckList& out, uint32_t d, uint32_t shift) {
  // Family A joins cell (r, c) with its right, lower and lower-right neighbours on a d×d torus.
  // With d = 3, cell (2, 2) gives {8, 6, 2, 0}.
  for (uint32_t r = 0; r < d; ++r) {
    const uint32_t rn = (r + 1) % d;
    for (uint32_t c = 0; c < d; ++c) {
      const uint32_t cn = (c + 1) % d;
      out.push_check({shift + r * d + c, shift + r * d + cn, shift + rn * d + c, shift + rn * d + cn});
    }
  }
  // Family B uses the left and upper neighbours; adding d before subtracting 1 keeps the unsigned
  // index from wrapping at 0. With d = 3, cell (0, 0) gives {0, 2, 6, 8}.
  for (uint32_t r = 0; r < d; ++r) {
    const uint32_t rp = (r + d - 1) % d;
    for (uint32_t c = 0; c < d; ++c) {
      const uint32_t cp = (c + d - 1) % d;
      out.push_check({shift + r * d + c, shift + r * d + cp, shift + rp * d + c, shift + rp * d + cp});
    }
  }
}

// offsets gets one slot more than there are checks, since each check is bounded by offsets[c] and
// offsets[c + 1].
void reserve_layout(CheckList& out, uint64_t n_checks, uint64_t n_entries) {
  out.offsets.reserve(n_checks + 1);
  out.qubits.reserve(n_entries);
}

uint32_t ceil_sqrt(uint64_t n) {
  // Bitwise integer square root: exact, no floating-point rounding. floor(sqrt(n)) < 2^32,
  // so every candidate squared fits in 64 bits.
  uint64_t r = 0;
  // Tries each bit from 2^31 downward and keeps it while cand² <= n, which leaves r =
  // floor(sqrt(n)).
  for (uint64_t bit = uint64_t{1} << 31; bit != 0; bit >>= 1) {
    const uint64_t cand = r | bit;
    if (cand * cand <= n) r = cand;
  }
  // Rounds up unless n is a perfect square: n = 10 gives 3, then 4, while n = 9 stays 3.
  if (r * r < n) ++r;
  // When the floor is 2^32 - 1 and n exceeds its square, r becomes 2^32 and is clamped to fit 32
  // bits.
  return static_cast<uint32_t>(std::min<uint64_t>(r, std::numeric_limits<uint32_t>::max()));
}

// Never below 1, so n_qubits = 0 still yields 1.
uint32_t sqrt_estimate(uint64_t n_qubits) { return std::max<uint32_t>(1, ceil_sqrt(n_qubits)); }

}  // namespace

// ---- Parity-check model -------------------------------------------------------------------

CheckList CheckList::from_nested(const std::vector<std::vector<uint32_t>>& nested) {
  CheckList out;
  // The entries are totalled first, so both flat arrays are reserved once before any check is
  // pushed.
  size_t total = 0;
  for (const auto& c : nested) total += c.size();
  out.offsets.reserve(nested.size() + 1);
  out.qubits.reserve(total);
  for (const auto& c : nested) out.push_check(std::span<const uint32_t>(c));
  return out;
}

std::vector<std::vector<uint32_t>> CheckList::to_nested() const {
  std::vector<std::vector<uint32_t>> out;
  out.reserve(n_checks());
  for (size_t c = 0; c < n_checks(); ++c) {
    auto q = check(c);
    out.emplace_back(q.begin(), q.end());
  }
  return out;
}

Result<HyperedgePolicy> parse_hyperedge_policy(std::optional<std::string_view> text) {
  // Matching is exact and case-sensitive; absent text selects kReject, and any unknown text is
  // reported in the error.
  if (!text || *text == "reject") return HyperedgePolicy::kReject;
  if (*text == "best_effort_verified") return HyperedgePolicy::kBestEffortVerified;
  return invalid_input(fmt(kMsgUnknownPolicy, *text));
}

Status validate_checks_nonempty(const CheckList& checks) {
  // Fails first on an empty list, then on the first check whose two offsets are equal, that is, a
  // check with no qubits.
  if (checks.n_checks() == 0) return invalid(kMsgChecksEmpty);
  for (size_t c = 0; c < checks.n_checks(); ++c)
    if (checks.offsets[c + 1] == checks.offsets[c]) return invalid(kMsgCheckEmpty);
  return {};
}

uint64_t given_or_inferred_n_qubits(const CheckList& checks, std::optional<uint64_t> n_qubits, uint64_t if_no_index) {
  // A given count wins even when some index reaches it; otherwise the count is the largest index +
  // 1, or if_no_index when there are no entries.
  if (n_qubits) return *n_qubits;
  if (checks.qubits.empty()) return if_no_index;
  return uint64_t{*std::max_element(checks.qubits.begin(), checks.qubits.end())} + 1;
}

Result<uint32_t> resolve_n_qubits(const CheckList& checks, std::optional<uint32_t> n_qubits) {
  // The reserved index is the largest u32, so scanning for it and for the maximum is one pass.
  uint32_t largest = 0;
  for (uint32_t q : checks.qubits) {
    if (q == kInvalidQubit) return invalid(kMsgInvalidQubit);
    largest = std::max(largest, q);
  }
  if (n_qubits) {
    // A given count must exceed every index: with indices up to 9, n_qubits = 9 fails and 10
    // passes.
    if (largest >= *n_qubits) return invalid_input(fmt(kMsgIndexTooLarge, largest, *n_qubits));
    return *n_qubits;
  }
  // kInvalidQubit was rejected above, so largest + 1 cannot wrap; a list with no entries infers 1.
  return largest + 1;
}

Result<DecodingGraph> build_decoding_graph(const CheckList& checks, std::optional<uint32_t> n_qubits,
                                           HyperedgePolicy policy) {
  // Validation order is non-empty checks, then qubit indices, then the check count, all before any
  // graph memory is taken.
  if (Status s = validate_checks_nonempty(checks); !s) return s.error();
  Result<uint32_t> nq = resolve_n_qubits(checks, n_qubits);
  if (!nq) return nq.take_error();
  const uint64_t n_checks = checks.n_checks();
  if (n_checks > kMaxChecks) return invalid_input(fmt(kMsgTooManyChecks, n_checks, kMaxChecks));

  const Incidence inc = build_incidence(checks, *nq);
  // The boundary is one extra node placed after all checks; a qubit seen in a single check becomes
  // an edge to it.
  const auto boundary = static_cast<uint32_t>(n_checks);

  // Count edges first so that a policy failure or an oversized split allocates nothing more.
  uint64_t n_edges = 0;
  bool split = false;
  for (size_t g = 0; g < inc.n_groups(); ++g) {
    const uint64_t k = inc.group(g).size();
    // A qubit in k >= 3 checks is a hyperedge: it is an error under kReject, and otherwise split
    // into all k(k-1)/2 check pairs, so k = 4 gives 6 edges.
    if (k >= 3) {
      if (policy == HyperedgePolicy::kReject) return invalid_input(fmt(kMsgHyperedge, inc.qubits[g], k));
      split = true;
      n_edges += k * (k - 1) / 2;
    } else {
      n_edges += 1;
    }
  }
  // The cap is applied to the counted total, so an oversized split fails before the edge list is
  // reserved.
  if (const uint64_t limit = graph_edge_limit(checks.n_entries()); n_edges > limit)
    return invalid_input(fmt(kMsgGraphTooLarge, n_edges, limit));

  DecodingGraph g;
  g.n_checks = boundary;
  g.n_qubits = *nq;
  g.n_nodes = boundary + 1;
  // n_edges is the exact edge count, so the loop below never reallocates.
  g.edges.reserve(n_edges);
  for (size_t gi = 0; gi < inc.n_groups(); ++gi) {
    const uint32_t q = inc.qubits[gi];
    const auto cs = inc.group(gi);
    if (cs.size() == 1) {
      // u is the check and v the boundary, so u < v holds here as well.
      g.edges.push_back({cs[0], boundary, q});
    } else {
      // Incidence lists are sorted, so u <= v holds for every pair.
      for (size_t i = 0; i < cs.size(); ++i)
        for (size_t j = i + 1; j < cs.size(); ++j) g.edges.push_back({cs[i], cs[j], q});
    }
  }
  // Only graphs that split a hyperedge keep a copy of the original checks.
  if (split) g.check_copy = checks;

  // The CSR build counts each node's edge ends into offsets[x + 1] and prefix-sums them, so
  // offsets[x] becomes node x's first adjacency slot. There are n_checks + 2 entries, one past the
  // boundary node.
  g.offsets.assign(n_checks + 2, 0);
  for (const Edge& e : g.edges) {
    ++g.offsets[e.u + 1];
    ++g.offsets[e.v + 1];  // a self-loop counts twice
  }
  for (size_t x = 0; x + 1 < g.offsets.size(); ++x) g.offsets[x + 1] += g.offsets[x];
  // Each edge has one slot at each end, so offsets.back() equals 2 * edges.size().
  g.adjacency.resize(2 * g.edges.size());
  // cursor advances through each node's slots while offsets stays intact; every node lists its
  // edges in increasing edge index.
  std::vector<uint32_t> cursor(g.offsets.begin(), g.offsets.end() - 1);
  for (size_t e = 0; e < g.edges.size(); ++e) {
    g.adjacency[cursor[g.edges[e].u]++] = static_cast<uint32_t>(e);
    g.adjacency[cursor[g.edges[e].v]++] = static_cast<uint32_t>(e);
  }
  return g;
}

std::vector<std::pair<uint32_t, uint32_t>> check_to_edges(const CheckList& checks) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (size_t c = 0; c < checks.n_checks(); ++c) {
    auto q = checks.check(c);
    // Links consecutive qubits within a check, so {1, 4, 7} gives (1,4) and (4,7); a single-qubit
    // check gives no pair.
    for (size_t i = 0; i + 1 < q.size(); ++i) out.emplace_back(q[i], q[i + 1]);
  }
  return out;
}

// ---- Code constructions -------------------------------------------------------------------

Result<GeneratedCode> generate_surface_code_checks(uint32_t distance) {
  if (distance < 2) return invalid(kMsgDistanceTooSmall);
  const uint64_t d2 = uint64_t{distance} * distance;
  // The bound counts 8·d² entries: 2d² checks of four qubits each.
  if (Status s = check_layout_size(u128{8} * d2); !s) return s.error();
  GeneratedCode out;
  reserve_layout(out.checks, 2 * d2, 8 * d2);
  push_surface_checks(out.checks, distance, 0);
  // Both families act on the same d² qubits.
  out.n_qubits = static_cast<uint32_t>(d2);
  return out;
}

Result<GeneratedCode> generate_toy_code_checks(uint32_t distance) {
  // No lower bound is applied to distance here: d = 0 gives no checks, and d = 1 gives two checks
  // {0, 0, 0, 0}.
  const uint64_t d2 = uint64_t{distance} * distance;
  if (Status s = check_layout_size(u128{8} * d2); !s) return s.error();
  GeneratedCode out;
  reserve_layout(out.checks, 2 * d2, 8 * d2);
  const uint32_t d = distance;
  // The forward-neighbour plaquettes of surface family A, pushed twice over the same qubits.
  for (int copy = 0; copy < 2; ++copy)
    for (uint32_t r = 0; r < d; ++r)
      for (uint32_t c = 0; c < d; ++c) {
        const uint32_t rn = (r + 1) % d, cn = (c + 1) % d;
        out.checks.push_check({r * d + c, r * d + cn, rn * d + c, rn * d + cn});
      }
  out.n_qubits = static_cast<uint32_t>(d2);
  return out;
}

Result<GeneratedCode> generate_ring_code_checks(uint32_t distance) {
  const uint64_t n = uint64_t{distance} * distance;
  if (Status s = check_layout_size(u128{2} * n); !s) return s.error();
  GeneratedCode out;
  reserve_layout(out.checks, n, 2 * n);
  const auto n32 = static_cast<uint32_t>(n);
  // A cycle over d² qubits whose last check wraps around: d = 2 gives {0,1}, {1,2}, {2,3}, {3,0}.
  for (uint32_t i = 0; i < n32; ++i) out.checks.push_check({i, (i + 1) % n32});
  out.n_qubits = n32;
  return out;
}

Result<GeneratedCode> generate_repetition_code_checks(uint32_t distance) {
  // distance - 1 checks, or none below 2: distance 4 gives {0,1}, {1,2}, {2,3} over 4 qubits.
  const uint64_t n_checks = distance < 2 ? 0 : uint64_t{distance} - 1;
  if (Status s = check_layout_size(u128{2} * n_checks); !s) return s.error();
  GeneratedCode out;
  reserve_layout(out.checks, n_checks, 2 * n_checks);
  for (uint32_t i = 0; i < n_checks; ++i) out.checks.push_check({i, i + 1});
  out.n_qubits = distance;
  return out;
}

Result<GeneratedCode> generate_space_time_surface_code_checks(uint32_t distance, uint32_t rounds) {
  if (distance < 2 || rounds == 0) return invalid(kMsgSpaceTimeArgs);
  const uint64_t d2 = uint64_t{distance} * distance;
  if (Status s = check_layout_size(u128{8} * d2 * rounds); !s) return s.error();
  GeneratedCode out;
  reserve_layout(out.checks, 2 * d2 * rounds, 8 * d2 * rounds);
  // Round t repeats both surface families on its own block of d² qubits, starting at t·d².
  for (uint32_t t = 0; t < rounds; ++t) push_surface_checks(out.checks, distance, static_cast<uint32_t>(t * d2));
  out.n_qubits = static_cast<uint32_t>(d2 * rounds);
  return out;
}

Result<GeneratedCode> generate_triangular_color_code_4_8_8_checks(uint32_t distance) {
  if (distance < 3 || distance % 2 == 0) return invalid(kMsgColorCodeDistance);
  const uint64_t d = distance;
  // Row k of the triangle holds k + 1 plaquettes for k = 0 .. d - 3, so d = 5 gives 1 + 2 + 3 = 6
  // checks.
  const uint64_t n_checks = (d - 2) * (d - 1) / 2;
  if (Status s = check_layout_size(u128{4} * n_checks); !s) return s.error();
  // tri(k) is the index of the first qubit in triangle row k, which holds k + 1 qubits: rows start
  // at 0, 1, 3, 6.
  auto tri = [](uint32_t k) { return k * (k + 1) / 2; };
  GeneratedCode out;
  reserve_layout(out.checks, n_checks, 4 * n_checks);
  for (uint32_t k = 0; k + 3 <= distance; ++k)
    for (uint32_t i = 0; i <= k; ++i)
      out.checks.push_check({tri(k) + i, tri(k + 1) + i, tri(k + 1) + i + 1, tri(k + 2) + i + 1});
  // d(d+1)/2 qubits fill rows 0 .. d - 1, and the deepest plaquette row used is k + 2 = d - 1.
  out.n_qubits = static_cast<uint32_t>(d * (d + 1) / 2);
  return out;
}

Result<GeneratedCode> generate_biconnected_qldpc_checks(uint32_t n_qubits, uint32_t degree) {
  if (n_qubits < 4 || degree < 2) return invalid(kMsgQldpcArgs);
  const uint64_t n = n_qubits;
  // (j + 3k) mod n has period n / gcd(n, 3) in k, and the values within one period are
  // distinct: every check has exactly `distinct` qubits, at least 2 because n >= 4.
  const uint64_t period = n % 3 == 0 ? n / 3 : n;
  const uint64_t distinct = std::min<uint64_t>(degree, period);
  if (Status s = check_layout_size(u128{n} * distinct); !s) return s.error();
  GeneratedCode out;
  reserve_layout(out.checks, n, n * distinct);
  std::vector<uint32_t> cand;
  cand.reserve(distinct);
  for (uint64_t j = 0; j < n; ++j) {
    cand.clear();
    // Check j takes qubits j, j + 3, j + 6, ... mod n; with n = 10 and degree 3, j = 8 gives 8, 1,
    // 4, stored as {1, 4, 8}.
    for (uint64_t k = 0; k < distinct; ++k) cand.push_back(static_cast<uint32_t>((j + 3 * k) % n));
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    if (cand.size() >= 2) out.checks.push_check(std::span<const uint32_t>(cand));
  }
  out.n_qubits = n_qubits;
  return out;
}

// ---- Utilities ----------------------------------------------------------------------------

Result<DenseMatrix> parity_check_matrix(const CheckList& checks, std::optional<uint32_t> n_qubits) {
  const uint64_t cols = given_or_inferred_n_qubits(checks, n_qubits);
  const uint64_t rows = checks.n_checks();
  uint64_t bytes = 0;
  // rows·cols is checked for 64-bit overflow and against kMaxDenseMatrixBytes before the row-major
  // byte matrix is allocated.
  if (__builtin_mul_overflow(rows, cols, &bytes) || bytes > kMaxDenseMatrixBytes)
    return invalid_input(fmt(kMsgMatrixTooLarge, Shape{rows, cols}));
  DenseMatrix m;
  m.rows = rows;
  m.cols = cols;
  m.data.assign(bytes, 0);
  for (size_t c = 0; c < rows; ++c)
    for (uint32_t q : checks.check(c))
      if (q < cols) m.data[c * cols + q] = 1;
  return m;
}

uint32_t estimate_distance(const CheckList& checks, std::optional<uint32_t> n_qubits) {
  const uint64_t n_checks = checks.n_checks();
  // No checks, or a qubit count of 0, gives 0.
  if (n_checks == 0) return 0;
  const uint64_t nq = given_or_inferred_n_qubits(checks, n_qubits, 0);
  if (nq == 0) return 0;

  bool all_pairs = true;
  // all_pairs holds when every check has exactly two qubits.
  for (size_t c = 0; c < n_checks && all_pairs; ++c) all_pairs = checks.check(c).size() == 2;

  std::optional<Incidence> inc;
  if (all_pairs) {
    // A single pair check falls back to the ceil-sqrt estimate.
    if (n_checks == 1) return sqrt_estimate(nq);
    inc = build_incidence(checks, nq);
    size_t largest = 0;
    for (size_t g = 0; g < inc->n_groups(); ++g) largest = std::max(largest, inc->group(g).size());
    // Pair checks, no qubit in three or more checks, and one more qubit than checks are read as a
    // chain whose distance is its qubit count, so 4 checks over 5 qubits give 5.
    if (largest < 3 && n_checks + 1 == nq) return static_cast<uint32_t>(nq);  // a repetition chain
  }
  // Dense layouts, with at least half as many checks as qubits, use ceil(sqrt(nq)): the distance-5
  // surface generator's 50 checks on 25 qubits give 5.
  if (2 * n_checks >= nq || n_checks == 1) return sqrt_estimate(nq);

  if (!inc) inc = build_incidence(checks, nq);
  // Gaps lie in 1 .. n_checks - 1 and n_checks <= number of entries, so this stays small.
  std::vector<uint64_t> gap_count(n_checks, 0);
  for (size_t g = 0; g < inc->n_groups(); ++g) {
    const auto cs = inc->group(g);
    // For each qubit in exactly two distinct checks, tallies the gap between their indices; a
    // qubit listed twice in one check is ignored.
    if (cs.size() == 2 && cs[0] != cs[1]) ++gap_count[cs[1] - cs[0]];  // lists are sorted
  }
  // Among gaps sharing the largest count the smallest gap wins: the scan is increasing and
  // only a strictly larger count replaces the current best.
  uint64_t best_gap = 0, best_count = 0;
  for (uint64_t gap = 1; gap < n_checks; ++gap) {
    if (gap_count[gap] > best_count) {
      best_count = gap_count[gap];
      best_gap = gap;
    }
  }
  // The most common gap is returned only when more than two qubits share it; otherwise the
  // estimate is 1.
  return best_count > 2 ? static_cast<uint32_t>(best_gap) : 1;
}

std::vector<std::vector<uint8_t>> detector_differences(std::span<const std::span<const uint8_t>> history) {
  std::vector<std::vector<uint8_t>> out;
  if (history.empty()) return out;
  // The first round's length fixes every output row's length, so shorter rounds are read as
  // zero-padded and longer ones are truncated.
  const size_t len = history[0].size();
  out.reserve(history.size());
  // prev starts at all zeros, so the first output row is simply the first round's low bits.
  std::vector<uint8_t> prev(len, 0);
  for (const auto& round : history) {
    std::vector<uint8_t> row(len, 0);
    const size_t n = std::min(round.size(), len);
    // Each output bit is this round's bit 0 XOR the previous round's bit 0 at the same position.
    for (size_t k = 0; k < n; ++k) row[k] = static_cast<uint8_t>((round[k] ^ prev[k]) & 1u);
    // prev keeps this round's low bits, and positions past a short round count as 0 in the next
    // difference.
    for (size_t k = 0; k < len; ++k) prev[k] = k < n ? static_cast<uint8_t>(round[k] & 1u) : 0;
    out.push_back(std::move(row));
  }
  return out;
}

uint64_t pair_edge_limit(uint64_t n_entries) {
  constexpr uint64_t kFloor = uint64_t{1} << 20;
  constexpr uint64_t kPerEntry = 16;
  // Allows 16 edges per entry with a floor of 2^20, clamped to kMaxAdjacencyEdges; the limit is
  // compared before multiplying, so 16 · n_entries cannot overflow. For example, 1000 entries give
  // 2^20.
  return n_entries > kMaxAdjacencyEdges / kPerEntry ? kMaxAdjacencyEdges : std::max(kFloor, kPerEntry * n_entries);
}

std::span<const uint8_t> low_bit_syndrome(std::span<const uint8_t> syndrome, std::vector<uint8_t>& storage) {
  uint8_t high = 0;
  // ORs the upper seven bits of every byte; when none is set, the input already holds only 0/1 and
  // is returned without a copy.
  for (uint8_t b : syndrome) high |= static_cast<uint8_t>(b & 0xFEu);
  if (high == 0) return syndrome;
  // Otherwise a masked copy goes into the caller's storage, and the returned span points into it,
  // so it stays valid only while storage is left unchanged.
  storage.resize(syndrome.size());
  for (size_t i = 0; i < syndrome.size(); ++i) storage[i] = syndrome[i] & 1u;
  return storage;
}

void low_bit_defects(std::span<const uint8_t> syndrome, std::vector<uint32_t>& out) {
  out.clear();
  const uint8_t* bytes = syndrome.data();
  const size_t n = syndrome.size();
  size_t i = 0;
  // Scans eight bytes at a time: the mask selects bit 0 of each byte, so a group with no set low
  // bit is skipped whole. memcpy reads the word without assuming alignment.
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if ((word & 0x0101010101010101ull) == 0) continue;
    for (size_t j = i; j < i + 8; ++j)
      if (bytes[j] & 1u) out.push_back(static_cast<uint32_t>(j));
  }
  // Tail bytes past the last full group of eight are tested one by one, so defects still come out
  // in increasing index order.
  for (; i < n; ++i)
    if (bytes[i] & 1u) out.push_back(static_cast<uint32_t>(i));
}

bool any_low_bit(std::span<const uint8_t> syndrome) {
  const uint8_t* bytes = syndrome.data();
  const size_t n = syndrome.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    // Uses the same eight-byte low-bit mask as low_bit_defects and returns at the first group with
    // any low bit set.
    if (word & 0x0101010101010101ull) return true;
  }
  for (; i < n; ++i)
    if (bytes[i] & 1u) return true;
  return false;
}

}  // namespace sylvix::core
