/*
 * Keeps four 64-bit lanes seeded from the two key words, plus a pending little-endian word. Every
 * eight bytes written, whether byte by byte or as whole u32 or u64 values, are folded in with one
 * round. finish works on copies of the lanes, so more data can still be written afterwards. It
 * adds the low byte of the total length to the last word before three further rounds.
 */
#include "server/siphash.h"

namespace sylvix::server {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

}  // namespace

SipHash13::SipHash13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHash13::flush() {
  v3_ ^= tail_;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= tail_;
  tail_ = 0;
}

void SipHash13::write(std::string_view bytes) {
  for (char c : bytes) push_byte(static_cast<uint8_t>(c));
}

// Whole values go into the pending word at once; the bytes that do not fit start the next word.
void SipHash13::write_u32(uint32_t v) {
  const unsigned used = length_ & 7;
  tail_ |= static_cast<uint64_t>(v) << (8 * used);
  length_ += 4;
  if (used < 4) return;
  flush();
  // Example: with six bytes pending, the value's low two bytes complete the word, which is
  // compressed, and its top two bytes start the next word.
  if (used > 4) tail_ = static_cast<uint64_t>(v) >> (8 * (8 - used));
}

void SipHash13::write_u64(uint64_t v) {
  const unsigned used = length_ & 7;
  tail_ |= v << (8 * used);
  length_ += 8;
  flush();
  if (used > 0) tail_ = v >> (8 * (8 - used));
}

uint64_t SipHash13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const uint64_t last = tail_ | ((length_ & 0xFF) << 56);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
  SipHash13 h(k0, k1);
  h.write(data);
  return h.finish();
}

}  // namespace sylvix::server
