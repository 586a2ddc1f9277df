// Union-Find decoding on the decoding graph: clusters grow around defects until each is
// neutral (even, or touching the boundary), then a spanning forest of every cluster is peeled
// into a correction. All per-decode state lives in a reusable scratch.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "core/utils.h"

namespace sylvix::uf {

inline constexpr uint32_t kNone = 0xFFFFFFFFu;
inline constexpr float kMinGrowthLength = 2.0f;
inline constexpr float kMaxGrowthLength = 4096.0f;

// Working memory of one decode at a time. Arrays are resized to the graph on every decode and
// only grow; stale marks are cleared by epochs and touched-lists, never by full clears.
struct UfScratch {
  // per node
  std::vector<uint32_t> parent;
  std::vector<uint8_t> rank;
  std::vector<uint8_t> parity;
  std::vector<uint8_t> touches_boundary;
  std::vector<uint32_t> head, tail, next;
  std::vector<uint32_t> frontier_stamp;
  std::vector<uint32_t> touched_stamp;
  std::vector<uint32_t> active_stamp;     // round epoch on every member of an active cluster
  // per edge
  std::vector<uint8_t> support;
  std::vector<float> growth;
  std::vector<uint32_t> round_stamp;
  std::vector<uint32_t> candidate_stamp;
  // lists
  std::vector<uint32_t> defects;
  std::vector<uint32_t> active_roots;
  std::vector<uint32_t> candidates;
  std::vector<uint32_t> rates;
  std::vector<uint32_t> saturated;
  std::vector<uint32_t> touched_edges;
  std::vector<uint32_t> touched_nodes;
  std::vector<uint32_t> internal_edges;
  // peeling
  std::vector<uint32_t> local_index;      // per graph node
  std::vector<uint32_t> local_offsets;    // per touched node + 1
  std::vector<uint8_t> visited;
  std::vector<uint32_t> tree_parent;
  std::vector<uint32_t> tree_parent_qubit;
  std::vector<uint8_t> local_defect;
  std::vector<uint32_t> visit_order;      // also the breadth-first queue: dequeue order is visit order
  std::vector<uint32_t> local_cursor;     // fill positions while building the local adjacency
  std::vector<uint32_t> local_adj_node;   // two entries per internal edge
  std::vector<uint32_t> local_adj_qubit;
  std::vector<uint32_t> parent2;          // per graph node, weighted spanning forest
  std::vector<uint64_t> sort_keys;
  std::vector<uint64_t> node_bits;        // per 64 graph nodes, all zero between decodes (sorting)
  // counters (public so that tests can start them next to their wrap points)
  uint32_t round_epoch = 0;     // advanced per round; at 4294967295 the epoch arrays are zeroed and it restarts at 1
  uint32_t decode_epoch = 0;    // round epoch at the start of the decode: marks touched nodes
  uint32_t decode_counter = 0;  // advanced per decode; never reaches 4294967295 (wraps to 1, zeroing candidate stamps)
};

// Short buffers stay in bounds: a short syndrome reads as zero-padded, a short correction is only zero-filled.

// Grow-and-peel without verification. `syndrome` holds n_checks bytes (bit 0 is read),
// `correction` n_qubits bytes, every one of which is written.
void decode_grow_and_peel(const core::DecodingGraph& graph, std::span<const uint8_t> syndrome, UfScratch& scratch,
                          std::span<uint8_t> correction);

// Grow-and-peel, then, for graphs with split hyperedges, the faithfulness check against the
// whole syndrome bytes and the GF(2) repair (all zeros when there is no solution).
void decode_verified(const core::DecodingGraph& graph, std::span<const uint8_t> syndrome, UfScratch& scratch,
                     std::span<uint8_t> correction);

// Verified decode with a new scratch into a new zero-filled buffer.
std::vector<uint8_t> decode_one_shot(const core::DecodingGraph& graph, std::span<const uint8_t> syndrome);

inline constexpr const char* kMsgWeightsLength = "qubit_weights length {} != n_qubits {}";
inline constexpr const char* kMsgWeightNotFinite = "qubit_weights[{}] is {} \xE2\x80\x94 weights must be finite";
inline constexpr const char* kMsgNoPositiveWeight =
    "no edge carries a positive weight \xE2\x80\x94 cannot build a weighted growth metric";

// Computes growth lengths from per-qubit weights and stores them, or fails leaving the graph as it was.
core::Status set_growth_weights(core::DecodingGraph& graph, std::span<const double> weights);

}  // namespace sylvix::uf
