// Decoding with the calling thread's own Union-Find scratch, kept for the thread's lifetime so
// steady-state decodes on a thread allocate only their output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "core/utils.h"

namespace sylvix::uf {

inline constexpr const char* kMsgThreadScratchInUse = "thread-local Union-Find scratch is already in use on this thread";

// A new n_qubits-byte buffer with the verified decode, made with this thread's scratch. Fails
// (an internal error) only when the thread's scratch is already in use on this thread.
core::Result<std::vector<uint8_t>> thread_scratch_decode(const core::DecodingGraph& graph,
                                                         std::span<const uint8_t> syndrome);

// FastUnionFindDecoder.batch_decode gives every task at least this many consecutive shots.
inline size_t fast_batch_min_task(size_t n_qubits) { return std::max<size_t>(64, 4 * n_qubits); }

}  // namespace sylvix::uf
