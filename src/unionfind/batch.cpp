/*
 * Decodes many syndromes with the verified Union-Find decode, either split into row ranges over
 * the worker pool or in order on the calling thread. Each range, and the sequential loop, reuses
 * one UfScratch across its rows, so no scratch is shared between threads.
 */
#include "unionfind/batch.h"

#include <span>

#include "core/pool.h"
#include "unionfind/uf_core.h"

namespace sylvix::uf {

void parallel_batch_decode(const core::DecodingGraph& graph, const uint8_t* syndromes, size_t stride, size_t n_shots,
                           uint8_t* out, size_t min_task) {
  const size_t n_checks = graph.n_checks, n_qubits = graph.n_qubits;
  core::parallel_rows(n_shots, min_task, [&](size_t begin, size_t end) {
    // Created inside the task so each concurrent range has its own scratch.
    UfScratch scratch;
    for (size_t i = begin; i < end; ++i) {
      decode_verified(graph, std::span<const uint8_t>(syndromes + i * stride, n_checks), scratch,
                      std::span<uint8_t>(out + i * n_qubits, n_qubits));
    }
  });
}

void batch_core_decode(const core::DecodingGraph& graph, const uint8_t* syndromes, size_t n_shots, uint8_t* out) {
  if (n_shots > kBatchSequentialMax) {
    parallel_batch_decode(graph, syndromes, graph.n_checks, n_shots, out, kBatchMinRowsPerTask);
    return;
  }
  UfScratch scratch;
  for (size_t i = 0; i < n_shots; ++i) {
    decode_verified(graph, std::span<const uint8_t>(syndromes + i * graph.n_checks, graph.n_checks), scratch,
                    std::span<uint8_t>(out + i * graph.n_qubits, graph.n_qubits));
  }
}

}  // namespace sylvix::uf
