// SipHash-1-3 (one compression round, three finalisation rounds): the decoder cache's fingerprint.
#pragma once

#include <cstdint>
#include <string_view>

namespace sylvix::server {

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace sylvix::server
