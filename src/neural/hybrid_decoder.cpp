/*
 * Builds and runs the hybrid decoder. build_hybrid checks the input lengths, makes the predecoder
 * and the sparse matcher, indexes each qubit's checks in offset/array form, and builds a
 * zero-syndrome detector graph that is checked against the predecoder once. For each shot,
 * decode_hybrid and decode_heuristic write the syndrome into that graph, fill d.pairs with one
 * (qubit, weight) per edge, and match under those weights. decode_standard ignores the graph
 * entirely. The two mutable decodes reuse the decoder's graph, workspace and pair buffer from call
 * to call.
 */
#include "neural/hybrid_decoder.h"

#include <algorithm>

#include "core/format.h"
#include "core/utils.h"
#include "neural/gnn_trainer.h"

namespace sylvix::neural {

namespace {

using core::fmt;

core::Status check_length(const HybridDecoder& d, std::span<const uint8_t> syndrome) {
  if (syndrome.size() != d.n_checks) {
    return core::invalid_input(fmt(kMsgHybridSyndromeLength, syndrome.size(), d.n_checks));
  }
  return core::Status::success();
}

// Decodes under the (qubit, weight) pairs just written; no pairs means the plain decode.
core::Result<std::vector<uint8_t>> match(const HybridDecoder& d, std::span<const uint8_t> syndrome) {
  // Pairs are empty only when the graph has no edges.
  if (d.pairs.empty()) return matching::sparse_decode(d.matcher, syndrome);
  return matching::sparse_decode_with_weights(d.matcher, syndrome, d.pairs);
}

}  // namespace

core::Result<HybridDecoder> build_hybrid(const core::CheckList& checks, std::optional<uint64_t> n_qubits,
                                         std::optional<std::vector<std::pair<double, double>>> positions,
                                         std::optional<std::vector<uint8_t>> types,
                                         std::optional<std::vector<double>> base_weights,
                                         std::optional<uint64_t> gnn_hidden_size, std::optional<uint64_t> gnn_n_layers) {
  const uint64_t n_checks = checks.n_checks();
  if (positions && positions->size() != n_checks) {
    return core::invalid_input(fmt(kMsgGraphPositionsLength, positions->size(), n_checks));
  }
  if (types && types->size() != n_checks) {
    return core::invalid_input(fmt(kMsgGraphTypesLength, types->size(), n_checks));
  }
  HybridDecoder d;
  d.n_checks = n_checks;
  // Without an explicit count, n_qubits is one past the largest listed qubit, or 1 when no check
  // lists any.
  d.n_qubits = 1;
  if (n_qubits) {
    d.n_qubits = *n_qubits;
  } else if (!checks.qubits.empty()) {
    d.n_qubits = uint64_t{*std::max_element(checks.qubits.begin(), checks.qubits.end())} + 1;
  }
  // The feature widths must match what build_detector_graph emits; gnn_check_graph below enforces
  // this.
  auto gnn = make_gnn(kNodeFeatureDim, kEdgeFeatureDim, gnn_hidden_size.value_or(kHybridDefaultHidden),
                      gnn_n_layers.value_or(kHybridDefaultLayers));
  if (!gnn.ok()) return gnn.take_error();
  d.predecoder = std::move(gnn).value();
  auto matcher = matching::build_sparse_blossom(checks, d.n_qubits, std::nullopt);
  if (!matcher.ok()) return matcher.take_error();
  d.matcher = std::move(matcher).value();
  d.check_to_qubits = checks;

  // Qubits at or above n_qubits are left out of the index; listed is one past the largest kept.
  uint64_t listed = 0;
  for (uint32_t q : checks.qubits) {
    if (q < d.n_qubits) listed = std::max<uint64_t>(listed, uint64_t{q} + 1);
  }
  // The index is built by counting, then a prefix sum, then filling. Example: checks {0,1} and
  // {1,2} give counts [0,1,2,1], offsets [0,1,3,4] and q2c [0,0,1,1].
  d.q2c_offset.assign(listed + 1, 0);
  for (uint32_t q : checks.qubits) {
    if (q < d.n_qubits) ++d.q2c_offset[q + 1];
  }
  for (uint64_t q = 0; q < listed; ++q) d.q2c_offset[q + 1] += d.q2c_offset[q];
  d.q2c.resize(d.q2c_offset[listed]);
  // One write cursor per qubit, starting at that qubit's offset.
  std::vector<uint64_t> fill(d.q2c_offset.begin(), d.q2c_offset.end() - 1);
  for (uint64_t c = 0; c < n_checks; ++c) {
    for (uint32_t q : checks.check(c)) {
      if (q < d.n_qubits) d.q2c[fill[q]++] = static_cast<uint32_t>(c);
    }
  }

  // The all-zero syndrome is a placeholder; each decode writes the real one.
  d.graph = build_detector_graph(checks, std::vector<uint8_t>(n_checks, 0), positions, types, base_weights, d.n_qubits);
  // Checking here is what lets decode_hybrid skip the per-shot checks.
  if (core::Status s = gnn_check_graph(d.predecoder, d.graph); !s.ok()) return s.error();
  // The optional inputs are moved only after every step that can fail.
  d.check_positions = std::move(positions);
  d.check_types = std::move(types);
  d.base_weights = std::move(base_weights);
  return d;
}

core::Result<std::vector<uint8_t>> decode_hybrid(HybridDecoder& d, std::span<const uint8_t> syndrome) {
  if (core::Status s = check_length(d, syndrome); !s.ok()) return s.error();
  // The syndrome is written before the early return, so the graph always holds the latest shot.
  update_syndrome(d.graph, syndrome);
  // Without a defect every weighting matches nothing: the predicted weights cannot matter.
  if (!core::any_low_bit(syndrome)) {
    return matching::sparse_decode(d.matcher, syndrome);
  }
  // The graph was checked at construction and only its syndrome slots (bytes) change since.
  gnn_forward_checked(d.predecoder, d.graph, d.ws);
  d.pairs.clear();
  // One pair per edge, so a qubit on several edges appears several times.
  for (uint64_t e = 0; e < d.graph.n_edges; ++e) d.pairs.emplace_back(d.graph.edge_qubit_id[e], d.ws.weight[e]);
  return match(d, syndrome);
}

core::Result<std::vector<uint8_t>> decode_heuristic(HybridDecoder& d, std::span<const uint8_t> syndrome) {
  if (core::Status s = check_length(d, syndrome); !s.ok()) return s.error();
  update_syndrome(d.graph, syndrome);
  d.pairs.clear();
  for (uint64_t e = 0; e < d.graph.n_edges; ++e) {
    const uint32_t q = d.graph.edge_qubit_id[e];
    uint32_t fired = 0;
    // A qubit outside the index counts no fired checks and gets weight 1.0.
    if (q + uint64_t{1} < d.q2c_offset.size()) {
      for (uint64_t i = d.q2c_offset[q]; i < d.q2c_offset[q + 1]; ++i) fired += syndrome[d.q2c[i]] == 1;
    }
    // Example: a qubit in no fired check gets 1.0, one gets 3.0, and two or more get 10.0. A check
    // listing the qubit twice counts twice.
    d.pairs.emplace_back(q, fired == 0 ? 1.0 : fired == 1 ? 3.0 : 10.0);
  }
  return match(d, syndrome);
}

core::Result<std::vector<uint8_t>> decode_standard(const HybridDecoder& d, std::span<const uint8_t> syndrome) {
  if (core::Status s = check_length(d, syndrome); !s.ok()) return s.error();
  return matching::sparse_decode(d.matcher, syndrome);
}

namespace {

template <class D, class Decode>
core::Result<std::vector<uint8_t>> rows(D& d, const uint8_t* syndromes, size_t batch, Decode&& decode) {
  // Output row i starts at i * n_qubits. The first failing row aborts the batch, and rows decoded
  // before it are discarded.
  std::vector<uint8_t> out(batch * d.n_qubits);
  for (size_t i = 0; i < batch; ++i) {
    // Input row i is the n_checks bytes starting at i * n_checks.
    auto r = decode(d, std::span<const uint8_t>(syndromes + i * d.n_checks, d.n_checks));
    if (!r.ok()) return r.take_error();
    std::copy(r->begin(), r->end(), out.begin() + static_cast<std::ptrdiff_t>(i * d.n_qubits));
  }
  return out;
}

}  // namespace

core::Result<std::vector<uint8_t>> batch_decode_hybrid(HybridDecoder& d, const uint8_t* syndromes, size_t batch) {
  return rows(d, syndromes, batch, decode_hybrid);
}

core::Result<std::vector<uint8_t>> batch_decode_standard(const HybridDecoder& d, const uint8_t* syndromes,
                                                         size_t batch) {
  return rows(d, syndromes, batch, decode_standard);
}

core::Result<double> hybrid_train(HybridDecoder& d, uint64_t n_samples, uint64_t n_epochs, double error_rate,
                                  const core::Cancel* cancel) {
  // The trainer reuses the decoder's checks and qubit count, so its graphs have the same edges as
  // d.graph but none of the optional features.
  const GnnTrainer trainer{d.check_to_qubits, d.n_qubits, error_rate};
  // Only d.predecoder changes; the graph, matcher and index stay as built.
  return trainer_train(trainer, d.predecoder, n_samples, n_epochs, cancel);
}

core::Result<double> hybrid_train_bp(HybridDecoder& d, uint64_t n_samples, uint64_t n_epochs, double error_rate,
                                     uint32_t max_bp_iter, const core::Cancel* cancel) {
  const GnnTrainer trainer{d.check_to_qubits, d.n_qubits, error_rate};
  return trainer_train_bp(trainer, d.predecoder, n_samples, n_epochs, max_bp_iter, cancel);
}

}  // namespace sylvix::neural
