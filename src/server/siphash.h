// SipHash-1-3 (one compression round, three finalisation rounds): the decoder cache's fingerprint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sylvix::server {

// Incremental form: the stream is hashed as it is written, so no buffer of it is built.
class SipHash13 {
 public:
  SipHash13(uint64_t k0, uint64_t k1);
  void write(std::string_view bytes);
  void write_u8(uint8_t v) { push_byte(v); }
  void write_u32(uint32_t v);  // little-endian
  void write_u64(uint64_t v);  // little-endian
  uint64_t finish() const;

 private:
  void push_byte(uint8_t b) {
    tail_ |= static_cast<uint64_t>(b) << (8 * (length_ & 7));
    if ((++length_ & 7) == 0) flush();
  }
  void flush();
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // bytes not yet compressed, little-endian
  uint64_t length_ = 0;
};

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace sylvix::server
