/*
 * Tests build_observable_decoder on a 4 x 5 grid detector model with seeded random weights and
 * observables. The packed batch path is compared bit by bit with per-shot corrections folded
 * through each observable. Every matching backend must reproduce the syndrome of any single fault,
 * and 'auto' must pick its backend from the model's shape. Bad arguments must fail with their
 * exact messages, and BP-OSD priors are checked at the end.
 */
#include "composite/observable_decoder.h"

#include "test_codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace sylvix::composite {
namespace {

using core::CheckList;
using sylvix::testing::Bytes;
using sylvix::testing::grid_checks;

// A grid model with two extra detectors that no mechanism flips (one in the middle, one last),
// so the detector count is not a multiple of 8 and the detector-to-check map has holes.
struct Model {
  // Check c lists the error mechanisms (qubit indices) that flip detector c.
  CheckList detectors;
  // One past the highest qubit any detector names; observables may only use indices below it.
  uint64_t n_qubits = 0;
  std::vector<double> weights;
  CheckList observables;
};

// Seed 7 makes the weights and observable supports the same on every call with the same n_obs. An
// empty check goes in before grid check 7 and another at the end.
Model grid_model(uint32_t n_obs) {
  const auto nested = grid_checks(4, 5);
  Model m;
  for (size_t c = 0; c < nested.size(); ++c) {
    if (c == 7) m.detectors.push_check({});
    m.detectors.push_check(std::span<const uint32_t>(nested[c]));
  }
  m.detectors.push_check({});
  // Derived from the qubits the detectors actually use, so a qubit in no check would not be
  // counted.
  for (uint32_t q : m.detectors.qubits) m.n_qubits = std::max<uint64_t>(m.n_qubits, q + 1);
  std::mt19937 rng(7);
  // rng() % 400 / 100.0 ranges from 0.00 to 3.99, so every weight lies in [1.00, 4.99].
  for (uint64_t q = 0; q < m.n_qubits; ++q) m.weights.push_back(1.0 + (rng() % 400) / 100.0);
  for (uint32_t o = 0; o < n_obs; ++o) {
    std::vector<uint32_t> qs;
    for (uint32_t q = 0; q < m.n_qubits; ++q) {
      // Each qubit joins an observable with a chance of about one in three.
      if (rng() % 3 == 0) qs.push_back(q);
    }
    m.observables.push_check(std::span<const uint32_t>(qs));
  }
  return m;
}

ObservableDecoder build(const Model& m, std::string_view name) {
  auto r = build_observable_decoder(m.detectors, m.n_qubits, m.weights, m.observables, name);
  // The build error's message is streamed before value() is taken, so a failed build reports why.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return std::move(r).value();
}

TEST(ObservableDecoder, PackedBatchEqualsShotByShotDecodingAndTheObservableProduct) {
  // 1 and 3 observables fit in one output byte; 70 need 9 bytes, whose last byte has 2 padding
  // bits that are checked below.
  for (uint32_t n_obs : {1u, 3u, 70u}) {
    const Model m = grid_model(n_obs);
    const size_t n_det = m.detectors.n_checks();
    // packed_bytes rounds a bit count up to whole bytes. Shot s's events sit at bytes [s*in_bytes,
    // (s+1)*in_bytes), with detector i at bit i % 8 of byte i / 8.
    const size_t in_bytes = packed_bytes(n_det), out_bytes = packed_bytes(n_obs);
    std::mt19937 rng(n_obs);
    const size_t shots = 150;
    std::vector<uint8_t> packed(shots * in_bytes, 0);
    std::vector<Bytes> unpacked(shots, Bytes(n_det, 0));
    for (size_t s = 0; s < shots; ++s) {
      for (size_t i = 0; i < n_det; ++i) {
        // Each detector fires with a chance of about one in six, so syndromes need not come from
        // any single fault.
        if (rng() % 6 == 0) {
          unpacked[s][i] = 1;
          packed[s * in_bytes + i / 8] |= uint8_t(1u << (i % 8));
        }
      }
      // Bit 7 of the last byte lands in padding only because n_det % 8 != 0, as asserted next. If
      // n_det were a multiple of 8, it would set a real detector.
      packed[s * in_bytes + in_bytes - 1] |= 0x80;  // a padding bit, ignored (n_det % 8 != 0)
    }
    ASSERT_NE(n_det % 8, 0u);
    for (const char* name : {"unionfind", "blossom", "sparse_blossom", "cascade", "bposd", "auto"}) {
      SCOPED_TRACE(name);
      const ObservableDecoder d = build(m, name);
      auto got = observable_decode_packed(d, packed, shots);
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->size(), shots * out_bytes);
      for (size_t s = 0; s < shots; ++s) {
        Bytes corr(m.n_qubits, 0);
        observable_decode_correction(d, unpacked[s], corr);
        for (uint32_t o = 0; o < n_obs; ++o) {
          uint8_t bit = 0;
          // The expected bit is the parity of the correction over the observable's qubits; the
          // packed path must report it without returning the correction.
          for (uint32_t q : m.observables.check(o)) bit ^= corr[q] & 1u;
          ASSERT_EQ(((*got)[s * out_bytes + o / 8] >> (o % 8)) & 1u, bit) << "shot " << s << " observable " << o;
        }
        // Padding bits above n_obs in each shot's last output byte must stay zero.
        for (uint32_t o = n_obs; o < out_bytes * 8; ++o) ASSERT_EQ(((*got)[s * out_bytes + o / 8] >> (o % 8)) & 1u, 0u);
      }
    }
  }
}

// For each qubit, the syndrome of a lone flip on it is decoded. The correction need only reproduce
// that syndrome, not equal the single flip.
TEST(ObservableDecoder, MatchingBackendsCorrectEverySingleFault) {
  const Model m = grid_model(2);
  for (const char* name : {"unionfind", "blossom", "sparse_blossom", "cascade", "bposd"}) {
    SCOPED_TRACE(name);
    const ObservableDecoder d = build(m, name);
    for (uint32_t q = 0; q < m.n_qubits; ++q) {
      Bytes syn(m.detectors.n_checks(), 0);
      for (size_t c = 0; c < m.detectors.n_checks(); ++c) {
        // syn[c] is the parity of how many times qubit q appears in check c.
        for (uint32_t x : m.detectors.check(c)) syn[c] ^= x == q;
      }
      Bytes corr(m.n_qubits, 0);
      observable_decode_correction(d, syn, corr);
      Bytes again(m.detectors.n_checks(), 0);
      for (size_t c = 0; c < m.detectors.n_checks(); ++c) {
        // The returned correction's syndrome is recomputed the same way, for comparison.
        for (uint32_t x : m.detectors.check(c)) again[c] ^= corr[x];
      }
      EXPECT_EQ(again, syn) << "qubit " << q;
    }
  }
}

TEST(ObservableDecoder, AutoPicksMatchingForGraphLikeModelsAndBpOsdOtherwise) {
  Model m = grid_model(1);
  EXPECT_EQ(build(m, "auto").kind, ObservableBackend::kSparseBlossom);
  // Qubit 0 was in two checks, so the model was graph-like; two more checks on it make 'auto'
  // choose BP-OSD instead of sparse blossom.
  m.detectors.push_check({0});
  m.detectors.push_check({0});  // qubit 0 now lies in four checks
  EXPECT_EQ(build(m, "auto").kind, ObservableBackend::kBpOsd);
  EXPECT_STREQ(observable_backend_name(ObservableBackend::kBpOsd), "bposd");
}

TEST(ObservableDecoder, NoObservablesGiveEmptyRows) {
  const Model m = grid_model(0);
  const ObservableDecoder d = build(m, "blossom");
  // 0xFF sets every detector and padding bit; with no observables each shot's output row is zero
  // bytes wide, so the whole result is empty.
  std::vector<uint8_t> packed(5 * packed_bytes(m.detectors.n_checks()), 0xFF);
  auto got = observable_decode_packed(d, packed, 5);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(ObservableDecoder, BadInputIsRefusedWithItsMessage) {
  const Model m = grid_model(2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> negative = m.weights;
  negative[3] = -1.0;
  std::vector<double> not_finite = m.weights;
  not_finite[2] = nan;
  CheckList bad_obs;
  // 999 is far above n_qubits, so this observable names a mechanism that does not exist.
  bad_obs.push_check({0, 999});
  CheckList none;
  CheckList empty_only;
  // One check with no members: a detector exists, but no mechanism flips it.
  empty_only.push_check({});
  struct Case {
    const CheckList& detectors;
    uint64_t n_qubits;
    std::vector<double> weights;
    const CheckList& observables;
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {m.detectors, m.n_qubits, m.weights, m.observables, "mwpm",
       "unknown decoder 'mwpm': expected 'auto', 'unionfind', 'blossom', 'sparse_blossom', 'cascade' or 'bposd'"},
      {none, m.n_qubits, m.weights, m.observables, "auto", "the model has no detectors: there is nothing to decode"},
      {m.detectors, 0, {}, none, "auto", "the model has no error mechanisms: there is nothing to decode"},
      {m.detectors, m.n_qubits, {1.0}, m.observables, "auto",
       "weights has 1 entries, expected one per error mechanism (" + std::to_string(m.n_qubits) + ")"},
      {m.detectors, m.n_qubits, negative, m.observables, "auto",
       "weight of error mechanism 3 must be finite and >= 0, got -1"},
      {m.detectors, m.n_qubits, not_finite, m.observables, "auto",
       "weight of error mechanism 2 must be finite and >= 0, got NaN"},
      {m.detectors, m.n_qubits, m.weights, bad_obs, "auto",
       "error mechanism 999 in observable 0 is out of range (n_qubits = " + std::to_string(m.n_qubits) + ")"},
      {empty_only, 1, {1.0}, none, "auto", "no error mechanism flips a detector: there is nothing to decode"},
  };
  // Each case must fail with exactly its message; ASSERT_FALSE stops at the first case that
  // builds, since value-less errors cannot be read.
  for (const Case& c : cases) {
    auto r = build_observable_decoder(c.detectors, c.n_qubits, c.weights, c.observables, c.name);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  const ObservableDecoder d = build(m, "auto");
  // The message asks for 3 bytes per shot, so 2 shots need 6 bytes; 7 bytes is refused rather than
  // trimmed.
  std::vector<uint8_t> packed(7, 0);
  auto r = observable_decode_packed(d, packed, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "bit-packed detection events hold 7 bytes, expected 2 shots x 3 bytes");
}

// Syndrome 1 on check {0, 1} is explained by flipping either qubit. The qubit with the smaller
// prior log-likelihood ratio is flipped: priors {1, 5} pick qubit 0 and {5, 1} pick qubit 1.
TEST(BpOsdPriors, PerQubitPriorsDecideBetweenEquivalentCorrections) {
  CheckList checks;
  checks.push_check({0, 1});
  auto d = algebraic::build_bp_osd(checks, std::nullopt, 0.1);
  ASSERT_TRUE(d.ok());
  const Bytes syn{1};
  for (auto [priors, expected] : {std::pair{std::vector<double>{1.0, 5.0}, Bytes{1, 0}},
                                  std::pair{std::vector<double>{5.0, 1.0}, Bytes{0, 1}}}) {
    ASSERT_TRUE(algebraic::set_qubit_priors(*d, priors).ok());
    EXPECT_EQ(algebraic::bp_osd_decode(*d, syn), expected);
  }
  const std::vector<double> three{1.0, 1.0, 1.0};
  EXPECT_EQ(algebraic::set_qubit_priors(*d, three).error().message,
            "expected 2 prior log-likelihood ratios (one per qubit), got 3");
  const std::vector<double> inf{1.0, std::numeric_limits<double>::infinity()};
  EXPECT_EQ(algebraic::set_qubit_priors(*d, inf).error().message,
            "prior log-likelihood ratio of qubit 1 must be finite, got inf");
  // Both refused calls leave the last accepted priors {5, 1} in place.
  EXPECT_EQ(d->qubit_prior, (std::vector<double>{5.0, 1.0}));  // unchanged on failure
}

}  // namespace
}  // namespace sylvix::composite
