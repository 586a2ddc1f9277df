/*
 * Implements the ChaCha block function and a buffered stream generator over it. chacha_input lays
 * out the constants, key, block counter and stream number; chacha_block runs the double rounds on
 * a copy and adds the input back. ChaChaRng::refill produces four blocks with consecutive counters
 * into one buffer, which next_u32 and next_u64 hand out word by word.
 */
#include "bench/chacha.h"

#include <bit>

namespace sylvix::bench {

void chacha_quarter_round(ChaChaState& s, size_t a, size_t b, size_t c, size_t d) {
  s[a] += s[b]; s[d] ^= s[a]; s[d] = std::rotl(s[d], 16);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = std::rotl(s[b], 12);
  s[a] += s[b]; s[d] ^= s[a]; s[d] = std::rotl(s[d], 8);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = std::rotl(s[b], 7);
}

void chacha_double_round(ChaChaState& s) {
  chacha_quarter_round(s, 0, 4, 8, 12);
  chacha_quarter_round(s, 1, 5, 9, 13);
  chacha_quarter_round(s, 2, 6, 10, 14);
  chacha_quarter_round(s, 3, 7, 11, 15);
  chacha_quarter_round(s, 0, 5, 10, 15);
  chacha_quarter_round(s, 1, 6, 11, 12);
  chacha_quarter_round(s, 2, 7, 8, 13);
  chacha_quarter_round(s, 3, 4, 9, 14);
}

ChaChaState chacha_block(const ChaChaState& input, unsigned rounds) {
  ChaChaState s = input;
  // Runs rounds / 2 double rounds; 12 rounds gives six.
  for (unsigned r = 0; r + 1 < rounds; r += 2) chacha_double_round(s);
  // Adds the input back word by word, with uint32_t wrap-around.
  for (size_t i = 0; i < 16; ++i) s[i] += input[i];
  return s;
}

ChaChaState chacha_input(const std::array<uint32_t, 8>& key, uint64_t counter, uint64_t stream) {
  ChaChaState s{};
  for (size_t i = 0; i < 4; ++i) s[i] = kChaChaConstants[i];
  for (size_t i = 0; i < 8; ++i) s[4 + i] = key[i];
  s[12] = static_cast<uint32_t>(counter);
  s[13] = static_cast<uint32_t>(counter >> 32);
  s[14] = static_cast<uint32_t>(stream);
  s[15] = static_cast<uint32_t>(stream >> 32);
  return s;
}

void ChaChaRng::refill() {
  for (size_t b = 0; b < kBlocksPerRefill; ++b) {
    const ChaChaState out = chacha_block(chacha_input(key, counter, stream), rounds);
    // Each block uses its own counter value, so a refill advances the counter by four and the next
    // refill continues the sequence.
    ++counter;
    for (size_t i = 0; i < 16; ++i) buffer[16 * b + i] = out[i];
  }
  index = 0;
}

uint32_t ChaChaRng::next_u32() {
  // A fresh generator's index starts at kWords, so its first call fills the buffer.
  if (index >= kWords) refill();
  return buffer[index++];
}

uint64_t ChaChaRng::next_u64() {
  const uint64_t lo = next_u32();
  const uint64_t hi = next_u32();
  return (hi << 32) | lo;
}

// counter and stream stay 0, so generators made from the same key yield the same words in the same
// order.
ChaChaRng chacha12_rng(const std::array<uint32_t, 8>& key) {
  ChaChaRng rng;
  rng.key = key;
  rng.rounds = 12;
  return rng;
}

}  // namespace sylvix::bench
