/*
 * Tests the sliding-window decoder on a chain of four checks and five qubits. In the default mode,
 * rounds are weighed by a decay factor per age, and the window is decoded by the embedded
 * union-find decoder. In space-time mode, each update must return exactly what a separately built
 * space-time decoder gives for the same rounds, and decay is set to 1.
 */
#include "temporal/sliding_window.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_codes.h"
#include "unionfind/uf_core.h"

namespace sylvix::temporal {
namespace {

using core::CheckList;
using testing::Bytes;

const CheckList kChain = CheckList::from_nested(testing::chain_checks(5));  // 4 checks, 5 qubits

// Builds a default-mode decoder (no space-time inputs) with the given window size and one decay
// value.
SlidingWindowDecoder legacy(uint64_t window, double decay) {
  auto d = build_sliding_window(kChain, std::nullopt, window, decay, std::nullopt);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message);
  return std::move(d).value();
}

// One check type per check, five p_data and four p_meas values of 0.01, matching kChain's 5 qubits
// and 4 checks.
SpaceTimeInputs inputs() { return {Bytes(4, 0), std::vector<double>(5, 0.01), std::vector<double>(4, 0.01)}; }

Bytes update_ok(SlidingWindowDecoder& d, const Bytes& r) {
  auto out = sliding_window_update(d, r);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
  // Returns an empty vector on failure, so a comparison after a failed update also fails.
  return out.ok() ? out.value() : Bytes{};
}

TEST(SlidingWindowBuild, WindowAndDecayAreChecked) {
  // A zero window is refused in both modes, with the same message.
  for (const auto& st : {std::optional<SpaceTimeInputs>{}, std::optional<SpaceTimeInputs>{inputs()}}) {
    auto d = build_sliding_window(kChain, std::nullopt, 0, 0.8, st);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message, "window_size must be > 0");
  }
  // Values above 1, below 0, and NaN all give the same message on decay_factors[0]; the bounds 1.0
  // and 0.0 are accepted below.
  for (double bad : {1.5, -0.1, std::nan("")}) {
    auto d = build_sliding_window(kChain, std::nullopt, 3, bad, std::nullopt);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().message, "decay_factors[0] must be in [0.0, 1.0]");
  }
  // A window that could never be filled is refused before it is allocated.
  auto huge = build_sliding_window(kChain, std::nullopt, uint64_t{1} << 40, 0.8, std::nullopt);
  ASSERT_FALSE(huge.ok());
  // 2^40 rounds of 4 checks is 2^42 entries, far over the 2^31-byte limit.
  EXPECT_EQ(huge.error().message,
            "window too large: 1099511627776 rounds of 4 checks exceed the limit of 2147483648 bytes");
  EXPECT_TRUE(build_sliding_window(kChain, std::nullopt, 3, 1.0, std::nullopt).ok());
  EXPECT_TRUE(build_sliding_window(kChain, std::nullopt, 3, 0.0, std::nullopt).ok());
  // Space-time mode: the embedded decoder's messages, and no decay.
  SpaceTimeInputs bad = inputs();
  bad.p_meas.pop_back();
  auto st = build_sliding_window(kChain, std::nullopt, 3, 0.8, bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "p_meas length 3 must match check_to_qubits length 4");
  auto ok = build_sliding_window(kChain, std::nullopt, 3, 0.8, inputs());
  ASSERT_TRUE(ok.ok());
  // The requested 0.8 is replaced by 1.0 for every check in space-time mode.
  EXPECT_EQ(ok->decay_factors, std::vector<double>(4, 1.0));
}

TEST(SlidingWindowDecode, DecayWeighsOlderRoundsDown) {
  SlidingWindowDecoder d = legacy(5, 0.8);
  const Bytes flagged{0, 1, 0, 0}, quiet(4, 0);
  // Flagged four updates before the newest: 0.8^4 = 0.41 < 0.5, not set.
  update_ok(d, flagged);
  for (int i = 0; i < 3; ++i) update_ok(d, quiet);
  EXPECT_EQ(update_ok(d, quiet), Bytes(5, 0));
  // Flagged in the newest round: set.
  EXPECT_EQ(update_ok(d, flagged), uf::decode_one_shot(d.union_find, flagged));
  EXPECT_EQ(d.current_round, 6u);
  EXPECT_EQ(d.count, 5u);  // the oldest round was dropped
  // Decay 0: only the newest round counts.
  SlidingWindowDecoder fresh = legacy(3, 0.0);
  update_ok(fresh, flagged);
  // With decay 0 the earlier flagged round weighs nothing, so only {1, 0, 0, 0} is decoded.
  EXPECT_EQ(update_ok(fresh, Bytes{1, 0, 0, 0}), uf::decode_one_shot(fresh.union_find, Bytes{1, 0, 0, 0}));
}

TEST(SlidingWindowDecode, ExplicitSyndromesLeaveTheWindowAlone) {
  SlidingWindowDecoder d = legacy(3, 0.8);
  // With no syndrome and an empty window the result is all zeros. An explicit syndrome is decoded
  // directly and leaves current_round and count at 0.
  EXPECT_EQ(sliding_window_decode(d, std::nullopt).value(), Bytes(5, 0));
  const Bytes s{1, 1, 0, 0};
  EXPECT_EQ(sliding_window_decode(d, std::span<const uint8_t>(s)).value(), uf::decode_one_shot(d.union_find, s));
  EXPECT_EQ(d.current_round, 0u);
  EXPECT_EQ(d.count, 0u);
  const Bytes short_round{1, 0};
  auto bad = sliding_window_update(d, short_round);
  ASSERT_FALSE(bad.ok());
  // A wrong-length round is refused without advancing current_round.
  EXPECT_EQ(bad.error().message, "Expected syndrome length 4, got 2");
  EXPECT_EQ(d.current_round, 0u);
  update_ok(d, s);
  // flush empties the window and resets current_round, so the next windowed decode is all zeros
  // again.
  sliding_window_flush(d);
  EXPECT_EQ(d.current_round, 0u);
  EXPECT_EQ(sliding_window_decode(d, std::nullopt).value(), Bytes(5, 0));
}

TEST(SlidingWindowDecode, DetectorHistoryDifferencesTheWindow) {
  SlidingWindowDecoder d = legacy(2, 0.8);
  // With window 2 only the last two rounds remain. The oldest is reported as it is, and the next
  // as its XOR with the one before, using each byte's low bit: {1,1,0,0} xor {0,1,1,0} =
  // {1,0,1,0}.
  for (const Bytes& r : {Bytes{1, 0, 0, 0}, Bytes{1, 1, 0, 0}, Bytes{0, 1, 3, 2}}) update_ok(d, r);
  EXPECT_EQ(sliding_window_detector_history(d), (std::vector<Bytes>{{1, 1, 0, 0}, {1, 0, 1, 0}}));
}

TEST(SlidingWindowSpaceTime, UpdateIsTheEmbeddedDecodersHistory) {
  auto built = build_sliding_window(kChain, std::nullopt, 3, 0.8, inputs());
  ASSERT_TRUE(built.ok());
  SlidingWindowDecoder d = std::move(built).value();
  // A separate space-time decoder with the same inputs and 3 rounds is the reference for each
  // update.
  auto st = build_space_time(kChain, inputs().check_types, 3, inputs().p_data, inputs().p_meas, std::nullopt);
  ASSERT_TRUE(st.ok());
  for (const Bytes& r : {Bytes{0, 1, 1, 0}, Bytes{0, 1, 0, 0}, Bytes{1, 1, 0, 0}, Bytes{0, 0, 0, 1}}) {
    ASSERT_TRUE(space_time_update(*st, r).ok());
    EXPECT_EQ(update_ok(d, r), space_time_decode_history(*st));
  }
  EXPECT_EQ(d.current_round, 4u);
  // In space-time mode the window keeps no detector history of its own, and flush empties the
  // embedded decoder's buffer.
  EXPECT_TRUE(sliding_window_detector_history(d).empty());
  sliding_window_flush(d);
  EXPECT_EQ(d.space_time->buffered, 0u);
}

}  // namespace
}  // namespace sylvix::temporal
