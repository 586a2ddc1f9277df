// Syndrome rounds packed 64 checks to a word: bit i (bit i mod 64 of word i / 64) is bit 0 of
// byte i. The temporal decoders keep their rounds this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sylvix::core {

inline size_t packed_words(size_t n_bits) { return (n_bits + 63) / 64; }

// Packs bit 0 of every byte into `words` (packed_words(bytes.size()) of them, all written).
void pack_bits(std::span<const uint8_t> bytes, std::span<uint64_t> words);
// Unpacks n = bytes.size() bits into bytes of 0/1.
void unpack_bits(std::span<const uint64_t> words, std::span<uint8_t> bytes);

}  // namespace sylvix::core
