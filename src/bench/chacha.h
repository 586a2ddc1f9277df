// ChaCha: the block function (any even number of rounds) and a seedable stream generator with 12
// rounds that the LER scenarios draw from, so that every run samples the same error patterns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sylvix::bench {

using ChaChaState = std::array<uint32_t, 16>;

// "expand 32-byte k" as four little-endian words.
inline constexpr std::array<uint32_t, 4> kChaChaConstants = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

void chacha_quarter_round(ChaChaState& s, size_t a, size_t b, size_t c, size_t d);
// Four column quarter rounds, then four diagonal ones.
void chacha_double_round(ChaChaState& s);
// The block function: `rounds` / 2 double rounds over a copy of `input`, then the input added
// word by word. `rounds` must be even.
ChaChaState chacha_block(const ChaChaState& input, unsigned rounds);

// The input state of a block: constants, key, a 64-bit block counter (words 12, 13, low word
// first) and a 64-bit stream number (words 14, 15).
ChaChaState chacha_input(const std::array<uint32_t, 8>& key, uint64_t counter, uint64_t stream);

// Stream generator: four blocks (64 words) per refill, starting with an empty buffer.
struct ChaChaRng {
  static constexpr size_t kBlocksPerRefill = 4;
  static constexpr size_t kWords = 16 * kBlocksPerRefill;

  std::array<uint32_t, 8> key{};
  uint64_t counter = 0;  // of the next block to generate
  uint64_t stream = 0;
  unsigned rounds = 12;
  std::array<uint32_t, kWords> buffer{};
  size_t index = kWords;  // next unread word; kWords when empty

  void refill();
  uint32_t next_u32();
  // Two consecutive words, the earlier one as the low half (across a refill too).
  uint64_t next_u64();
};

ChaChaRng chacha12_rng(const std::array<uint32_t, 8>& key);

}  // namespace sylvix::bench
