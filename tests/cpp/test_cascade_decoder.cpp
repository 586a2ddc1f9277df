/*
 * Exercises a cascade decoder that first runs a Union-Find pre-filter on each syndrome. When the
 * pre-filter's correction does not reproduce the syndrome or is heavier than a threshold, the
 * syndrome goes to an escalation decoder, either blossom matching or BP-OSD. The helpers build
 * decoders through build_cascade, take snapshots of the shared atomic counters, make acyclic test
 * codes and mixed random syndrome batches, and rebuild the expected answer from the decoder's own
 * pre-filter and escalation parts. The tests cover name parsing, construction and its failures,
 * the acceptance rule, single, timed and batch decodes, counter updates, worker failure and
 * allocation counts.
 */
#include "composite/cascade_decoder.h"

#include "alloc_counter.h"
#include "test_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>


namespace sylvix::composite {
namespace {

using sylvix::testing::Bytes;
using sylvix::testing::Nested;
using sylvix::testing::parity;
using sylvix::testing::rotated_planar_z;

using algebraic::BpOsdDecoder;
using core::CheckList;
using matching::BlossomDecoder;

// Both escalation kinds, so that a test looping over this array runs once with blossom and once
// with BP-OSD.
constexpr EscalationKind kKinds[] = {EscalationKind::kBlossom, EscalationKind::kBpOsd};

// Used only to label SCOPED_TRACE output inside those loops.
const char* kind_name(EscalationKind kind) { return kind == EscalationKind::kBlossom ? "blossom" : "bposd"; }

// Takes the arguments in the order the tests use most and reorders them into build_cascade's order
// (n_qubits, weights, max_accept, kind, error rate), always with the default error rate.
CascadeDecoder build(const CheckList& checks, EscalationKind kind = EscalationKind::kBlossom,
                     std::optional<uint64_t> max_accept = std::nullopt, std::optional<uint64_t> n_qubits = std::nullopt,
                     const std::optional<std::vector<double>>& weights = std::nullopt) {
  auto d = build_cascade(checks, n_qubits, weights, max_accept, kind, kCascadeDefaultErrorRate);
  // The message is formatted only on failure, because error() is read only when the result is not
  // ok.
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message);
  // Moves the decoder out of the result rather than copying it.
  return std::move(d).value();
}

// A snapshot of the four counters, so that one defaulted == compares all of them at once.
struct Counts {
  uint64_t hits, escalations, prefilter_ns, escalation_ns;
  bool operator==(const Counts&) const = default;
};

// The counters sit behind a pointer, so decodes through a const decoder still update them and each
// call here reads their current values.
Counts counts(const CascadeDecoder& d) {
  return {d.counters->prefilter_hits.load(), d.counters->escalations.load(), d.counters->prefilter_wall_ns.load(),
          d.counters->escalation_wall_ns.load()};
}

// Counts only bytes that equal exactly 1, so a byte such as 2 or 255 adds nothing to the weight.
uint64_t weight(const Bytes& x) { return static_cast<uint64_t>(std::count(x.begin(), x.end(), uint8_t{1})); }

// Returns the i-th row of a row-major buffer; the buffer must hold at least (i + 1) * width bytes.
Bytes row(const Bytes& flat, size_t i, size_t width) {
  return Bytes(flat.begin() + static_cast<std::ptrdiff_t>(i * width),
               flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
}

// ---- Codes ------------------------------------------------------------------------------------

// A path with the boundary at one end only: boundary -q0- c0 -q1- c1 - ... -q(n-1)- c(n-1).
// It has no cycle, so every syndrome has exactly one correction: a lone defect on check k is
// corrected by qubits 0..k (weight k + 1).
CheckList tail_chain(uint32_t n) {
  CheckList c;
  // Check i holds qubits i and i + 1, so qubit 0 lies in check 0 alone and is the edge to the
  // boundary.
  for (uint32_t i = 0; i + 1 < n; ++i) c.push_check({i, i + 1});
  // The final check holds qubit n-1 alone, and that qubit is also in check n-2, so the code has n
  // checks and n qubits, each in at most two checks.
  c.push_check({n - 1});
  return c;
}

// Every defect index must be below n; a duplicate index just sets the same byte again.
Bytes tail_chain_syndrome(uint32_t n, std::initializer_list<uint32_t> defects) {
  Bytes s(n, 0);
  for (uint32_t k : defects) s[k] = 1;
  return s;
}

// `batch` syndromes (flat, row-major): a fifth of the rows all zero, two fifths from random errors
// of rate p (mostly settled by the pre-filter), two fifths with every check a defect with
// probability p (isolated defects far from the boundary, mostly escalated). Every syndrome of a
// code whose checks all reach the boundary has a correction.
Bytes random_syndromes(const CheckList& checks, uint32_t n_qubits, size_t batch, double p, uint32_t seed) {
  // A fixed seed makes the batch the same on every run, so tests that count accepted and escalated
  // rows are repeatable.
  std::mt19937 rng(seed);
  std::bernoulli_distribution flip(p);
  std::uniform_int_distribution<int> fifth(0, 4);
  Bytes flat;
  flat.reserve(batch * checks.n_checks());
  for (size_t b = 0; b < batch; ++b) {
    // Draws 0 to 4 uniformly: 0 leaves the row zero, 1 or 2 take the parity of a random error, and
    // 3 or 4 flip the checks directly.
    const int kind = fifth(rng);
    Bytes s(checks.n_checks(), 0);
    if (kind == 1 || kind == 2) {
      Bytes e(n_qubits, 0);
      for (auto& x : e) x = flip(rng) ? 1 : 0;
      // Taking the parity of an actual error guarantees that the row has a correction on any code.
      s = parity(checks, e);
    } else if (kind > 2) {
      // These rows need not come from any error; the guarantee that they have a correction rests
      // on every check reaching the boundary.
      for (auto& x : s) x = flip(rng) ? 1 : 0;
    }
    flat.insert(flat.end(), s.begin(), s.end());
  }
  return flat;
}

// Decodes with the escalation decoder alone, skipping the pre-filter, so tests can compare the
// cascade's result with the escalation path's own answer.
Bytes escalation_decode(const CascadeDecoder& d, const Bytes& s) {
  if (const auto* b = std::get_if<BlossomDecoder>(&d.escalation)) return matching::blossom_decode(*b, b->graph, s);
  return algebraic::bp_osd_decode(std::get<BpOsdDecoder>(d.escalation), s);
}

// What the cascade must return for `s`, built from the parts: the plain Union-Find result when
// it reproduces the syndrome over the checks and is light enough, the escalation decoder's
// result otherwise.
Bytes reference_decode(const CascadeDecoder& d, const CheckList& checks, const Bytes& s, bool* accepted = nullptr) {
  // Cleared first, so a row that returns early reports not accepted.
  if (accepted) *accepted = false;
  // An all-zero row gets zeros without setting accepted, which matches the cascade counting
  // neither a hit nor an escalation for such rows.
  if (std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; })) return Bytes(d.n_qubits, 0);
  // Without a pre-filter, every row that has a defect goes to the escalation decoder.
  if (d.prefilter) {
    Bytes c(d.n_qubits, 0);
    // A fresh scratch for each call, so the result cannot depend on what an earlier decode left
    // behind.
    uf::UfScratch scratch;
    uf::decode_grow_and_peel(*d.prefilter, s, scratch, c);
    const uint64_t defects = weight(s);
    // The default threshold is max(3 × defects, 4): one defect gives 4, two give 6, three give 9,
    // and an explicit max_accept_weight replaces it entirely.
    const uint64_t threshold = d.max_accept_weight.value_or(std::max<uint64_t>(3 * defects, 4));
    // Both conditions are needed: a light correction that does not reproduce the syndrome is still
    // escalated.
    if (parity(checks, c) == s && weight(c) <= threshold) {
      if (accepted) *accepted = true;
      return c;
    }
  }
  return escalation_decode(d, s);
}

// ---- Escalation names ---------------------------------------------------------------------------

TEST(CascadeEscalationName, NoneAndTheTwoExactNamesAreAccepted) {
  // An absent name falls back to blossom.
  EXPECT_EQ(*parse_escalation(std::nullopt), EscalationKind::kBlossom);
  EXPECT_EQ(*parse_escalation("blossom"), EscalationKind::kBlossom);
  EXPECT_EQ(*parse_escalation("bposd"), EscalationKind::kBpOsd);
}

TEST(CascadeEscalationName, AnyOtherSpellingIsRefusedNamingTheString) {
  // Matching is exact and case-sensitive, so a trailing space, other capitalisation or an empty
  // string (unlike an absent name) are all refused.
  for (const char* name : {"Blossom", "BPOSD", "bp_osd", "blossom ", "", "mwpm"}) {
    auto r = parse_escalation(std::string_view(name));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind, core::ErrorKind::kInvalidInput);
    // The message quotes the rejected string as given.
    EXPECT_EQ(r.error().message,
              std::string("Unknown escalation decoder '") + name + "': expected 'blossom' or 'bposd'");
  }
}

// ---- Construction -------------------------------------------------------------------------------

TEST(CascadeBuild, SizesComeFromTheEscalationDecoderAndCountersStartAtZero) {
  // The highest qubit index is 2, so without an explicit count the decoder infers 3 qubits; there
  // are 2 checks.
  const CheckList checks = CheckList::from_nested({{0, 1}, {1, 2}});
  for (EscalationKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    const CascadeDecoder inferred = build(checks, kind);
    EXPECT_EQ(inferred.n_qubits, 3u);
    EXPECT_EQ(inferred.n_checks, 2u);
    // Passes max_accept 7 and n_qubits 5; the explicit qubit count overrides the inferred 3 and
    // also reaches the pre-filter.
    const CascadeDecoder given = build(checks, kind, 7, 5);
    EXPECT_EQ(given.n_qubits, 5u);
    EXPECT_EQ(given.n_checks, 2u);
    EXPECT_EQ(given.max_accept_weight, std::optional<uint64_t>(7));
    ASSERT_TRUE(given.prefilter.has_value());
    EXPECT_EQ(given.prefilter->n_qubits, 5u);
    EXPECT_EQ(counts(given), (Counts{0, 0, 0, 0}));
    // With no decodes the hit rate is 0.0 rather than a division of zero by zero.
    EXPECT_EQ(cascade_prefilter_hit_rate(given), 0.0);
  }
  EXPECT_TRUE(std::holds_alternative<BlossomDecoder>(build(checks, EscalationKind::kBlossom).escalation));
  const CascadeDecoder bp = build(checks, EscalationKind::kBpOsd);
  ASSERT_TRUE(std::holds_alternative<BpOsdDecoder>(bp.escalation));
  const BpOsdDecoder& b = std::get<BpOsdDecoder>(bp.escalation);
  // The cascade builds BP-OSD with exact BP, OSD order 0 and the default error rate, which this
  // test pins at 0.01.
  EXPECT_EQ(b.bp_method, algebraic::BpMethod::kExact);
  EXPECT_EQ(b.osd_order, 0u);
  EXPECT_EQ(b.error_rate, 0.01);
}

TEST(CascadeBuild, BpOsdReceivesTheErrorRate) {
  // Passes rate 0.2 explicitly instead of the default that build uses.
  auto d = build_cascade(CheckList::from_nested({{0, 1}}), std::nullopt, std::nullopt, std::nullopt, EscalationKind::kBpOsd, 0.2);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::get<BpOsdDecoder>(d->escalation).error_rate, 0.2);
}

TEST(CascadeBuild, FailsWithTheEscalationBuildsOwnMessage) {
  struct Case {
    const char* name;
    Nested checks;
    std::optional<uint64_t> n_qubits;
    EscalationKind kind;
    std::string message;
  };
  // The expected texts are those of the escalation decoder's builder; the cascade passes them on
  // unchanged.
  const std::vector<Case> cases = {
      {"blossom, no checks", {}, std::nullopt, EscalationKind::kBlossom, matching::kMsgNoChecks},
      {"bposd, no checks", {}, std::nullopt, EscalationKind::kBpOsd, "check_to_qubits must be non-empty"},
      {"bposd, empty check", {{0}, {}}, std::nullopt, EscalationKind::kBpOsd, "All checks must be non-empty"},
      {"bposd, index too large",
       {{0, 1}, {1, 7}},
       5,
       EscalationKind::kBpOsd,
       "qubit index 7 >= n_qubits 5 (largest allowed index is 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = build_cascade(CheckList::from_nested(c.checks), c.n_qubits, std::nullopt, std::nullopt, c.kind, 0.01);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message, c.message);
  }
  // The blossom-only builder fails in the same way on an empty check list.
  auto blossom_only = build_cascade_blossom(CheckList::from_nested({}), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(blossom_only.ok());
  EXPECT_EQ(blossom_only.error().message, matching::kMsgNoChecks);
}

TEST(CascadeBuild, BlossomCascadeBuildsWhereThePreFilterCannot) {
  struct Case {
    const char* name;
    Nested checks;
    std::optional<uint64_t> n_qubits;
    std::optional<std::vector<double>> weights;
  };
  // Each case is refused by the pre-filter's graph but accepted by blossom, so the cascade still
  // builds and simply runs without a pre-filter.
  const std::vector<Case> cases = {
      {"qubit in three checks", {{0, 1}, {0, 2}, {0, 3}}, std::nullopt, std::nullopt},
      {"empty check", {{0, 1}, {}}, std::nullopt, std::nullopt},
      {"index beyond n_qubits", {{0, 1}, {1, 7}}, 5, std::nullopt},
      {"weights with NaN", {{0, 1}, {1, 2}}, std::nullopt, std::vector<double>{1.0, std::nan(""), 1.0}},
      {"weights too short", {{0, 1}, {1, 2}}, std::nullopt, std::vector<double>{1.0, 2.0}},
      {"no positive weight", {{0, 1}, {1, 2}}, std::nullopt, std::vector<double>{0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = build_cascade_blossom(CheckList::from_nested(c.checks), c.n_qubits, c.weights, std::nullopt);
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_FALSE(d->prefilter.has_value());
  }
}

TEST(CascadeBuild, WeightsReachThePreFilterAndBlossomButNotBpOsd) {
  const CheckList checks = CheckList::from_nested({{0, 1}, {1, 2}});
  const std::vector<double> w = {1.0, 3.0, 2.0};
  // Weights 1, 3 and 2, one per qubit.
  const CascadeDecoder blossom = build(checks, EscalationKind::kBlossom, std::nullopt, std::nullopt, w);
  ASSERT_TRUE(blossom.prefilter.has_value());
  ASSERT_TRUE(blossom.prefilter->growth_lengths.has_value());
  // Each growth length is twice the qubit's weight: 1, 3, 2 become 2, 6, 4.
  EXPECT_EQ(*blossom.prefilter->growth_lengths, (std::vector<float>{2.0f, 6.0f, 4.0f}));  // edges in qubit order
  EXPECT_EQ(std::get<BlossomDecoder>(blossom.escalation).edge_weights, w);

  const CascadeDecoder bp = build(checks, EscalationKind::kBpOsd, std::nullopt, std::nullopt, w);
  ASSERT_TRUE(bp.prefilter.has_value());
  // With BP-OSD the pre-filter is still built but receives no weights.
  EXPECT_FALSE(bp.prefilter->growth_lengths.has_value());
}

// ---- Pre-filter acceptance ----------------------------------------------------------------------

TEST(CascadePrefilter, AcceptsUpToTheThresholdAndEscalatesAbove) {
  // On this chain a lone defect on check k needs qubits 0..k, so its correction weight is k + 1.
  constexpr uint32_t kN = 24;
  const CheckList checks = tail_chain(kN);
  struct Case {
    const char* name;
    Bytes syndrome;
    std::optional<uint64_t> max_accept;
    uint64_t correction_weight;
    bool accepted;
  };
  // Several defects give the XOR of their lone-defect corrections: {1, 2, 9} gives {0..1} xor
  // {0..2} xor {0..9} = {0, 1, 3..9}, weight 9, which just meets the three-defect default of 9.
  const std::vector<Case> cases = {
      {"one defect, weight 4 <= 4", tail_chain_syndrome(kN, {3}), std::nullopt, 4, true},
      {"one defect, weight 5 > 4", tail_chain_syndrome(kN, {4}), std::nullopt, 5, false},
      {"one defect, weight 1", tail_chain_syndrome(kN, {0}), std::nullopt, 1, true},
      {"two defects, weight 6 <= 6", tail_chain_syndrome(kN, {0, 6}), std::nullopt, 6, true},
      {"two defects, weight 7 > 6", tail_chain_syndrome(kN, {0, 7}), std::nullopt, 7, false},
      {"three defects, weight 9 <= 9", tail_chain_syndrome(kN, {1, 2, 9}), std::nullopt, 9, true},
      {"three defects, weight 10 > 9", tail_chain_syndrome(kN, {1, 2, 10}), std::nullopt, 10, false},
      {"caller's threshold 5 takes weight 5", tail_chain_syndrome(kN, {4}), 5, 5, true},
      {"caller's threshold 5 refuses weight 6", tail_chain_syndrome(kN, {5}), 5, 6, false},
      {"caller's threshold above the default", tail_chain_syndrome(kN, {8}), 100, 9, true},
      {"caller's threshold below the default", tail_chain_syndrome(kN, {2}), 2, 3, false},
      {"threshold 0 refuses weight 1", tail_chain_syndrome(kN, {0}), 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The chain has no cycle: the syndrome fixes the correction, whoever computes it.
    const CascadeDecoder d = build(checks, EscalationKind::kBlossom, c.max_accept);
    const Bytes expected = matching::blossom_decode(std::get<BlossomDecoder>(d.escalation),
                                                    std::get<BlossomDecoder>(d.escalation).graph, c.syndrome);
    // Called before the next line declares a local named parity, which hides this helper for the
    // rest of the loop body.
    ASSERT_EQ(parity(checks, expected), c.syndrome);
    ASSERT_EQ(weight(expected), c.correction_weight);

    // Both buffers start at 7 so that an accepted result is seen to overwrite every byte.
    Bytes out(d.n_qubits, 7), parity(d.n_checks, 7);
    uf::UfScratch scratch;
    EXPECT_EQ(cascade_prefilter(d, c.syndrome, out, parity, scratch), c.accepted);
    // The output is compared only on acceptance; a refused pre-filter makes no promise about out.
    if (c.accepted) {
      EXPECT_EQ(out, expected);
    }

    EXPECT_EQ(cascade_decode(d, c.syndrome), expected);
    // One decode per case, so exactly one of the two counters moves, by one.
    EXPECT_EQ(d.counters->prefilter_hits.load(), c.accepted ? 1u : 0u);
    EXPECT_EQ(d.counters->escalations.load(), c.accepted ? 0u : 1u);
  }
}

TEST(CascadePrefilter, ThresholdZeroEscalatesEverySyndromeWithADefect) {
  // Distance 5 gives 25 qubits; 60 rows at rate 0.05.
  const CheckList checks = rotated_planar_z(5);
  const Bytes flat = random_syndromes(checks, 25, 60, 0.05, 11);
  // Threshold 0 refuses every correction of weight 1 or more, and any row with a defect needs at
  // least one qubit.
  const CascadeDecoder d = build(checks, EscalationKind::kBlossom, 0);
  uint64_t nonzero = 0;
  for (size_t i = 0; i < 60; ++i) {
    const Bytes s = row(flat, i, d.n_checks);
    if (weight(s) > 0) ++nonzero;
    // reference_decode reads the same threshold 0 from the decoder and so also always escalates.
    EXPECT_EQ(cascade_decode(d, s), reference_decode(d, checks, s));
  }
  ASSERT_GT(nonzero, 0u);
  EXPECT_EQ(d.counters->prefilter_hits.load(), 0u);
  // All-zero rows count as nothing, so escalations equal exactly the rows with a defect.
  EXPECT_EQ(d.counters->escalations.load(), nonzero);
}

TEST(CascadePrefilter, UnfaithfulCorrectionIsEscalatedWhateverItsWeight) {
  struct Case {
    const char* name;
    CheckList checks;
    Bytes syndrome;
  };
  const std::vector<Case> cases = {
      // No boundary: a lone defect's cluster never becomes neutral.
      {"odd defects on a ring", CheckList::from_nested({{0, 1}, {1, 2}, {2, 0}}), {0, 1, 0}},
      // Growth stops at its round limit long before the boundary is reached.
      {"defect beyond the growth limit", tail_chain(40), tail_chain_syndrome(40, {39})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Threshold 1000 makes weight irrelevant, so only the syndrome check can cause the refusal.
    const CascadeDecoder d = build(c.checks, EscalationKind::kBlossom, 1000);
    Bytes out(d.n_qubits, 0), parity(d.n_checks, 0);
    uf::UfScratch scratch;
    EXPECT_FALSE(cascade_prefilter(d, c.syndrome, out, parity, scratch));
    // The escalation decoder's answer is returned even where it, too, cannot match the syndrome.
    EXPECT_EQ(cascade_decode(d, c.syndrome), escalation_decode(d, c.syndrome));
    EXPECT_EQ(counts(d).hits, 0u);
    EXPECT_EQ(counts(d).escalations, 1u);
  }
}

TEST(CascadePrefilter, SyndromeBytesMeanTheirLowestBit) {
  // A row of bytes without a low bit has no defect; it is not all zero either, so it counts as
  // settled by the pre-filter. Bytes 3 and 255 are defects like 1.
  const CascadeDecoder d = build(CheckList::from_nested({{0, 1}, {1, 2}, {2, 3}}));
  // out starts at 9 so that the accepted zero correction is seen to overwrite it.
  Bytes out(d.n_qubits, 9), parity(d.n_checks, 0);
  uf::UfScratch scratch;
  EXPECT_TRUE(cascade_prefilter(d, Bytes{0, 2, 0}, out, parity, scratch));
  EXPECT_EQ(out, Bytes(d.n_qubits, 0));
  // An empty syndrome has no defect either and is also accepted.
  EXPECT_TRUE(cascade_prefilter(d, Bytes{}, out, parity, scratch));
  EXPECT_EQ(cascade_decode(d, Bytes{0, 2, 0}), Bytes(d.n_qubits, 0));
  // 3 keeps its low bit and 2 loses it, so {3, 0, 2} reads as {1, 0, 0}.
  EXPECT_EQ(cascade_decode(d, Bytes{3, 0, 2}), cascade_decode(d, Bytes{1, 0, 0}));
  EXPECT_EQ(cascade_decode(d, Bytes{1, 255, 0}), cascade_decode(d, Bytes{1, 1, 0}));
  // None of these rows reaches the escalation decoder.
  EXPECT_EQ(counts(d).escalations, 0u);
}

TEST(CascadePrefilter, WithoutPreFilterEverySyndromeWithADefectIsEscalated) {
  // Qubit 0 lies in three checks: the pre-filter graph is refused.
  const CheckList checks = CheckList::from_nested({{0, 1}, {0, 2}, {0, 3}});
  for (EscalationKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    const CascadeDecoder single = build(checks, kind, 1000);
    // The cascade built, but without a pre-filter.
    ASSERT_FALSE(single.prefilter.has_value());
    Bytes flat;
    uint64_t nonzero = 0;
    // All 8 syndromes over the 3 checks, one bit of the loop counter per check.
    for (uint32_t bits = 0; bits < 8; ++bits) {
      const Bytes s = {uint8_t(bits & 1), uint8_t((bits >> 1) & 1), uint8_t((bits >> 2) & 1)};
      flat.insert(flat.end(), s.begin(), s.end());
      // Seven of the eight rows have a defect and must each count one escalation.
      nonzero += bits != 0;
      const Bytes c = cascade_decode(single, s);
      EXPECT_EQ(parity(checks, c), s);  // every syndrome of this code has a solution
      EXPECT_EQ(c, escalation_decode(single, s));
    }
    EXPECT_EQ(counts(single).hits, 0u);
    EXPECT_EQ(counts(single).escalations, nonzero);
    EXPECT_EQ(cascade_prefilter_hit_rate(single), 0.0);

    // A separate decoder, so the batch's counts start from zero and can be compared with those of
    // the single decodes.
    const CascadeDecoder batch = build(checks, kind, 1000);
    auto out = cascade_batch_decode(batch, flat, 8);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(counts(batch).hits, 0u);
    EXPECT_EQ(counts(batch).escalations, nonzero);
  }
}

TEST(CascadePrefilter, GrownScratchDecodesWithoutAllocating) {
  const CheckList checks = rotated_planar_z(7);
  const CascadeDecoder d = build(checks);
  // Distance 7 gives 49 qubits; 40 rows at rate 0.04.
  const Bytes flat = random_syndromes(checks, 49, 40, 0.04, 5);
  Bytes out(d.n_qubits), parity(d.n_checks);
  uf::UfScratch scratch;
  // The first pass grows the scratch and internal buffers to whatever these rows need.
  for (size_t i = 0; i < 40; ++i) (void)cascade_prefilter(d, row(flat, i, d.n_checks), out, parity, scratch);
  std::vector<Bytes> rows;
  // Rows are copied out before counting starts, because row() itself allocates.
  for (size_t i = 0; i < 40; ++i) rows.push_back(row(flat, i, d.n_checks));
  const long before = sylvix::testing::allocation_count();
  for (const Bytes& s : rows) (void)cascade_prefilter(d, s, out, parity, scratch);
  // The second pass over the same rows must find every buffer already large enough.
  EXPECT_EQ(sylvix::testing::allocation_count() - before, 0);
}

// ---- Single decodes -----------------------------------------------------------------------------

TEST(CascadeDecode, AllZeroSyndromeReturnsZerosAndCountsNothing) {
  const CheckList checks = rotated_planar_z(3);
  for (EscalationKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    const CascadeDecoder d = build(checks, kind);
    EXPECT_EQ(cascade_decode(d, Bytes(d.n_checks, 0)), Bytes(d.n_qubits, 0));
    // Even with a time budget an all-zero row returns at once.
    EXPECT_EQ(cascade_decode_timed(d, Bytes(d.n_checks, 0), 5.0), Bytes(d.n_qubits, 0));
    // An empty syndrome yields n_qubits zeros, not an empty vector.
    EXPECT_EQ(cascade_decode(d, Bytes{}), Bytes(d.n_qubits, 0));
    EXPECT_EQ(counts(d), (Counts{0, 0, 0, 0}));
  }
}

TEST(CascadeDecode, MatchesTheReferenceAndReproducesTheSyndromeOnPlanarCodes) {
  // Distance 11: isolated defects far enough from the boundary to need heavy corrections.
  const CheckList checks = rotated_planar_z(11);
  // Distance 11 gives 121 qubits; 200 rows at rate 0.03.
  const Bytes flat = random_syndromes(checks, 121, 200, 0.03, 21);
  for (EscalationKind kind : kKinds) {
    // Runs once with the default threshold and once with threshold 2, which sends far more rows to
    // the escalation decoder.
    for (std::optional<uint64_t> max_accept : {std::optional<uint64_t>{}, std::optional<uint64_t>{2}}) {
      SCOPED_TRACE(std::string(kind_name(kind)) + (max_accept ? " threshold 2" : " default threshold"));
      const CascadeDecoder d = build(checks, kind, max_accept);
      uint64_t accepted = 0, escalated = 0;
      for (size_t i = 0; i < 200; ++i) {
        const Bytes s = row(flat, i, d.n_checks);
        bool acc = false;
        const Bytes expected = reference_decode(d, checks, s, &acc);
        const Bytes got = cascade_decode(d, s);
        ASSERT_EQ(got, expected) << "row " << i;
        EXPECT_EQ(parity(checks, got), s) << "row " << i;
        // Only rows with a defect are counted, matching what the decoder's counters record.
        if (weight(s) > 0) (acc ? accepted : escalated) += 1;
      }
      // Both paths must have run, or the comparisons below would leave one of them untested.
      ASSERT_GT(accepted, 0u);
      ASSERT_GT(escalated, 0u);
      EXPECT_EQ(counts(d).hits, accepted);
      EXPECT_EQ(counts(d).escalations, escalated);
      // The hit rate is hits over hits plus escalations; zero rows are left out of the
      // denominator.
      EXPECT_DOUBLE_EQ(cascade_prefilter_hit_rate(d),
                       static_cast<double>(accepted) / static_cast<double>(accepted + escalated));
    }
  }
}

TEST(CascadeDecode, TimedDecodeWithBlossomEscalationEqualsDecode) {
  const CheckList checks = rotated_planar_z(5);
  const Bytes flat = random_syndromes(checks, 25, 80, 0.1, 3);
  // Threshold 1 escalates any row whose correction needs two or more qubits.
  const CascadeDecoder d = build(checks, EscalationKind::kBlossom, 1);
  for (size_t i = 0; i < 80; ++i) {
    const Bytes s = row(flat, i, d.n_checks);
    const Bytes plain = cascade_decode(d, s);
    // Blossom ignores the budget, whether it is zero, negative, NaN or huge.
    for (double budget : {0.0, -1.0, std::nan(""), 1e9})
      EXPECT_EQ(cascade_decode_timed(d, s, budget), plain) << "row " << i << " budget " << budget;
  }
  EXPECT_GT(counts(d).escalations, 0u);  // the escalation path was exercised
}

TEST(CascadeDecode, TimedDecodeHandsTheBudgetToBpOsd) {
  // Threshold 0 escalates everything, so every non-zero row shows the BP-OSD timed decode.
  const CheckList checks = rotated_planar_z(5);
  const Bytes flat = random_syndromes(checks, 25, 80, 0.1, 4);
  const CascadeDecoder d = build(checks, EscalationKind::kBpOsd, 0);
  const BpOsdDecoder& bp = std::get<BpOsdDecoder>(d.escalation);
  bool budget_mattered = false;
  for (size_t i = 0; i < 80; ++i) {
    const Bytes s = row(flat, i, d.n_checks);
    // Budget 0 leaves BP no time, so the result is whatever BP-OSD's timed decode gives with that
    // budget.
    const Bytes no_bp = cascade_decode_timed(d, s, 0.0);
    EXPECT_EQ(no_bp, algebraic::bp_osd_decode_timed(bp, s, 0.0)) << "row " << i;
    // A budget of 1e12 is never reached and behaves like the untimed decode.
    EXPECT_EQ(cascade_decode_timed(d, s, 1e12), cascade_decode(d, s)) << "row " << i;
    budget_mattered = budget_mattered || no_bp != cascade_decode(d, s);
  }
  EXPECT_TRUE(budget_mattered);  // otherwise the comparison above proves nothing
}

TEST(CascadeDecode, WrongLengthSyndromeGivesZerosWithoutReadingPastIt) {
  const CheckList checks = CheckList::from_nested({{0, 1}, {1, 2}, {2, 3}});
  for (EscalationKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    const CascadeDecoder d = build(checks, kind);
    // Exact-size heap buffers, so a read past the end is caught by the address sanitizer.
    const Bytes shorter = {0, 1};
    const Bytes longer = {0, 1, 0, 1};
    EXPECT_EQ(cascade_decode(d, shorter), Bytes(d.n_qubits, 0));
    EXPECT_EQ(cascade_decode_timed(d, longer, 1.0), Bytes(d.n_qubits, 0));
    EXPECT_EQ(counts(d).hits, 0u);
    // Rows of the wrong length give zeros yet still count as escalations, one for each call.
    EXPECT_EQ(counts(d).escalations, 2u);

    // A batch buffer that ends inside row 2: that row has two bytes, both read as they are.
    const Bytes flat = {0, 1, 0, /**/ 0, 0, 0, /**/ 1, 0};
    auto out = cascade_batch_decode(d, flat, 3);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 3 * d.n_qubits);
    EXPECT_EQ(row(*out, 0, d.n_qubits), cascade_decode(d, Bytes{0, 1, 0}));
    EXPECT_EQ(row(*out, 1, d.n_qubits), Bytes(d.n_qubits, 0));
    // That short last row is treated like any wrong-length syndrome and yields zeros.
    EXPECT_EQ(row(*out, 2, d.n_qubits), Bytes(d.n_qubits, 0));
  }
}

// ---- Batches ------------------------------------------------------------------------------------

TEST(CascadeBatch, EmptyBatchReturnsNothingAndCountsNothing) {
  for (EscalationKind kind : kKinds) {
    const CascadeDecoder d = build(rotated_planar_z(3), kind);
    // Zero rows over an empty buffer.
    auto out = cascade_batch_decode(d, {}, 0);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(counts(d), (Counts{0, 0, 0, 0}));
  }
}

TEST(CascadeBatch, AllZeroRowsReturnZerosAndCountNothing) {
  for (EscalationKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    const CascadeDecoder d = build(rotated_planar_z(5), kind);
    // Batches of 3 and 300 rows, both all zero.
    for (size_t batch : {size_t{3}, size_t{300}}) {
      // The 2.0 budget is passed but never used, since no row has a defect.
      auto out = cascade_batch_decode(d, Bytes(batch * d.n_checks, 0), batch, 2.0);
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(*out, Bytes(batch * d.n_qubits, 0));
    }
    EXPECT_EQ(counts(d), (Counts{0, 0, 0, 0}));
  }
}

TEST(CascadeBatch, CountersAddBatchMinusZerosMinusEscalationsAndTheEscalations) {
  // Rows of the tail chain whose fate is known: lone defects on checks 0..3 are accepted
  // (weight <= 4), on checks 4..7 escalated (weight 5..8).
  constexpr uint32_t kN = 12;
  const CheckList checks = tail_chain(kN);
  struct Case {
    const char* name;
    size_t zeros, accepted, escalated;
  };
  const std::vector<Case> cases = {
      {"serial escalations", 5, 40, 3},
      {"parallel escalations", 70, 150, 90},
      {"only escalations", 0, 0, 4},
      {"no escalation", 2, 9, 0},
  };
  for (EscalationKind kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind_name(kind)) + ": " + c.name);
      // A fixed seed makes the shuffle, and hence each row's fate, repeatable.
      std::mt19937 rng(7);
      std::vector<int> fates;
      fates.insert(fates.end(), c.zeros, 0);
      fates.insert(fates.end(), c.accepted, 1);
      fates.insert(fates.end(), c.escalated, 2);
      std::shuffle(fates.begin(), fates.end(), rng);
      Bytes flat;
      for (size_t i = 0; i < fates.size(); ++i) {
        Bytes s(kN, 0);
        // Row i's defect goes on check i % 4 (0..3), whose correction weight is at most 4, so the
        // default threshold accepts it.
        if (fates[i] == 1) s[i % 4] = 1;
        // On check 4 + i % 4 the weight is 5..8, above the one-defect threshold of 4, so the row
        // escalates.
        if (fates[i] == 2) s[4 + i % 4] = 1;
        flat.insert(flat.end(), s.begin(), s.end());
      }
      const CascadeDecoder d = build(checks, kind);
      // The counters sit behind a pointer, so they can be set through a const decoder; starting
      // them at 1000 and 2000 shows that a batch adds to them rather than overwriting them.
      d.counters->prefilter_hits = 1000;  // the batch adds to what is there
      d.counters->escalations = 2000;
      auto out = cascade_batch_decode(d, flat, fates.size());
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(d.counters->prefilter_hits.load(), 1000 + c.accepted);
      EXPECT_EQ(d.counters->escalations.load(), 2000 + c.escalated);
      if (c.escalated == 0) {
        // With no escalation the escalation clock must never have been started.
        EXPECT_EQ(d.counters->escalation_wall_ns.load(), 0u);
      }
      for (size_t i = 0; i < fates.size(); ++i)
        EXPECT_EQ(parity(checks, row(*out, i, d.n_qubits)), row(flat, i, kN)) << "row " << i;
    }
  }
}

TEST(CascadeBatch, BatchEqualsDecodeRowByRowOnPlanarCodes) {
  const CheckList checks = rotated_planar_z(11);
  constexpr size_t kBatch = 500;
  // 500 rows at rate 0.03 on 121 qubits.
  const Bytes flat = random_syndromes(checks, 121, kBatch, 0.03, 99);
  for (EscalationKind kind : kKinds) {
    // Runs untimed and with a budget of 1e12, which should never be reached.
    for (std::optional<double> budget : {std::optional<double>{}, std::optional<double>{1e12}}) {
      SCOPED_TRACE(std::string(kind_name(kind)) + (budget ? " timed" : ""));
      const CascadeDecoder batch = build(checks, kind);
      // A second, independent decoder for the row-by-row decodes, so the two sets of counters can
      // be compared.
      const CascadeDecoder single = build(checks, kind);
      auto out = cascade_batch_decode(batch, flat, kBatch, budget);
      ASSERT_TRUE(out.ok());
      ASSERT_EQ(out->size(), kBatch * batch.n_qubits);
      for (size_t i = 0; i < kBatch; ++i) {
        const Bytes s = row(flat, i, batch.n_checks);
        const Bytes got = row(*out, i, batch.n_qubits);
        ASSERT_EQ(got, cascade_decode(single, s)) << "row " << i;
        EXPECT_EQ(parity(checks, got), s) << "row " << i;
      }
      // At least four escalations in the batch.
      EXPECT_GE(counts(batch).escalations, 4u);  // the parallel escalation path ran
      EXPECT_GT(counts(batch).hits, 0u);
      EXPECT_EQ(counts(batch).hits, counts(single).hits);
      EXPECT_EQ(counts(batch).escalations, counts(single).escalations);
    }
  }
}

TEST(CascadeBatch, TimedBatchGivesEveryBpOsdEscalationItsOwnBudget) {
  // Threshold 0 escalates every row with a defect, in parallel.
  const CheckList checks = rotated_planar_z(5);
  constexpr size_t kBatch = 120;
  const Bytes flat = random_syndromes(checks, 25, kBatch, 0.1, 8);
  // Threshold 0 escalates every row with a defect.
  const CascadeDecoder d = build(checks, EscalationKind::kBpOsd, 0);
  auto timed = cascade_batch_decode(d, flat, kBatch, 0.0);
  auto plain = cascade_batch_decode(d, flat, kBatch);
  ASSERT_TRUE(timed.ok());
  ASSERT_TRUE(plain.ok());
  // Budget 0 must change at least one row, or a timed batch equal to the plain batch would also
  // pass.
  ASSERT_NE(*timed, *plain);  // otherwise the comparison below proves nothing
  for (size_t i = 0; i < kBatch; ++i)
    EXPECT_EQ(row(*timed, i, d.n_qubits), cascade_decode_timed(d, row(flat, i, d.n_checks), 0.0)) << "row " << i;
}

TEST(CascadeBatch, ZeroQubitDecoderGivesAnEmptyResult) {
  // Qubit 5 is beyond n_qubits 0: blossom ignores it, the pre-filter cannot be built.
  const CascadeDecoder d = build(CheckList::from_nested({{5}, {5}}), EscalationKind::kBlossom, std::nullopt, 0);
  ASSERT_EQ(d.n_qubits, 0u);
  // Rows {1, 1}, {0, 1} and {0, 0}: two of them have a defect.
  auto out = cascade_batch_decode(d, Bytes{1, 1, 0, 1, 0, 0}, 3);
  ASSERT_TRUE(out.ok());
  // Three rows of zero qubits give zero output bytes.
  EXPECT_TRUE(out->empty());
  // The two rows with a defect still count as escalations.
  EXPECT_EQ(counts(d).escalations, 2u);
}

TEST(CascadeBatch, FailingWorkerFailsTheBatchAndLeavesCountersUnchanged) {
  // The tail chain has 613 checks and 700 qubits (87 of them unused). A pre-filter task's parity
  // buffer is the only 613-byte allocation of a batch, and a BP-OSD escalation task's workspace
  // the first of 700 bytes.
  constexpr uint32_t kN = 613;
  const CheckList checks = tail_chain(kN);
  Bytes flat;
  // Row i has a lone defect on check i % 8, so all 200 rows have one.
  for (uint32_t i = 0; i < 200; ++i) {
    Bytes s(kN, 0);
    s[i % 8] = 1;
    flat.insert(flat.end(), s.begin(), s.end());
  }
  struct Case {
    const char* name;
    EscalationKind kind;
    size_t fail_size;
  };
  const std::vector<Case> cases = {
      {"pre-filter task", EscalationKind::kBlossom, kN},
      {"pre-filter task", EscalationKind::kBpOsd, kN},
      {"escalation task", EscalationKind::kBpOsd, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + kind_name(c.kind));
    // Builds with threshold 0 and n_qubits 700.
    const CascadeDecoder d = build(checks, c.kind, 0, 700);  // threshold 0: every row escalates
    ASSERT_TRUE(cascade_batch_decode(d, flat, 200).ok());     // warms the pool and thread caches
    const Counts before = counts(d);
    // Arms failure for allocations of the chosen size, so that exactly one kind of worker task
    // fails.
    sylvix::testing::fail_allocations_of_size(c.fail_size);
    auto out = cascade_batch_decode(d, flat, 200);
    // Disarmed before any ASSERT, so an early exit from the test cannot leave it armed.
    sylvix::testing::fail_allocations_of_size(0);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, "escalation-index mutex poisoned");
    // A failed batch adds nothing to the counters.
    EXPECT_EQ(counts(d), before);
    // The decoder is unharmed.
    auto again = cascade_batch_decode(d, flat, 200);
    ASSERT_TRUE(again.ok());
    // Threshold 0 and a defect in every row make all 200 rows escalate.
    EXPECT_EQ(counts(d).escalations, before.escalations + 200);
  }
}

TEST(CascadeBatch, OutputTooLargeToAllocateIsRefused) {
  // n_qubits 2^20, so each row of corrections is a mebibyte.
  const CascadeDecoder d = build(CheckList::from_nested({{0, 1}, {1, 2}}), EscalationKind::kBlossom, std::nullopt, 1u << 20);
  // Never read: the output size is checked first.
  const size_t batch = std::numeric_limits<size_t>::max() / 1024;
  auto out = cascade_batch_decode(d, Bytes(2, 0), batch);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, core::ErrorKind::kResource);
  // The message gives the exact product of rows and 2^20 bytes, which exceeds size_t, instead of a
  // wrapped value.
  EXPECT_EQ(out.error().message,
            "batch of 18014398509481983 shots is too large: 18889465931478579806208 correction bytes cannot be "
            "allocated");
  // The refusal happens before any counting.
  EXPECT_EQ(counts(d), (Counts{0, 0, 0, 0}));
}

TEST(CascadeDecode, SteadyStateSingleDecodeAllocatesOnlyItsOutput) {
  const CheckList checks = rotated_planar_z(7);
  // Distance 7 gives 49 qubits.
  const CascadeDecoder d = build(checks);
  Bytes e(d.n_qubits, 0);
  e[24] = 1;  // the centre qubit: two neighbouring defects
  // The syndrome has two defects, which the pre-filter settles.
  const Bytes s = parity(checks, e);
  (void)cascade_decode(d, s);
  const uint64_t hits = counts(d).hits;
  ASSERT_EQ(hits, 1u);  // the pre-filter settles it
  const long before = sylvix::testing::allocation_count();
  (void)cascade_decode(d, s);
  // The second decode allocates exactly once, for the vector it returns.
  EXPECT_EQ(sylvix::testing::allocation_count() - before, 1);
}

}  // namespace
}  // namespace sylvix::composite
