/*
 * Tests the lookup-table decoder: how it is built from a check list, its syndrome keys, how it
 * enumerates error patterns, how it decodes single and batch syndromes, and the limits that guard
 * table growth. Keys are packed 64-bit integers when the code has at most 64 checks, and byte
 * strings otherwise. A lookup miss falls back to the live Union-Find decode, so every decode is
 * compared with `uf::decode_one_shot`. Local helpers recompute syndromes and the expected
 * enumeration without using the decoder, which lets table contents be checked against an
 * independent oracle. The limit and cancel tests show that a refused or interrupted build leaves
 * both the table and the `corrections` buffer as they were.
 */
#include "algebraic/lookup_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/format.h"
#include "unionfind/uf_core.h"
#include "test_codes.h"

namespace sylvix::algebraic {
namespace {

using sylvix::testing::Bytes;
using sylvix::testing::Nested;
using sylvix::testing::chain_checks;
using sylvix::testing::grid_checks;
using sylvix::testing::ring_checks;

using core::CheckList;

// Used both as a `max_entries` value that sets no cap and as a limit that never binds. It is also
// the packed key of 64 set syndrome bits.
constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();

// Records a test failure with the build error's message when construction is refused. `n_qubits`
// overrides the count inferred from the checks.
LookupTableDecoder build(const Nested& nested, std::optional<uint32_t> n_qubits = std::nullopt) {
  auto dec = build_lookup_table_decoder(CheckList::from_nested(nested), n_qubits);
  EXPECT_TRUE(dec.ok()) << (dec.ok() ? "" : dec.error().message);
  return std::move(dec).value();
}

// Syndrome straight from the nested checks (independent of the decoder's copy).
Bytes syndrome_of(const Nested& checks, const std::vector<uint32_t>& flipped) {
  // XOR per occurrence, so a qubit listed twice in one check, or flipped twice, cancels itself.
  // For example, check {0,0,1} with qubit 0 flipped gives 0.
  Bytes s(checks.size(), 0);
  for (size_t c = 0; c < checks.size(); ++c) {
    for (uint32_t q : checks[c]) {
      for (uint32_t f : flipped) s[c] ^= static_cast<uint8_t>(q == f);
    }
  }
  return s;
}

// The first `limit` patterns the table build is expected to enumerate, as lists of flipped qubits.
std::vector<std::vector<uint32_t>> expected_patterns(uint32_t n, uint64_t max_entries, uint64_t limit) {
  std::vector<std::vector<uint32_t>> out;
  // Up to 20 qubits, the enumeration is exhaustive: pattern i flips the qubits at its set bits (i
  // = 5 flips {0,2}), and it takes the first min(max_entries, 2^n) patterns.
  if (n <= 20) {
    for (uint64_t i = 0; i < std::min<uint64_t>(max_entries, uint64_t{1} << n) && out.size() < limit; ++i) {
      std::vector<uint32_t> p;
      for (uint32_t j = 0; j < n; ++j) {
        if ((i >> j) & 1u) p.push_back(j);
      }
      out.push_back(p);
    }
    return out;
  }
  // Above 20 qubits, patterns of weight 0 to 4 come in lexicographic order. The cap is at least
  // one, so even max_entries 0 yields the empty pattern, unlike the exhaustive branch.
  const uint64_t cap = std::min(std::max<uint64_t>(max_entries, 1), limit);
  auto add = [&](std::vector<uint32_t> p) {
    if (out.size() < cap) out.push_back(std::move(p));
  };
  add({});
  for (uint32_t a = 0; a < n; ++a) add({a});
  // Outer loops stop once the cap is reached, and inner loops rely on `add` dropping the extra
  // patterns.
  for (uint32_t a = 0; a < n && out.size() < cap; ++a)
    for (uint32_t b = a + 1; b < n; ++b) add({a, b});
  for (uint32_t a = 0; a < n && out.size() < cap; ++a)
    for (uint32_t b = a + 1; b < n && out.size() < cap; ++b)
      for (uint32_t c = b + 1; c < n; ++c) add({a, b, c});
  for (uint32_t a = 0; a < n && out.size() < cap; ++a)
    for (uint32_t b = a + 1; b < n && out.size() < cap; ++b)
      for (uint32_t c = b + 1; c < n && out.size() < cap; ++c)
        for (uint32_t d = c + 1; d < n; ++d) add({a, b, c, d});
  return out;
}

Bytes random_syndrome(std::mt19937_64& rng, size_t n, double p) {
  // Each byte is independently 1 with probability p.
  std::bernoulli_distribution bit(p);
  Bytes s(n);
  for (auto& b : s) b = bit(rng) ? 1 : 0;
  return s;
}

// ---- Construction -------------------------------------------------------------------------

struct BuildErrorCase {
  // Each case pairs invalid input with the exact message the build must return.
  const char* name;
  Nested checks;
  std::optional<uint32_t> n_qubits;
  std::string message;
};

TEST(LookupTableBuild, RefusesInvalidCodesWithTheGraphMessage) {
  // In the hyperedge case, qubit 1 sits in three checks. In the index case, qubit 5 is not below
  // the 3 given qubits.
  const std::vector<BuildErrorCase> cases = {
      {"no checks", {}, std::nullopt, core::kMsgChecksEmpty},
      {"empty check", {{0, 1}, {}}, std::nullopt, core::kMsgCheckEmpty},
      {"hyperedge", {{0, 1}, {1, 2}, {1, 3}}, std::nullopt, core::fmt(core::kMsgHyperedge, 1, 3)},
      {"index too large", {{0, 5}}, 3u, core::fmt(core::kMsgIndexTooLarge, 5, 3)},
      {"reserved index", {{0, 0xFFFFFFFFu}}, std::nullopt, core::kMsgInvalidQubit},
  };
  for (const auto& c : cases) {
    auto dec = build_lookup_table_decoder(CheckList::from_nested(c.checks), c.n_qubits);
    ASSERT_FALSE(dec.ok()) << c.name;
    EXPECT_EQ(dec.error().kind, core::ErrorKind::kInvalidInput) << c.name;
    EXPECT_EQ(dec.error().message, c.message) << c.name;
  }
}

TEST(LookupTableBuild, SizesAndKeyModeFollowTheCode) {
  LookupTableDecoder inferred = build(chain_checks(5));
  EXPECT_EQ(inferred.n_qubits, 5u);
  // A five-qubit chain has four checks, and the table stays empty until a build.
  EXPECT_EQ(inferred.n_checks, 4u);
  EXPECT_EQ(inferred.check_to_qubits, CheckList::from_nested(chain_checks(5)));
  EXPECT_EQ(lut_table_size(inferred), 0u);
  EXPECT_EQ(build(chain_checks(5), 9u).n_qubits, 9u);
  // Packed keys are used up to 64 checks, and the switch comes at 65.
  EXPECT_TRUE(build(chain_checks(65)).packed_keys);   // 64 checks
  EXPECT_FALSE(build(chain_checks(66)).packed_keys);  // 65 checks
}

// ---- Keys, patterns, insert ---------------------------------------------------------------

TEST(LookupTableKeys, PackedKeyTakesTheLowestBitOfEachByte) {
  // The low bits 1,0,1,1,0,1 are placed least significant first, giving 0b101101.
  EXPECT_EQ(lut_packed_key(Bytes{1, 2, 3, 1, 0, 255}), 0b101101u);
  Bytes long_syndrome(70, 1);
  // All 64 bits that fit are set, so the key is the maximum value.
  EXPECT_EQ(lut_packed_key(long_syndrome), kHuge);  // bits past 64 are ignored
  EXPECT_EQ(lut_packed_key(Bytes{}), 0u);
}

TEST(LookupTableKeys, PatternSyndromeXorsEntriesInsideThePattern) {
  // Qubit 0 listed twice in check 0 cancels itself; qubit 4 lies beyond a 3-byte pattern.
  LookupTableDecoder dec = build({{0, 0, 1}, {1, 2}, {2, 4}});
  EXPECT_EQ(lut_pattern_syndrome(dec, Bytes{1, 0, 0}), (Bytes{0, 0, 0}));
  // Flipping {1,2} hits check 0 once through qubit 1, check 1 twice, which cancels, and check 2
  // once through qubit 2.
  EXPECT_EQ(lut_pattern_syndrome(dec, Bytes{0, 1, 1}), (Bytes{1, 0, 1}));
  EXPECT_EQ(lut_pattern_syndrome(dec, Bytes{0, 0, 1}), (Bytes{0, 1, 1}));
  // Qubit 4 is reached only by a pattern of length 5 or more, and it lies only in check 2.
  EXPECT_EQ(lut_pattern_syndrome(dec, Bytes{0, 0, 0, 0, 1}), (Bytes{0, 0, 1}));
}

TEST(LookupTableInsert, FirstCorrectionWinsAndIsPackedLsbFirst) {
  // Eleven qubits and ten checks; the correction packs into two bytes.
  LookupTableDecoder dec = build(chain_checks(11));  // 11 qubits: two packed bytes
  Bytes s(10, 0);
  s[3] = 1;
  Bytes c(11, 0);
  c[0] = 1;
  // 0x01 comes from qubit 0, and 0x02 comes from qubit 9's low bit at position 1 of the second
  // byte; qubit 10's value 2 has a clear low bit.
  c[9] = 3;  // lowest bit counts
  c[10] = 2;
  ASSERT_TRUE(lut_insert(dec, s, c).ok());
  Bytes other(11, 1);
  // A second correction for the same syndrome is accepted but ignored, so the size stays at 1.
  ASSERT_TRUE(lut_insert(dec, s, other).ok());
  EXPECT_EQ(lut_table_size(dec), 1u);
  auto packed = lut_find(dec, s);
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(Bytes(packed->begin(), packed->end()), (Bytes{0x01, 0x02}));
  Bytes expected(11, 0);
  expected[0] = 1;
  expected[9] = 1;
  EXPECT_EQ(lut_decode(dec, s), expected);  // a hit returns the stored bytes, whatever UF would say
}

// ---- Decode oracle --------------------------------------------------------------------------

struct OracleCase {
  const char* name;
  Nested checks;
  std::optional<uint32_t> n_qubits;
  // The builds run in order on one decoder, so each later build extends the earlier table.
  std::vector<uint64_t> max_entries;  // applied in order to one decoder
};

// Every enumerated syndrome ends up in the table, the table holds nothing else, and every
// decode (hit or miss, single or batch) equals the live one-shot Union-Find decode.
TEST(LookupTableOracle, TableDecodesEqualLiveUnionFind) {
  const std::vector<OracleCase> cases = {
      {"chain5", chain_checks(5), std::nullopt, {0, 1, 7, 32, 100}},
      {"chain5 padded qubits", chain_checks(5), 13u, {kHuge}},
      {"ring6", ring_checks(6), std::nullopt, {10, kHuge}},
      {"planar 2x3", grid_checks(2, 3), std::nullopt, {100, 2048, 1u << 20}},
      {"planar 3x3", grid_checks(3, 3), std::nullopt, {1u << 18}},
      {"chain25", chain_checks(25), std::nullopt, {0, 1, 26, 27, 28, 1000, kHuge}},
      {"planar 3x4", grid_checks(3, 4), std::nullopt, {500, kHuge}},
      {"chain70 byte keys", chain_checks(70), std::nullopt, {0, 1, 71, 3000}},
      {"planar 9x9 byte keys", grid_checks(9, 9), std::nullopt, {2000}},
  };
  // A fixed seed keeps the probe syndromes the same on every run.
  std::mt19937_64 rng(12345);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LookupTableDecoder dec = build(c.checks, c.n_qubits);
    std::vector<Bytes> probes;
    // Probe densities alternate between 0.4 and 0.1 per check.
    for (int i = 0; i < 40; ++i) probes.push_back(random_syndrome(rng, dec.n_checks, i % 2 ? 0.1 : 0.4));
    std::vector<Bytes> before;
    for (const auto& s : probes) {
      before.push_back(lut_decode(dec, s));
      // Before any build, every decode is a miss and must equal the live decode.
      ASSERT_EQ(before.back(), uf::decode_one_shot(dec.graph, s));
    }
    std::set<Bytes> keys;
    std::vector<std::vector<uint32_t>> patterns;
    for (uint64_t m : c.max_entries) {
      SCOPED_TRACE(::testing::Message() << "max_entries " << m);
      ASSERT_TRUE(lut_build_table(dec, m).ok());
      // `keys` is never cleared, so the expected size accumulates over the successive builds. The
      // oracle side caps its enumeration at 2^20 patterns.
      patterns = expected_patterns(dec.n_qubits, m, 1u << 20);
      for (const auto& p : patterns) keys.insert(syndrome_of(c.checks, p));
      EXPECT_EQ(lut_table_size(dec), keys.size());
      for (const auto& s : keys) {
        ASSERT_TRUE(lut_find(dec, s).has_value());
        ASSERT_EQ(lut_decode(dec, s), uf::decode_one_shot(dec.graph, s));
      }
    }
    // Because table hits equal Union-Find, probe decodes do not change across builds.
    for (size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(lut_decode(dec, probes[i]), before[i]);

    // Batch: hits and misses interleaved, row i equals decode of syndrome i.
    std::vector<Bytes> rows(keys.begin(), keys.end());
    // The batch holds at most 64 table keys, followed by the 40 probes, laid out row-major in
    // `flat`.
    if (rows.size() > 64) rows.resize(64);
    rows.insert(rows.end(), probes.begin(), probes.end());
    Bytes flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    Bytes out = lut_batch_decode(dec, flat, rows.size());
    ASSERT_EQ(out.size(), rows.size() * dec.n_qubits);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(Bytes(out.begin() + i * dec.n_qubits, out.begin() + (i + 1) * dec.n_qubits),
                uf::decode_one_shot(dec.graph, rows[i]));
    }
  }
}

TEST(LookupTableOracle, PackedAndByteKeysGiveTheSameDecodes) {
  LookupTableDecoder packed = build(grid_checks(2, 4));
  LookupTableDecoder bytes = build(grid_checks(2, 4));
  // Forcing byte keys on an 8-check code shows that each build fills only the map for its own key
  // mode.
  bytes.packed_keys = false;
  ASSERT_TRUE(lut_build_table(packed, kHuge).ok());
  ASSERT_TRUE(lut_build_table(bytes, kHuge).ok());
  EXPECT_TRUE(packed.byte_table.empty());
  EXPECT_TRUE(bytes.packed_table.empty());
  EXPECT_EQ(lut_table_size(packed), lut_table_size(bytes));
  EXPECT_EQ(lut_table_size(packed), 256u);  // every syndrome of 8 checks is reachable
  for (uint32_t m = 0; m < 256; ++m) {
    Bytes s(8);
    for (uint32_t i = 0; i < 8; ++i) s[i] = (m >> i) & 1u;
    EXPECT_EQ(lut_decode(packed, s), lut_decode(bytes, s));
    EXPECT_EQ(lut_decode(packed, s), uf::decode_one_shot(packed.graph, s));
  }
}

// ---- Enumeration ------------------------------------------------------------------------------

TEST(LookupTableEnumeration, PlannedPatternCounts) {
  struct Case {
    uint32_t n;
    uint64_t m;
    uint64_t planned;
  };
  const std::vector<Case> cases = {
      {3, 100, 8}, {3, 0, 0},        {20, kHuge, 1u << 20}, {25, 0, 1},     {25, 1, 1},
      {25, 26, 26}, {25, 27, 27},    {21, kHuge, 7547},     {21, 7546, 7546},
      {4294967295u, kHuge, kHuge},  // C(n, 4) saturates
  };
  // For 21 qubits, 1 + 21 + 210 + 1330 + 5985 = 7547 patterns of weight 4 or less. For 25 qubits,
  // max_entries 0 still plans the one empty pattern.
  for (const auto& c : cases) EXPECT_EQ(lut_planned_patterns(c.n, c.m), c.planned) << c.n << " " << c.m;
}

TEST(LookupTableEnumeration, ExhaustiveModeOnThreeQubits) {
  LookupTableDecoder dec = build(chain_checks(3));
  ASSERT_TRUE(lut_build_table(dec, 0).ok());
  // In exhaustive mode a cap of 0 builds nothing at all.
  EXPECT_EQ(lut_table_size(dec), 0u);
  ASSERT_TRUE(lut_build_table(dec, 100).ok());
  EXPECT_EQ(lut_table_size(dec), 4u);  // 8 patterns, 4 distinct syndromes on 2 checks
}

TEST(LookupTableEnumeration, LowWeightModeCountsPatternsInOrder) {
  struct Case {
    uint64_t m;
    size_t size;
  };
  // chain_checks(25): all 25 single flips have distinct non-zero syndromes; (0, 1) fires check 1 only, (0, 2) checks 0..2.
  for (const Case& c : std::vector<Case>{{0, 1}, {1, 1}, {26, 26}, {27, 27}, {28, 28}}) {
    // The 26th pattern is the last single flip. The 27th, {0,1}, and the 28th, {0,2}, each give a
    // new syndrome. Every size includes the zero syndrome from the empty pattern.
    LookupTableDecoder dec = build(chain_checks(25));
    ASSERT_TRUE(lut_build_table(dec, c.m).ok());
    EXPECT_EQ(lut_table_size(dec), c.size) << c.m;
    EXPECT_TRUE(lut_find(dec, Bytes(24, 0)).has_value());
  }
}

TEST(LookupTableEnumeration, StopsAfterWeightFour) {
  LookupTableDecoder dec = build(chain_checks(21));
  ASSERT_TRUE(lut_build_table(dec, kHuge).ok());
  const size_t full = lut_table_size(dec);
  LookupTableDecoder exact = build(chain_checks(21));
  // Capping at exactly the 7547 patterns of weight 4 or less matches the uncapped table, so
  // enumeration goes no further.
  ASSERT_TRUE(lut_build_table(exact, 7547).ok());
  EXPECT_EQ(lut_table_size(exact), full);
  // Five separated flips fire nine checks; no pattern of weight <= 4 fires more than eight.
  const Bytes s = syndrome_of(chain_checks(21), {0, 2, 4, 6, 8});
  EXPECT_FALSE(lut_find(dec, s).has_value());
  EXPECT_EQ(lut_decode(dec, s), uf::decode_one_shot(dec.graph, s));
}

TEST(LookupTableEnumeration, RepeatedBuildAddsNothing) {
  // A second build with the same cap adds no entries and leaves the correction store byte for byte
  // unchanged.
  LookupTableDecoder dec = build(grid_checks(3, 4));
  ASSERT_TRUE(lut_build_table(dec, 300).ok());
  const size_t size = lut_table_size(dec);
  const Bytes store = dec.corrections;
  ASSERT_TRUE(lut_build_table(dec, 300).ok());
  EXPECT_EQ(lut_table_size(dec), size);
  EXPECT_EQ(dec.corrections, store);
}

TEST(LookupTableEnumeration, EarlierEntriesAreKept) {
  LookupTableDecoder dec = build(chain_checks(5));
  Bytes s{1, 0, 0, 1};
  Bytes mine{1, 1, 1, 1, 1};
  ASSERT_TRUE(lut_insert(dec, s, mine).ok());
  ASSERT_TRUE(lut_build_table(dec, kHuge).ok());
  // All 16 syndromes of the four checks are reached, and the entry inserted beforehand still
  // decodes to its own correction.
  EXPECT_EQ(lut_table_size(dec), 16u);
  EXPECT_EQ(lut_decode(dec, s), mine);
}

// ---- Odd syndromes ------------------------------------------------------------------------

TEST(LookupTableDecode, WrongLengthSyndromesGiveZerosWithoutReadingPastThem) {
  LookupTableDecoder dec = build(chain_checks(4));
  ASSERT_TRUE(lut_build_table(dec, kHuge).ok());
  // The decoder has 3 checks, so every length tried is wrong. The output is all zeros, and
  // `decode_into` overwrites the 9s that were already in the buffer.
  for (size_t len : {size_t{0}, size_t{2}, size_t{4}, size_t{100}}) {
    Bytes s(len, 1);
    EXPECT_EQ(lut_decode(dec, s), Bytes(4, 0)) << len;
    uf::UfScratch scratch;
    Bytes out(4, 9);
    lut_decode_into(dec, s, scratch, out);
    EXPECT_EQ(out, Bytes(4, 0)) << len;
  }
  // A correction buffer shorter than n_qubits is only zero-filled.
  uf::UfScratch scratch;
  Bytes short_out(3, 9);
  lut_decode_into(dec, Bytes{1, 0, 0}, scratch, short_out);
  EXPECT_EQ(short_out, Bytes(3, 0));
}

// A byte means its lowest bit before and after the table is built, with integer and byte keys.
TEST(LookupTableDecode, SyndromeBytesMeanTheirLowestBitWithEitherKey) {
  // A byte acts as its low bit: 3 as 1, 2 as 0 and 255 as 1, both before and after the table is
  // filled.
  for (bool packed : {true, false}) {
    SCOPED_TRACE(packed ? "integer keys" : "byte keys");
    LookupTableDecoder dec = build(chain_checks(3));
    dec.packed_keys = packed;
    const Bytes live = uf::decode_one_shot(dec.graph, Bytes{1, 0});
    ASSERT_NE(live, Bytes(3, 0));
    EXPECT_EQ(lut_decode(dec, Bytes{3, 0}), live);  // empty table: live
    ASSERT_TRUE(lut_build_table(dec, 8).ok());
    ASSERT_TRUE(lut_find(dec, Bytes{3, 0}).has_value());
    EXPECT_EQ(lut_decode(dec, Bytes{3, 0}), lut_decode(dec, Bytes{1, 0}));
    EXPECT_EQ(lut_decode(dec, Bytes{2, 255}), lut_decode(dec, Bytes{0, 1}));
  }
}

TEST(LookupTableDecode, BatchLeavesRowsWithoutWholeSyndromesZero) {
  LookupTableDecoder dec = build(chain_checks(4));
  ASSERT_TRUE(lut_build_table(dec, kHuge).ok());
  // With 3 checks per row, the rows are {1,0,0} and {0,1,1}, and the stray {0,1} is not a full
  // row. Rows 2 and 3 come out zero.
  const Bytes flat{1, 0, 0, 0, 1, 1, 0, 1};  // two whole syndromes and two stray bytes
  Bytes out = lut_batch_decode(dec, flat, 4);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), lut_decode(dec, Bytes{1, 0, 0}));
  EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 8), lut_decode(dec, Bytes{0, 1, 1}));
  EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(8, 0));
  // Only the first row fits whole, and the two bytes of the partial second row are zeroed.
  Bytes into(6, 9);  // room for one and a half rows
  lut_batch_decode_into(dec, flat, 2, into);
  EXPECT_EQ(Bytes(into.begin(), into.begin() + 4), lut_decode(dec, Bytes{1, 0, 0}));
  EXPECT_EQ(Bytes(into.begin() + 4, into.end()), Bytes(2, 0));
  EXPECT_TRUE(lut_batch_decode(dec, flat, 0).empty());
}

// ---- Messages and limits ------------------------------------------------------------------

TEST(LookupTableMessages, ArgumentChecks) {
  LookupTableDecoder dec = build(chain_checks(4));
  // The syndrome length must equal the 3 checks. A batch must be two-dimensional with a second
  // dimension of 3, and zero rows are accepted.
  EXPECT_TRUE(lut_check_syndrome_length(dec, 3).ok());
  core::Status st = lut_check_syndrome_length(dec, 4);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, core::ErrorKind::kInvalidInput);
  EXPECT_EQ(st.error().message, "Syndrome length mismatch: 4 != 3");

  const std::vector<uint64_t> good{5, 3};
  EXPECT_TRUE(lut_check_batch_shape(dec, good).ok());
  const std::vector<uint64_t> zero_rows{0, 3};
  EXPECT_TRUE(lut_check_batch_shape(dec, zero_rows).ok());
  struct Case {
    std::vector<uint64_t> shape;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{4, 7}, "Expected shape (batch, 3), got [4, 7]"},
      {{3}, "Expected shape (batch, 3), got [3]"},
      {{1, 1, 3}, "Expected shape (batch, 3), got [1, 1, 3]"},
  };
  for (const auto& c : cases) {
    core::Status bad = lut_check_batch_shape(dec, c.shape);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, c.message);
  }
  // Templates filled by the binding with the contiguity text.
  EXPECT_EQ(core::fmt(kMsgLutInvalidSyndrome, "x"), "Invalid syndrome: x");
  EXPECT_EQ(core::fmt(kMsgLutInvalidSyndromes, "x"), "Invalid syndromes: x");
  EXPECT_EQ(core::fmt(kMsgLutReshape, "x"), "Array reshape error: x");
}

TEST(LookupTableLimits, RefusesTablesThatCouldOutgrowTheBoundsBeforeBuilding) {
  struct Case {
    const char* name;
    Nested checks;
    std::optional<uint32_t> n_qubits;
    uint64_t max_entries;
    const char* message;
  };
  const std::vector<Case> cases = {
      // 200 qubits: 1 + 200 + 19900 + 1313400 + 64684950 patterns, 25 + 199 + 64 bytes each (byte keys).
      {"entries", chain_checks(200), std::nullopt, kHuge,
       "lookup table too large: up to 66018451 entries (19013313888 bytes) exceed the limit of 16777216 entries "
       "(4294967296 bytes)"},
      // 4096 qubits: 512 + 8 + 64 bytes per entry.
      {"bytes", chain_checks(40), 4096u, 8000000,
       "lookup table too large: up to 8000000 entries (4672000000 bytes) exceed the limit of 16777216 entries "
       "(4294967296 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LookupTableDecoder dec = build(c.checks, c.n_qubits);
    // The first loop shows that a refusal leaves a 50-entry table intact. The second loop checks
    // the exact messages on fresh decoders.
    ASSERT_TRUE(lut_build_table(dec, 50).ok());
    const size_t size = lut_table_size(dec);
    const Bytes store = dec.corrections;
    core::Status st = lut_build_table(dec, c.max_entries);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, core::ErrorKind::kInvalidInput);
    EXPECT_EQ(lut_table_size(dec), size);
    EXPECT_EQ(dec.corrections, store);
  }
  for (const auto& c : cases) {
    LookupTableDecoder fresh = build(c.checks, c.n_qubits);
    core::Status st = lut_build_table(fresh, c.max_entries);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, c.message) << c.name;
  }
}

// chain_checks(5): 4 checks (16 syndromes), one packed byte + 8 key bytes + 64 overhead = 73 bytes an entry.
TEST(LookupTableLimits, RepeatedBuildThatAddsNothingIsNeverRefused) {
  struct Case {
    const char* name;
    uint64_t entry_limit, byte_limit;
  };
  // Each limit admits exactly the 16 syndromes; a second build must not count them twice.
  for (const Case& c : std::vector<Case>{{"entries", 16, kHuge}, {"bytes", kHuge, 16 * 73}}) {
    SCOPED_TRACE(c.name);
    LookupTableDecoder dec = build(chain_checks(5));
    ASSERT_TRUE(lut_build_table_within(dec, 100, c.entry_limit, c.byte_limit).ok());
    ASSERT_EQ(lut_table_size(dec), 16u);
    const Bytes store = dec.corrections;
    core::Status again = lut_build_table_within(dec, 100, c.entry_limit, c.byte_limit);
    EXPECT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(lut_table_size(dec), 16u);
    EXPECT_EQ(dec.corrections, store);
  }
  // One entry less: the 16 syndromes this call could add are refused before any work.
  for (const Case& c : std::vector<Case>{{"entries", 15, kHuge}, {"bytes", kHuge, 16 * 73 - 1}}) {
    LookupTableDecoder dec = build(chain_checks(5));
    core::Status st = lut_build_table_within(dec, 100, c.entry_limit, c.byte_limit);
    ASSERT_FALSE(st.ok()) << c.name;
    // Sixteen entries, not 32 patterns, are planned, because four checks can produce only 16
    // syndromes.
    EXPECT_EQ(st.error().message, core::fmt(kMsgLutTableTooLarge, 16, 16 * 73, c.entry_limit, c.byte_limit));
    EXPECT_EQ(lut_table_size(dec), 0u);
  }
}

TEST(LookupTableLimits, BuildOutgrowingTheLimitMidwayIsRolledBack) {
  // Four entries the first six patterns never produce, then six patterns that are all new under
  // a limit of six entries: the third new entry does not fit.
  LookupTableDecoder dec = build(chain_checks(5));
  const Nested checks = chain_checks(5);
  std::vector<Bytes> held;
  for (const std::vector<uint32_t>& p : std::vector<std::vector<uint32_t>>{{3}, {0, 3}, {1, 3}, {0, 1, 3}}) {
    held.push_back(syndrome_of(checks, p));
    ASSERT_TRUE(lut_insert(dec, held.back(), Bytes(5, 1)).ok());
  }
  const Bytes store = dec.corrections;
  // The six patterns are {}, {0}, {1}, {0,1}, {2} and {0,2}. The message counts 10 = 4 held + 6
  // new entries, and 730 = 10 * 73 bytes.
  core::Status st = lut_build_table_within(dec, 6, 6, 1u << 20);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, core::ErrorKind::kInvalidInput);
  EXPECT_EQ(st.error().message,
            "lookup table too large: up to 10 entries (730 bytes) exceed the limit of 6 entries (1048576 bytes)");
  EXPECT_EQ(lut_table_size(dec), 4u);
  EXPECT_EQ(dec.corrections, store);
  for (const Bytes& s : held) EXPECT_EQ(lut_decode(dec, s), Bytes(5, 1));
  // The zero syndrome from the empty pattern is gone again, which shows the partial build was
  // undone.
  EXPECT_FALSE(lut_find(dec, Bytes(4, 0)).has_value());
  // Two new patterns fit under the same limit.
  ASSERT_TRUE(lut_build_table_within(dec, 2, 6, 1u << 20).ok());
  EXPECT_EQ(lut_table_size(dec), 6u);
}

TEST(LookupTableLimits, FewChecksBoundTheEntriesOfAWideCode) {
  // 2^20 qubits but a single check: at most two syndromes, so a large enumeration is allowed,
  // and it ends as soon as both are in the table (the patterns alone would take minutes).
  LookupTableDecoder dec = build({{0, 1}}, 1u << 20);
  ASSERT_TRUE(lut_build_table(dec, kHuge).ok());
  EXPECT_EQ(lut_table_size(dec), 2u);
  EXPECT_EQ(lut_decode(dec, Bytes{1}), uf::decode_one_shot(dec.graph, Bytes{1}));
  // A complete table is not walked again.
  ASSERT_TRUE(lut_build_table(dec, kHuge).ok());
  EXPECT_EQ(lut_table_size(dec), 2u);
}

TEST(LookupTableLimits, CancelledBuildLeavesTheTableAsItWas) {
  // 60 qubits: half a million patterns, polled every 2^22 / 118 entries.
  LookupTableDecoder dec = build(chain_checks(60));
  ASSERT_TRUE(lut_build_table(dec, 10).ok());
  const Bytes store = dec.corrections;
  int polls = 0;
  // The callback returns true on its second poll. The test checks that the build polls exactly
  // that often, then stops with the table at its 10 earlier entries.
  core::Cancel cancel{[](void* ctx) { return ++*static_cast<int*>(ctx) >= 2; }, &polls};
  const core::Status st = lut_build_table(dec, kHuge, &cancel);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "lookup table build interrupted");
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(lut_table_size(dec), 10u);
  EXPECT_EQ(dec.corrections, store);
}

}  // namespace
}  // namespace sylvix::algebraic
