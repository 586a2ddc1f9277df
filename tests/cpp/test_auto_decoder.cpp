/*
 * Tests how build_auto picks a decoder backend and how auto_decode and auto_batch_decode dispatch
 * to it. The build helper turns a nested check list and an Args bundle into a build_auto call, and
 * a table of cases pins the backend name or exact error message for each mix of distance, qubit
 * count, batch size, qLDPC flag and noise rate. Later tests check which variant alternative holds
 * the backend, the stored properties and the BP-OSD rate floor. They also check that each kind's
 * corrections reproduce every syndrome of a small grid code, one at a time and as flat batches.
 */
#include "composite/auto_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "algebraic/bp_osd.h"
#include "algebraic/lookup_table.h"
#include "core/format.h"
#include "unionfind/uf_core.h"
#include "test_codes.h"

namespace sylvix::composite {
namespace {

using sylvix::testing::Bytes;
using sylvix::testing::Nested;
using sylvix::testing::bits;
using sylvix::testing::chain_checks;
using sylvix::testing::grid_checks;
using sylvix::testing::parity;

using core::CheckList;

// The cases expect a NaN rate at distance 5 to select FastUnionFind, as a rate of 0.05 does, while
// -inf selects Blossom like any low rate.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Qubit 0 lies in three checks.
const Nested kHyper = {{0, 1}, {0, 2}, {0, 3}};

// Defaults give distance 5, single-shot decoding, no qLDPC flag, 1% noise and an inferred qubit
// count; cases override fields with designated initializers, which C++20 requires in declaration
// order.
struct Args {
  // nullopt asks build_auto to infer the count; the tests expect 5 for chain_checks(5) and 1 when
  // no check holds any index.
  std::optional<uint64_t> n_qubits = std::nullopt;
  uint64_t distance = 5;
  uint64_t batch_size = 1;
  bool is_qldpc = false;
  double noise_rate = 0.01;
};

// Forwards the Args fields in the parameter order of build_auto and returns its Result untouched,
// so failures reach the caller.
core::Result<AutoDecoder> build(const Nested& checks, const Args& a) {
  return build_auto(CheckList::from_nested(checks), a.n_qubits, a.distance, a.batch_size, a.is_qldpc, a.noise_rate);
}

AutoDecoder build_ok(const Nested& checks, const Args& a) {
  auto d = build(checks, a);
  // Records a non-fatal failure with the decoder's message; the conditional keeps error() from
  // being read on success.
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message);
  return std::move(d).value();
}

// ---- Backend selection ---------------------------------------------------------------------

struct SelectionCase {
  const char* what;
  Nested checks;
  Args args;
  // Read as a backend name when fails is false and as an error message when it is true.
  const char* expected;  // backend name, or the exact failure message
  bool fails = false;
};

TEST(AutoSelect, BackendFollowsTheRulesInOrder) {
  const Nested small = chain_checks(5);  // 5 qubits
  const Nested wide = chain_checks(17);  // 17 qubits
  // Expected message for qubit 0 of kHyper, which lies in three checks.
  const std::string hyperedge = core::fmt(core::kMsgHyperedge, 0, 3);
  // 2^32 is one past the 32-bit limit that too_large quotes as 4294967295.
  const uint64_t huge = uint64_t{1} << 32;
  const std::string too_large = core::fmt(kMsgAutoQubitsTooLarge, huge, uint64_t{4294967295u});
  // Together the cases fix this order: qLDPC gives BP-OSD; distance 13 or more gives
  // SparseBlossom, even with batch 2000; a batch above 1024 gives CPUBatch; distance at most 3
  // with at most 16 qubits gives LookupTable; distance 6 to 12 or noise of 0.05 or more gives
  // FastUnionFind; anything else gives Blossom. Backends that build a Union-Find graph or a lookup
  // table reject kHyper, and the hyperedge message wins over the qubit-count limit.
  const std::vector<SelectionCase> cases = {
      // Defaults.
      {"defaults, small code", small, {}, "Blossom"},
      {"defaults, 17 qubits", wide, {}, "Blossom"},
      {"defaults, hyperedge code", kHyper, {}, "Blossom"},
      // Lookup table for distance <= 3 and at most 16 qubits.
      {"distance 3", small, {.distance = 3}, "LookupTable"},
      {"distance 0", small, {.distance = 0}, "LookupTable"},
      {"distance 3, n_qubits 16", small, {.n_qubits = 16, .distance = 3}, "LookupTable"},
      {"distance 3, n_qubits 17", small, {.n_qubits = 17, .distance = 3}, "Blossom"},
      {"distance 3, 17 inferred qubits", wide, {.distance = 3}, "Blossom"},
      {"distance 3, 17 qubits, noise 0.05", wide, {.distance = 3, .noise_rate = 0.05}, "FastUnionFind"},
      {"distance 3, high noise, small", small, {.distance = 3, .noise_rate = 0.5}, "LookupTable"},
      {"distance 3, hyperedge code", kHyper, {.distance = 3}, hyperedge.c_str(), true},
      // Distance and noise rules.
      {"distance 4", small, {.distance = 4}, "Blossom"},
      {"distance 5, noise 0.049", small, {.distance = 5, .noise_rate = 0.049}, "Blossom"},
      {"distance 5, noise 0.05", small, {.distance = 5, .noise_rate = 0.05}, "FastUnionFind"},
      {"distance 5, NaN noise", small, {.distance = 5, .noise_rate = kNaN}, "FastUnionFind"},
      {"distance 5, -inf noise", small, {.distance = 5, .noise_rate = -kInf}, "Blossom"},
      {"distance 6", small, {.distance = 6}, "FastUnionFind"},
      {"distance 12", small, {.distance = 12}, "FastUnionFind"},
      {"distance 13", small, {.distance = 13}, "SparseBlossom"},
      {"distance 13, noise 0", small, {.distance = 13, .noise_rate = 0.0}, "SparseBlossom"},
      // qLDPC wins over everything.
      {"qldpc", small, {.is_qldpc = true}, "BP-OSD"},
      {"qldpc, hyperedge, distance 3", kHyper, {.distance = 3, .is_qldpc = true}, "BP-OSD"},
      {"qldpc, big batch, distance 13", kHyper,
       {.distance = 13, .batch_size = 2000, .is_qldpc = true, .noise_rate = kNaN}, "BP-OSD"},
      {"qldpc, no checks", {}, {.is_qldpc = true}, "check_to_qubits must be non-empty", true},
      // Batch size.
      {"batch 1025", small, {.batch_size = 1025}, "CPUBatch"},
      {"batch 1025, distance 3", small, {.distance = 3, .batch_size = 1025}, "CPUBatch"},
      {"batch 1024", small, {.batch_size = 1024}, "Blossom"},
      {"batch 1024, distance 3", small, {.distance = 3, .batch_size = 1024}, "LookupTable"},
      {"batch 1024, distance 13", small, {.distance = 13, .batch_size = 1024}, "SparseBlossom"},
      // Hyperedges: only the matching and BP-OSD kinds accept them.
      {"hyperedge, distance 7", kHyper, {.distance = 7}, hyperedge.c_str(), true},
      {"hyperedge, distance 13", kHyper, {.distance = 13}, "SparseBlossom"},
      {"hyperedge, batch 2000, distance 13", kHyper, {.distance = 13, .batch_size = 2000}, "SparseBlossom"},
      {"hyperedge, batch 2000, distance 5", kHyper, {.distance = 5, .batch_size = 2000}, hyperedge.c_str(), true},
      // Union-Find graph build failures other than hyperedges.
      {"index beyond n_qubits, distance 7", small, {.n_qubits = 3, .distance = 7},
       "Qubit index 4 >= n_qubits 3", true},
      {"empty check, batch 2000", {{0, 1}, {}}, {.batch_size = 2000}, "All checks must be non-empty", true},
      {"n_qubits beyond 32 bits, FastUnionFind", small, {.n_qubits = huge, .distance = 7}, too_large.c_str(), true},
      {"n_qubits beyond 32 bits, CPUBatch", small, {.n_qubits = huge, .batch_size = 2000}, too_large.c_str(), true},
      {"n_qubits beyond 32 bits, hyperedge first", kHyper, {.n_qubits = huge, .distance = 7}, hyperedge.c_str(),
       true},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = build(c.checks, c.args);
    if (c.fails) {
      // gtest builds the streamed message only when the assertion fails, so d->kind is read only
      // if d unexpectedly succeeded.
      ASSERT_FALSE(d.ok()) << backend_name(d->kind);
      // Every failure in the table must be classed as invalid input, not some other error kind.
      EXPECT_EQ(d.error().kind, core::ErrorKind::kInvalidInput);
      EXPECT_EQ(d.error().message, c.expected);
    } else {
      // As above, error() is read only when d unexpectedly failed.
      ASSERT_TRUE(d.ok()) << d.error().message;
      EXPECT_STREQ(backend_name(d->kind), c.expected);
    }
  }
}

TEST(AutoSelect, BackendObjectMatchesTheKind) {
  const Nested code = chain_checks(5);
  // Returns the alternative index of the backend variant for a 5-qubit chain built with the given
  // Args.
  auto holds = [&](const Args& a) { return build_ok(code, a).backend.index(); };
  // Noise 0.3 at the default distance 5 selects FastUnionFind, which shares alternative 0, the
  // decoding graph, with CPUBatch.
  EXPECT_EQ(holds({.noise_rate = 0.3}), 0u);                // FastUnionFind: decoding graph
  EXPECT_EQ(holds({.batch_size = 5000}), 0u);               // CPUBatch: decoding graph
  EXPECT_EQ(holds({}), 1u);                                 // Blossom
  // Distance 20 passes the distance-13 threshold, so the sparse matcher is held.
  EXPECT_EQ(holds({.distance = 20}), 2u);                   // SparseBlossom
  EXPECT_EQ(holds({.is_qldpc = true}), 3u);                 // BP-OSD
  // Distance 1 with 5 qubits meets the lookup-table rule.
  EXPECT_EQ(holds({.distance = 1}), 4u);                    // LookupTable
}

TEST(AutoSelect, BackendNames) {
  const std::pair<BackendKind, const char*> names[] = {
      {BackendKind::kFastUnionFind, "FastUnionFind"}, {BackendKind::kBlossom, "Blossom"},
      {BackendKind::kSparseBlossom, "SparseBlossom"}, {BackendKind::kBpOsd, "BP-OSD"},
      {BackendKind::kLookupTable, "LookupTable"},     {BackendKind::kCpuBatch, "CPUBatch"},
  };
  for (const auto& [kind, name] : names) EXPECT_STREQ(backend_name(kind), name);
}

TEST(AutoSelect, StoresTheDeclaredPropertiesAndTheQubitCount) {
  // chain_checks(5) has 4 checks over 5 qubits, and the declared distance is stored as given.
  const AutoDecoder a = build_ok(chain_checks(5), {.distance = 9, .noise_rate = 0.2});
  EXPECT_EQ(a.distance, 9u);
  EXPECT_EQ(a.n_checks, 4u);
  EXPECT_EQ(a.n_qubits, 5u);
  EXPECT_FALSE(a.is_qldpc);
  // An explicit count of 40 is kept even though the checks reach only index 4.
  const AutoDecoder b = build_ok(chain_checks(5), {.n_qubits = 40, .is_qldpc = true});
  EXPECT_EQ(b.n_qubits, 40u);
  EXPECT_TRUE(b.is_qldpc);
  // Each backend infers its own count the same way, so stored and backend counts agree.
  EXPECT_EQ(std::get<algebraic::BpOsdDecoder>(b.backend).n_qubits, 40u);
  // Two empty checks still count as two checks, and the inferred qubit count is 1, not 0.
  const AutoDecoder c = build_ok({{}, {}}, {});  // no check holds an index
  EXPECT_EQ(c.n_qubits, 1u);
  EXPECT_EQ(c.n_checks, 2u);
}

// Rates below 1e-6, including 0, negatives, NaN and -inf, all become 1e-6; +inf maps to
// kNonFiniteErrorRate and 2.0 to kMaxErrorRate; the order and method never vary.
TEST(AutoSelect, BpOsdRateIsTheNoiseRateFloored) {
  const std::pair<double, double> cases[] = {
      {0.2, 0.2}, {0.01, 0.01}, {1e-7, 1e-6}, {0.0, 1e-6}, {-3.0, 1e-6}, {kNaN, 1e-6}, {-kInf, 1e-6},
      {kInf, algebraic::kNonFiniteErrorRate}, {2.0, algebraic::kMaxErrorRate},
  };
  for (const auto& [noise, rate] : cases) {
    SCOPED_TRACE(noise);
    const AutoDecoder d = build_ok(chain_checks(5), {.is_qldpc = true, .noise_rate = noise});
    const auto& bp = std::get<algebraic::BpOsdDecoder>(d.backend);
    EXPECT_EQ(bp.error_rate, rate);
    EXPECT_EQ(bp.osd_order, 0u);
    EXPECT_EQ(bp.bp_method, algebraic::BpMethod::kExact);
  }
}

// ---- Decoding ------------------------------------------------------------------------------

TEST(AutoDecode, LookupTableAnswersEverySyndromeLikeTheLiveUnionFindDecode) {
  // With 6 checks, the masks 0 to 63 cover every possible syndrome exactly once.
  const Nested code = grid_checks(2, 3);  // 6 checks, 11 qubits
  const AutoDecoder d = build_ok(code, {.distance = 3});
  ASSERT_EQ(d.kind, BackendKind::kLookupTable);
  // An independent decoding graph built with the same hyperedge rejection is the oracle for the
  // table's answers.
  const auto graph = core::build_decoding_graph(CheckList::from_nested(code), std::nullopt, core::HyperedgePolicy::kReject);
  ASSERT_TRUE(graph.ok());
  for (uint64_t m = 0; m < 64; ++m) {
    // bits(m, 6) spreads the mask over the 6 syndrome bytes.
    const Bytes s = bits(m, 6);
    const Bytes out = auto_decode(d, s).value();
    // The lookup answer must match the one-shot Union-Find decode bit for bit, not merely
    // reproduce the syndrome.
    EXPECT_EQ(out, uf::decode_one_shot(*graph, s)) << "mask " << m;
    EXPECT_EQ(parity(code, out), s) << "mask " << m;
  }
  // The table is never built: every answer came from the live decode.
  EXPECT_EQ(algebraic::lut_table_size(std::get<algebraic::LookupTableDecoder>(d.backend)), 0u);
}

// One decoder of each kind over the same planar code.
std::vector<std::pair<BackendKind, Args>> every_kind() {
  // Args for each kind under the selection rules: distance 7 gives FastUnionFind, defaults give
  // Blossom, distance 15 gives SparseBlossom, the qLDPC flag gives BP-OSD, distance 2 on 11 qubits
  // gives LookupTable, and batch 4096 gives CPUBatch.
  return {
      {BackendKind::kFastUnionFind, {.distance = 7}},
      {BackendKind::kBlossom, {}},
      {BackendKind::kSparseBlossom, {.distance = 15}},
      {BackendKind::kBpOsd, {.is_qldpc = true, .noise_rate = 0.05}},
      {BackendKind::kLookupTable, {.distance = 2}},
      {BackendKind::kCpuBatch, {.batch_size = 4096}},
  };
}

TEST(AutoDecode, EveryKindReproducesEverySyndrome) {
  const Nested code = grid_checks(2, 3);
  for (const auto& [kind, args] : every_kind()) {
    SCOPED_TRACE(backend_name(kind));
    const AutoDecoder d = build_ok(code, args);
    ASSERT_EQ(d.kind, kind);
    for (uint64_t m = 0; m < 64; ++m) {
      const Bytes s = bits(m, 6);
      const Bytes out = auto_decode(d, s).value();
      // The grid code has 11 qubits, so each correction carries one byte per qubit.
      ASSERT_EQ(out.size(), 11u);
      EXPECT_EQ(parity(code, out), s) << "mask " << m;
    }
  }
}

TEST(AutoDecode, WrongSyndromeLengthIsRefused) {
  const Nested code = grid_checks(2, 3);
  for (const auto& [kind, args] : every_kind()) {
    SCOPED_TRACE(backend_name(kind));
    const AutoDecoder d = build_ok(code, args);
    // Lengths straddle the 6 checks on both sides and include the empty syndrome.
    for (size_t len : {size_t{0}, size_t{1}, size_t{5}, size_t{7}, size_t{64}}) {
      const auto out = auto_decode(d, Bytes(len, 1));
      ASSERT_FALSE(out.ok()) << "length " << len;
      // The message quotes the given length first and the expected 6 second.
      EXPECT_EQ(out.error().message, core::fmt("Syndrome length mismatch: {} != 6", len));
    }
  }
}

TEST(AutoBatch, RowsEqualSingleDecodesForEveryKind) {
  // The other kinds decode 18 qubits, but the lookup table allows at most 16, so it gets its own
  // code below.
  const Nested code = grid_checks(3, 3);  // 9 checks, 18 qubits
  const size_t n_checks = 9, n_qubits = 18;
  // A fixed seed keeps the batch contents the same on every run.
  std::mt19937_64 rng(7);
  // Enough rows for the Union-Find kinds to split the batch over several tasks.
  const size_t rows = 300;
  Bytes flat(rows * n_checks);
  // Each syndrome bit is set with probability 1/5.
  for (auto& b : flat) b = static_cast<uint8_t>((rng() % 5) == 0);
  std::vector<std::pair<BackendKind, Args>> kinds = every_kind();
  // An explicit count of 16 keeps the lookup-table rule satisfied on the smaller grid.
  kinds[4] = {BackendKind::kLookupTable, {.n_qubits = 16, .distance = 3}};  // needs at most 16 qubits
  for (const auto& [kind, args] : kinds) {
    SCOPED_TRACE(backend_name(kind));
    // For the lookup table, the same flat buffer is split into rows of nc bytes, so only its first
    // rows * nc bytes are read.
    const Nested& c = kind == BackendKind::kLookupTable ? grid_checks(2, 2) : code;
    const size_t nc = c.size();
    const auto built = build(c, args);
    ASSERT_TRUE(built.ok()) << built.error().message;
    const AutoDecoder& d = *built;
    ASSERT_EQ(d.kind, kind);
    // Row width of the output comes from the decoder's own count, since the lookup table declares
    // 16 qubits.
    const size_t nq = d.n_qubits;
    if (kind != BackendKind::kLookupTable) {
      ASSERT_EQ(nq, n_qubits);
    }
    // Output is row-major: row i occupies bytes i * nq to (i + 1) * nq.
    const Bytes out = auto_batch_decode(d, flat.data(), rows);
    ASSERT_EQ(out.size(), rows * nq);
    for (size_t i = 0; i < rows; ++i) {
      const Bytes row(flat.begin() + i * nc, flat.begin() + (i + 1) * nc);
      ASSERT_EQ(Bytes(out.begin() + i * nq, out.begin() + (i + 1) * nq), auto_decode(d, row).value()) << "row " << i;
    }
    // Zero rows must not touch the pointer and must give an empty result.
    EXPECT_TRUE(auto_batch_decode(d, nullptr, 0).empty());
  }
}

}  // namespace
}  // namespace sylvix::composite
