/*
 * Exercises the core utilities: the syndrome low-bit readers, the flat CheckList, hyperedge-policy
 * parsing, decoding-graph construction, the code-layout generators, the dense parity-check matrix,
 * the distance estimate and detector differences. Helpers at the top build inputs (checks_of,
 * random_checks, and checks_with_shared_pairs further down). Two independent oracles,
 * brute_force_edges and expect_graph_well_formed, are what the decoding-graph results are compared
 * against. Randomized tests seed mt19937 with fixed values so any failure reproduces. Table-driven
 * tests stream each case name into its assertions so a failing row identifies itself.
 */
#include "core/utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace sylvix::core {
namespace {

using Nested = std::vector<std::vector<uint32_t>>;
using Edges = std::vector<Edge>;

// One below 4294967295, which the validation tests treat as reserved; an input holding this index
// makes the inferred n_qubits 4294967295.
constexpr uint32_t kBigIndex = 4294967294u;  // largest valid qubit index

// Thin wrapper so tests can pass brace-initialized nested vectors wherever a CheckList is needed.
CheckList checks_of(const Nested& nested) { return CheckList::from_nested(nested); }

// Exact rejection text expected when qubit 0 lies in three checks; it is compared whole, so any
// change to the message wording must be mirrored here.
const char* kHyperedgeQubit0In3 =
    "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2.\n"
    "Qubit 0 participates in 3 checks (hyperedge).\n"
    "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
    "HyperedgePolicy::BestEffortVerified.\n"
    "(Codes from generate_surface_code_checks() contain weight-4 checks)";

// Every graph must list each edge under u and under v (a self-loop twice under its node),
// every node's list in increasing edge order, with n_checks + 2 offsets.
void expect_graph_well_formed(const DecodingGraph& g) {
  // The extra node is the boundary, numbered n_checks, which single-check qubits attach to;
  // offsets therefore holds one entry per node plus a terminator.
  ASSERT_EQ(g.n_nodes, g.n_checks + 1);
  ASSERT_EQ(g.offsets.size(), size_t{g.n_checks} + 2);
  EXPECT_EQ(g.offsets.front(), 0u);
  EXPECT_EQ(g.offsets.back(), g.adjacency.size());
  // Each edge appears exactly twice in adjacency, once per endpoint, including a self-loop whose
  // endpoints coincide.
  EXPECT_EQ(g.adjacency.size(), 2 * g.edges.size());
  std::vector<std::vector<uint32_t>> expected(g.n_nodes);
  // Rebuilds the expected incidence lists by walking edges in index order, so each list comes out
  // increasing without sorting; a self-loop pushes its index twice onto the same node.
  for (size_t e = 0; e < g.edges.size(); ++e) {
    const Edge& ed = g.edges[e];
    // Edges keep u <= v, only v may be the boundary, and the edge list is grouped by nondecreasing
    // qubit.
    EXPECT_LE(ed.u, ed.v);
    EXPECT_LT(ed.u, g.n_checks);
    EXPECT_LE(ed.v, g.n_checks);
    EXPECT_LT(ed.qubit, g.n_qubits);
    if (e > 0) {
      EXPECT_LE(g.edges[e - 1].qubit, ed.qubit);
    }
    expected[ed.u].push_back(static_cast<uint32_t>(e));
    expected[ed.v].push_back(static_cast<uint32_t>(e));
  }
  for (uint32_t x = 0; x < g.n_nodes; ++x) {
    // Comparing incident(x) with the rebuilt list checks offsets and adjacency together for every
    // node, boundary included.
    auto inc = g.incident(x);
    EXPECT_EQ(std::vector<uint32_t>(inc.begin(), inc.end()), expected[x]) << "node " << x;
  }
}

// Edges straight from the definition: scan every check for every qubit.
Edges brute_force_edges(const Nested& checks, uint32_t n_qubits) {
  Edges out;
  const auto n_checks = static_cast<uint32_t>(checks.size());
  // For each qubit, inc collects the checks holding it once per appearance, so a qubit listed
  // twice in one check yields a self-loop pair (c, c). Example: checks {{0,1},{1,2}} give qubit 1
  // inc = [0, 1] and edge (0, 1, 1).
  for (uint32_t q = 0; q < n_qubits; ++q) {
    std::vector<uint32_t> inc;
    for (uint32_t c = 0; c < n_checks; ++c)
      for (uint32_t x : checks[c])
        if (x == q) inc.push_back(c);
    // A qubit in exactly one check links that check to boundary node n_checks; a qubit in no check
    // gets no edge, and three or more appearances produce every pair in (i, j) order.
    if (inc.size() == 1) out.push_back({inc[0], n_checks, q});
    for (size_t i = 0; i < inc.size(); ++i)
      for (size_t j = i + 1; j < inc.size(); ++j) out.push_back({inc[i], inc[j], q});
  }
  return out;
}

// Builds n_checks random checks, each with 1 to max_size entries drawn from [0, n_qubits) with
// repeats allowed; n_qubits and max_size must be nonzero because both are used as moduli.
Nested random_checks(std::mt19937& rng, uint32_t n_checks, uint32_t n_qubits, uint32_t max_size) {
  Nested out(n_checks);
  for (auto& c : out) {
    const uint32_t size = 1 + rng() % max_size;
    for (uint32_t i = 0; i < size; ++i) c.push_back(rng() % n_qubits);
  }
  return out;
}

// ---- Parity-check model ---------------------------------------------------------------------

// Both low-bit readers agree at every position around the eight-byte words, and even bytes
// (2, 0xFE) are no defect.
TEST(LowBit, DefectsAndAnyAgreeAcrossWordBoundaries) {
  // found is reused across calls, so the exact-equality checks also require low_bit_defects to
  // overwrite its output rather than append to it.
  std::vector<uint32_t> found;
  // Lengths straddle the eight-byte word: empty, a partial word, exactly one word, one past, two
  // words and one past two.
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 17u}) {
    std::vector<uint8_t> syndrome(n, 0);
    // Alternating 2 and 0xFE leaves bit 0 clear while other bits are set, so a reader that tested
    // whole bytes instead of bit 0 would report defects.
    for (size_t i = 0; i < n; ++i) syndrome[i] = i % 2 ? 0xFE : 2;
    low_bit_defects(syndrome, found);
    EXPECT_TRUE(found.empty()) << n;
    EXPECT_FALSE(any_low_bit(syndrome)) << n;
    for (size_t at = 0; at < n; ++at) {
      std::vector<uint8_t> one = syndrome;
      // Setting only bit 0 at one position must yield exactly that index, whether it falls in a
      // full word or in the tail.
      one[at] |= 1;
      low_bit_defects(one, found);
      EXPECT_EQ(found, std::vector<uint32_t>{static_cast<uint32_t>(at)}) << n << " " << at;
      EXPECT_TRUE(any_low_bit(one)) << n << " " << at;
    }
  }
}

TEST(CheckList, NestedRoundTripKeepsOrderDuplicatesAndEmptyChecks) {
  // Check sizes 3, 0 and 1 give prefix offsets 0, 3, 3, 4; the duplicate 3 and the empty middle
  // check both survive the round trip.
  const Nested nested = {{3, 1, 3}, {}, {7}};
  CheckList c = checks_of(nested);
  EXPECT_EQ(c.n_checks(), 3u);
  EXPECT_EQ(c.n_entries(), 4u);
  EXPECT_EQ(c.offsets, (std::vector<uint64_t>{0, 3, 3, 4}));
  EXPECT_EQ(c.to_nested(), nested);
  EXPECT_EQ(checks_of({}).to_nested(), Nested{});
}

TEST(HyperedgePolicy, ParsesTheTwoNamesAndNamesAnyOtherString) {
  // A missing policy defaults to reject; matching is exact and case-sensitive, so 'Reject', the
  // empty string and a prefix all fail.
  EXPECT_EQ(*parse_hyperedge_policy(std::nullopt), HyperedgePolicy::kReject);
  EXPECT_EQ(*parse_hyperedge_policy("reject"), HyperedgePolicy::kReject);
  EXPECT_EQ(*parse_hyperedge_policy("best_effort_verified"), HyperedgePolicy::kBestEffortVerified);
  for (const char* bad : {"Reject", "", "best_effort"}) {
    auto r = parse_hyperedge_policy(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(r.error().message,
              std::string("unknown hyperedge_policy '") + bad + "': expected 'reject' or 'best_effort_verified'");
  }
}

TEST(DecodingGraph, ChainOfTwoChecksHasExactEdgesOffsetsAndAdjacency) {
  // Qubit 0 lies only in check 0 and qubit 2 only in check 1, so each links to boundary node 2;
  // qubit 1 links checks 0 and 1, and edges come out ordered by qubit.
  auto g = build_decoding_graph(checks_of({{0, 1}, {1, 2}}), std::nullopt, HyperedgePolicy::kReject);
  ASSERT_TRUE(g.ok()) << g.error().message;
  EXPECT_EQ(g->n_qubits, 3u);
  EXPECT_EQ(g->n_checks, 2u);
  EXPECT_EQ(g->n_nodes, 3u);
  EXPECT_EQ(g->boundary(), 2u);
  EXPECT_EQ(g->edges, (Edges{{0, 2, 0}, {0, 1, 1}, {1, 2, 2}}));
  // Node 0 touches edges 0 and 1, node 1 edges 1 and 2, boundary node 2 edges 0 and 2, giving
  // offsets 0, 2, 4, 6.
  EXPECT_EQ(g->offsets, (std::vector<uint32_t>{0, 2, 4, 6}));
  EXPECT_EQ(g->adjacency, (std::vector<uint32_t>{0, 1, 1, 2, 0, 2}));
  // Without a split, neither the check copy nor growth lengths are filled in.
  EXPECT_FALSE(g->check_copy.has_value());
  EXPECT_FALSE(g->growth_lengths.has_value());
  expect_graph_well_formed(*g);
}

TEST(DecodingGraph, QubitsTouchingNoCheckGetNoEdge) {
  // A given n_qubits of 5 is kept as is even though qubits 3 and 4 appear in no check.
  auto g = build_decoding_graph(checks_of({{0, 1}, {1, 2}}), 5, HyperedgePolicy::kReject);
  ASSERT_TRUE(g.ok()) << g.error().message;
  EXPECT_EQ(g->n_qubits, 5u);
  EXPECT_EQ(g->edges, (Edges{{0, 2, 0}, {0, 1, 1}, {1, 2, 2}}));
  // Gaps inside the index range are skipped the same way.
  auto gap = build_decoding_graph(checks_of({{4}, {0, 4}}), std::nullopt, HyperedgePolicy::kReject);
  ASSERT_TRUE(gap.ok());
  // n_qubits is inferred as 5 from index 4; qubit 0 lies only in check 1 and joins boundary 2,
  // qubit 4 joins checks 0 and 1, and qubits 1 to 3 produce nothing.
  EXPECT_EQ(gap->edges, (Edges{{1, 2, 0}, {0, 1, 4}}));
  expect_graph_well_formed(*gap);
}

// One table row: the inputs for build_decoding_graph and the full error message it must return.
struct BuildFailure {
  const char* name;
  Nested checks;
  std::optional<uint32_t> n_qubits;
  HyperedgePolicy policy;
  std::string message;
};

TEST(DecodingGraph, ValidationFailsWithTheFirstFailingStepsMessage) {
  // Rows pin down the validation order: emptiness of the list, then of each check, then the
  // reserved index 4294967295, then the largest out-of-range index, then hyperedges. Several rows
  // carry two faults so that only the earlier step's message is acceptable.
  const std::vector<BuildFailure> cases = {
      {"no checks", {}, std::nullopt, HyperedgePolicy::kReject, "check_to_qubits must be non-empty"},
      {"no checks, n_qubits given", {}, 3, HyperedgePolicy::kBestEffortVerified,
       "check_to_qubits must be non-empty"},
      {"empty check", {{0}, {}}, std::nullopt, HyperedgePolicy::kReject, "All checks must be non-empty"},
      {"empty check before reserved index", {{4294967295u}, {}}, std::nullopt, HyperedgePolicy::kReject,
       "All checks must be non-empty"},
      {"reserved index", {{0, 4294967295u}}, std::nullopt, HyperedgePolicy::kReject,
       "Invalid qubit index (u32::MAX)"},
      {"reserved index before range", {{9}, {4294967295u}}, 5, HyperedgePolicy::kReject,
       "Invalid qubit index (u32::MAX)"},
      {"largest index reported", {{0, 1}, {1, 7}}, 5, HyperedgePolicy::kReject, "Qubit index 7 >= n_qubits 5"},
      {"largest, not first, offender", {{9, 1}, {1, 7}}, 5, HyperedgePolicy::kReject,
       "Qubit index 9 >= n_qubits 5"},
      {"n_qubits zero", {{0}}, 0, HyperedgePolicy::kReject, "Qubit index 0 >= n_qubits 0"},
      {"range before hyperedge", {{0, 1}, {0, 2}, {0, 8}}, 5, HyperedgePolicy::kReject,
       "Qubit index 8 >= n_qubits 5"},
      {"hyperedge", {{0, 1}, {0, 2}, {0, 3}}, std::nullopt, HyperedgePolicy::kReject, kHyperedgeQubit0In3},
      {"repeat within a check counts per appearance", {{0, 0}, {0}}, std::nullopt, HyperedgePolicy::kReject,
       kHyperedgeQubit0In3},
  };
  for (const auto& tc : cases) {
    auto g = build_decoding_graph(checks_of(tc.checks), tc.n_qubits, tc.policy);
    // Every row must fail with kInvalidInput and its exact message.
    ASSERT_FALSE(g.ok()) << tc.name;
    EXPECT_EQ(g.error().kind, ErrorKind::kInvalidInput) << tc.name;
    EXPECT_EQ(g.error().message, tc.message) << tc.name;
  }
}

TEST(DecodingGraph, RejectNamesTheLowestHyperedgeQubitAndItsCheckCount) {
  // Qubit 5 is listed first but qubit 1 is the lowest index touching >= 3 checks.
  auto g = build_decoding_graph(checks_of({{5, 1}, {5, 1}, {5, 1}, {1}}), std::nullopt, HyperedgePolicy::kReject);
  ASSERT_FALSE(g.ok());
  // Only the qubit line is matched, so the surrounding advice text may change; qubit 1 repeated
  // across four checks gives the count 4.
  EXPECT_NE(g.error().message.find("\nQubit 1 participates in 4 checks (hyperedge).\n"), std::string::npos)
      << g.error().message;
}

TEST(DecodingGraph, BestEffortSplitsHyperedgeIntoOrderedPairsAndKeepsCheckCopy) {
  const Nested nested = {{0, 1}, {0, 2}, {0, 3}};
  // Qubit 0 lies in checks 0, 1 and 2 and splits into pairs (0,1), (0,2), (1,2); qubits 1, 2 and 3
  // each lie in one check and join boundary node 3.
  auto g = build_decoding_graph(checks_of(nested), std::nullopt, HyperedgePolicy::kBestEffortVerified);
  ASSERT_TRUE(g.ok()) << g.error().message;
  EXPECT_EQ(g->edges, (Edges{{0, 1, 0}, {0, 2, 0}, {1, 2, 0}, {0, 3, 1}, {1, 3, 2}, {2, 3, 3}}));
  // A split keeps a copy of the original checks, equal to the input.
  ASSERT_TRUE(g->check_copy.has_value());
  EXPECT_EQ(g->check_copy->to_nested(), nested);
  expect_graph_well_formed(*g);
}

TEST(DecodingGraph, BestEffortWithoutHyperedgeKeepsNoCheckCopy) {
  // No qubit reaches three checks here, so best-effort needs no split and keeps no copy.
  auto g = build_decoding_graph(checks_of({{0, 1}, {1, 2}}), std::nullopt, HyperedgePolicy::kBestEffortVerified);
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->check_copy.has_value());
}

TEST(DecodingGraph, QubitTwiceInOneCheckIsASelfLoopCountedTwiceInTheDegree) {
  // Qubit 0 appears twice in check 0, giving inc [0, 0] and the self-loop (0, 0, 0) instead of a
  // boundary edge; qubit 1 links check 1 to boundary 2.
  auto g = build_decoding_graph(checks_of({{0, 0}, {1}}), std::nullopt, HyperedgePolicy::kReject);
  ASSERT_TRUE(g.ok()) << g.error().message;
  EXPECT_EQ(g->edges, (Edges{{0, 0, 0}, {1, 2, 1}}));
  // Node 0 lists edge 0 twice, so its degree is 2 and the offsets are 0, 2, 3, 4.
  EXPECT_EQ(g->offsets, (std::vector<uint32_t>{0, 2, 3, 4}));
  EXPECT_EQ(g->adjacency, (std::vector<uint32_t>{0, 0, 1, 1}));
  expect_graph_well_formed(*g);
}

TEST(DecodingGraph, LargestValidIndexBuildsWithoutPerQubitArrays) {
  // n_qubits is inferred as 4294967295; a per-qubit array would need gigabytes.
  auto g = build_decoding_graph(checks_of({{kBigIndex}}), std::nullopt, HyperedgePolicy::kReject);
  ASSERT_TRUE(g.ok()) << g.error().message;
  EXPECT_EQ(g->n_qubits, 4294967295u);
  EXPECT_EQ(g->edges, (Edges{{0, 1, kBigIndex}}));
  expect_graph_well_formed(*g);

  // resolve_n_qubits takes the largest index plus one, so 4294967294 yields 4294967295 wherever it
  // appears among the checks.
  auto r = resolve_n_qubits(checks_of({{3}, {kBigIndex, 0}}), std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4294967295u);
}

TEST(DecodingGraph, SortingAndCountingIncidenceBuildIdenticalGraphsMatchingBruteForce) {
  std::mt19937 rng(12345);
  // Each trial uses up to 8 checks of up to 4 entries over at most 12 qubits, so repeated entries
  // and qubits in three or more checks can occur.
  for (int trial = 0; trial < 200; ++trial) {
    const uint32_t n_checks = 1 + rng() % 8;
    const uint32_t span = 1 + rng() % 12;
    const Nested nested = random_checks(rng, n_checks, span, 4);
    const CheckList checks = checks_of(nested);
    // Inferred n_qubits is small (counting sort); a huge given n_qubits forces the sorting path.
    auto small = build_decoding_graph(checks, std::nullopt, HyperedgePolicy::kBestEffortVerified);
    auto huge = build_decoding_graph(checks, 4000000000u, HyperedgePolicy::kBestEffortVerified);
    ASSERT_TRUE(small.ok() && huge.ok());
    // The oracle uses the inferred n_qubits so both sides enumerate the same qubit range.
    EXPECT_EQ(small->edges, brute_force_edges(nested, small->n_qubits)) << "trial " << trial;
    // Both build paths must agree field for field, including whether a check copy was kept.
    EXPECT_EQ(huge->edges, small->edges);
    EXPECT_EQ(huge->offsets, small->offsets);
    EXPECT_EQ(huge->adjacency, small->adjacency);
    EXPECT_EQ(huge->check_copy, small->check_copy);
    expect_graph_well_formed(*small);
    expect_graph_well_formed(*huge);

    // Shifting every index far up takes the sorting path with an inferred n_qubits.
    Nested shifted = nested;
    for (auto& c : shifted)
      for (auto& q : c) q += 4000000000u;
    auto far = build_decoding_graph(checks_of(shifted), std::nullopt, HyperedgePolicy::kBestEffortVerified);
    ASSERT_TRUE(far.ok());
    ASSERT_EQ(far->edges.size(), small->edges.size());
    for (size_t e = 0; e < far->edges.size(); ++e) {
      Edge expect = small->edges[e];
      expect.qubit += 4000000000u;
      EXPECT_EQ(far->edges[e], expect);
    }
    // Adjacency holds edge indices, not qubits, so the shift leaves it unchanged.
    EXPECT_EQ(far->adjacency, small->adjacency);

    // Reject agrees with the policy-free oracle: fails exactly when some qubit touches >= 3 checks.
    auto rejected = build_decoding_graph(checks, std::nullopt, HyperedgePolicy::kReject);
    // check_copy is present exactly when best-effort had to split, which is the condition under
    // which reject must fail.
    EXPECT_EQ(rejected.ok(), !small->check_copy.has_value());
    if (rejected.ok()) {
      EXPECT_EQ(rejected->edges, small->edges);
    }
  }
}

TEST(DecodingGraph, RefusesASplitThatWouldExplodeTheEdgeCount) {
  // 70000 one-entry checks on qubit 0: a tiny input whose split needs 2449965000 edges.
  const CheckList checks = checks_of(Nested(70000, std::vector<uint32_t>{0}));
  auto g = build_decoding_graph(checks, std::nullopt, HyperedgePolicy::kBestEffortVerified);
  ASSERT_FALSE(g.ok());
  // 70000 * 69999 / 2 = 2449965000 pairs, well above the 67108864 edge limit.
  EXPECT_EQ(g.error().message, "decoding graph too large: 2449965000 edges exceed the limit of 67108864");
  // Under reject the hyperedge message is returned instead, naming all 70000 appearances.
  auto r = build_decoding_graph(checks, std::nullopt, HyperedgePolicy::kReject);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("Qubit 0 participates in 70000 checks"), std::string::npos);
}

TEST(CheckToEdges, ChainsConsecutiveEntriesWithoutValidation) {
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  // Each check contributes pairs of consecutive entries in listed order: {3,1,2} gives (3,1) and
  // (1,2), and a single-entry check gives none.
  EXPECT_EQ(check_to_edges(checks_of({{3, 1, 2}, {5}})), (Pairs{{3, 1}, {1, 2}}));
  EXPECT_EQ(check_to_edges(checks_of({})), Pairs{});
  // The reserved index and a repeated 0 pass through unchecked, and an empty check adds nothing.
  EXPECT_EQ(check_to_edges(checks_of({{}, {4294967295u, 0, 0}})), (Pairs{{4294967295u, 0}, {0, 0}}));
}

// ---- Code constructions ----------------------------------------------------------------------

struct ConstructionFailure {
  const char* name;
  // Each generator runs while the table is built, before any assertion.
  Result<GeneratedCode> result;
  std::string message;
};

TEST(Constructions, InvalidArgumentsAndOversizedLayoutsAreRefusedWithExactMessages) {
  const std::string layout = "code too large: ";
  const std::string limit = " qubit entries exceed the limit of 67108864";
  // Argument errors win over size errors, as the d = 1 row with 4294967295 rounds shows. Oversized
  // counts are 8*d*d for surface and toy, 2*d*d for ring, 2*d - 2 for repetition, and n*n/3 or 2*n
  // for qldpc. For example d = 2897 gives 8 * 8392609 = 67140872, just over 2^26 = 67108864.
  // Several counts exceed 2^64 and still print exactly.
  const std::vector<ConstructionFailure> cases = {
      {"surface d=0", generate_surface_code_checks(0), "distance must be >= 2"},
      {"surface d=1", generate_surface_code_checks(1), "distance must be >= 2"},
      {"space-time d=1", generate_space_time_surface_code_checks(1, 1), "distance must be >= 2 and rounds must be > 0"},
      {"space-time rounds=0", generate_space_time_surface_code_checks(3, 0),
       "distance must be >= 2 and rounds must be > 0"},
      {"space-time validation before size", generate_space_time_surface_code_checks(1, 4294967295u),
       "distance must be >= 2 and rounds must be > 0"},
      {"color d=1", generate_triangular_color_code_4_8_8_checks(1),
       "distance must be odd and >= 3 for triangular color code"},
      {"color d=2", generate_triangular_color_code_4_8_8_checks(2),
       "distance must be odd and >= 3 for triangular color code"},
      {"color d=4", generate_triangular_color_code_4_8_8_checks(4),
       "distance must be odd and >= 3 for triangular color code"},
      {"color even huge", generate_triangular_color_code_4_8_8_checks(4294967294u),
       "distance must be odd and >= 3 for triangular color code"},
      {"qldpc n=3", generate_biconnected_qldpc_checks(3, 5), "n_qubits must be >= 4 and degree must be >= 2"},
      {"qldpc degree=1", generate_biconnected_qldpc_checks(10, 1), "n_qubits must be >= 4 and degree must be >= 2"},
      {"surface huge", generate_surface_code_checks(4000000000u), layout + "128000000000000000000" + limit},
      {"surface just over", generate_surface_code_checks(2897), layout + "67140872" + limit},
      {"toy huge", generate_toy_code_checks(4294967295u), layout + "147573952520956936200" + limit},
      {"ring huge", generate_ring_code_checks(4294967295u), layout + "36893488130239234050" + limit},
      {"repetition huge", generate_repetition_code_checks(4294967295u), layout + "8589934588" + limit},
      {"space-time huge", generate_space_time_surface_code_checks(4294967295u, 4294967295u),
       layout + "633825299671392843082401579000" + limit},
      {"color huge", generate_triangular_color_code_4_8_8_checks(4294967295u),
       layout + "36893488104469430284" + limit},
      {"qldpc huge, n divisible by 3", generate_biconnected_qldpc_checks(4294967295u, 4294967295u),
       layout + "6148914688373205675" + limit},
      {"qldpc huge, degree 2", generate_biconnected_qldpc_checks(4294967295u, 2), layout + "8589934590" + limit},
  };
  // Each row must fail with kInvalidInput and the exact message.
  for (const auto& tc : cases) {
    ASSERT_FALSE(tc.result.ok()) << tc.name;
    EXPECT_EQ(tc.result.error().kind, ErrorKind::kInvalidInput) << tc.name;
    EXPECT_EQ(tc.result.error().message, tc.message) << tc.name;
  }
}

TEST(SurfaceLayout, DistanceTwoAndThreeHaveTheDocumentedChecks) {
  // Distance 2 gives d*d = 4 qubits and 2*d*d = 8 checks; index 4 is the first check of the second
  // family.
  auto d2 = generate_surface_code_checks(2);
  ASSERT_TRUE(d2.ok());
  EXPECT_EQ(d2->n_qubits, 4u);
  ASSERT_EQ(d2->checks.n_checks(), 8u);
  EXPECT_EQ(d2->checks.to_nested()[0], (std::vector<uint32_t>{0, 1, 2, 3}));  // A(0, 0)
  EXPECT_EQ(d2->checks.to_nested()[4], (std::vector<uint32_t>{0, 1, 2, 3}));  // B(0, 0)

  auto d3 = generate_surface_code_checks(3);
  ASSERT_TRUE(d3.ok());
  EXPECT_EQ(d3->n_qubits, 9u);
  ASSERT_EQ(d3->checks.n_checks(), 18u);
  const Nested n3 = d3->checks.to_nested();
  // For d = 3, family A occupies checks 0..8 and family B checks 9..17; the listed entry order is
  // part of the expected output, not just the set.
  EXPECT_EQ(n3[8], (std::vector<uint32_t>{8, 6, 2, 0}));  // A(2, 2)
  EXPECT_EQ(n3[9], (std::vector<uint32_t>{0, 2, 6, 8}));  // B(0, 0)
  EXPECT_EQ(n3[1], (std::vector<uint32_t>{1, 2, 4, 5}));  // A(0, 1)
  EXPECT_EQ(n3[10], (std::vector<uint32_t>{1, 0, 7, 6}));  // B(0, 1)
}

TEST(SurfaceLayout, EveryQubitLiesInEightChecksAndBothFamiliesCoverThePlaquettes) {
  for (uint32_t d : {2u, 3u, 4u, 5u, 7u}) {
    auto code = generate_surface_code_checks(d);
    ASSERT_TRUE(code.ok());
    ASSERT_EQ(code->n_qubits, d * d);
    ASSERT_EQ(code->checks.n_checks(), 2u * d * d);
    // Per-qubit appearance counts over all 2*d*d weight-4 checks; their 8*d*d entries spread
    // evenly give 8 per qubit.
    std::vector<int> appearances(d * d, 0);
    std::multiset<std::set<uint32_t>> family_a, family_b;
    for (size_t c = 0; c < code->checks.n_checks(); ++c) {
      auto q = code->checks.check(c);
      ASSERT_EQ(q.size(), 4u);
      for (uint32_t x : q) {
        ASSERT_LT(x, d * d);
        ++appearances[x];
      }
      (c < size_t{d} * d ? family_a : family_b).insert(std::set<uint32_t>(q.begin(), q.end()));
    }
    for (uint32_t q = 0; q < d * d; ++q) EXPECT_EQ(appearances[q], 8) << "d " << d << " qubit " << q;
    EXPECT_EQ(family_a, family_b) << "d " << d;
  }
}

TEST(SpaceTimeLayout, RepeatsTheSurfaceChecksShiftedPerRound) {
  auto surface = generate_surface_code_checks(3);
  auto st = generate_space_time_surface_code_checks(3, 4);
  ASSERT_TRUE(surface.ok() && st.ok());
  // Four rounds of the 9-qubit distance-3 layout give 36 qubits; check c of round t is surface
  // check c with every index raised by 9*t.
  EXPECT_EQ(st->n_qubits, 36u);
  ASSERT_EQ(st->checks.n_checks(), 4 * 18u);
  for (uint32_t t = 0; t < 4; ++t)
    for (size_t c = 0; c < 18; ++c) {
      auto base = surface->checks.check(c);
      auto shifted = st->checks.check(t * 18 + c);
      ASSERT_EQ(shifted.size(), base.size());
      for (size_t i = 0; i < base.size(); ++i) EXPECT_EQ(shifted[i], base[i] + 9 * t);
    }
  auto one = generate_space_time_surface_code_checks(2, 1);
  ASSERT_TRUE(one.ok());
  // With one round the space-time layout equals the plain surface layout exactly.
  EXPECT_EQ(one->checks, generate_surface_code_checks(2)->checks);
}

TEST(SimpleLayouts, ToyRingAndRepetitionMatchTheirDefinitionsIncludingTinyDistances) {
  struct Case {
    const char* name;
    Result<GeneratedCode> code;
    Nested checks;
    uint32_t n_qubits;
  };
  std::vector<Case> cases;
  // Distance 0 gives no checks and no qubits; toy 1 wraps every plaquette onto qubit 0, and
  // repetition 1 has one qubit but no checks.
  cases.push_back({"toy 0", generate_toy_code_checks(0), {}, 0});
  cases.push_back({"toy 1", generate_toy_code_checks(1), {{0, 0, 0, 0}, {0, 0, 0, 0}}, 1});
  cases.push_back({"ring 0", generate_ring_code_checks(0), {}, 0});
  cases.push_back({"ring 1", generate_ring_code_checks(1), {{0, 0}}, 1});
  // Ring 2 is a cycle of four two-entry checks over four qubits, while ring 1 collapses to the
  // self-pair {0, 0}.
  cases.push_back({"ring 2", generate_ring_code_checks(2), {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, 4});
  cases.push_back({"repetition 0", generate_repetition_code_checks(0), {}, 0});
  cases.push_back({"repetition 1", generate_repetition_code_checks(1), {}, 1});
  cases.push_back({"repetition 2", generate_repetition_code_checks(2), {{0, 1}}, 2});
  cases.push_back({"repetition 5", generate_repetition_code_checks(5), {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 5});
  for (const auto& tc : cases) {
    ASSERT_TRUE(tc.code.ok()) << tc.name;
    EXPECT_EQ(tc.code->checks.to_nested(), tc.checks) << tc.name;
    EXPECT_EQ(tc.code->n_qubits, tc.n_qubits) << tc.name;
  }
  // The toy layout is surface family A, twice.
  auto toy = generate_toy_code_checks(4);
  auto surface = generate_surface_code_checks(4);
  ASSERT_TRUE(toy.ok() && surface.ok());
  EXPECT_EQ(toy->n_qubits, 16u);
  const Nested t = toy->checks.to_nested(), s = surface->checks.to_nested();
  ASSERT_EQ(t.size(), 32u);
  // Toy checks 0..15 and 16..31 both equal surface checks 0..15 for d = 4.
  for (size_t c = 0; c < 16; ++c) {
    EXPECT_EQ(t[c], s[c]);
    EXPECT_EQ(t[c + 16], s[c]);
  }
}

TEST(ColorLayout, TriangularChecksForDistanceThreeFiveAndSeven) {
  // Qubit counts 6, 15, 28 for d = 3, 5, 7 equal d*(d+1)/2, and check counts 1, 6, 15 equal
  // (d-2)*(d-1)/2.
  auto d3 = generate_triangular_color_code_4_8_8_checks(3);
  ASSERT_TRUE(d3.ok());
  EXPECT_EQ(d3->n_qubits, 6u);
  EXPECT_EQ(d3->checks.to_nested(), (Nested{{0, 1, 2, 4}}));

  auto d5 = generate_triangular_color_code_4_8_8_checks(5);
  ASSERT_TRUE(d5.ok());
  EXPECT_EQ(d5->n_qubits, 15u);
  EXPECT_EQ(d5->checks.to_nested(),
            (Nested{{0, 1, 2, 4}, {1, 3, 4, 7}, {2, 4, 5, 8}, {3, 6, 7, 11}, {4, 7, 8, 12}, {5, 8, 9, 13}}));

  auto d7 = generate_triangular_color_code_4_8_8_checks(7);
  ASSERT_TRUE(d7.ok());
  EXPECT_EQ(d7->n_qubits, 28u);
  EXPECT_EQ(d7->checks.n_checks(), 15u);
  // For d = 7 only the check count and the index range are checked, not the exact entries.
  for (uint32_t q : d7->checks.qubits) EXPECT_LT(q, 28u);
}

TEST(QldpcLayout, MatchesTheCandidateDefinitionIncludingCollapsingDegrees) {
  // n = 6, degree 3: j + 3k mod 6 for k = 0, 1, 2 visits only j and j + 3, so each check collapses
  // to two sorted entries.
  auto six = generate_biconnected_qldpc_checks(6, 3);
  ASSERT_TRUE(six.ok());
  EXPECT_EQ(six->n_qubits, 6u);
  EXPECT_EQ(six->checks.to_nested(), (Nested{{0, 3}, {1, 4}, {2, 5}, {0, 3}, {1, 4}, {2, 5}}));

  // Brute force over every k < degree, even when degree far exceeds n.
  for (uint32_t n : {4u, 5u, 6u, 7u, 9u, 12u, 13u}) {
    for (uint32_t degree : {2u, 3u, 4u, 5u, 11u, 40u}) {
      Nested expected;
      for (uint32_t j = 0; j < n; ++j) {
        std::set<uint32_t> cand;
        // The oracle forms the sorted, deduplicated set of (j + 3k) mod n and keeps a check only
        // when at least two distinct qubits remain.
        for (uint32_t k = 0; k < degree; ++k) cand.insert((j + 3 * k) % n);
        if (cand.size() >= 2) expected.emplace_back(cand.begin(), cand.end());
      }
      auto code = generate_biconnected_qldpc_checks(n, degree);
      ASSERT_TRUE(code.ok());
      EXPECT_EQ(code->checks.to_nested(), expected) << "n " << n << " degree " << degree;
      EXPECT_EQ(code->n_qubits, n);
    }
  }
  // A degree of 2^32 - 1 on a small n needs no more work than one period.
  auto big_degree = generate_biconnected_qldpc_checks(8, 4294967295u);
  ASSERT_TRUE(big_degree.ok());
  // 3 and 8 share no factor, so one period covers all 8 qubits: 8 checks of 8 entries, 64 in
  // total.
  EXPECT_EQ(big_degree->checks.n_entries(), 64u);
}

// ---- Parity-check matrix ---------------------------------------------------------------------

TEST(ParityCheckMatrix, MarksEveryEntryBelowNQubits) {
  // A repeated entry sets the cell to 1 rather than toggling it back to 0; cols is inferred as the
  // largest index plus one, 3.
  auto m = parity_check_matrix(checks_of({{0, 0, 2}}), std::nullopt);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->rows, 1u);
  EXPECT_EQ(m->cols, 3u);
  EXPECT_EQ(m->data, (std::vector<uint8_t>{1, 0, 1}));

  // With n_qubits 2, entry 5 is dropped instead of causing a failure.
  auto ignored = parity_check_matrix(checks_of({{0, 5}, {1}}), 2);
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(ignored->cols, 2u);
  EXPECT_EQ(ignored->data, (std::vector<uint8_t>{1, 0, 0, 1}));

  // No checks gives zero rows but one inferred column and empty data.
  auto none = parity_check_matrix(checks_of({}), std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->rows, 0u);
  EXPECT_EQ(none->cols, 1u);
  EXPECT_TRUE(none->data.empty());

  // n_qubits 0 gives a 1 by 0 matrix, and entry 3 is ignored.
  auto zero_cols = parity_check_matrix(checks_of({{3}}), 0);
  ASSERT_TRUE(zero_cols.ok());
  EXPECT_EQ(zero_cols->rows, 1u);
  EXPECT_EQ(zero_cols->cols, 0u);
}

TEST(ParityCheckMatrix, AgreesWithMembershipOnRandomChecks) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    const Nested nested = random_checks(rng, 1 + rng() % 6, 1 + rng() % 10, 5);
    auto m = parity_check_matrix(checks_of(nested), std::nullopt);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->rows, nested.size());
    for (size_t i = 0; i < m->rows; ++i)
      for (uint64_t q = 0; q < m->cols; ++q) {
        const bool member = std::count(nested[i].begin(), nested[i].end(), q) > 0;
        // Row-major layout: cell (i, q) sits at i * cols + q and must be 1 exactly when q appears
        // in check i at least once.
        EXPECT_EQ(m->data[i * m->cols + q], member ? 1 : 0);
      }
  }
}

TEST(ParityCheckMatrix, RefusesShapesOverTheByteLimitBeforeAllocating) {
  // Inferring n_qubits from 4294967295 gives 2^32 columns, and the shape reports that full value.
  auto reserved = parity_check_matrix(checks_of({{4294967295u}}), std::nullopt);
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(reserved.error().message, "parity-check matrix of shape [1, 4294967296] is too large to allocate");

  auto wide = parity_check_matrix(checks_of({{0}, {1}}), 1073741825u);  // 2^31 + 2 bytes
  ASSERT_FALSE(wide.ok());
  // The message lists the shape in [rows, cols] order.
  EXPECT_EQ(wide.error().message, "parity-check matrix of shape [2, 1073741825] is too large to allocate");
}

// ---- Distance estimate -----------------------------------------------------------------------

// Checks where each listed pair (a, b) shares one fresh qubit and every check also holds
// `own` qubits of its own, so that 2 * n_checks < n_qubits.
Nested checks_with_shared_pairs(uint32_t n_checks, const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                                uint32_t own) {
  // Shared qubits are numbered from 0 in pair order, then every check gets own fresh qubits, so no
  // index is reused.
  Nested out(n_checks);
  uint32_t next = 0;
  for (auto [a, b] : pairs) {
    out[a].push_back(next);
    out[b].push_back(next);
    ++next;
  }
  for (auto& c : out)
    for (uint32_t i = 0; i < own; ++i) c.push_back(next++);
  return out;
}

TEST(EstimateDistance, FollowsTheFourSteps) {
  auto rep = generate_repetition_code_checks(5);
  auto surf = generate_surface_code_checks(3);
  auto ring = generate_ring_code_checks(3);
  ASSERT_TRUE(rep.ok() && surf.ok() && ring.ok());
  struct Case {
    const char* name;
    CheckList checks;
    std::optional<uint32_t> n_qubits;
    uint32_t expected;
  };
  // Expected values trace as follows. No checks or n_qubits 0 give 0. Single pairs give 3, 4, 5,
  // 1, which is ceil(sqrt(n)) for n = 8, 16, 17, 1. 65536 is ceil(sqrt(4294967295)) and 4 is
  // ceil(sqrt(10)). Gap rows count |a - b| over shared qubits: gaps 2,2,2,2,1 give 2, and a
  // three-each tie between 3 and 2 goes to 2.
  const std::vector<Case> cases = {
      {"no checks", checks_of({}), 7, 0},
      {"n_qubits zero", checks_of({{0, 1}, {1, 2}}), 0, 0},
      {"repetition chain", rep->checks, std::nullopt, 5},
      {"surface", surf->checks, std::nullopt, 3},
      {"ring is not a chain", ring->checks, std::nullopt, 3},
      {"single pair, sqrt 8 rounds up", checks_of({{0, 7}}), std::nullopt, 3},
      {"single pair, exact square", checks_of({{0, 15}}), std::nullopt, 4},
      {"single pair, square plus one", checks_of({{0, 16}}), std::nullopt, 5},
      {"single pair, one qubit", checks_of({{0, 0}}), std::nullopt, 1},
      {"single check, largest n", checks_of({{0, 1}}), 4294967295u, 65536},
      {"single check, index 2^32 - 1", checks_of({{4294967295u}}), std::nullopt, 65536},
      {"single wide check", checks_of({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}), std::nullopt, 4},
      {"chain with a spare qubit is not a chain", checks_of({{0, 1}, {1, 2}}), 4, 2},
      {"gap 2 most common",
       checks_of(checks_with_shared_pairs(6, {{0, 2}, {1, 3}, {2, 4}, {3, 5}, {0, 1}}, 3)), std::nullopt, 2},
      {"tie between gaps 2 and 3 takes the smaller",
       checks_of(checks_with_shared_pairs(6, {{0, 3}, {1, 4}, {2, 5}, {0, 2}, {1, 3}, {2, 4}}, 3)), std::nullopt, 2},
      {"largest count 2 gives 1", checks_of(checks_with_shared_pairs(6, {{0, 2}, {1, 3}}, 3)), std::nullopt, 1},
      {"no shared qubit gives 1", checks_of(checks_with_shared_pairs(3, {}, 3)), std::nullopt, 1},
  };
  for (const auto& tc : cases) EXPECT_EQ(estimate_distance(tc.checks, tc.n_qubits), tc.expected) << tc.name;
}

TEST(EstimateDistance, IgnoresRepeatsWithinACheckAndTriplesAndEntriesAboveNQubits) {
  // Gap 3 three times; qubit 100 repeats within check 0, qubit 101 sits in three checks,
  // qubits 200.. are beyond the given n_qubits, so none of them may count as a gap.
  Nested checks = checks_with_shared_pairs(8, {{0, 3}, {1, 4}, {2, 5}}, 4);
  // Check 0 gets qubit 100 twice, which must not count as a pair within one check.
  for (uint32_t c : {0u, 0u}) checks[c].push_back(100);
  // Qubit 101 lies in checks 1, 2 and 3, a triple that contributes no gap.
  for (uint32_t c : {1u, 2u, 3u}) checks[c].push_back(101);
  // Qubits 200..203 each join checks i and i + 2. These four gap-2 pairs outnumber the three gap-3
  // pairs only when n_qubits admits them.
  for (uint32_t i = 0; i < 4; ++i) {
    checks[i].push_back(200 + i);
    checks[i + 2].push_back(200 + i);
  }
  EXPECT_EQ(estimate_distance(checks_of(checks), 150), 3u);
  // With every qubit in range, gap 2 occurs four times and wins.
  EXPECT_EQ(estimate_distance(checks_of(checks), std::nullopt), 2u);
}

TEST(EstimateDistance, HugeNQubitsGivesTheSameGapAsTheCompactIndexRange) {
  const Nested checks = checks_with_shared_pairs(6, {{0, 2}, {1, 3}, {2, 4}, {3, 5}, {0, 1}}, 3);
  EXPECT_EQ(estimate_distance(checks_of(checks), std::nullopt), 2u);
  // The shared-pair checks use indices 0..22, so the inferred n_qubits is 23; a range of
  // 4000000000 must still give the same gap.
  EXPECT_EQ(estimate_distance(checks_of(checks), 4000000000u), 2u);
}

// ---- Detector differences --------------------------------------------------------------------

std::vector<std::vector<uint8_t>> differences(const std::vector<std::vector<uint8_t>>& rounds) {
  // Each row is wrapped as a span because detector_differences takes spans; the spans borrow
  // rounds, which outlives the call.
  std::vector<std::span<const uint8_t>> spans(rounds.begin(), rounds.end());
  return detector_differences(spans);
}

TEST(DetectorDifferences, XorsConsecutiveRoundsAtTheFirstRoundsLength) {
  using Rows = std::vector<std::vector<uint8_t>>;
  struct Case {
    const char* name;
    Rows history;
    Rows expected;
  };
  // Row 0 copies round 0's low bits, and every later row has the first round's length. At each
  // position the current round holds, bit 0 is XORed with the previous round's bit, or with 0 if
  // that round is shorter. Positions the current round lacks give 0. Example: {0, 1} after {1, 1,
  // 1} gives {1, 0, 0}.
  const std::vector<Case> cases = {
      {"documented example", {{1, 0, 1}, {1, 1, 1}, {0, 1}}, {{1, 0, 1}, {0, 1, 0}, {1, 0, 0}}},
      {"no rounds", {}, {}},
      {"only bit 0 counts, longer rounds truncated", {{3, 2}, {1, 3, 5}}, {{1, 0}, {0, 1}}},
      {"a short round zero-pads the previous one", {{1, 1}, {1}, {1, 1}}, {{1, 1}, {0, 0}, {0, 1}}},
      {"an empty round resets", {{1, 1}, {}, {1, 0}}, {{1, 1}, {0, 0}, {1, 0}}},
      {"empty first round gives empty rows", {{}, {1, 1}}, {{}, {}}},
  };
  for (const auto& tc : cases) EXPECT_EQ(differences(tc.history), tc.expected) << tc.name;
}

}  // namespace
}  // namespace sylvix::core
