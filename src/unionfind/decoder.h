// Construction of a Union-Find decoder: the decoding graph, optionally weighted.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/utils.h"

namespace sylvix::uf {

// Parses the policy, builds the graph and applies weights when given; the first message wins.
core::Result<core::DecodingGraph> build_uf_decoder(const core::CheckList& checks, std::optional<uint32_t> n_qubits,
                                                   std::optional<std::string_view> hyperedge_policy,
                                                   const std::optional<std::vector<double>>& weights);

}  // namespace sylvix::uf
