// The graph predecoder: message-passing layers over a detector graph and an edge readout that
// give one matching weight in [1e-6, 100] per edge; single-precision forward pass, hand-written
// backward pass with per-sample SGD, and its safetensors weights file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "neural/gnn_graph.h"
#include "neural/gnn_layers.h"

namespace sylvix::neural {

inline constexpr double kMinEdgeWeight = 1e-6;
inline constexpr double kMaxEdgeWeight = 100.0;
inline constexpr float kGradClamp = 10.0f;
// Networks beyond this many parameters are refused before anything is allocated.
inline constexpr uint64_t kMaxGnnParameters = uint64_t{1} << 26;

struct GnnPredecoder {
  std::vector<MessageLayer> layers;
  EdgeReadout edge_readout;
  uint64_t node_feat_dim = 0;
  uint64_t edge_feat_dim = 0;
  uint64_t hidden_size = 0;
  double learning_rate = 0.01;
  double l2_lambda = 1e-5;
};

inline constexpr const char* kMsgGnnTooLarge =
    "GNNPredecoder({}, {}, {}, {}) would hold more than {} parameters";
core::Result<GnnPredecoder> make_gnn(uint64_t node_feat_dim, uint64_t edge_feat_dim, uint64_t hidden,
                                     uint64_t n_layers);

// Input checks of every pass: feature widths, a network without layers whose readout would get
// raw node vectors of the wrong width, and features that are not finite in single precision.
inline constexpr const char* kMsgGnnNodeDim = "graph node vectors hold {} values, the predecoder expects {}";
inline constexpr const char* kMsgGnnEdgeDim = "graph edge vectors hold {} values, the predecoder expects {}";
inline constexpr const char* kMsgGnnNoLayers =
    "a predecoder without layers needs node_feat_dim == hidden_size, got {} and {}";
inline constexpr const char* kMsgGnnNodeNotFinite = "graph node {} feature {} is not finite in single precision";
inline constexpr const char* kMsgGnnEdgeNotFinite = "graph edge {} feature {} is not finite in single precision";
core::Status gnn_check_graph(const GnnPredecoder& gnn, const DetectorGraph& graph);

// A weight matrix stored column by column for the forward pass (rows padded to a multiple of 4).
struct TransposedMatrix {
  std::vector<float> wt;
  uint64_t rows = 0;
  uint64_t stride = 0;
};

// Working memory of passes: caches of one forward pass (kept for the backward pass) and the
// backward scratch. Capacity only grows, so passes on graphs seen before do not allocate.
struct GnnWorkspace {
  std::vector<std::vector<float>> h;     // per layer input (n x in); the last entry is the final embedding
  std::vector<std::vector<float>> msg;   // per layer: 2E x out
  std::vector<std::vector<float>> agg;   // per layer: n x out
  std::vector<std::vector<float>> mask;  // per layer: n x out, 1 where the update was positive
  std::vector<float> f;                  // E x e
  std::vector<float> a1;                 // E x h, readout hidden activations
  std::vector<float> z;                  // E
  std::vector<double> weight;            // E
  std::vector<TransposedMatrix> t_message, t_update;  // per layer
  TransposedMatrix t_readout1, t_readout2;
  // backward
  std::vector<double> g;
  std::vector<float> dh, dh_below, d_a, dm, vec_a, vec_b;
  std::vector<uint8_t> dm_used;
  // snapshot of the weights at the start of an epoch
  std::vector<MessageLayer> saved_layers;
  EdgeReadout saved_readout;
};

// Forward pass on a checked graph; fills ws.weight (one per edge) and the caches.
void gnn_forward_checked(const GnnPredecoder& gnn, const DetectorGraph& graph, GnnWorkspace& ws);
// Checks, then the weights (on the calling thread's workspace).
core::Result<std::vector<double>> gnn_forward(const GnnPredecoder& gnn, const DetectorGraph& graph);
// Edge weights and one probability per node: 1 / (exp(1 - mean weight of its edges) + 1).
core::Result<std::pair<std::vector<double>, std::vector<double>>> gnn_predict_with_node_probs(
    const GnnPredecoder& gnn, const DetectorGraph& graph);

// The mean squared error of (weight - target) over the first min(#targets, #edges) edges of
// every graph; 0 when there are none. Errors as gnn_forward.
core::Result<double> gnn_mse(const GnnPredecoder& gnn, std::span<const DetectorGraph> graphs,
                             std::span<const std::vector<double>> targets);

inline constexpr const char* kMsgGnnTargetsCount = "train needs one target list per graph, got {} graphs and {} target lists";
inline constexpr const char* kMsgGnnTargetNaN = "target {} of graph {} is NaN";
inline constexpr const char* kMsgGnnRateNotFinite = "{} must be finite to train, got {}";
inline constexpr const char* kMsgGnnDiverged =
    "training diverged in epoch {}: a weight became non-finite; the weights of the epoch before were kept (lower the learning_rate)";

enum class TrainEnd { kCompleted, kCancelled };

// n_epochs of per-graph SGD. Everything is checked before any weight changes (graphs whose
// target list is not n_edges long are skipped unchecked). `cancel` is polled between epochs; a
// cancelled run keeps the weights of the last whole epoch. An epoch that makes a weight
// non-finite is undone and reported.
core::Result<TrainEnd> gnn_train(GnnPredecoder& gnn, std::span<const DetectorGraph> graphs,
                                 std::span<const std::vector<double>> targets, uint64_t n_epochs,
                                 const core::Cancel* cancel = nullptr);

// The weights file: tensor names, shapes and the values widened to F64.
core::Status gnn_save(const GnnPredecoder& gnn, const std::string& path);
// Every tensor is looked up and checked (name, dtype, shape, alignment, finite in single
// precision) before any is copied, so a failed load leaves the network as it was.
inline constexpr const char* kMsgGnnTensorNotFound = "Tensor not found: {}";
inline constexpr const char* kMsgGnnDtype = "Dtype mismatch for '{}': expected {}, got {}";
inline constexpr const char* kMsgGnnShape = "Shape mismatch for '{}': expected {}, got {}";
inline constexpr const char* kMsgGnnValue = "Value out of range for '{}': element {} is not finite in single precision";
core::Status gnn_load(GnnPredecoder& gnn, const std::string& path);

}  // namespace sylvix::neural
