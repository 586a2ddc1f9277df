// The detector graph a learned predecoder reads: one node per check, one edge per qubit and pair
// of its checks, a feature vector per node and per edge. Built once per code; only the two
// syndrome-dependent node slots are refreshed per shot.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/utils.h"

namespace sylvix::neural {

inline constexpr uint64_t kNodeFeatureDim = 10;
inline constexpr uint64_t kNodeFeatureDimV2 = 13;
inline constexpr uint64_t kEdgeFeatureDim = 8;

struct DetectorGraph {
  // Adjacency, built in edge order: node v's entries are [adj_offset[v], adj_offset[v + 1]);
  // every edge is listed under both endpoints (a self-loop twice under its node).
  std::vector<uint64_t> adj_offset;
  std::vector<uint64_t> adj_node;
  std::vector<uint64_t> adj_edge;
  // Row-major, node_dim values per node (10, then 13 after one enrichment, ...).
  std::vector<double> node_features;
  uint64_t node_dim = kNodeFeatureDim;
  // Row-major, kEdgeFeatureDim values per edge.
  std::vector<double> edge_features;
  std::vector<uint64_t> edge_src;
  std::vector<uint64_t> edge_dst;
  std::vector<uint32_t> edge_qubit_id;
  uint64_t n_nodes = 0;
  uint64_t n_edges = 0;

  // Scratch of the per-shot depth-2 searches; carries nothing between calls.
  std::vector<uint8_t> visited;
  std::vector<uint64_t> touched;
  std::vector<uint32_t> local_count;

  std::span<const double> node(uint64_t v) const { return {node_features.data() + v * node_dim, node_dim}; }
  std::span<const double> edge(uint64_t e) const {
    return {edge_features.data() + e * kEdgeFeatureDim, kEdgeFeatureDim};
  }
  uint64_t degree(uint64_t v) const { return adj_offset[v + 1] - adj_offset[v]; }
};

inline constexpr const char* kMsgGraphSyndromeLength = "syndrome length {} != n_checks {}";
inline constexpr const char* kMsgGraphPositionsLength = "check_positions length {} != n_checks {}";
inline constexpr const char* kMsgGraphTypesLength = "check_types length {} != n_checks {}";
inline constexpr const char* kMsgGraphUpdateLength = "syndrome length {} != n_nodes {}";

// The constructor's checks, in order: syndrome, positions, types lengths against n_checks.
core::Status validate_graph_input(uint64_t n_checks, size_t syndrome_len, std::optional<size_t> positions_len,
                                  std::optional<size_t> types_len);

// Builds the graph. No validation: the syndrome has one byte per check and positions and types,
// when given, one entry per check. n_qubits absent: inferred (1 when no check lists a qubit).
DetectorGraph build_detector_graph(const core::CheckList& checks, std::span<const uint8_t> syndrome,
                                   const std::optional<std::vector<std::pair<double, double>>>& positions,
                                   const std::optional<std::vector<uint8_t>>& types,
                                   const std::optional<std::vector<double>>& base_weights,
                                   std::optional<uint64_t> n_qubits);

// Rewrites node slots 3 and 8 for a new syndrome of exactly n_nodes bytes (the caller checks).
void update_syndrome(DetectorGraph& graph, std::span<const uint8_t> syndrome);
// Length check, then update; the graph is unchanged on failure.
core::Status update_syndrome_checked(DetectorGraph& graph, std::span<const uint8_t> syndrome);

// Appends three structural slots to every node vector: short-cycle score (held at 0.0),
// neighbour-degree spread and prior-weight spread.
void enrich_features(DetectorGraph& graph, const std::optional<std::vector<double>>& llr_priors);

}  // namespace sylvix::neural
