// Batch decoding with the Union-Find core: the parallel row split every batch path uses, and
// the batch rule of BatchDecoder (small batches stay on the calling thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/utils.h"

namespace sylvix::uf {

// Shot i is read from syndromes + i * stride (n_checks bytes) and its verified decode written to
// out + i * n_qubits (every byte). Rows are spread over the worker pool with at least `min_task`
// rows per task; each task uses one scratch for all its rows. The calling thread waits.
void parallel_batch_decode(const core::DecodingGraph& graph, const uint8_t* syndromes, size_t stride, size_t n_shots,
                           uint8_t* out, size_t min_task);

// Task start-up costs more than decoding a few shots: up to this many shots decode in order on
// the calling thread; above it tasks take at least kBatchMinRowsPerTask rows.
inline constexpr size_t kBatchSequentialMax = 31;
inline constexpr size_t kBatchMinRowsPerTask = 8;

// BatchDecoder's rule over tightly packed rows.
void batch_core_decode(const core::DecodingGraph& graph, const uint8_t* syndromes, size_t n_shots, uint8_t* out);

}  // namespace sylvix::uf
