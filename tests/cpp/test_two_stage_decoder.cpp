/*
 * Checks the decoder that splits one check list into an X family and a Z family by the lowest bit
 * of each check's type, and builds one stage decoder per family from a text description. A shot is
 * decoded by running the X stage on the leading X part of the syndrome and adding that
 * correction's Z parity to the Z part. The Z stage then decodes this residual, and the result is
 * the XOR of the two corrections. The helpers build interleaved codes and an independent reference
 * composition from family decoders built on their own. Tests cover parsing, build errors and their
 * order, stage kinds, qubit counts, buffer lengths, batches, scratch reuse and allocation.
 */
#include "composite/two_stage_decoder.h"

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
#include "core/format.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"
#include "unionfind/uf_core.h"

#include "alloc_counter.h"
#include "test_codes.h"

namespace sylvix::composite {
namespace {

using sylvix::testing::Bytes;
using sylvix::testing::Nested;
using sylvix::testing::bits;
using sylvix::testing::parity;

using core::CheckList;

// Expected error rate when the text overflows a double, as "1e400" does, or spells "INF".
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rotated distance-3 surface code on a 3 x 3 grid (qubit r * 3 + c). Within each family every
// qubit lies in at most two checks and the checks are independent, so every syndrome of either
// family is reachable and every stage kind (Union-Find included) can decode it.
const Nested kPlanarX = {{1, 2, 4, 5}, {3, 4, 6, 7}, {0, 1}, {7, 8}};
// Each family holds four checks, so the exhaustive check below runs 16 X syndromes times 16 Z
// syndromes for every stage pair.
const Nested kPlanarZ = {{0, 1, 3, 4}, {4, 5, 7, 8}, {3, 6}, {2, 5}};

// The two families interleaved in check_to_qubits, so that the split is exercised.
struct InterleavedCode {
  Nested checks;
  // One byte per entry of checks. The family is chosen by the lowest bit alone, with 1 meaning X
  // and 0 meaning Z.
  Bytes types;
};

// The order list must not ask for more X checks than x holds or more Z checks than z holds,
// because the cursors index past the end without a check.
InterleavedCode interleave(const Nested& x, const Nested& z, const std::vector<int>& order) {
  // order: 1 takes the next X check, 0 the next Z check.
  InterleavedCode code;
  size_t xi = 0, zi = 0;
  // Each entry consumes the next unused check of its family, so checks keep their relative order
  // within each family.
  for (int t : order) {
    code.checks.push_back(t ? x[xi++] : z[zi++]);
    code.types.push_back(static_cast<uint8_t>(t ? 3 : 2));  // only the lowest bit counts
  }
  return code;
}

// The function-local static is built on the first call and shared by reference by every test that
// uses it.
const InterleavedCode& planar() {
  // With this order the list reads Z0, X0, Z1, X1, X2, Z2, Z3, X3, so neither family sits in one
  // contiguous block.
  static const InterleavedCode code = interleave(kPlanarX, kPlanarZ, {0, 1, 0, 1, 1, 0, 0, 1});
  return code;
}

// Steane [[7,1,3]]: both families are the Hamming checks; qubit 6 lies in all three.
const Nested kSteane = {{3, 4, 5, 6}, {1, 2, 5, 6}, {0, 2, 4, 6}};

// Builds a two-stage syndrome as the X part followed by the Z part, the layout the decoder reads.
Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Used to list the Steane checks twice, so the X and Z families are identical.
Nested concat_nested(const Nested& a, const Nested& b) {
  Nested out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The result takes a's length, and b must be at least as long as a.
Bytes xor_of(const Bytes& a, const Bytes& b) {
  Bytes out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

// Wraps the build and records a non-fatal failure carrying the error message, so a bad build is
// reported with its reason.
TwoStageDecoder build_ok(const Nested& checks, const Bytes& types, std::optional<uint64_t> n_qubits,
                         std::string_view x_spec, std::string_view z_spec) {
  auto d = build_two_stage(CheckList::from_nested(checks), types, n_qubits, x_spec, z_spec);
  // error() is read only when the build failed.
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message);
  return std::move(d).value();
}

// Returns the marker "<built>" on an unexpected success, so the comparison in the caller prints
// something readable.
std::string build_error(const Nested& checks, const Bytes& types, std::optional<uint64_t> n_qubits,
                        std::string_view x_spec, std::string_view z_spec) {
  auto d = build_two_stage(CheckList::from_nested(checks), types, n_qubits, x_spec, z_spec);
  EXPECT_FALSE(d.ok());
  return d.ok() ? std::string("<built>") : d.error().message;
}

// The same stage decode done straight through the family's own decoder, built apart from the
// two-stage build.
Bytes reference_stage(std::string_view spec, const Nested& family, uint64_t n_qubits, const Bytes& syndrome) {
  // The family alone becomes the check list, so its indices are family-local while qubit indices
  // stay global.
  const CheckList checks = CheckList::from_nested(family);
  // Only valid descriptions reach this point, and value() is taken directly.
  const StageSpec s = parse_stage_spec(spec).value();
  switch (s.kind) {
    case StageKind::kBlossom: {
      auto b = matching::build_blossom(checks, n_qubits, std::nullopt).value();
      return matching::blossom_decode(b, b.graph, syndrome);
    }
    case StageKind::kSparseBlossom: {
      auto b = matching::build_sparse_blossom(checks, n_qubits, std::nullopt).value();
      return matching::sparse_decode(b, syndrome).value();
    }
    case StageKind::kUnionFind: {
      // The reject policy means a family with a qubit in three or more checks cannot be used with
      // Union-Find here. The Steane pairs below avoid that kind for this reason.
      auto g = core::build_decoding_graph(checks, static_cast<uint32_t>(n_qubits), core::HyperedgePolicy::kReject);
      return uf::decode_one_shot(g.value(), syndrome);
    }
    case StageKind::kBpOsd: {
      // Exact BP with the parsed rate and order, matching what the build selects for "bposd" and
      // "relay".
      auto b = algebraic::build_bp_osd(checks, n_qubits, s.error_rate, algebraic::BpMethod::kExact, s.osd_order);
      return algebraic::bp_osd_decode(b.value(), syndrome);
    }
  }
  // Reached only for a kind none of the cases handle.
  return {};
}

// ---- Stage descriptions ---------------------------------------------------------------------

struct SpecCase {
  const char* text;
  StageKind kind;
  double error_rate;
  uint64_t osd_order;
  // The number a blossom kind takes from its first field. Every other kind leaves it at 1.0.
  double param;
};

// The cases show the following rules. The name is lowercased and its hyphens become underscores.
// For blossom kinds the first number is the parameter, and for BP-OSD it is the error rate, with
// the osd order second. Union-Find ignores every number. A field that does not parse completely,
// such as "0.5x" or "3.0", keeps its default. The order takes at most one leading plus, must fit
// in 64 bits, and falls back to 0 when negative. A negative rate is kept as given.
TEST(TwoStageSpec, ParsesNamesAndParametersAfterLoweringAndHyphenReplacement) {
  const SpecCase cases[] = {
      {"blossom", StageKind::kBlossom, 0.05, 0, 1.0},
      {"Blossom:2.5", StageKind::kBlossom, 0.05, 0, 2.5},
      {"blossom:abc", StageKind::kBlossom, 0.05, 0, 1.0},
      {"blossom:", StageKind::kBlossom, 0.05, 0, 1.0},
      {"Sparse-Blossom", StageKind::kSparseBlossom, 0.05, 0, 1.0},
      {"SPARSE_BLOSSOM:4", StageKind::kSparseBlossom, 0.05, 0, 4.0},
      {"sparseblossom", StageKind::kSparseBlossom, 0.05, 0, 1.0},
      {"UF", StageKind::kUnionFind, 0.05, 0, 1.0},
      {"unionfind", StageKind::kUnionFind, 0.05, 0, 1.0},
      {"UnionFind:0.3:9", StageKind::kUnionFind, 0.05, 0, 1.0},
      {"bposd", StageKind::kBpOsd, 0.05, 0, 1.0},
      {"BP-OSD:0.01:2", StageKind::kBpOsd, 0.01, 2, 1.0},
      {"bp_osd:0.2:+3", StageKind::kBpOsd, 0.2, 3, 1.0},
      {"Relay:0.1", StageKind::kBpOsd, 0.1, 0, 1.0},
      {"bposd:abc", StageKind::kBpOsd, 0.05, 0, 1.0},
      {"bposd:abc:5", StageKind::kBpOsd, 0.05, 5, 1.0},
      {"bposd::4", StageKind::kBpOsd, 0.05, 4, 1.0},
      {"bposd:0.01:abc", StageKind::kBpOsd, 0.01, 0, 1.0},
      {"bposd:0.01:++3", StageKind::kBpOsd, 0.01, 0, 1.0},
      {"bposd:0.01:3.0", StageKind::kBpOsd, 0.01, 0, 1.0},
      {"bposd:0.01:18446744073709551615", StageKind::kBpOsd, 0.01, 18446744073709551615u, 1.0},
      {"bposd:0.01:18446744073709551616", StageKind::kBpOsd, 0.01, 0, 1.0},
      {"bposd:.5", StageKind::kBpOsd, 0.5, 0, 1.0},
      {"bposd:+0.25", StageKind::kBpOsd, 0.25, 0, 1.0},
      {"bposd:1E2", StageKind::kBpOsd, 100.0, 0, 1.0},
      {"bposd:1e400", StageKind::kBpOsd, kInf, 0, 1.0},
      {"bposd:INF", StageKind::kBpOsd, kInf, 0, 1.0},
      {"bposd:0.5x", StageKind::kBpOsd, 0.05, 0, 1.0},
      // Only the name's hyphens become underscores: exponents and signs reach the numbers.
      {"BP-OSD:1e-3:2", StageKind::kBpOsd, 1e-3, 2, 1.0},
      {"bposd:-0.5:-3", StageKind::kBpOsd, -0.5, 0, 1.0},
  };
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = parse_stage_spec(c.text);
    // ASSERT returns from the whole test body, so one case that fails to parse skips all the cases
    // after it.
    ASSERT_TRUE(spec.ok()) << spec.error().message;
    EXPECT_EQ(spec->kind, c.kind);
    // Exact equality holds because parsing "0.01" must give the same nearest double as the literal
    // 0.01.
    EXPECT_EQ(spec->error_rate, c.error_rate);
    EXPECT_EQ(spec->osd_order, c.osd_order);
    EXPECT_EQ(spec->param, c.param);
  }
  // NaN never compares equal to itself, so this case is checked with isnan instead of the table.
  auto nan_rate = parse_stage_spec("bposd:NaN");
  ASSERT_TRUE(nan_rate.ok());
  EXPECT_TRUE(std::isnan(nan_rate->error_rate));
}

// The reported name is the text before the first colon, lowercased and with hyphens replaced.
// Spaces are kept, and an empty name, as in ":blossom", reports as empty.
TEST(TwoStageSpec, UnknownNamesReportTheLoweredReplacedName) {
  const std::pair<const char*, const char*> cases[] = {
      {"MWPM", "mwpm"},
      {"Union-Find", "union_find"},
      {"BP-OSD-X:0.1", "bp_osd_x"},
      {"", ""},
      {":blossom", ""},
      {"Sparse Blossom", "sparse blossom"},
  };
  for (const auto& [text, name] : cases) {
    SCOPED_TRACE(text);
    auto spec = parse_stage_spec(text);
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(spec.error().kind, core::ErrorKind::kInvalidInput);
    EXPECT_EQ(spec.error().message,
              std::string("unknown stage decoder: ") + name + ". Use blossom, sparse_blossom, unionfind, or bposd");
  }
}

// ---- Construction ------------------------------------------------------------------------------

TEST(TwoStageBuild, SplitsFamiliesByTheLowBitAndIndexesZChecksPerQubit) {
  // Types [1, 0, 1, 0]: X checks are 0 and 2, Z checks 1 and 3.
  const Nested checks = {{0, 1}, {3, 4}, {1, 2}, {4, 5}};
  // Uses an explicit type list rather than interleave, so the low-bit split is checked on plain
  // values.
  const TwoStageDecoder d = build_ok(checks, {1, 0, 1, 0}, std::nullopt, "blossom", "blossom");
  EXPECT_EQ(d.n_x, 2u);
  EXPECT_EQ(d.n_z, 2u);
  EXPECT_EQ(d.n_checks, 4u);
  // The qubit count is inferred as the largest index, 5, plus one.
  EXPECT_EQ(d.n_qubits, 6u);
  EXPECT_EQ(d.x_stage->n_checks, 2u);
  EXPECT_EQ(d.z_stage->n_checks, 2u);
  // Each stage holds only its own family's checks, but it covers the full qubit range.
  EXPECT_EQ(d.x_stage->n_qubits, 6u);
  EXPECT_EQ(d.z_stage->n_qubits, 6u);
  // The entries are positions within the Z family, not positions in the whole list. For example,
  // qubit 4 lies in Z checks {3,4} and {4,5}, which are Z family checks 0 and 1.
  const std::vector<std::vector<uint32_t>> expected = {{}, {}, {}, {0}, {0, 1}, {1}};
  EXPECT_EQ(d.z_checks_of_qubit, expected);
  // The stage built over the X family holds checks 0 and 2 in that order.
  const auto& x = std::get<matching::BlossomDecoder>(d.x_stage->impl);
  EXPECT_EQ(x.check_to_qubits, CheckList::from_nested({{0, 1}, {1, 2}}));
  const auto& z = std::get<matching::BlossomDecoder>(d.z_stage->impl);
  EXPECT_EQ(z.check_to_qubits, CheckList::from_nested({{3, 4}, {4, 5}}));
}

TEST(TwoStageBuild, StageKindsFollowTheStageDescriptions) {
  const InterleavedCode& code = planar();
  const TwoStageDecoder a = build_ok(code.checks, code.types, std::nullopt, "Sparse-Blossom", "UF");
  EXPECT_TRUE(std::holds_alternative<matching::SparseBlossomDecoder>(a.x_stage->impl));
  // A Union-Find stage is stored as the bare decoding graph.
  EXPECT_TRUE(std::holds_alternative<core::DecodingGraph>(a.z_stage->impl));
  const TwoStageDecoder b = build_ok(code.checks, code.types, std::nullopt, "BP-OSD:0.01:2", "bposd:abc");
  const auto& bx = std::get<algebraic::BpOsdDecoder>(b.x_stage->impl);
  EXPECT_EQ(bx.error_rate, 0.01);
  EXPECT_EQ(bx.osd_order, 2u);
  EXPECT_EQ(bx.bp_method, algebraic::BpMethod::kExact);
  const auto& bz = std::get<algebraic::BpOsdDecoder>(b.z_stage->impl);
  // "bposd:abc" keeps the default rate 0.05 and order 0.
  EXPECT_EQ(bz.error_rate, 0.05);
  EXPECT_EQ(bz.osd_order, 0u);
  // "relay" builds a BP-OSD stage with exact BP. The blossom parameter 7 leaves the stage kind
  // unchanged.
  const TwoStageDecoder c = build_ok(code.checks, code.types, std::nullopt, "relay", "blossom:7");
  EXPECT_EQ(std::get<algebraic::BpOsdDecoder>(c.x_stage->impl).bp_method, algebraic::BpMethod::kExact);
  EXPECT_TRUE(std::holds_alternative<matching::BlossomDecoder>(c.z_stage->impl));
}

TEST(TwoStageBuild, NQubitsIsGivenOrInferredOrOne) {
  const InterleavedCode& code = planar();
  // The largest planar index is 8, so the inferred count is 9.
  EXPECT_EQ(build_ok(code.checks, code.types, std::nullopt, "blossom", "uf").n_qubits, 9u);
  const TwoStageDecoder wide = build_ok(code.checks, code.types, 12, "blossom", "uf");
  EXPECT_EQ(wide.n_qubits, 12u);
  // A given count larger than the largest index also sizes the per-qubit Z index and the
  // Union-Find stage graph.
  EXPECT_EQ(wide.z_checks_of_qubit.size(), 12u);
  EXPECT_EQ(std::get<core::DecodingGraph>(wide.z_stage->impl).n_qubits, 12u);
  // No check holds an index.
  EXPECT_EQ(build_ok({{}, {}}, {1, 0}, std::nullopt, "blossom", "blossom").n_qubits, 1u);
}

// The order is: length mismatch, then the X description, then the Z description, then whether both
// families are present, then the stage builds.
TEST(TwoStageBuild, FailuresComeInTheDocumentedOrder) {
  const InterleavedCode& code = planar();
  const std::string length = "check_types length 3 != check_to_qubits length 8";
  // The length error wins even though both descriptions are invalid.
  EXPECT_EQ(build_error(code.checks, {1, 0, 1}, std::nullopt, "nope", "nope"), length);
  // An empty check list with one type fails on length before the family check is reached.
  EXPECT_EQ(build_error({}, {1}, std::nullopt, "blossom", "blossom"),
            "check_types length 1 != check_to_qubits length 0");

  // The unknown-stage format receives the lowered name.
  auto unknown = [](const char* name) { return core::fmt(kMsgUnknownStage, name); };
  EXPECT_EQ(build_error(code.checks, code.types, std::nullopt, "X1", "Z1"), unknown("x1"));
  // A valid X description lets the Z description's error through.
  EXPECT_EQ(build_error(code.checks, code.types, std::nullopt, "uf", "Z1"), unknown("z1"));
  // Stage descriptions are parsed before the families are looked at.
  EXPECT_EQ(build_error(code.checks, Bytes(8, 0), std::nullopt, "blossom", "Z1"), unknown("z1"));

  const std::string both = "TwoStageDecoder needs both X and Z checks";
  // All-zero types leave no X family.
  EXPECT_EQ(build_error(code.checks, Bytes(8, 0), std::nullopt, "blossom", "blossom"), both);
  // All-one types leave no Z family.
  EXPECT_EQ(build_error(code.checks, Bytes(8, 1), std::nullopt, "blossom", "blossom"), both);
  // Type 2 has low bit 0, so every check is Z.
  EXPECT_EQ(build_error(code.checks, Bytes(8, 2), std::nullopt, "blossom", "blossom"), both);
  // Two empty lists pass the length check, since 0 equals 0, and then fail for want of both
  // families.
  EXPECT_EQ(build_error({}, {}, std::nullopt, "blossom", "blossom"), both);
}

TEST(TwoStageBuild, UnionFindStageFailuresArePrefixedAndOtherStagesPassTheirsOn) {
  // The types make the first copy the X family and the second the Z family.
  const Nested steane2 = concat_nested(kSteane, kSteane);
  const Bytes types = {1, 1, 1, 0, 0, 0};
  // Qubit 6 lies in all three Steane checks, so Union-Find refuses the family under its reject
  // policy.
  const std::string hyperedge = "UnionFind stage: " + core::fmt(core::kMsgHyperedge, 6, 3);
  EXPECT_EQ(build_error(steane2, types, std::nullopt, "uf", "blossom"), hyperedge);
  // The families are identical, so Union-Find fails the same way whether it is the X stage or the
  // Z stage.
  EXPECT_EQ(build_error(steane2, types, std::nullopt, "blossom", "UF"), hyperedge);

  // The X stage is built first: its failure wins over the Z stage's.
  const Nested mixed = {{0, 1}, {0, 2}, {0, 3}, {}};
  // Qubit 0 lies in all three X checks, and the Z family is one empty check.
  EXPECT_EQ(build_error(mixed, {1, 1, 1, 0}, std::nullopt, "uf", "bposd"),
            "UnionFind stage: " + core::fmt(core::kMsgHyperedge, 0, 3));
  // The BP-OSD message passes through unchanged, with no stage prefix.
  EXPECT_EQ(build_error(mixed, {1, 1, 1, 0}, std::nullopt, "bposd", "bposd"), algebraic::kMsgBpCheckEmpty);
  // Blossom accepts this X family, so the failure is the Z stage's empty check, reported with the
  // Union-Find prefix.
  EXPECT_EQ(build_error(mixed, {1, 1, 1, 0}, std::nullopt, "blossom", "uf"),
            "UnionFind stage: " + std::string(core::kMsgCheckEmpty));

  const InterleavedCode& code = planar();
  // A count of 5 is below the largest index, 8.
  EXPECT_EQ(build_error(code.checks, code.types, 5, "blossom", "uf"),
            "UnionFind stage: " + core::fmt(core::kMsgIndexTooLarge, 8, 5));
  // The BP-OSD stage reports its own index message, without a prefix.
  EXPECT_EQ(build_error(code.checks, code.types, 5, "bposd", "uf"), core::fmt(algebraic::kMsgBpIndexTooLarge, 8, 5, 4));
  // A count beyond 32 bits is refused, never truncated.
  const uint64_t huge = uint64_t{1} << 32;
  // 2^32 is one past the largest 32-bit count, 4294967295.
  EXPECT_EQ(build_error(code.checks, code.types, huge, "uf", "uf"),
            "UnionFind stage: " + core::fmt(kMsgStageQubitsTooLarge, huge, uint64_t{4294967295u}));
}

// ---- Decoding ------------------------------------------------------------------------------------

TEST(TwoStageDecode, SyndromeHoldsTheXFamilyFirstThenTheZFamily) {
  // Types [1, 0, 1, 0] over disjoint chains: X checks {0,1}, {1,2} and Z checks {3,4}, {4,5}.
  // A lone defect on an end check is matched to that check's boundary qubit.
  const Nested checks = {{0, 1}, {3, 4}, {1, 2}, {4, 5}};
  const TwoStageDecoder d = build_ok(checks, {1, 0, 1, 0}, std::nullopt, "blossom", "blossom");
  // Syndrome byte 1 is X family check 1, which is whole check 2, {1,2}. Its boundary qubit is 2.
  EXPECT_EQ(two_stage_decode(d, Bytes{1, 0, 0, 0}), (Bytes{1, 0, 0, 0, 0, 0}));  // check 0
  EXPECT_EQ(two_stage_decode(d, Bytes{0, 1, 0, 0}), (Bytes{0, 0, 1, 0, 0, 0}));  // check 2
  EXPECT_EQ(two_stage_decode(d, Bytes{0, 0, 1, 0}), (Bytes{0, 0, 0, 1, 0, 0}));  // check 1
  EXPECT_EQ(two_stage_decode(d, Bytes{0, 0, 0, 1}), (Bytes{0, 0, 0, 0, 0, 1}));  // check 3
  // The two X defects meet on shared qubit 1 and the two Z defects meet on shared qubit 4.
  EXPECT_EQ(two_stage_decode(d, Bytes{1, 1, 1, 1}), (Bytes{0, 1, 0, 0, 1, 0}));
}

TEST(TwoStageDecode, XCorrectionFlipsTheZSyndromeAndTheResultIsTheXor) {
  // X check {0}, Z check {0, 1}. The X stage flips qubit 0, which fires the Z check; the Z stage
  // then picks qubit 0 (lowest boundary qubit), and the two flips cancel.
  const TwoStageDecoder d = build_ok({{0}, {0, 1}}, {1, 0}, std::nullopt, "blossom", "blossom");
  // Trace: the X stage flips qubit 0, the residual Z syndrome is 0 XOR 1 = 1, and the Z stage
  // flips qubit 0 again. The XOR of the two corrections is all zeros.
  EXPECT_EQ(two_stage_decode(d, Bytes{1, 0}), (Bytes{0, 0}));
  // Here the residual is 1 XOR 1 = 0, so only the X stage's qubit 0 remains.
  EXPECT_EQ(two_stage_decode(d, Bytes{1, 1}), (Bytes{1, 0}));
  EXPECT_EQ(two_stage_decode(d, Bytes{0, 1}), (Bytes{1, 0}));
  EXPECT_EQ(two_stage_decode(d, Bytes{0, 0}), (Bytes{0, 0}));
}

// Every syndrome of both families, for every pair of stage kinds: the X stage's correction
// reproduces the X syndrome, the result reproduces the Z syndrome, and the result equals the
// composition of the two family decoders built on their own.
void check_every_syndrome(const Nested& x_family, const Nested& z_family, const InterleavedCode& code,
                          std::string_view x_spec, std::string_view z_spec, std::optional<uint64_t> n_qubits) {
  SCOPED_TRACE(std::string(x_spec) + " / " + std::string(z_spec));
  const TwoStageDecoder d = build_ok(code.checks, code.types, n_qubits, x_spec, z_spec);
  const uint64_t nq = d.n_qubits;
  // One scratch serves every shot and the standalone X stage decode, so reuse across both call
  // kinds is exercised.
  TwoStageScratch scratch;
  Bytes out(nq), x(nq);
  // Every mask up to 2^size is enumerated, so each family must have fewer than 64 checks.
  for (uint64_t xm = 0; xm < (uint64_t{1} << x_family.size()); ++xm) {
    for (uint64_t zm = 0; zm < (uint64_t{1} << z_family.size()); ++zm) {
      const Bytes sx = bits(xm, x_family.size());
      const Bytes sz = bits(zm, z_family.size());
      const Bytes syndrome = concat(sx, sz);
      two_stage_decode_into(d, syndrome, scratch, out);
      // The X stage is decoded on its own to show that its correction alone explains the X
      // syndrome.
      stage_decode_into(*d.x_stage, sx, scratch, x);
      ASSERT_EQ(parity(x_family, x), sx) << "x mask " << xm;
      // The Z stage absorbs the Z parity of the X correction, so the combined result explains the
      // original Z syndrome.
      ASSERT_EQ(parity(z_family, out), sz) << "masks " << xm << " " << zm;

      const Bytes ref_x = reference_stage(x_spec, x_family, nq, sx);
      const Bytes residual = xor_of(sz, parity(z_family, ref_x));
      const Bytes ref_z = reference_stage(z_spec, z_family, nq, residual);
      ASSERT_EQ(out, xor_of(ref_x, ref_z)) << "masks " << xm << " " << zm;
      // Every output byte must be 0 or 1, not a sum of flips.
      for (uint8_t b : out) ASSERT_LE(b, 1);
    }
  }
}

TEST(TwoStageDecode, EveryStagePairReproducesBothFamiliesOnAPlanarCode) {
  // Four kinds give 16 ordered pairs, each run over 256 syndromes.
  const char* kinds[] = {"blossom", "sparse_blossom", "uf", "bposd:0.05:2"};
  for (const char* xs : kinds) {
    for (const char* zs : kinds) check_every_syndrome(kPlanarX, kPlanarZ, planar(), xs, zs, std::nullopt);
  }
}

TEST(TwoStageDecode, HyperedgeStagesReproduceBothFamiliesOnTheSteaneCode) {
  // The order gives X, Z, Z, X, X, Z, so the Steane families are split out of a mixed list.
  const InterleavedCode code = interleave(kSteane, kSteane, {1, 0, 0, 1, 1, 0});
  check_every_syndrome(kSteane, kSteane, code, "bposd", "BP-OSD:0.1:3", std::nullopt);
  check_every_syndrome(kSteane, kSteane, code, "blossom", "bposd", std::nullopt);
  check_every_syndrome(kSteane, kSteane, code, "bposd", "sparse-blossom", std::nullopt);
}

TEST(TwoStageDecode, QubitsBeyondTheChecksStayZero) {
  const InterleavedCode& code = planar();
  for (const char* spec : {"blossom", "uf", "bposd", "sparseblossom"}) {
    SCOPED_TRACE(spec);
    const TwoStageDecoder tight = build_ok(code.checks, code.types, std::nullopt, spec, spec);
    const TwoStageDecoder wide = build_ok(code.checks, code.types, 12, spec, spec);
    // The same seed for each spec gives the same syndromes for both builds.
    std::mt19937_64 rng(11);
    for (int shot = 0; shot < 40; ++shot) {
      Bytes s(8);
      for (auto& b : s) b = static_cast<uint8_t>(rng() & 1);
      const Bytes a = two_stage_decode(tight, s);
      Bytes b = two_stage_decode(wide, s);
      ASSERT_EQ(b.size(), 12u);
      // Qubits 9 to 11 lie in no check and must stay zero.
      EXPECT_EQ(b[9] | b[10] | b[11], 0);
      // After the unused tail is dropped, the wide decoder must agree exactly with the tight one.
      b.resize(9);
      EXPECT_EQ(a, b);
    }
  }
}

TEST(TwoStageDecode, WrongSyndromeLengthWritesZerosEverywhere) {
  const InterleavedCode& code = planar();
  for (const char* spec : {"blossom", "uf", "bposd", "sparse_blossom"}) {
    SCOPED_TRACE(spec);
    const TwoStageDecoder d = build_ok(code.checks, code.types, std::nullopt, spec, spec);
    TwoStageScratch scratch;
    // The planar syndrome is 8 bytes. Every length here differs from 8, including 9, the qubit
    // count.
    for (size_t len : {size_t{0}, size_t{4}, size_t{7}, size_t{9}, size_t{16}}) {
      // The buffer is prefilled with 0xAA, so every byte must actually be written to zero.
      Bytes out(9, 0xAA);
      two_stage_decode_into(d, Bytes(len, 1), scratch, out);
      EXPECT_EQ(out, Bytes(9, 0)) << "length " << len;
      EXPECT_EQ(two_stage_decode(d, Bytes(len, 1)), Bytes(9, 0));
    }
  }
}

TEST(TwoStageDecode, ScratchCarriesNothingBetweenShots) {
  const InterleavedCode& code = planar();
  const TwoStageDecoder d = build_ok(code.checks, code.types, std::nullopt, "uf", "bposd");
  TwoStageScratch shared;
  std::mt19937_64 rng(3);
  Bytes out(9);
  for (int shot = 0; shot < 100; ++shot) {
    Bytes s(8);
    for (auto& b : s) b = static_cast<uint8_t>(rng() & 1);
    two_stage_decode_into(d, s, shared, out);
    // The single-shot call uses its own scratch, so any state left in the shared one would show as
    // a mismatch.
    EXPECT_EQ(out, two_stage_decode(d, s));
  }
}

TEST(TwoStageBatch, RowsEqualSingleDecodes) {
  const InterleavedCode& code = planar();
  const std::pair<const char*, const char*> specs[] = {
      {"blossom", "blossom"}, {"sparse_blossom", "uf"}, {"uf", "bposd:0.02:1"}, {"bposd", "sparse_blossom"}};
  for (const auto& [xs, zs] : specs) {
    SCOPED_TRACE(std::string(xs) + " / " + zs);
    const TwoStageDecoder d = build_ok(code.checks, code.types, std::nullopt, xs, zs);
    std::mt19937_64 rng(17);
    const size_t batch = 70;
    // Row-major layout: shot i occupies syndrome bytes 8i to 8i+7 and output bytes 9i to 9i+8.
    Bytes flat(batch * 8);
    for (auto& b : flat) b = static_cast<uint8_t>(rng() & 1);
    const Bytes out = two_stage_batch_decode(d, flat.data(), batch);
    ASSERT_EQ(out.size(), batch * 9);
    for (size_t i = 0; i < batch; ++i) {
      const Bytes row(flat.begin() + i * 8, flat.begin() + (i + 1) * 8);
      EXPECT_EQ(Bytes(out.begin() + i * 9, out.begin() + (i + 1) * 9), two_stage_decode(d, row)) << "row " << i;
    }
    // A null pointer with zero shots gives an empty result.
    EXPECT_TRUE(two_stage_batch_decode(d, nullptr, 0).empty());
  }
}

TEST(TwoStageBatch, UnionFindAndBpOsdStagesDecodeWithoutAllocatingOnceGrown) {
  const InterleavedCode& code = planar();
  for (const auto& [xs, zs] : {std::pair{"uf", "uf"}, std::pair{"bposd:0.05:2", "bposd"}, std::pair{"uf", "bposd"}}) {
    SCOPED_TRACE(std::string(xs) + " / " + zs);
    const TwoStageDecoder d = build_ok(code.checks, code.types, std::nullopt, xs, zs);
    std::vector<Bytes> shots;
    std::mt19937_64 rng(23);
    for (int i = 0; i < 30; ++i) {
      Bytes s(8);
      for (auto& b : s) b = static_cast<uint8_t>(rng() & 1);
      shots.push_back(s);
    }
    TwoStageScratch scratch;
    Bytes out(9);
    // The first pass over the same shots grows the scratch to what these shots need.
    for (const auto& s : shots) two_stage_decode_into(d, s, scratch, out);  // grow
    const long before = testing::allocation_count();
    for (const auto& s : shots) two_stage_decode_into(d, s, scratch, out);
    // The second pass over identical shots must not allocate at all.
    EXPECT_EQ(testing::allocation_count(), before);
  }
}

TEST(TwoStageStage, ShortBuffersTakeTheLeadingBytesOfTheStageCorrection) {
  const InterleavedCode& code = planar();
  for (const char* spec : {"blossom", "uf", "bposd", "sparse_blossom"}) {
    SCOPED_TRACE(spec);
    const TwoStageDecoder d = build_ok(code.checks, code.types, std::nullopt, spec, spec);
    TwoStageScratch scratch;
    // A four-byte X syndrome, matching the size of the planar X family.
    const Bytes sx = {1, 0, 1, 1};
    Bytes full(9);
    stage_decode_into(*d.x_stage, sx, scratch, full);
    // The buffer is prefilled with 0xAA, so it shows that all four bytes are overwritten with the
    // leading part of the 9-byte correction.
    Bytes part(4, 0xAA);
    stage_decode_into(*d.x_stage, sx, scratch, part);
    EXPECT_EQ(part, Bytes(full.begin(), full.begin() + 4));
  }
}

}  // namespace
}  // namespace sylvix::composite
