/*
 * Tests for the blossom matching decoder, covering several areas: how it lays out the matching
 * graph from a check list, how it parses its three environment overrides, when it searches for
 * nearest defects in parallel, how it decodes edge cases and falls back to other solvers, how it
 * reweights, and whether batch and concurrent decodes agree with single ones. Helpers build small
 * codes (chains, rings, random graph-like codes) and random syndromes. Weights lie on a 1/64 grid,
 * so correction weights can be compared with exact equality against brute-force and
 * Dijkstra-plus-exact-matcher references. Environment overrides are applied through ScopedEnv
 * guards, which must stay alive until the decoder has been built.
 */
#include "matching/blossom.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algebraic/gf2.h"
#include "matching/mwpm.h"
#include "unionfind/uf_core.h"

#include "alloc_counter.h"
#include "test_codes.h"

namespace sylvix::matching {
namespace {

using sylvix::testing::Bytes;
using sylvix::testing::Nested;
using sylvix::testing::parity;
using sylvix::testing::rotated_planar_z;

using core::CheckList;
using Weights = std::vector<double>;

// Used both as an unusable edge weight and as the unreachable marker in the brute-force table.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Used as a weight that set_blossom_weights must reject but construction accepts.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets (or unsets, for nullptr) an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Stores the name pointer without copying, so the name must outlive the guard; the string
  // literals used by the tests do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a std::string because setenv may overwrite the buffer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Restores the value captured at construction, or removes the variable if it was unset before,
  // so nested guards must unwind in reverse order.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  // nullopt records that the variable was absent when the guard was created.
  std::optional<std::string> old_;
};

// Builds with the three environment overrides cleared unless the test sets them.
BlossomDecoder build(const CheckList& checks, std::optional<uint64_t> n_qubits = std::nullopt,
                     std::optional<Weights> weights = std::nullopt) {
  // build_blossom returns a result object; its error message is printed when construction fails.
  auto dec = build_blossom(checks, n_qubits, weights);
  // EXPECT rather than ASSERT, so a failing build does not stop the surrounding test.
  EXPECT_TRUE(dec.ok()) << (dec.ok() ? "" : dec.error().message);
  return std::move(dec).value();
}

// ---- Codes --------------------------------------------------------------------------------

// Repetition chain: check i = {i, i + 1}; qubits 0 and n - 1 touch the boundary.
CheckList chain(uint32_t n_qubits) {
  CheckList c;
  // Writing i + 1 < n_qubits avoids unsigned underflow for n_qubits 0; n qubits give n - 1 checks,
  // so chain(6) has 5 checks and takes 5-byte syndromes.
  for (uint32_t i = 0; i + 1 < n_qubits; ++i) c.push_check({i, i + 1});
  return c;
}

// Ring without boundary: check i = {i, i + 1 mod n}.
CheckList ring(uint32_t n) {
  CheckList c;
  // n checks over n qubits: every qubit sits in two checks, so no qubit touches the boundary.
  for (uint32_t i = 0; i < n; ++i) c.push_check({i, (i + 1) % n});
  return c;
}

// Every qubit in one or two random checks (parallel edges and self-contained pairs allowed).
CheckList random_graphlike(uint32_t n_qubits, uint32_t n_checks, uint32_t seed) {
  // A fixed seed makes each generated code reproducible across runs.
  std::mt19937 rng(seed);
  Nested nested(n_checks);
  for (uint32_t q = 0; q < n_qubits; ++q) {
    // Each qubit goes into one check picked uniformly, and then, three times in four, into a
    // second one.
    const uint32_t a = rng() % n_checks;
    nested[a].push_back(q);
    if (rng() % 4 != 0) {
      uint32_t b = rng() % n_checks;
      // Moves a repeated pick to the next check, so the second check differs from the first
      // whenever there are at least two checks.
      if (b == a) b = (a + 1) % n_checks;
      nested[b].push_back(q);
    }
  }
  // An empty check receives qubit c mod n_qubits, and the same qubit is also added to the
  // following check, so no check is left empty.
  for (uint32_t c = 0; c < n_checks; ++c)
    if (nested[c].empty()) nested[c].push_back(c % n_qubits), nested[(c + 1) % n_checks].push_back(c % n_qubits);
  return CheckList::from_nested(nested);
}

// Sums the weights of every qubit whose byte is nonzero; w must be at least as long as the
// correction.
double weight_of(const Bytes& correction, const Weights& w) {
  double total = 0.0;
  for (size_t q = 0; q < correction.size(); ++q)
    if (correction[q]) total += w[q];
  return total;
}

// Flips each qubit independently with probability p and returns the resulting syndrome, one byte
// per check, so its length is the check count.
Bytes random_error_syndrome(const CheckList& checks, uint32_t n_qubits, double p, std::mt19937& rng) {
  std::bernoulli_distribution flip(p);
  Bytes e(n_qubits, 0);
  for (auto& b : e) b = flip(rng) ? 1 : 0;
  return parity(checks, e);
}

// Counts only bytes equal to 1, which matches the 0/1 bytes that parity produces.
size_t count_defects(const Bytes& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), uint8_t{1})); }

// Multiples of 1/64 keep every sum exact, in doubles and in the matchers' fixed point.
Weights random_weights(uint32_t n, uint32_t seed, uint32_t lo = 0, uint32_t hi = 128) {
  std::mt19937 rng(seed);
  Weights w(n);
  // Draws an integer in [lo, hi] and divides by 64: the defaults give 0 to 2 in steps of 1/64
  // (zero included), and lo 32, hi 128 give 0.5 to 2.0.
  for (auto& x : w) x = static_cast<double>(lo + rng() % (hi - lo + 1)) / 64.0;
  return w;
}

// ---- Construction ---------------------------------------------------------------------------

TEST(BlossomBuild, ZeroChecksIsRefused) {
  // An empty check list is rejected as invalid input with the kMsgNoChecks message.
  auto dec = build_blossom(CheckList{}, std::nullopt, std::nullopt);
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().message, kMsgNoChecks);
  EXPECT_EQ(dec.error().kind, core::ErrorKind::kInvalidInput);
}

TEST(BlossomBuild, AbsurdQubitCountIsRefusedNotThrown) {
  // 2^62 qubits must come back as an error result, not as an exception escaping the build.
  auto dec = build_blossom(chain(3), uint64_t{1} << 62, std::nullopt);
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().message, "n_qubits 4611686018427387904 is too large: the matching graph cannot be allocated");
}

TEST(BlossomBuild, InfersQubitCountAndPadsOrKeepsWeights) {
  const CheckList checks = CheckList::from_nested({{0, 1}, {1, 2}});
  // Without a qubit count, it is inferred as the largest index plus one (here 3), and every weight
  // defaults to 1.0.
  BlossomDecoder d1 = build(checks);
  EXPECT_EQ(d1.n_qubits, 3u);
  EXPECT_EQ(d1.n_checks, 2u);
  EXPECT_EQ(d1.edge_weights, (Weights{1.0, 1.0, 1.0}));
  EXPECT_EQ(d1.k_base, 12u);

  // A weight list shorter than n_qubits is padded with 1.0 up to the count: one given weight plus
  // four defaults for 5 qubits.
  BlossomDecoder padded = build(checks, 5, Weights{2.5});
  EXPECT_EQ(padded.edge_weights, (Weights{2.5, 1.0, 1.0, 1.0, 1.0}));

  // A longer weight list is kept whole, while n_qubits still comes from the checks.
  BlossomDecoder longer = build(checks, std::nullopt, Weights{1.0, 2.0, 3.0, 4.0, 5.0});
  EXPECT_EQ(longer.n_qubits, 3u);
  EXPECT_EQ(longer.edge_weights, (Weights{1.0, 2.0, 3.0, 4.0, 5.0}));

  // Values are not checked at construction.
  BlossomDecoder odd = build(checks, std::nullopt, Weights{-1.0, kNaN, kInf});
  EXPECT_TRUE(std::isnan(odd.edge_weights[1]));
}

// Node i is check i and node n_checks (here 2) is the boundary; each check lists its edge to
// another check before its boundary edge.
TEST(BlossomBuild, ChainGraphLayout) {
  // [[0, 1], [1, 2]]: qubit 1 joins the two checks, qubits 0 and 2 are boundary qubits.
  BlossomDecoder dec = build(CheckList::from_nested({{0, 1}, {1, 2}}), std::nullopt, Weights{0.5, 2.0, 0.25});
  const auto& adj = dec.graph.adjacency;
  ASSERT_EQ(adj.size(), 3u);
  ASSERT_EQ(adj[0].size(), 2u);
  EXPECT_EQ(adj[0][0].node, 1u);
  // The weight and qubit of an entry are those of the joining qubit: qubit 1 links checks 0 and 1
  // at weight 2.0.
  EXPECT_EQ(adj[0][0].weight, 2.0);
  EXPECT_EQ(adj[0][0].qubit, 1u);
  EXPECT_EQ(adj[0][1].node, 2u);
  EXPECT_EQ(adj[0][1].weight, 0.5);
  EXPECT_EQ(adj[0][1].qubit, 0u);
  ASSERT_EQ(adj[1].size(), 2u);
  EXPECT_EQ(adj[1][1].node, 2u);
  EXPECT_EQ(adj[1][1].qubit, 2u);
  ASSERT_EQ(adj[2].size(), 2u);
  // The boundary node lists checks in ascending order, each paired with that check's boundary
  // qubit.
  EXPECT_EQ(adj[2][0].node, 0u);
  EXPECT_EQ(adj[2][0].qubit, 0u);
  EXPECT_EQ(adj[2][1].node, 1u);
  EXPECT_EQ(adj[2][1].qubit, 2u);
  EXPECT_EQ(dec.graph.boundary_qubits, (std::vector<std::vector<uint32_t>>{{0}, {2}}));
  // edges records each check pair joined by a qubit once, with the lower check first.
  EXPECT_EQ(dec.edges, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}}));
  EXPECT_TRUE(dec.has_boundary);
  // Weights 0.5, 2.0 and 0.25 differ, so the graph is not uniform.
  EXPECT_FALSE(dec.graph.uniform);
  // The Union-Find fallback is built here because every qubit touches at most two checks.
  EXPECT_TRUE(dec.uf_fallback.has_value());
}

TEST(BlossomBuild, AdjacencyReservationFollowsQubitsPerCheck) {
  // ceil(max(2 * 7, 3) / 3) = 5 entries per check list.
  BlossomDecoder dec = build(CheckList::from_nested({{0}, {1}, {2}}), 7);
  // capacity is only a lower bound; a reservation larger than 5 also passes.
  for (size_t c = 0; c < 3; ++c) EXPECT_GE(dec.graph.adjacency[c].capacity(), 5u);
}

TEST(BlossomBuild, SmallestBoundaryWeightLowestQubitWinsTies) {
  // Qubits 0, 1 and 2 touch only check 0, so all three are its boundary qubits; the single
  // boundary edge takes the lightest, 0.3, and on the tie between qubits 1 and 2 it takes qubit 1.
  BlossomDecoder dec = build(CheckList::from_nested({{0, 1, 2}, {3}}), std::nullopt, Weights{0.5, 0.3, 0.3, 4.0});
  EXPECT_EQ(dec.graph.boundary_qubits[0], (std::vector<uint32_t>{0, 1, 2}));
  ASSERT_EQ(dec.graph.adjacency[0].size(), 1u);
  EXPECT_EQ(dec.graph.adjacency[0][0].node, 2u);
  EXPECT_EQ(dec.graph.adjacency[0][0].weight, 0.3);
  EXPECT_EQ(dec.graph.adjacency[0][0].qubit, 1u);
  // The boundary node's entry for check 0 mirrors that choice: it carries qubit 1, not qubit 0 or
  // 2.
  const auto& boundary = dec.graph.adjacency[2];
  ASSERT_EQ(boundary.size(), 2u);
  EXPECT_EQ(boundary[0].node, 0u);
  EXPECT_EQ(boundary[0].qubit, 1u);
  EXPECT_EQ(boundary[1].node, 1u);
  EXPECT_EQ(boundary[1].weight, 4.0);
  EXPECT_EQ(boundary[1].qubit, 3u);
}

// With both boundary qubits at infinity, no boundary edge is added and has_boundary stays false.
TEST(BlossomBuild, InfiniteBoundaryWeightAddsNoBoundaryEdge) {
  BlossomDecoder dec = build(CheckList::from_nested({{0, 1}, {1, 2}}), std::nullopt, Weights{kInf, 1.0, kInf});
  EXPECT_FALSE(dec.has_boundary);
  EXPECT_TRUE(dec.graph.adjacency[2].empty());
  EXPECT_EQ(dec.graph.adjacency[0].size(), 1u);
  // boundary_qubits still records qubit 0 even though it produced no edge.
  EXPECT_EQ(dec.graph.boundary_qubits[0], (std::vector<uint32_t>{0}));
}

// A qubit in three checks becomes every pair of those checks, {0,1}, {0,2} and {1,2}, each stored
// in both directions, giving six entries that all carry qubit 0.
TEST(BlossomBuild, QubitInThreeChecksAddsThreePairsAndSixEntries) {
  BlossomDecoder dec = build(CheckList::from_nested({{0}, {0}, {0}}));
  EXPECT_EQ(dec.edges, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {0, 2}, {1, 2}}));
  // The boundary node, index 3, stays empty because no qubit touches a single check.
  const std::vector<std::vector<uint64_t>> want = {{1, 2}, {0, 2}, {0, 1}, {}};
  size_t total = 0;
  for (size_t n = 0; n < 4; ++n) {
    std::vector<uint64_t> got;
    for (const auto& e : dec.graph.adjacency[n]) {
      got.push_back(e.node);
      EXPECT_EQ(e.qubit, 0u);
    }
    EXPECT_EQ(got, want[n]) << "node " << n;
    total += got.size();
  }
  EXPECT_EQ(total, 6u);
  EXPECT_FALSE(dec.has_boundary);
  EXPECT_FALSE(dec.uf_fallback.has_value());  // the Union-Find graph refuses hyperedges
}

TEST(BlossomBuild, IndicesAtOrAboveQubitCountAreIgnored) {
  // Index 5 is not below the qubit count 3, so check 1 keeps only qubit 1; check 1 is left without
  // a boundary qubit and with one entry, its edge to check 0.
  BlossomDecoder dec = build(CheckList::from_nested({{0, 1}, {1, 5}}), 3);
  EXPECT_EQ(dec.n_qubits, 3u);
  // The test expects no Union-Find fallback for this check list.
  EXPECT_FALSE(dec.uf_fallback.has_value());
  EXPECT_EQ(dec.graph.boundary_qubits, (std::vector<std::vector<uint32_t>>{{0}, {}}));
  EXPECT_EQ(dec.edges, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}}));
  EXPECT_EQ(dec.graph.adjacency[1].size(), 1u);
}

// Weights within 5e-13 of each other still count as uniform, while a 1e-11 difference does not;
// the weight of a qubit in no check is left out of the test.
TEST(BlossomBuild, UniformFlagUsesTolerance) {
  const CheckList checks = CheckList::from_nested({{0, 1}, {1, 2}});
  struct Case {
    Weights w;
    std::optional<uint64_t> n_qubits;
    bool uniform;
  };
  const std::vector<Case> cases = {
      {{0.7, 0.7, 0.7}, std::nullopt, true},
      {{0.7, 0.7 + 5e-13, 0.7 - 5e-13}, std::nullopt, true},
      {{0.7, 0.7, 0.7 + 1e-11}, std::nullopt, false},
      {{1.0, 1.0, 1.0, 9.0}, 4, true},  // qubit 3 touches no check
  };
  for (const Case& c : cases) EXPECT_EQ(build(checks, c.n_qubits, c.w).graph.uniform, c.uniform);
}

// ---- Environment ----------------------------------------------------------------------------

TEST(BlossomEnv, KMultParsing) {
  struct Case {
    const char* text;
    double want;
  };
  // Unset text and anything other than a plain positive decimal or infinity gives the default 2.0;
  // spaces on either side, hex, NaN, negative infinity, zero and doubled signs are all refused.
  const std::vector<Case> cases = {
      {nullptr, 2.0}, {"-1", 2.0}, {"0", 2.0},  {"abc", 2.0}, {"", 2.0},      {"nan", 2.0},
      {"-inf", 2.0},  {" 3", 2.0}, {"3 ", 2.0}, {"0x10", 2.0}, {"+-3", 2.0}, {"3.5", 3.5},
      {"+3.5", 3.5},  {"1e1", 10.0}, {".25", 0.25}, {"inf", kInf}, {"infinity", kInf}, {"+inf", kInf},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_k_mult(c.text), c.want) << (c.text ? c.text : "(unset)");
}

// INTRA_PAR is an on/off switch whose unset default depends on the check count.
TEST(BlossomEnv, IntraParParsing) {
  struct Case {
    const char* text;
    uint64_t n_checks;
    bool want;
  };
  // Unset gives false at 62 checks and true at 63; "0" gives false even with 100 checks and "1"
  // gives true even with one; "yes" follows the same 63-check threshold as unset; "01" and " 1" do
  // not count as "1".
  const std::vector<Case> cases = {
      {nullptr, 62, false}, {nullptr, 63, true}, {"0", 100, false}, {"1", 1, true},
      {"yes", 63, true},    {"yes", 62, false},  {"01", 62, false}, {" 1", 62, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_intra_par(c.text, c.n_checks), c.want) << (c.text ? c.text : "(unset)") << " " << c.n_checks;
}

TEST(BlossomEnv, IntraThreadsParsing) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  };
  // Only a positive integer up to 65535 is accepted, with an optional plus sign and leading zeros;
  // zero, minus, spaces, trailing characters, a lone sign and overflow all give nullopt.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt}, {"4", 4},          {"+4", 4},          {"-4", std::nullopt},
      {"4x", std::nullopt},    {"0", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {" 4", std::nullopt},    {"65535", 65535},  {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},     {"0004", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_intra_threads(c.text), c.want) << (c.text ? c.text : "(unset)");
}

// Threads of this process whose OS name is `name`.
size_t threads_named(const std::string& name) {
  // Reads each thread's comm file under /proc/self/task; it returns 0 when the directory cannot be
  // opened.
  size_t count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* ent = readdir(dir)) {
    // Skips the "." and ".." entries, whose paths have no comm file.
    if (ent->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + ent->d_name + "/comm");
    std::string line;
    // getline drops the trailing newline that comm ends with, so the compared line holds the name
    // alone.
    std::getline(comm, line);
    // An exact comparison: "sylvix-blossom-" is 15 bytes, so each pool thread name, cut by the OS
    // to 15 bytes, equals it.
    if (line == name) ++count;
  }
  closedir(dir);
  return count;
}

TEST(BlossomEnv, ConstructionReadsTheEnvironment) {
  const CheckList checks = chain(5);
  {
    ScopedEnv k("SYLVIX_BLOSSOM_K_MULT", "3.5");
    ScopedEnv p("SYLVIX_BLOSSOM_INTRA_PAR", "1");
    ScopedEnv t("SYLVIX_BLOSSOM_INTRA_THREADS", "+4");
    // Counted before the decoder exists, so threads started by other tests are excluded from the
    // difference.
    const size_t before = threads_named("sylvix-blossom-");
    {
      BlossomDecoder dec = build(checks);
      EXPECT_EQ(dec.k_mult, 3.5);
      EXPECT_TRUE(dec.intra_par);
      // A valid INTRA_THREADS value gives the decoder its own pool; "+4" parses to 4 threads.
      ASSERT_NE(dec.intra_pool, nullptr);
      EXPECT_EQ(intra_pool_size(*dec.intra_pool), 4u);
      EXPECT_EQ(intra_pool_thread_names(*dec.intra_pool),
                (std::vector<std::string>{"sylvix-blossom-intra-0", "sylvix-blossom-intra-1", "sylvix-blossom-intra-2",
                                          "sylvix-blossom-intra-3"}));
      // The OS keeps 15 bytes of a thread name.
      EXPECT_EQ(threads_named("sylvix-blossom-"), before + 4);
      // Copies share the pool.
      BlossomDecoder copy = dec;
      // A copy holds the same pool pointer, so the threads are joined only when the last copy is
      // destroyed.
      EXPECT_EQ(copy.intra_pool, dec.intra_pool);
    }
    EXPECT_EQ(threads_named("sylvix-blossom-"), before);  // joined with the last owner
  }
  {
    // Invalid values fall back to their defaults: k_mult is 2.0, "0" turns intra_par off, and "4x"
    // leaves no pool.
    ScopedEnv k("SYLVIX_BLOSSOM_K_MULT", "abc");
    ScopedEnv p("SYLVIX_BLOSSOM_INTRA_PAR", "0");
    ScopedEnv t("SYLVIX_BLOSSOM_INTRA_THREADS", "4x");
    BlossomDecoder dec = build(checks);
    EXPECT_EQ(dec.k_mult, 2.0);
    EXPECT_FALSE(dec.intra_par);
    EXPECT_EQ(dec.intra_pool, nullptr);
  }
  {
    // With all three unset, intra_par follows the check count: chain(5) has 4 checks, while
    // rotated_planar_z(13) has more than 62.
    ScopedEnv k("SYLVIX_BLOSSOM_K_MULT", nullptr);
    ScopedEnv p("SYLVIX_BLOSSOM_INTRA_PAR", nullptr);
    ScopedEnv t("SYLVIX_BLOSSOM_INTRA_THREADS", nullptr);
    EXPECT_FALSE(build(checks).intra_par);
    EXPECT_TRUE(build(rotated_planar_z(13)).intra_par);  // 84 checks
    // Without a thread count, no dedicated pool is made.
    EXPECT_EQ(build(checks).intra_pool, nullptr);
  }
}

// ---- Neighbour count and parallel choice ------------------------------------------------------

TEST(BlossomSearchPlan, NeighbourCountRule) {
  BlossomDecoder dec = build(chain(5));
  dec.k_mult = 2.0;
  struct Case {
    uint64_t defects;
    uint64_t k;
  };
  // Up to 13 defects k is D - 1, from 14 to 40 it is k_base 12, and above 40 the values match
  // ceil(2 * sqrt(D)): 41 gives 12.8, so 13; 1297 gives 72.03, so 73. One defect still gives 1.
  const std::vector<Case> cases = {{1, 1}, {2, 1}, {5, 4}, {13, 12}, {14, 12}, {40, 12},
                                   {41, 13}, {100, 20}, {36 * 36 + 1, 73}};
  for (const Case& c : cases) EXPECT_EQ(blossom_neighbor_count(dec, c.defects), c.k) << c.defects;
  dec.k_mult = 0.5;
  // 0.5 * sqrt(400) is 10, which is raised to k_base.
  EXPECT_EQ(blossom_neighbor_count(dec, 400), 12u);  // never below k_base
  dec.k_mult = kInf;
  EXPECT_EQ(blossom_neighbor_count(dec, 41), 40u);  // saturates, then capped at D - 1
  EXPECT_EQ(blossom_neighbor_count(dec, 30), 12u);  // k_mult only matters above 40 defects
}

// With intra_par off, searches go parallel only above 40 defects; with it on, they go parallel
// from 4 defects.
TEST(BlossomSearchPlan, ParallelChoice) {
  BlossomDecoder dec = build(chain(5));
  dec.intra_par = false;
  EXPECT_FALSE(blossom_parallel_searches(dec, 4));
  EXPECT_FALSE(blossom_parallel_searches(dec, 40));
  EXPECT_TRUE(blossom_parallel_searches(dec, 41));
  dec.intra_par = true;
  EXPECT_FALSE(blossom_parallel_searches(dec, 3));
  EXPECT_TRUE(blossom_parallel_searches(dec, 4));
}

// ---- Decode edge cases ----------------------------------------------------------------------

TEST(BlossomDecode, ZeroAndWrongLengthSyndromesGiveZeros) {
  // chain(6) has 5 checks and 6 qubits; an all-zero syndrome, a wrong length (4 or 6) and an empty
  // syndrome all decode to six zeros.
  BlossomDecoder dec = build(chain(6));
  EXPECT_EQ(blossom_decode(dec, dec.graph, Bytes(5, 0)), Bytes(6, 0));
  EXPECT_EQ(blossom_decode(dec, dec.graph, Bytes(4, 1)), Bytes(6, 0));
  EXPECT_EQ(blossom_decode(dec, dec.graph, Bytes(6, 1)), Bytes(6, 0));
  EXPECT_EQ(blossom_decode(dec, dec.graph, Bytes{}), Bytes(6, 0));
}

TEST(BlossomDecode, SyndromeBytesMeanTheirLowestBit) {
  const CheckList checks = chain(6);
  BlossomDecoder dec = build(checks);
  // 2 reads as 0 and both 3 and 255 read as 1, so the masked copy bit0 must decode identically and
  // be reproduced by the correction.
  for (uint8_t b : {2, 3, 255}) {
    for (const Bytes& s : {Bytes{0, 0, b, 0, 0}, Bytes{1, 0, b, 0, 0}, Bytes{b, 1, 0, 0, b}}) {
      Bytes bit0 = s;
      for (auto& x : bit0) x &= 1;
      const Bytes got = blossom_decode(dec, dec.graph, s);
      EXPECT_EQ(got, blossom_decode(dec, dec.graph, bit0)) << int(b);
      EXPECT_EQ(parity(checks, got), bit0) << int(b);
    }
  }
}

TEST(BlossomDecode, SingleDefectMatchesTheBoundary) {
  BlossomDecoder dec = build(chain(6));
  // A defect on an end check goes out through that end's boundary qubit: check 0 uses qubit 0 and
  // check 4 uses qubit 5.
  EXPECT_EQ(blossom_decode(dec, dec.graph, Bytes{1, 0, 0, 0, 0}), (Bytes{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(blossom_decode(dec, dec.graph, Bytes{0, 0, 0, 0, 1}), (Bytes{0, 0, 0, 0, 0, 1}));
  // Check 1 is two qubits from the left boundary (qubits 1 and 0) and four from the right, so the
  // left path wins.
  EXPECT_EQ(blossom_decode(dec, dec.graph, Bytes{0, 1, 0, 0, 0}), (Bytes{1, 1, 0, 0, 0, 0}));
  // Weighted: the long way round is cheaper than the heavy boundary qubit.
  BlossomDecoder w = build(chain(4), std::nullopt, Weights{5.0, 1.0, 1.0, 1.0});
  // Reaching the boundary through qubit 0 costs 5.0, while the path through qubits 1, 2 and 3
  // costs 3.0.
  EXPECT_EQ(blossom_decode(w, w.graph, Bytes{1, 0, 0}), (Bytes{0, 1, 1, 1}));
}

TEST(BlossomDecode, UnmatchedDefectWithoutBoundaryReturnsTheMatchingResult) {
  // A ring has no boundary and an odd syndrome has no solution: every stage misses.
  BlossomDecoder dec = build(ring(6));
  // The zeros returned do not reproduce the syndrome; the test only requires that the call returns
  // without error.
  EXPECT_EQ(blossom_decode(dec, dec.graph, Bytes{0, 0, 1, 0, 0, 0}), Bytes(6, 0));
}

TEST(BlossomDecode, UnionFindFallbackWhenTheMatchingCannotConnectDefects) {
  // Qubit 1 (NaN) cannot be relaxed and the boundary qubits are infinite, so check 0 reaches
  // nothing: no candidate edge. Union-Find ignores the weights and sends both defects to the
  // boundary; GF(2) would give {0, 1, 1, 0}.
  const CheckList checks = chain(4);
  BlossomDecoder dec = build(checks, std::nullopt, Weights{kInf, kNaN, 1.0, kInf});
  ASSERT_TRUE(dec.uf_fallback.has_value());
  EXPECT_FALSE(dec.has_boundary);
  const Bytes s = {1, 0, 1};
  // The Union-Find result flips the two infinite boundary qubits, 0 and 3, and differs from the
  // GF(2) solution computed just below.
  EXPECT_EQ(blossom_decode(dec, dec.graph, s), (Bytes{1, 0, 0, 1}));
  EXPECT_EQ(*algebraic::gf2_solve(checks, 4, s), (Bytes{0, 1, 1, 0}));
}

TEST(BlossomDecode, Gf2FallbackForSingleDefectWithoutBoundary) {
  // Qubit 0 touches three checks (no Union-Find fallback); only {0, 1} explains check 0 alone.
  BlossomDecoder dec = build(CheckList::from_nested({{0}, {0, 1}, {0, 1}}));
  EXPECT_FALSE(dec.has_boundary);
  // The result has two entries because n_qubits is inferred as 2.
  EXPECT_EQ(blossom_decode(dec, dec.graph, Bytes{1, 0, 0}), (Bytes{1, 1}));
}

TEST(BlossomDecode, HyperedgeCodeAlwaysReproducesSolvableSyndromes) {
  // Steane-code checks: qubits in up to three checks, so the matching may miss; the
  // fallbacks must still explain every syndrome.
  const CheckList checks = CheckList::from_nested({{0, 2, 4, 6}, {1, 2, 5, 6}, {3, 4, 5, 6}});
  BlossomDecoder dec = build(checks);
  // Tries all 8 syndromes of the three checks; each must be reproduced by the parity of its
  // correction.
  for (uint32_t bits = 0; bits < 8; ++bits) {
    const Bytes s = {uint8_t(bits & 1), uint8_t((bits >> 1) & 1), uint8_t((bits >> 2) & 1)};
    EXPECT_EQ(parity(checks, blossom_decode(dec, dec.graph, s)), s) << bits;
  }
}

TEST(BlossomDecode, FarApartDefectsBothWalkToTheBoundary) {
  // Chain q0..q7 plus a separate check {q8}. At construction q0 and q7 are infinite, so checks 0
  // and 6 get no boundary entry; after set_blossom_weights the boundary node lists them but they
  // still cannot step to it. Their only recorded route is the chain (six qubits), longer than
  // the two boundary distances together: both walk to the boundary instead.
  Nested nested;
  for (uint32_t i = 0; i < 7; ++i) nested.push_back({i, i + 1});
  nested.push_back({8});
  const CheckList checks = CheckList::from_nested(nested);
  // Making qubit 3 heavier breaks uniformity, so the same shot runs through both path searches.
  for (double middle : {1.0, 2.0}) {  // uniform (breadth-first) and weighted (Dijkstra)
    Weights built(9, 1.0);
    built[0] = kInf;
    built[7] = kInf;
    BlossomDecoder dec = build(checks, std::nullopt, built);
    ASSERT_TRUE(dec.has_boundary);
    Weights w(9, 1.0);
    w[3] = middle;
    // The new weights make q0 and q7 finite (1.0), which changes the boundary node's list but adds
    // no step from checks 0 and 6 to the boundary.
    ASSERT_TRUE(set_blossom_weights(dec, w).ok());
    EXPECT_EQ(dec.graph.uniform, middle == 1.0);
    Bytes s(8, 0);
    s[0] = s[6] = 1;
    Bytes want(9, 0);
    want[0] = want[7] = 1;
    EXPECT_EQ(blossom_decode(dec, dec.graph, s), want) << middle;
  }
}

TEST(BlossomDecode, DecodeIntoCopiesAPrefix) {
  BlossomDecoder dec = build(chain(6));
  const Bytes s = {0, 0, 0, 0, 1};
  Bytes shorter(3, 9);
  // The defect on check 4 of a 6-qubit chain is corrected by qubit 5; only the first 3 entries are
  // written here.
  blossom_decode_into(dec, s, shorter);
  EXPECT_EQ(shorter, (Bytes{0, 0, 0}));
  Bytes longer(8, 9);
  // Entries past the 6 qubits keep their earlier value 9, since only min(output size, n_qubits)
  // entries are written.
  blossom_decode_into(dec, s, longer);
  EXPECT_EQ(longer, (Bytes{0, 0, 0, 0, 0, 1, 9, 9}));
}

TEST(BlossomDecode, ZeroQubitsDecodeToEmpty) {
  // With n_qubits 0, a single decode gives an empty correction, and a batch of three one-check
  // shots gives 3 * 0 bytes.
  BlossomDecoder dec = build(CheckList::from_nested({{0}}), 0);
  EXPECT_TRUE(blossom_decode(dec, dec.graph, Bytes{1}).empty());
  EXPECT_TRUE(blossom_batch_decode(dec, Bytes{1, 0, 1}.data(), 3).empty());
}

TEST(BlossomDecode, WarmDecodeIntoAllocatesNothing) {
  // Weights from 0.5 to 2.0 exclude zero; intra_par off keeps the searches on the calling thread.
  BlossomDecoder dec = build(rotated_planar_z(5), std::nullopt, random_weights(25, 3, 32, 128));
  dec.intra_par = false;
  std::mt19937 rng(5);
  std::vector<Bytes> shots;
  while (shots.size() < 20) {
    Bytes s = random_error_syndrome(dec.check_to_qubits, 25, 0.1, rng);
    // Only shots with at least two defects are kept, so every timed decode gets past the trivial
    // cases.
    if (count_defects(s) >= 2) shots.push_back(s);
  }
  Bytes out(25);
  // A first pass lets the scratch buffers reach their largest size over these shots, so the second
  // pass needs no new allocations.
  for (const Bytes& s : shots) blossom_decode_into(dec, s, out);  // grow the scratch
  // allocation_count comes from alloc_counter.h and is compared before and after the second pass.
  const long before = sylvix::testing::allocation_count();
  for (const Bytes& s : shots) blossom_decode_into(dec, s, out);
  EXPECT_EQ(sylvix::testing::allocation_count() - before, 0);
}

// ---- Exactness against brute force -----------------------------------------------------------

// Minimum total weight of a correction for every syndrome (as a bit mask over checks); +inf for
// unreachable syndromes.
std::vector<double> brute_force_minimum(const CheckList& checks, uint32_t n_qubits, const Weights& w) {
  const size_t n_checks = checks.n_checks();
  // Bit j of qubit_mask[q] flips each time q appears in check j, so XORing the masks of flipped
  // qubits gives the syndrome.
  std::vector<uint32_t> qubit_mask(n_qubits, 0);
  for (size_t j = 0; j < n_checks; ++j)
    for (uint32_t q : checks.check(j)) qubit_mask[q] ^= uint32_t{1} << j;
  // Entries stay infinite for syndromes that no error produces; 32-bit masks limit this to 32
  // checks and under 32 qubits.
  std::vector<double> best(size_t{1} << n_checks, kInf);
  // Each e selects a set of flipped qubits, so the work is 2^n_qubits: 65536 sets for the 16-qubit
  // planar code.
  for (uint32_t e = 0; e < (uint32_t{1} << n_qubits); ++e) {
    uint32_t s = 0;
    double total = 0.0;
    for (uint32_t q = 0; q < n_qubits; ++q)
      if ((e >> q) & 1) {
        s ^= qubit_mask[q];
        total += w[q];
      }
    // Keeps the lightest error seen for each syndrome, which with 1/64 weights is an exact sum.
    best[s] = std::min(best[s], total);
  }
  return best;
}

struct SmallCode {
  std::string name;
  CheckList checks;
  uint32_t n_qubits;
};

std::vector<SmallCode> small_codes() {
  std::vector<SmallCode> codes = {
      {"chain13", chain(13), 13},
      {"ring12", ring(12), 12},
      {"planar3", rotated_planar_z(3), 9},
      {"planar4", rotated_planar_z(4), 16},
  };
  for (uint32_t seed = 1; seed <= 3; ++seed)
    codes.push_back({"graphlike" + std::to_string(seed), random_graphlike(14, 8, seed), 14});
  return codes;
}

void expect_minimum_weight_everywhere(const SmallCode& code, const BlossomDecoder& dec, const Weights& w,
                                      const std::string& label) {
  // Each reachable syndrome is decoded in turn; its correction must reproduce it and weigh exactly
  // the brute-force minimum.
  const std::vector<double> best = brute_force_minimum(code.checks, code.n_qubits, w);
  const size_t n_checks = code.checks.n_checks();
  size_t decoded = 0;
  for (uint32_t mask = 0; mask < best.size(); ++mask) {
    // Skips syndromes no error produces, such as odd ones on the ring.
    if (best[mask] == kInf) continue;
    Bytes s(n_checks);
    for (size_t j = 0; j < n_checks; ++j) s[j] = (mask >> j) & 1;
    const Bytes c = blossom_decode(dec, dec.graph, s);
    ASSERT_EQ(parity(code.checks, c), s) << label << " mask " << mask;
    ASSERT_EQ(weight_of(c, w), best[mask]) << label << " mask " << mask;
    ++decoded;
  }
  // The zero mask is always reachable, so more than one decoded mask shows that real syndromes
  // were tested.
  EXPECT_GT(decoded, 1u) << label;
}

TEST(BlossomExactness, MatchesBruteForceMinimumOnSmallGraphLikeCodes) {
  for (const SmallCode& code : small_codes()) {
    std::vector<std::pair<std::string, Weights>> weightings = {
        {"unit", Weights(code.n_qubits, 1.0)},
        {"uniform0.75", Weights(code.n_qubits, 0.75)},
    };
    for (uint32_t seed = 11; seed <= 13; ++seed)
      weightings.push_back({"random" + std::to_string(seed), random_weights(code.n_qubits, seed)});
    for (const auto& [wname, w] : weightings) {
      // intra_par off keeps searches serial below 41 defects, which covers every syndrome on these
      // small codes.
      BlossomDecoder dec = build(code.checks, code.n_qubits, w);
      dec.intra_par = false;
      expect_minimum_weight_everywhere(code, dec, w, code.name + "/" + wname);
    }
  }
}

TEST(BlossomExactness, CorrectsEveryErrorWithinTheCodeDistance) {
  for (uint32_t d : {3u, 5u, 7u}) {
    const BlossomDecoder dec = build(testing::rotated_planar_z(d));
    // uncorrected_within_distance, from test_codes.h, counts errors within the code distance that
    // the decoder fails to correct; none are allowed.
    const size_t failures = testing::uncorrected_within_distance(
        d, [&](const std::vector<uint8_t>& s) { return blossom_decode(dec, dec.graph, s); });
    EXPECT_EQ(failures, 0u) << "d=" << d;
  }
}

TEST(BlossomExactness, ParallelSearchesGiveTheSameMinimum) {
  for (const SmallCode& code : small_codes()) {
    const Weights w = random_weights(code.n_qubits, 21);
    BlossomDecoder dec = build(code.checks, code.n_qubits, w);
    // Forcing intra_par on makes every shot with 4 or more defects search in parallel.
    dec.intra_par = true;
    expect_minimum_weight_everywhere(code, dec, w, code.name + "/parallel");
  }
}

// The two corrections of a chain differ in qubit 0; the optimum is the lighter one.
double chain_optimum(const Bytes& s, const Weights& w) {
  // Qubit i + 1 is flipped exactly when x, the choice for qubit 0 XOR the syndrome prefix s[0..i],
  // is 1. For s = {1, 0}: first 0 flips qubits 1 and 2, first 1 flips only qubit 0, and the
  // lighter of the two is returned.
  double with0[2] = {0.0, 0.0};
  for (int first = 0; first < 2; ++first) {
    uint8_t x = static_cast<uint8_t>(first);
    double total = x ? w[0] : 0.0;
    for (size_t i = 0; i < s.size(); ++i) {
      x ^= s[i];
      if (x) total += w[i + 1];
    }
    with0[first] = total;
  }
  return std::min(with0[0], with0[1]);
}

TEST(BlossomExactness, ManyDefectsOnAChainUseTheLargeMatcherAndStayOptimal) {
  const uint32_t n = 120;
  const CheckList checks = chain(n);
  std::mt19937 rng(77);
  for (int weighting = 0; weighting < 3; ++weighting) {
    // Weighting 0 is uniform; the other two use weights from 0.5 to 1.5.
    const Weights w = weighting == 0 ? Weights(n, 1.0) : random_weights(n, 100 + weighting, 32, 96);
    BlossomDecoder dec = build(checks, std::nullopt, w);
    int tested = 0;
    for (int shot = 0; shot < 40; ++shot) {
      // p = 0.3 on 120 qubits gives about 50 defects on average; shots with 40 or fewer are
      // skipped, so the large matcher is exercised.
      const Bytes s = random_error_syndrome(checks, n, 0.3, rng);
      if (count_defects(s) <= 40) continue;
      const Bytes c = blossom_decode(dec, dec.graph, s);
      ASSERT_EQ(parity(checks, c), s) << weighting << " " << shot;
      EXPECT_EQ(weight_of(c, w), chain_optimum(s, w)) << weighting << " " << shot << " D=" << count_defects(s);
      ++tested;
    }
    EXPECT_GT(tested, 10);
  }
}

TEST(BlossomExactness, WithNegativeWeightsFortyOneDefectsSearchInParallelEvenWithIntraParOff) {
  // INTRA_PAR "0" together with a thread count gives a pool that is used only when the defect
  // count forces parallel searches.
  ScopedEnv p("SYLVIX_BLOSSOM_INTRA_PAR", "0");
  ScopedEnv t("SYLVIX_BLOSSOM_INTRA_THREADS", "2");
  const uint32_t n = 100;
  const CheckList checks = chain(n);
  // A negative weight (on the last qubit, far from every defect below) keeps the graph from the
  // flooding matcher, so shots go through the nearest-defect searches.
  Weights w(n, 1.0);
  w[n - 1] = -0.5;
  BlossomDecoder dec = build(checks, std::nullopt, w);
  // An empty flood offset shows that the flooding matcher was not set up for this graph.
  ASSERT_TRUE(dec.graph.index.flood.offset.empty());
  ASSERT_FALSE(dec.intra_par);
  ASSERT_NE(dec.intra_pool, nullptr);
  // 2 * sqrt(41) is 12.8, which rounds up to 13.
  EXPECT_EQ(blossom_neighbor_count(dec, 41), 13u);

  auto tasks = [&] { return intra_pool_tasks_run(*dec.intra_pool); };
  Bytes s(n - 1, 0);
  // Defects sit on checks 1, 3, ..., 81, which makes 41 in all, far from the negative qubit 99.
  for (uint32_t i = 0; i < 41; ++i) s[2 * i + 1] = 1;
  ASSERT_EQ(count_defects(s), 41u);
  const uint64_t before = tasks();
  const Bytes c = blossom_decode(dec, dec.graph, s);
  EXPECT_EQ(tasks() - before, 41u);  // one search task per defect, on the dedicated pool
  EXPECT_EQ(parity(checks, c), s);
  // The correction's unit-weight total must equal the unit-weight chain optimum.
  EXPECT_EQ(weight_of(c, Weights(n, 1.0)), chain_optimum(s, Weights(n, 1.0)));

  // Up to 40 defects the searches stay on the calling thread unless intra_par is set.
  Bytes few(n - 1, 0);
  few[3] = few[10] = few[20] = few[30] = 1;
  const uint64_t mid = tasks();
  (void)blossom_decode(dec, dec.graph, few);
  // Four defects with intra_par off run no pool tasks.
  EXPECT_EQ(tasks(), mid);
  dec.intra_par = true;
  (void)blossom_decode(dec, dec.graph, few);
  // With intra_par on, the same four defects run one task each.
  EXPECT_EQ(tasks(), mid + 4);
  few[30] = 0;  // three defects: serial again
  (void)blossom_decode(dec, dec.graph, few);
  EXPECT_EQ(tasks(), mid + 4);
}

// ---- Weights ----------------------------------------------------------------------------------

void expect_same_graph(const MatchingGraph& a, const MatchingGraph& b) {
  // Compares adjacency entry by entry, along with boundary_qubits and the uniform flag; the search
  // index is not compared.
  ASSERT_EQ(a.adjacency.size(), b.adjacency.size());
  for (size_t n = 0; n < a.adjacency.size(); ++n) {
    ASSERT_EQ(a.adjacency[n].size(), b.adjacency[n].size()) << n;
    for (size_t i = 0; i < a.adjacency[n].size(); ++i) {
      EXPECT_EQ(a.adjacency[n][i].node, b.adjacency[n][i].node) << n << "/" << i;
      EXPECT_EQ(a.adjacency[n][i].weight, b.adjacency[n][i].weight) << n << "/" << i;
      EXPECT_EQ(a.adjacency[n][i].qubit, b.adjacency[n][i].qubit) << n << "/" << i;
    }
  }
  EXPECT_EQ(a.boundary_qubits, b.boundary_qubits);
  EXPECT_EQ(a.uniform, b.uniform);
}

TEST(BlossomWeights, SetWeightsThenDecodeEqualsAFreshDecoder) {
  const CheckList checks = rotated_planar_z(7);
  const uint32_t nq = 49;
  std::mt19937 rng(9);
  std::vector<Bytes> shots;
  // The same 60 shots are decoded by both decoders for every weighting.
  for (int i = 0; i < 60; ++i) shots.push_back(random_error_syndrome(checks, nq, 0.08, rng));
  for (uint32_t seed : {1u, 2u}) {
    const Weights w = random_weights(nq, seed);
    BlossomDecoder changed = build(checks);
    // Reweighting a unit-weight decoder must give the same edge weights, graph and corrections as
    // building with the weights from the start.
    ASSERT_TRUE(set_blossom_weights(changed, w).ok());
    BlossomDecoder fresh = build(checks, std::nullopt, w);
    EXPECT_EQ(changed.edge_weights, w);
    expect_same_graph(changed.graph, fresh.graph);
    for (const Bytes& s : shots)
      EXPECT_EQ(blossom_decode(changed, changed.graph, s), blossom_decode(fresh, fresh.graph, s));
  }
  // Back to uniform weights: the flag follows.
  BlossomDecoder dec = build(checks, std::nullopt, random_weights(nq, 4));
  ASSERT_FALSE(dec.graph.uniform);
  // Setting all weights to 0.5 makes the graph uniform again.
  ASSERT_TRUE(set_blossom_weights(dec, Weights(nq, 0.5)).ok());
  EXPECT_TRUE(dec.graph.uniform);
}

TEST(BlossomWeights, ReweightRebuildsBoundaryEntries) {
  // Before reweighting, qubits 0 and 1 touch only check 0, qubit 2 joins both checks, and qubit 3
  // touches only check 1.
  MatchingGraph g = build(CheckList::from_nested({{0, 1, 2}, {2, 3}}), std::nullopt, Weights{0.5, 0.25, 1.0, 2.0}).graph;
  // reweight works on the graph alone and must pick the boundary qubits again under the new
  // weights.
  reweight(g, Weights{0.75, 0.75, 0.125, 0.375});
  // Check 0: boundary qubits {0, 1}, tie at 0.75 -> qubit 0. Check 1: boundary qubit 3.
  ASSERT_EQ(g.adjacency[0].size(), 2u);
  EXPECT_EQ(g.adjacency[0][0].weight, 0.125);  // qubit 2 joins the checks
  EXPECT_EQ(g.adjacency[0][1].qubit, 0u);
  EXPECT_EQ(g.adjacency[0][1].weight, 0.75);
  ASSERT_EQ(g.adjacency[2].size(), 2u);
  EXPECT_EQ(g.adjacency[2][0].node, 0u);
  EXPECT_EQ(g.adjacency[2][0].qubit, 0u);
  EXPECT_EQ(g.adjacency[2][0].weight, 0.75);
  EXPECT_EQ(g.adjacency[2][1].node, 1u);
  EXPECT_EQ(g.adjacency[2][1].qubit, 3u);
  EXPECT_EQ(g.adjacency[2][1].weight, 0.375);
  EXPECT_FALSE(g.uniform);
}

TEST(BlossomWeights, SetWeightsRejectsAndChangesNothing) {
  const CheckList checks = chain(3);
  struct Case {
    Weights w;
    std::string message;
  };
  // Length is checked before values, so the four-weight list with NaN reports its length; values
  // are checked in qubit order, so {1.0, -0.5, NaN} reports qubit 1.
  const std::vector<Case> cases = {
      {{1.0, 2.0}, "set_edge_weights expects exactly 3 weights (one per qubit), got 2"},
      {{1.0, 2.0, 3.0, kNaN}, "set_edge_weights expects exactly 3 weights (one per qubit), got 4"},
      {{1.0, -0.5, kNaN}, "edge weight for qubit 1 must be finite and >= 0, got -0.5"},
      {{1.0, 2.0, kNaN}, "edge weight for qubit 2 must be finite and >= 0, got NaN"},
      {{kInf, 2.0, 1.0}, "edge weight for qubit 0 must be finite and >= 0, got inf"},
  };
  for (const Case& c : cases) {
    BlossomDecoder dec = build(checks, std::nullopt, Weights{0.5, 0.25, 0.125});
    // This copy is the reference that the rejected call must leave untouched.
    const BlossomDecoder before = dec;
    core::Status st = set_blossom_weights(dec, c.w);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_EQ(st.error().kind, core::ErrorKind::kInvalidInput);
    EXPECT_EQ(dec.edge_weights, before.edge_weights);
    expect_same_graph(dec.graph, before.graph);
  }
  BlossomDecoder dec = build(checks);
  // Negative zero is accepted and compares equal to 0.0.
  EXPECT_TRUE(set_blossom_weights(dec, Weights{-0.0, 0.0, 3.0}).ok());
  EXPECT_EQ(dec.graph.adjacency[0][0].weight, 0.0);
}

// ---- Batches and threads ----------------------------------------------------------------------

std::vector<Bytes> random_shots(const CheckList& checks, uint32_t nq, size_t count, double p, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> shots;
  for (size_t i = 0; i < count; ++i) shots.push_back(random_error_syndrome(checks, nq, p, rng));
  return shots;
}

// Concatenates the rows in order, giving the row-major layout the batch decoders take.
Bytes flatten(const std::vector<Bytes>& rows) {
  Bytes flat;
  for (const Bytes& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return flat;
}

// The minimum weight of a correction, found without the flooding matcher: Dijkstra distances
// between the defects over the decoder's graph (never through the boundary node) and from the
// boundary node, in units of 1/64 (exact for random_weights), then the exact boundary matcher.
double exact_min_weight(const BlossomDecoder& dec, const Bytes& s) {
  // The index is a compressed adjacency: the edges of node u are positions offset[u] to offset[u +
  // 1], with node and weight arrays.
  const MatchingIndex& x = dec.graph.index;
  // The boundary node is numbered after the last check.
  const auto b = static_cast<uint32_t>(dec.n_checks);
  auto distances = [&](uint32_t source) {
    std::vector<double> dist(b + 1, std::numeric_limits<double>::infinity());
    using Item = std::pair<double, uint32_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
    dist[source] = 0.0;
    heap.push({0.0, source});
    while (!heap.empty()) {
      const auto [d, u] = heap.top();
      heap.pop();
      // Skips heap entries left behind when a shorter distance was found later.
      if (d > dist[u]) continue;
      for (uint32_t e = x.offset[u]; e < x.offset[u + 1]; ++e) {
        const uint32_t v = x.node[e];
        // Paths never enter the boundary node; writing !(a < b) also rejects a NaN sum.
        if (v == b || !(d + x.weight[e] < dist[v])) continue;
        dist[v] = d + x.weight[e];
        heap.push({dist[v], v});
      }
    }
    return dist;
  };
  std::vector<uint32_t> defects;
  for (uint32_t c = 0; c < b; ++c)
    if (s[c]) defects.push_back(c);
  const size_t D = defects.size();
  // Distances from the boundary node start from its own edges, so they measure how far each check
  // is from the boundary.
  const std::vector<double> from_boundary = distances(b);
  std::vector<int64_t> boundary(D, kNoBoundary);
  std::vector<int64_t> between(D * D, -1);
  std::vector<CandidateEdge> pairs;
  for (size_t i = 0; i < D; ++i) {
    // Multiplying by 64 turns grid weights into exact integers; unreachable defects keep
    // kNoBoundary.
    if (std::isfinite(from_boundary[defects[i]])) boundary[i] = std::llround(64.0 * from_boundary[defects[i]]);
    const std::vector<double> dist = distances(defects[i]);
    for (size_t j = i + 1; j < D; ++j) {
      if (!std::isfinite(dist[defects[j]])) continue;
      // -1 marks pairs with no path; only reachable pairs become candidate edges.
      between[i * D + j] = std::llround(64.0 * dist[defects[j]]);
      pairs.push_back({i, j, between[i * D + j]});
    }
  }
  std::vector<int64_t> partner;
  // min_weight_boundary_matching comes from mwpm.h; partner holds kToBoundary or the index of the
  // matched defect.
  EXPECT_TRUE(min_weight_boundary_matching(D, boundary, pairs, partner));
  int64_t total = 0;
  for (size_t i = 0; i < D; ++i) {
    if (partner[i] == kToBoundary) total += boundary[i];
    // Each matched pair is counted once, from its lower index.
    if (partner[i] > static_cast<int64_t>(i)) total += between[i * D + static_cast<size_t>(partner[i])];
  }
  return static_cast<double>(total) / 64.0;
}

// Every correction weighs exactly the minimum, on a thousand shots per size and weighting (400 at
// d = 25), zero weights included.
TEST(BlossomFlood, CorrectionsWeighTheExactMinimum) {
  for (uint32_t d : {5u, 11u, 17u, 25u}) {
    const CheckList checks = rotated_planar_z(d);
    const uint32_t nq = d * d;
    for (const bool uniform : {true, false}) {
      // Default random weights include zero, so zero-weight edges are exercised too.
      const Weights w = uniform ? Weights(nq, 1.0) : random_weights(nq, 3 + d);
      BlossomDecoder dec = build(checks, std::nullopt, w);
      // A non-empty flood offset shows that these decodes use the flooding matcher.
      ASSERT_FALSE(dec.graph.index.flood.offset.empty());
      for (double p : {0.02, 0.05, 0.08, 0.15}) {
        // 250 shots at each of four p values gives 1000 per weighting, and 100 at d = 25 gives
        // 400.
        for (const Bytes& s : random_shots(checks, nq, d == 25 ? 100 : 250, p, 40 + d)) {
          const Bytes c = blossom_decode(dec, dec.graph, s);
          ASSERT_EQ(parity(checks, c), s) << d << " " << p;
          ASSERT_EQ(weight_of(c, w), exact_min_weight(dec, s)) << d << " " << p << " uniform " << uniform;
        }
      }
    }
  }
}

// A graph assembled by hand carries no index; the decode derives one and must agree.
TEST(BlossomHopTable, GraphWithoutIndexDecodesLikeTheBuiltOne) {
  const CheckList checks = rotated_planar_z(7);
  for (bool uniform : {true, false}) {
    BlossomDecoder dec = uniform ? build(checks) : build(checks, std::nullopt, random_weights(49, 3));
    // Only adjacency, boundary_qubits and uniform are copied, leaving the index empty.
    MatchingGraph bare;
    bare.adjacency = dec.graph.adjacency;
    bare.boundary_qubits = dec.graph.boundary_qubits;
    bare.uniform = dec.graph.uniform;
    for (const Bytes& s : random_shots(checks, 49, 40, 0.1, 11)) {
      EXPECT_EQ(blossom_decode(dec, bare, s), blossom_decode(dec, dec.graph, s)) << uniform;
    }
  }
}

TEST(BlossomBatch, BatchEqualsSingleDecodes) {
  for (uint32_t d : {5u, 13u}) {  // 12 checks (serial searches) and 84 checks (parallel searches)
    const CheckList checks = rotated_planar_z(d);
    const uint32_t nq = d * d;
    BlossomDecoder dec = build(checks, std::nullopt, random_weights(nq, d, 32, 128));
    std::vector<Bytes> shots = random_shots(checks, nq, 70, 0.06, d);
    // An all-zero shot is added to the batch as well.
    shots.push_back(Bytes(checks.n_checks(), 0));
    const Bytes flat = flatten(shots);
    const Bytes got = blossom_batch_decode(dec, flat.data(), shots.size());
    // The output is row-major, with n_qubits bytes per shot.
    ASSERT_EQ(got.size(), shots.size() * nq);
    for (size_t r = 0; r < shots.size(); ++r)
      EXPECT_EQ(Bytes(got.begin() + r * nq, got.begin() + (r + 1) * nq), blossom_decode(dec, dec.graph, shots[r]))
          << d << " row " << r;
  }
  BlossomDecoder dec = build(chain(5));
  // A null pointer with zero shots gives an empty result.
  EXPECT_TRUE(blossom_batch_decode(dec, nullptr, 0).empty());
}

TEST(BlossomBatch, WeightedBatchEqualsDecodingReweightedCopies) {
  const CheckList checks = rotated_planar_z(7);
  const uint32_t nq = 49;
  BlossomDecoder dec = build(checks);
  const BlossomDecoder before = dec;
  const std::vector<Bytes> shots = random_shots(checks, nq, 50, 0.08, 3);
  Weights flat_w;
  std::vector<Weights> rows_w;
  for (size_t r = 0; r < shots.size(); ++r) {
    // Every fifth row uses unit weights, and the rest use distinct random weights.
    rows_w.push_back(r % 5 == 0 ? Weights(nq, 1.0) : random_weights(nq, 200 + static_cast<uint32_t>(r)));
    flat_w.insert(flat_w.end(), rows_w.back().begin(), rows_w.back().end());
  }
  const Bytes flat_s = flatten(shots);
  auto got = blossom_batch_decode_weighted(dec, flat_s, flat_w, shots.size());
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), shots.size() * nq);
  for (size_t r = 0; r < shots.size(); ++r) {
    // Each reference row reweights a copy of the graph, so the decoder's own graph is not changed.
    MatchingGraph copy = dec.graph;
    reweight(copy, rows_w[r]);
    const Bytes want = blossom_decode(dec, copy, shots[r]);
    EXPECT_EQ(Bytes(got->begin() + r * nq, got->begin() + (r + 1) * nq), want) << r;
    BlossomDecoder fresh = build(checks, std::nullopt, rows_w[r]);
    EXPECT_EQ(want, blossom_decode(fresh, fresh.graph, shots[r])) << r;
  }
  // The weighted batch must leave the decoder's weights and graph as they were.
  EXPECT_EQ(dec.edge_weights, before.edge_weights);
  expect_same_graph(dec.graph, before.graph);

  // An empty batch succeeds and gives an empty result.
  auto empty = blossom_batch_decode_weighted(dec, {}, {}, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(BlossomBatch, WeightedBatchValidatesLengthsThenValues) {
  BlossomDecoder dec = build(chain(3));  // 2 checks, 3 qubits
  const Bytes s2(4, 0);
  const Weights w2(6, 1.0);
  struct Case {
    Bytes s;
    Weights w;
    std::string message;
  };
  Weights bad = w2;
  bad[4] = -1.0;
  Weights bad_and_nan = bad;
  bad_and_nan[5] = kNaN;
  Weights inf_first = w2;
  inf_first[1] = kInf;
  inf_first[4] = -1.0;
  // Lengths are checked first (syndromes, then weights), then values by flat index: inf at index 1
  // is reported before -1 at index 4, and -1 at index 4 before NaN at index 5.
  const std::vector<Case> cases = {
      {Bytes(5, 0), bad, "syndromes flat length 5 != batch_size * n_checks = 4"},
      {s2, Weights(5, kNaN), "weights flat length 5 != batch_size * n_qubits = 6"},
      {s2, bad_and_nan, "edge weight at flat index 4 must be finite and >= 0, got -1"},
      {s2, inf_first, "edge weight at flat index 1 must be finite and >= 0, got inf"},
  };
  for (const Case& c : cases) {
    auto r = blossom_batch_decode_weighted(dec, c.s, c.w, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, core::ErrorKind::kInvalidInput);
  }
  Weights neg_zero = w2;
  neg_zero[2] = -0.0;
  // Negative zero passes the value check in the batch path as well.
  EXPECT_TRUE(blossom_batch_decode_weighted(dec, s2, neg_zero, 2).ok());
}

TEST(BlossomThreads, ConcurrentDecodesEqualSerialOnes) {
  const CheckList checks = rotated_planar_z(13);  // 84 checks: intra-shot parallel searches
  const uint32_t nq = 169;
  const Weights w = random_weights(nq, 8, 32, 128);
  const std::vector<Bytes> shots = random_shots(checks, nq, 60, 0.05, 17);
  // Runs once with no dedicated pool and once with a two-thread pool.
  for (const char* pool : {static_cast<const char*>(nullptr), "2"}) {
    ScopedEnv t("SYLVIX_BLOSSOM_INTRA_THREADS", pool);
    BlossomDecoder dec = build(checks, std::nullopt, w);
    ASSERT_TRUE(dec.intra_par);
    EXPECT_EQ(dec.intra_pool != nullptr, pool != nullptr);
    std::vector<Bytes> serial;
    for (const Bytes& s : shots) serial.push_back(blossom_decode(dec, dec.graph, s));
    std::vector<std::vector<Bytes>> results(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < shots.size(); ++i) {
          // Thread t starts 13 * t shots in, so the four threads decode different shots at the
          // same moment.
          const size_t j = (i + 13 * t) % shots.size();
          results[t].push_back(blossom_decode(dec, dec.graph, shots[j]));
        }
      });
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < 4; ++t)
      for (size_t i = 0; i < shots.size(); ++i)
        EXPECT_EQ(results[t][i], serial[(i + 13 * t) % shots.size()]) << (pool ? pool : "tbb") << " " << t << " " << i;
    // Batches on the worker pool nest the intra-shot searches.
    const Bytes flat = flatten(shots);
    // The batch must give the serial results row by row.
    const Bytes batch = blossom_batch_decode(dec, flat.data(), shots.size());
    for (size_t r = 0; r < shots.size(); ++r)
      EXPECT_EQ(Bytes(batch.begin() + r * nq, batch.begin() + (r + 1) * nq), serial[r]) << r;
  }
}

}  // namespace
}  // namespace sylvix::matching
