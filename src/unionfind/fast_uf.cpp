/*
 * Decodes with a Union-Find scratch that each thread keeps and reuses; an in-use flag turns a
 * nested call on the same thread into an error rather than sharing one scratch.
 */
#include "unionfind/fast_uf.h"

#include "unionfind/uf_core.h"

namespace sylvix::uf {

namespace {

struct ThreadScratch {
  UfScratch scratch;
  bool in_use = false;
};

}  // namespace

core::Result<std::vector<uint8_t>> thread_scratch_decode(const core::DecodingGraph& graph,
                                                         std::span<const uint8_t> syndrome) {
  // Built on the thread's first call and reused by every later call on that thread.
  thread_local ThreadScratch local;
  std::vector<uint8_t> out(graph.n_qubits, 0);
  if (local.in_use) return core::Error{core::ErrorKind::kInvariant, kMsgThreadScratchInUse};
  local.in_use = true;
  decode_verified(graph, syndrome, local.scratch, out);
  local.in_use = false;
  return out;
}

}  // namespace sylvix::uf
