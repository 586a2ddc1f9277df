#include "temporal/space_time_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "core/format.h"
#include "test_codes.h"
#include "unionfind/uf_core.h"

namespace sylvix::temporal {
namespace {

using core::CheckList;
using testing::Bytes;
using testing::Nested;

struct Spec {
  Nested checks;
  Bytes types;
  uint64_t rounds = 3;
  std::vector<double> p_data;
  std::vector<double> p_meas;
  std::optional<uint32_t> n_qubits;
};

core::Result<SpaceTimeDecoder> build(const Spec& s) {
  return build_space_time(CheckList::from_nested(s.checks), s.types, s.rounds, s.p_data, s.p_meas, s.n_qubits);
}

SpaceTimeDecoder build_ok(const Spec& s) {
  auto d = build(s);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message);
  return std::move(d).value();
}

// Repetition code: checks (i, i + 1); qubits 0 and n_checks are boundary qubits.
Spec chain(uint32_t n_checks, uint64_t rounds, double p_data = 0.01, double p_meas = 0.01) {
  Spec s;
  s.checks = testing::chain_checks(n_checks + 1);
  s.types.assign(n_checks, 0);
  s.rounds = rounds;
  s.p_data.assign(n_checks + 1, p_data);
  s.p_meas.assign(n_checks, p_meas);
  return s;
}

Bytes decode_after(SpaceTimeDecoder& d, const std::vector<Bytes>& rounds) {
  space_time_reset(d);
  for (const Bytes& r : rounds) EXPECT_TRUE(space_time_update(d, r).ok());
  return space_time_decode_history(d);
}

// ---- construction ---------------------------------------------------------------------------

TEST(SpaceTimeBuild, RefusesBadArgumentsInOrderWithTheirMessages) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    Spec spec;
    std::string message;
  };
  auto with = [](Spec s, auto&& change) {
    change(s);
    return s;
  };
  const Spec ok = chain(3, 3);
  const std::vector<Case> cases = {
      {"no checks", with(ok, [](Spec& s) { s.checks.clear(); }), "check_to_qubits must be non-empty"},
      {"types length", with(ok, [](Spec& s) { s.types.pop_back(); }),
       "check_types length 2 must match check_to_qubits length 3"},
      {"zero rounds", with(ok, [](Spec& s) { s.rounds = 0; }), "n_rounds must be > 0"},
      {"p_meas length", with(ok, [](Spec& s) { s.p_meas.push_back(0.1); }),
       "p_meas length 4 must match check_to_qubits length 3"},
      {"p_data length", with(ok, [](Spec& s) { s.p_data.pop_back(); }), "p_data length 3 must match n_qubits 4"},
      {"p_data length, given n_qubits", with(ok, [](Spec& s) { s.n_qubits = 6; }),
       "p_data length 4 must match n_qubits 6"},
      {"p_data 1.0", with(ok, [](Spec& s) { s.p_data[2] = 1.0; }), "p_data[2] = 1 must be in [0.0, 1.0)"},
      {"p_data negative", with(ok, [](Spec& s) { s.p_data[0] = -0.1; }), "p_data[0] = -0.1 must be in [0.0, 1.0)"},
      {"p_data NaN", with(ok, [&](Spec& s) { s.p_data[1] = nan; }), "p_data[1] = NaN must be in [0.0, 1.0)"},
      {"p_meas NaN", with(ok, [&](Spec& s) { s.p_meas[2] = nan; }), "p_meas[2] = NaN must be in [0.0, 1.0)"},
      {"no lattice", with(ok, [](Spec& s) { s.types.assign(3, 2); }), "no non-empty check lattice could be built"},
      // Qubit 1 lies in three checks counted over both types: the fallback graph refuses it.
      {"hyperedge across types",
       Spec{{{0, 1}, {1, 2}, {1, 3}}, {0, 1, 0}, 2, std::vector<double>(4, 0.1), std::vector<double>(3, 0.1), {}},
       core::fmt(core::kMsgHyperedge, 1, 3)},
  };
  for (const Case& c : cases) {
    auto d = build(c.spec);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().message, c.message) << c.name;
  }
  // p = 0 is accepted and weighs like 1e-9.
  Spec zero = ok;
  zero.p_data[0] = 0.0;
  const SpaceTimeDecoder d = build_ok(zero);
  EXPECT_DOUBLE_EQ(space_time_weight(0.0), std::log(999999999.0));
  EXPECT_EQ(d.lattices.size(), 1u);
}

TEST(SpaceTimeBuild, LatticesSplitByTypeAndSpanEveryRound) {
  // Checks 0 and 2 are type 0, check 1 type 1, check 3 type 2 (in no lattice).
  Spec s{{{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {0, 1, 0, 2}, 3, std::vector<double>(5, 0.1), {0.1, 0.2, 0.3, 0.4}, {}};
  const SpaceTimeDecoder d = build_ok(s);
  ASSERT_EQ(d.lattices.size(), 2u);
  const SpaceTimeLattice& a = d.lattices[0];
  EXPECT_EQ(a.global, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(a.p_meas, (std::vector<double>{0.1, 0.3}));
  EXPECT_EQ(a.n_nodes(), 2u * 3 + 2);
  EXPECT_TRUE(sylvix::matching::flood_graph_valid(a.graph));
  EXPECT_TRUE(a.has_space_boundary);
  // Qubits 0, 1, 2, 3 each touch one type-0 check (boundary edges per round), qubit 4 none;
  // time edges 2 x 2, time-boundary edges 2 x 2.
  EXPECT_EQ(a.edge_weight.size(), 4u * 3 + 4 + 4);
  EXPECT_EQ(d.lattices[1].global, (std::vector<uint32_t>{1}));
  EXPECT_EQ(d.n_rounds, 3u);
}

// ---- decoding: the specified cases ---------------------------------------------------------------

TEST(SpaceTimeDecode, EmptyWindowGivesZerosAndClearsTheFallbackFlag) {
  SpaceTimeDecoder d = build_ok(chain(3, 3));
  d.last_decode_used_fallback->store(true);
  EXPECT_EQ(space_time_decode_history(d), Bytes(4, 0));
  EXPECT_FALSE(d.last_decode_used_fallback->load());
}

TEST(SpaceTimeDecode, TheWindowKeepsTheLastRoundsAndRefusesWrongLengths) {
  SpaceTimeDecoder d = build_ok(chain(3, 3));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(space_time_update(d, Bytes{static_cast<uint8_t>(i), 0, 0}).ok());
  EXPECT_EQ(d.buffered, 3u);
  const auto bad = space_time_update(d, Bytes{1, 0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "round_syndrome length 2 must match n_checks 3");
  EXPECT_EQ(d.buffered, 3u);
  // The oldest buffered round (byte 1: a defect on check 0) is its own detection event; the later
  // rounds differ from it by bit 0 only where it changes (2 is no defect, 3 is one).
  EXPECT_EQ(space_time_decode_history(d), decode_after(d, {Bytes{1, 0, 0}, Bytes{0, 0, 0}, Bytes{1, 0, 0}}));
}

TEST(SpaceTimeDecode, OneDefectLeavesThroughTheCheaperBoundarySpaceWinningATie) {
  // One check, qubit 0 its only qubit: the defect either flips qubit 0 (space boundary) or is a
  // measurement error (time boundary).
  auto decode_one = [](double p_data, double p_meas) {
    Spec s{{{0}}, {0}, 1, {p_data}, {p_meas}, {}};
    SpaceTimeDecoder d = build_ok(s);
    return decode_after(d, {Bytes{1}});
  };
  EXPECT_EQ(decode_one(0.1, 0.01), Bytes{1});  // a data error is likelier
  EXPECT_EQ(decode_one(0.1, 0.1), Bytes{1});   // a tie goes to the space boundary
  // A measurement error in the last round is likelier: nothing to flip, and the round without
  // that measurement is reproduced.
  Spec s{{{0}}, {0}, 1, {0.01}, {0.1}, {}};
  SpaceTimeDecoder d = build_ok(s);
  EXPECT_EQ(decode_after(d, {Bytes{1}}), Bytes{0});
  EXPECT_FALSE(d.last_decode_used_fallback->load());
  const SpaceTimeLattice& g = d.lattices[0];
  ASSERT_EQ(space_time_matched_edges(d)[0].size(), 1u);
  EXPECT_DOUBLE_EQ(g.edge_weight[space_time_matched_edges(d)[0][0]], space_time_weight(0.1));
}

TEST(SpaceTimeDecode, RepeatedRoundsGiveEventsOnlyInTheOldest) {
  SpaceTimeDecoder d = build_ok(chain(4, 3));
  const Bytes r{0, 1, 1, 0};
  const Bytes once = decode_after(d, {r});
  EXPECT_EQ(decode_after(d, {r, r, r}), once);
  EXPECT_EQ(once, (Bytes{0, 0, 1, 0, 0}));
  EXPECT_FALSE(d.last_decode_used_fallback->load());
}

TEST(SpaceTimeDecode, ResetEmptiesTheWindowButKeepsTheCount) {
  Spec s{{{0, 1}, {1, 2}, {2, 3}}, {0, 0, 2}, 2, std::vector<double>(4, 0.05), std::vector<double>(3, 0.05), {}};
  SpaceTimeDecoder d = build_ok(s);
  decode_after(d, {Bytes{0, 0, 1}});
  space_time_reset(d);
  EXPECT_EQ(d.buffered, 0u);
  EXPECT_EQ(d.fallback_count->load(), 1u);
}

TEST(SpaceTimeDecode, ADefectOnACheckOfNoLatticeEndsInTheFallback) {
  Spec s{{{0, 1}, {1, 2}, {2, 3}}, {0, 0, 2}, 2, std::vector<double>(4, 0.05), std::vector<double>(3, 0.05), {}};
  SpaceTimeDecoder d = build_ok(s);
  const Bytes out = decode_after(d, {Bytes{0, 0, 1}});
  EXPECT_TRUE(d.last_decode_used_fallback->load());
  EXPECT_EQ(out, uf::decode_one_shot(d.fallback, Bytes{0, 0, 1}));
}

TEST(SpaceTimeDecode, MeasurementErrorsInEarlierRoundsCancel) {
  // A check that misfires in round 1 only: two events on the same check, one time edge apart.
  SpaceTimeDecoder d = build_ok(chain(4, 4, 0.05, 0.05));
  EXPECT_EQ(decode_after(d, {Bytes(4, 0), Bytes{0, 1, 0, 0}, Bytes(4, 0), Bytes(4, 0)}), Bytes(5, 0));
  EXPECT_FALSE(d.last_decode_used_fallback->load());
  EXPECT_EQ(space_time_matched_edges(d)[0].size(), 1u);  // the time edge between rounds 1 and 2
  // A data error in round 2 persists: its two events on checks 1 and 2 stay paired in space.
  EXPECT_EQ(decode_after(d, {Bytes(4, 0), Bytes(4, 0), Bytes{0, 1, 1, 0}, Bytes{0, 1, 1, 0}}),
            (Bytes{0, 0, 1, 0, 0}));
}

// ---- the oracle: a minimum-weight explanation of the detection events --------------------------

// The smallest total weight of lattice edges whose flips give every detector node its detection
// event (boundary nodes take any parity), by trying every subset of edges.
double brute_force_weight(const SpaceTimeLattice& g, const std::vector<uint8_t>& node_event) {
  const size_t E = g.edge_weight.size();
  std::vector<std::pair<uint32_t, uint32_t>> ends(E, {UINT32_MAX, UINT32_MAX});
  for (uint32_t x = 0; x < g.n_nodes(); ++x)
    for (uint64_t k = g.graph.offset[x]; k < g.graph.offset[x + 1]; ++k) {
      auto& e = ends[g.edge_of_slot[k]];
      (e.first == UINT32_MAX ? e.first : e.second) = x;
    }
  double best = std::numeric_limits<double>::infinity();
  const uint32_t detectors = g.n_nodes() - 2;
  std::vector<uint8_t> parity(g.n_nodes());
  for (uint64_t mask = 0; mask < (uint64_t{1} << E); ++mask) {
    std::fill(parity.begin(), parity.end(), 0);
    double w = 0;
    for (size_t e = 0; e < E; ++e) {
      if (!(mask >> e & 1)) continue;
      w += g.edge_weight[e];
      parity[ends[e].first] ^= 1;
      parity[ends[e].second] ^= 1;
    }
    if (w >= best) continue;
    bool ok = true;
    for (uint32_t v = 0; v < detectors && ok; ++v) ok = parity[v] == node_event[v];
    if (ok) best = w;
  }
  return best;
}

TEST(SpaceTimeOracle, MatchingsWeighAsLittleAsTheBruteForceMinimum) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> rate(0.005, 0.3);
  int compared = 0;
  for (int trial = 0; trial < 60; ++trial) {
    // Two or three checks in a chain (or a ring, no space boundary), two or three rounds: at most 20 edges.
    const bool ring = trial % 4 == 3;
    const uint32_t C = ring ? 3 : 2 + static_cast<uint32_t>(trial % 2);
    const uint64_t R = ring || C == 3 ? 2 : 2 + trial % 2;
    Spec s;
    s.checks = ring ? testing::ring_checks(3) : testing::chain_checks(C + 1);
    const uint32_t nq = ring ? 3 : C + 1;
    s.types.assign(C, 0);
    s.rounds = R;
    for (uint32_t q = 0; q < nq; ++q) s.p_data.push_back(rate(rng));
    for (uint32_t c = 0; c < C; ++c) s.p_meas.push_back(rate(rng));
    SpaceTimeDecoder d = build_ok(s);
    const SpaceTimeLattice& g = d.lattices[0];
    ASSERT_LE(g.edge_weight.size(), 20u);
    const uint64_t T = 1 + rng() % R;
    std::vector<Bytes> rounds(T, Bytes(C));
    for (auto& r : rounds)
      for (auto& b : r) b = static_cast<uint8_t>(rng() % 2);
    space_time_reset(d);
    for (const Bytes& r : rounds) ASSERT_TRUE(space_time_update(d, r).ok());
    std::vector<uint8_t> node_event(g.n_nodes(), 0);
    for (uint64_t t = 0; t < T; ++t)
      for (uint32_t c = 0; c < C; ++c) node_event[c + t * C] = (rounds[t][c] ^ (t ? rounds[t - 1][c] : 0)) & 1;
    const double want = brute_force_weight(g, node_event);
    double got = 0;
    const auto matched = space_time_matched_edges(d);
    for (uint32_t e : matched[0]) got += g.edge_weight[e];
    EXPECT_NEAR(got, want, 1e-3) << "trial " << trial;
    ++compared;
  }
  EXPECT_EQ(compared, 60);
}

// ---- many shots --------------------------------------------------------------------------------

TEST(SpaceTimeHistories, EveryShotDecodesLikeAResetWindowAndCountsFallbacks) {
  const CheckList code = testing::rotated_planar_z(5);
  const uint64_t R = 4;
  Spec s;
  s.checks = code.to_nested();
  s.types.assign(code.n_checks(), 0);
  s.types.back() = 2;  // a last-round defect on it ends in the fallback
  s.rounds = R;
  s.p_data.assign(25, 0.02);
  s.p_meas.assign(code.n_checks(), 0.02);
  SpaceTimeDecoder d = build_ok(s);
  std::mt19937_64 rng(5);
  const size_t shots = 40, n = code.n_checks();
  Bytes flat(shots * R * n);
  for (auto& b : flat) b = rng() % 9 == 0 ? static_cast<uint8_t>(1 + rng() % 3) : 0;
  flat[R * n - 1] = 1;  // shot 0 ends with a defect on the check of no lattice
  // The decoder's own window holds something else and must stay as it is.
  ASSERT_TRUE(space_time_update(d, Bytes(n, 1)).ok());
  const uint64_t before = d.fallback_count->load();
  const Bytes out = space_time_decode_histories(d, flat.data(), shots);
  const uint64_t batch_fallbacks = d.fallback_count->load() - before;
  EXPECT_EQ(d.buffered, 1u);
  SpaceTimeDecoder single = build_ok(s);
  for (size_t i = 0; i < shots; ++i) {
    std::vector<Bytes> rounds;
    for (uint64_t t = 0; t < R; ++t) rounds.emplace_back(flat.begin() + (i * R + t) * n, flat.begin() + (i * R + t + 1) * n);
    EXPECT_EQ(Bytes(out.begin() + i * 25, out.begin() + (i + 1) * 25), decode_after(single, rounds)) << "shot " << i;
  }
  EXPECT_EQ(batch_fallbacks, single.fallback_count->load());
  EXPECT_GT(batch_fallbacks, 0u);
  EXPECT_TRUE(space_time_decode_histories(d, nullptr, 0).empty());
}

// Once the thread's working memory has grown, a decode allocates its result and nothing else.
TEST(SpaceTimeHistories, AWarmDecodeAllocatesOnlyItsResult) {
  const CheckList code = testing::rotated_planar_z(7);
  const uint64_t R = 7;
  Spec s;
  s.checks = code.to_nested();
  s.types.assign(code.n_checks(), 0);
  s.rounds = R;
  s.p_data.assign(49, 0.03);
  s.p_meas.assign(code.n_checks(), 0.03);
  SpaceTimeDecoder d = build_ok(s);
  std::mt19937_64 rng(11);
  std::vector<std::vector<Bytes>> histories(20);
  for (auto& h : histories) {
    Bytes data(49, 0);
    for (uint64_t t = 0; t < R; ++t) {
      for (auto& b : data) b ^= rng() % 40 == 0 ? 1 : 0;
      Bytes round = testing::parity(code, data);
      if (t + 1 < R)
        for (auto& b : round) b ^= rng() % 40 == 0 ? 1 : 0;
      h.push_back(round);
    }
  }
  for (const auto& h : histories) (void)decode_after(d, h);  // grow the scratch
  for (const auto& h : histories) {
    space_time_reset(d);
    for (const Bytes& r : h) ASSERT_TRUE(space_time_update(d, r).ok());
    const long before = testing::allocation_count();
    const Bytes out = space_time_decode_history(d);
    EXPECT_EQ(testing::allocation_count() - before, 1);
    EXPECT_FALSE(d.last_decode_used_fallback->load());
  }
}

}  // namespace
}  // namespace sylvix::temporal
