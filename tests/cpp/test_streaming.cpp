/*
 * Checks that a streaming decoder over kChain decodes the OR of its last rounds, in both legacy
 * and space-time modes. Each update feeds one syndrome round into the decoder's history and
 * returns the correction for that window. streaming_decode_rounds must leave the same result and
 * state as a run of single updates.
 */
#include "temporal/streaming.h"

#include <gtest/gtest.h>

#include <random>

#include "test_codes.h"
#include "unionfind/uf_core.h"

namespace sylvix::temporal {
namespace {

using core::CheckList;
using testing::Bytes;

// Every test shares this code, so syndromes are 4 bytes and corrections 5 bytes.
const CheckList kChain = CheckList::from_nested(testing::chain_checks(5));  // 4 checks, 5 qubits

StreamingDecoder build_ok(uint64_t history, const std::optional<SpaceTimeInputs>& st = std::nullopt) {
  auto d = build_streaming(kChain, std::nullopt, history, st);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message);
  return std::move(d).value();
}

// Vectors sized to kChain's 4 checks and 5 qubits, so the space-time mode builds.
SpaceTimeInputs inputs() { return {Bytes(4, 0), std::vector<double>(5, 0.01), std::vector<double>(4, 0.01)}; }

TEST(StreamingBuild, ZeroHistoryIsRefusedWithEachModesMessage) {
  auto legacy = build_streaming(kChain, std::nullopt, 0, std::nullopt);
  ASSERT_FALSE(legacy.ok());
  EXPECT_EQ(legacy.error().message, "history_size must be > 0");
  auto st = build_streaming(kChain, std::nullopt, 0, inputs());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "n_rounds must be > 0");
}

TEST(StreamingDecode, TheHistoryIsTheOrOfTheLastRounds) {
  StreamingDecoder d = build_ok(2);
  const Bytes a{1, 0, 0, 0}, b{0, 1, 0, 0}, c{0, 0, 2, 1};  // byte 2 counts as 0
  ASSERT_TRUE(streaming_update(d, a).ok());
  ASSERT_TRUE(streaming_update(d, b).ok());
  // With history 2, round a drops out: b OR c, with the 2 read as 0, gives {0,1,0,1}.
  EXPECT_EQ(streaming_update(d, c).value(), uf::decode_one_shot(d.union_find, Bytes{0, 1, 0, 1}));
  EXPECT_EQ(streaming_detector_history(d), (std::vector<Bytes>{{0, 1, 0, 0}, {0, 1, 0, 1}}));
  auto bad = streaming_update(d, Bytes{1});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Expected syndrome length 4, got 1");
  // streaming_decode on a matches a one-shot decode of a alone, whatever rounds are buffered.
  EXPECT_EQ(streaming_decode(d, a).value(), uf::decode_one_shot(d.union_find, a));
}

// decode_rounds equals flush and one update per row: the same result and the same history left.
TEST(StreamingDecode, DecodeRoundsEqualsUpdatingRowByRow) {
  std::mt19937_64 rng(4);
  for (const auto& st : {std::optional<SpaceTimeInputs>{}, std::optional<SpaceTimeInputs>{inputs()}}) {
    for (size_t T : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
      Bytes rows(T * 4);
      for (auto& x : rows) x = static_cast<uint8_t>(rng() % 3);
      StreamingDecoder block = build_ok(3, st);
      StreamingDecoder step = build_ok(3, st);
      // This round must not show in the result, so decode_rounds has to start from an empty
      // history.
      ASSERT_TRUE(streaming_update(block, Bytes{1, 1, 1, 1}).ok());  // flushed away
      const Bytes got = streaming_decode_rounds(block, rows.data(), T);
      // Starting from zeros makes T=0 expect an all-zero correction.
      Bytes want(5, 0);
      for (size_t t = 0; t < T; ++t) want = streaming_update(step, Bytes(rows.begin() + t * 4, rows.begin() + t * 4 + 4)).value();
      EXPECT_EQ(got, want) << "T=" << T << (st ? " space-time" : " legacy");
      EXPECT_EQ(block.history, step.history);
      EXPECT_EQ(streaming_detector_history(block), streaming_detector_history(step));
      if (st) {
        // In space-time mode the buffered rounds must match too.
        EXPECT_EQ(block.space_time->buffered, step.space_time->buffered);
      }
    }
  }
}

}  // namespace
}  // namespace sylvix::temporal
