/*
 * Builds a Union-Find decoding graph: the optional policy name is parsed, the graph built under
 * it, then optional growth weights applied; the first failing step's error is returned instead of
 * a graph.
 */
#include "unionfind/decoder.h"

#include "unionfind/uf_core.h"

namespace sylvix::uf {

core::Result<core::DecodingGraph> build_uf_decoder(const core::CheckList& checks, std::optional<uint32_t> n_qubits,
                                                   std::optional<std::string_view> hyperedge_policy,
                                                   const std::optional<std::vector<double>>& weights) {
  auto policy = core::parse_hyperedge_policy(hyperedge_policy);
  if (!policy) return policy.take_error();
  auto graph = core::build_decoding_graph(checks, n_qubits, *policy);
  if (!graph) return graph.take_error();
  if (weights) {
    if (core::Status s = set_growth_weights(*graph, *weights); !s) return s.error();
  }
  return graph;
}

}  // namespace sylvix::uf
