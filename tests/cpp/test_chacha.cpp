/*
 * Checks the ChaCha block function and the ChaCha12 generator built on it against published
 * vectors and against each other. The quarter round and the 20-round block are compared with RFC
 * 8439 vectors, and the reduced rounds with published zero-key vectors. The block is also rebuilt
 * by hand from double rounds plus the input. The layout test pins where the key, counter and
 * stream words go, and the generator tests tie next_u32 and next_u64 to consecutive blocks from
 * counter zero, including across a refill.
 */
#include "bench/chacha.h"

#include <gtest/gtest.h>

#include <vector>

namespace sylvix::bench {
namespace {

// RFC 8439, 2.1.1.
TEST(ChaCha, QuarterRoundMatchesThePublishedVector) {
  // The vector's a, b, c, d go in words 0 to 3 of an otherwise zero state, matching the indices
  // passed to the quarter round.
  ChaChaState s{};
  s[0] = 0x11111111u, s[1] = 0x01020304u, s[2] = 0x9b8d6f43u, s[3] = 0x01234567u;
  chacha_quarter_round(s, 0, 1, 2, 3);
  EXPECT_EQ(s[0], 0xea2a92f4u);
  EXPECT_EQ(s[1], 0xcb1cf8ceu);
  EXPECT_EQ(s[2], 0x4581472eu);
  EXPECT_EQ(s[3], 0x5881c4bbu);
}

// Builds key words whose bytes run 00..1f, low byte first: word i holds bytes 4i..4i+3, so i = 1
// gives 0x07060504 and i = 7 gives 0x1f1e1d1c.
std::array<uint32_t, 8> rfc_key() {
  std::array<uint32_t, 8> key{};
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t b = 4 * i;
    // `<<` binds tighter than `|`, and b + 3 is at most 31, so each shifted byte lands in its own
    // lane without overlap.
    key[i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  return key;
}

// RFC 8439, 2.3.2: key 00..1f, block count 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
TEST(ChaCha, BlockFunctionAtTwentyRoundsMatchesThePublishedVector) {
  ChaChaState in = chacha_input(rfc_key(), 0, 0);
  // chacha_input takes a 64-bit counter and stream, while the RFC uses a 32-bit counter and a
  // 96-bit nonce, so words 12 to 15 are written directly. Each four-byte nonce group is read
  // little-endian, so 00:00:00:09 becomes 0x09000000.
  in[12] = 1, in[13] = 0x09000000u, in[14] = 0x4a000000u, in[15] = 0;
  const ChaChaState expected = {0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u, 0xc7f4d1c7u, 0x0368c033u,
                                0x9aaa2204u, 0x4e6cd4c3u, 0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u,
                                0xd19c12b5u, 0xb94e16deu, 0xe883d0cbu, 0x4e3c50a2u};
  EXPECT_EQ(chacha_block(in, 20), expected);
}

// RFC 8439, A.1 test vector 1: all-zero key, counter and nonce.
TEST(ChaCha, ZeroKeyKeystreamMatchesThePublishedVector) {
  const ChaChaState expected = {0xade0b876u, 0x903df1a0u, 0xe56a5d40u, 0x28bd8653u, 0xb819d2bdu, 0x1aed8da0u,
                                0xccef36a8u, 0xc70d778bu, 0x7c5941dau, 0x8d485751u, 0x3fe02477u, 0x374ad8b8u,
                                0xf4b8436au, 0x1ca11815u, 0x69b687c3u, 0x8665eeb2u};
  // `{}` is the all-zero key.
  EXPECT_EQ(chacha_block(chacha_input({}, 0, 0), 20), expected);
}

// The reduced-round variant differs from the published one only in its number of double rounds.
TEST(ChaCha, TwelveRoundsAreSixDoubleRoundsPlusTheInput) {
  const ChaChaState in = chacha_input(rfc_key(), 0x0123456789abcdefull, 7);
  // Zero rounds tests the feed-forward alone: s ends as in + in, with each word doubled mod 2^32.
  for (unsigned rounds : {0u, 8u, 12u, 20u}) {
    ChaChaState s = in;
    for (unsigned r = 0; r < rounds / 2; ++r) chacha_double_round(s);
    // uint32_t addition wraps mod 2^32.
    for (size_t i = 0; i < 16; ++i) s[i] += in[i];
    EXPECT_EQ(chacha_block(in, rounds), s) << rounds;
  }
  // Guards against a block function that ignores its round count.
  EXPECT_NE(chacha_block(in, 12), chacha_block(in, 20));
}

// The published reduced-round vectors (draft-strombergson-chacha-test-vectors, TC1: all-zero
// 256-bit key and IV): the first 32 keystream bytes at 8 and 12 rounds.
TEST(ChaCha, ReducedRoundZeroKeyVectors) {
  // The first eight words give the first 32 keystream bytes.
  auto first_words = [](unsigned rounds) {
    const ChaChaState s = chacha_block(chacha_input({}, 0, 0), rounds);
    return std::vector<uint32_t>(s.begin(), s.begin() + 8);
  };
  EXPECT_EQ(first_words(12), (std::vector<uint32_t>{0x6a9af49bu, 0x53f95507u, 0x12ce1f81u, 0xd583265fu, 0xbbc32904u,
                                                    0x1474e049u, 0xa589007eu, 0x5f15ae2eu}));
  EXPECT_EQ(first_words(8), (std::vector<uint32_t>{0x2fef003eu, 0xd6405f89u, 0xe8b85b7fu, 0xa1a5091fu, 0xc30e842cu,
                                                   0x3b7f9aceu, 0x88e11b18u, 0x1e1a71efu}));
}

TEST(ChaCha, InputLaysOutCounterAndStreamLowWordFirst) {
  const ChaChaState s = chacha_input(rfc_key(), 0x1122334455667788ull, 0x99aabbccddeeff00ull);
  EXPECT_EQ(s[0], 0x61707865u);
  EXPECT_EQ(s[3], 0x6b206574u);
  EXPECT_EQ(s[4], 0x03020100u);
  EXPECT_EQ(s[11], 0x1f1e1d1cu);
  // The counter splits into its low word 0x55667788 in word 12 and its high word in word 13. The
  // stream splits the same way into words 14 and 15.
  EXPECT_EQ(s[12], 0x55667788u);
  EXPECT_EQ(s[13], 0x11223344u);
  EXPECT_EQ(s[14], 0xddeeff00u);
  EXPECT_EQ(s[15], 0x99aabbccu);
}

TEST(ChaCha, GeneratorRefillsFourBlocksAtATimeFromCounterZero) {
  // The generator starts at counter 0 with stream 0, so its words must equal the 12-round blocks
  // for counters 0, 1, 2 and onward, in order.
  ChaChaRng rng = chacha12_rng(rfc_key());
  for (uint64_t block = 0; block < 8; ++block) {
    const ChaChaState expected = chacha_block(chacha_input(rfc_key(), block, 0), 12);
    for (size_t i = 0; i < 16; ++i) ASSERT_EQ(rng.next_u32(), expected[i]) << block << " " << i;
  }
  // After 128 words there have been two refills of four blocks each, so the counter stands at 8,
  // the next block to generate.
  EXPECT_EQ(rng.counter, 8u);
}

TEST(ChaCha, SixtyFourBitDrawsJoinWordsLowFirstAcrossARefill) {
  ChaChaRng words = chacha12_rng(rfc_key());
  // 130 reference words reach past the 64-word first refill, which is enough for every draw below.
  std::vector<uint64_t> w(130);
  for (auto& x : w) x = words.next_u32();
  ChaChaRng rng = chacha12_rng(rfc_key());
  // The earlier word forms the low half: this draw consumes w[0] and w[1].
  EXPECT_EQ(rng.next_u64(), w[1] << 32 | w[0]);
  // These 60 draws consume w[2] to w[61].
  for (int i = 0; i < 60; ++i) rng.next_u32();
  // This leaves only w[63] in the first refill.
  EXPECT_EQ(rng.next_u32(), w[62]);
  // Word 63 is the last of the first refill; the high half comes from the next one.
  EXPECT_EQ(rng.next_u64(), w[64] << 32 | w[63]);
  // Draws continue in the second refill: w[65] low, w[66] high.
  EXPECT_EQ(rng.next_u64(), w[66] << 32 | w[65]);
}

}  // namespace
}  // namespace sylvix::bench
