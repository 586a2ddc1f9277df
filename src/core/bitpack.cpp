/*
 * Converts between one-bit-per-byte syndromes and 64-bit packed words. Packing clears every word
 * and then ORs in bit 0 of each byte; unpacking writes 0/1 bytes and zero-fills any bytes past the
 * packed bits.
 */
#include "core/bitpack.h"

#include <algorithm>

namespace sylvix::core {

void pack_bits(std::span<const uint8_t> bytes, std::span<uint64_t> words) {
  std::fill(words.begin(), words.end(), uint64_t{0});
  // Bytes past words.size() * 64 are dropped; for example, 70 bytes into one word keep only the
  // first 64.
  const size_t n = std::min(bytes.size(), words.size() * 64);
  for (size_t i = 0; i < n; ++i) words[i >> 6] |= uint64_t{bytes[i] & 1u} << (i & 63);
}

void unpack_bits(std::span<const uint64_t> words, std::span<uint8_t> bytes) {
  const size_t n = std::min(bytes.size(), words.size() * 64);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((words[i >> 6] >> (i & 63)) & 1u);
  std::fill(bytes.begin() + static_cast<ptrdiff_t>(n), bytes.end(), uint8_t{0});
}

}  // namespace sylvix::core
