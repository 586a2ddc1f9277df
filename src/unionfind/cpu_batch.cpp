/*
 * Decodes packed rows one after another on the calling thread, cycling shot i through scratch i
 * mod the pool size; max turns a pool size of 0 into 1 so the modulo never divides by zero.
 */
#include "unionfind/cpu_batch.h"

#include <algorithm>
#include <span>
#include <vector>

#include "unionfind/uf_core.h"

namespace sylvix::uf {

void pooled_batch_decode(const core::DecodingGraph& graph, const uint8_t* syndromes, size_t n_shots, uint8_t* out,
                         size_t pool_size) {
  std::vector<UfScratch> pool(std::max<size_t>(pool_size, 1));
  for (size_t i = 0; i < n_shots; ++i) {
    decode_verified(graph, std::span<const uint8_t>(syndromes + i * graph.n_checks, graph.n_checks),
                    pool[i % pool.size()], std::span<uint8_t>(out + i * graph.n_qubits, graph.n_qubits));
  }
}

}  // namespace sylvix::uf
