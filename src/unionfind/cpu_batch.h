// Sequential batch decoding over a per-call pool of Union-Find scratches (CPUBatchDecoder).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/utils.h"

namespace sylvix::uf {

inline constexpr size_t kScratchPoolSize = 64;

// Decodes tightly packed rows in order on the calling thread; shot i uses scratch i mod pool_size
// (pool_size 0 is taken as 1).
void pooled_batch_decode(const core::DecodingGraph& graph, const uint8_t* syndromes, size_t n_shots, uint8_t* out,
                         size_t pool_size);

}  // namespace sylvix::uf
