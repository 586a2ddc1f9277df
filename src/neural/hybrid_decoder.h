// The hybrid decoder: per shot, the detector graph is refreshed with the syndrome, the graph
// predecoder predicts a weight per edge, and sparse matching decodes under those weights for that
// one call. Rule-based weights and plain matching are offered beside it for comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "core/utils.h"
#include "matching/sparse_blossom.h"
#include "neural/gnn_graph.h"
#include "neural/gnn_predecoder.h"

namespace sylvix::neural {

inline constexpr uint64_t kHybridDefaultHidden = 64;
inline constexpr uint64_t kHybridDefaultLayers = 3;

struct HybridDecoder {
  GnnPredecoder predecoder;
  matching::SparseBlossomDecoder matcher;
  core::CheckList check_to_qubits;
  // The checks of each qubit that some check lists (qubit q's: [q2c_offset[q], q2c_offset[q + 1])),
  // repeated as often as the check lists it, in ascending check order.
  std::vector<uint64_t> q2c_offset;
  std::vector<uint32_t> q2c;
  DetectorGraph graph;
  std::optional<std::vector<std::pair<double, double>>> check_positions;
  std::optional<std::vector<uint8_t>> check_types;
  std::optional<std::vector<double>> base_weights;
  uint64_t n_qubits = 1;
  uint64_t n_checks = 0;
  // Per-decode buffers, grown once.
  GnnWorkspace ws;
  std::vector<std::pair<uint32_t, double>> pairs;
};

// Length checks of positions and types first, then the parts. A graph whose features are not
// finite in single precision (non-finite or huge positions or base weights) is refused here
// rather than at every hybrid decode.
core::Result<HybridDecoder> build_hybrid(const core::CheckList& checks, std::optional<uint64_t> n_qubits,
                                         std::optional<std::vector<std::pair<double, double>>> positions,
                                         std::optional<std::vector<uint8_t>> types,
                                         std::optional<std::vector<double>> base_weights,
                                         std::optional<uint64_t> gnn_hidden_size, std::optional<uint64_t> gnn_n_layers);

inline constexpr const char* kMsgHybridSyndromeLength = "Syndrome length {} != n_checks {}";
inline constexpr const char* kMsgHybridBatchShape = "Expected shape (batch, {}), got {}";

// Single shots: a syndrome of exactly n_checks bytes (refused otherwise).
core::Result<std::vector<uint8_t>> decode_hybrid(HybridDecoder& decoder, std::span<const uint8_t> syndrome);
core::Result<std::vector<uint8_t>> decode_heuristic(HybridDecoder& decoder, std::span<const uint8_t> syndrome);
core::Result<std::vector<uint8_t>> decode_standard(const HybridDecoder& decoder, std::span<const uint8_t> syndrome);
// batch x n_checks bytes in, batch x n_qubits out; rows in order.
core::Result<std::vector<uint8_t>> batch_decode_hybrid(HybridDecoder& decoder, const uint8_t* syndromes, size_t batch);
core::Result<std::vector<uint8_t>> batch_decode_standard(const HybridDecoder& decoder, const uint8_t* syndromes,
                                                         size_t batch);

// Training through the trainer (graphs without positions, types or base weights).
core::Result<double> hybrid_train(HybridDecoder& decoder, uint64_t n_samples, uint64_t n_epochs, double error_rate,
                                  const core::Cancel* cancel = nullptr);
core::Result<double> hybrid_train_bp(HybridDecoder& decoder, uint64_t n_samples, uint64_t n_epochs, double error_rate,
                                     uint32_t max_bp_iter, const core::Cancel* cancel = nullptr);

}  // namespace sylvix::neural
