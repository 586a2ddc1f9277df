// The exact blossom decoder: minimum-weight perfect matching between defects over a matching
// graph (checks plus one boundary node), with Union-Find and GF(2) fallbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/utils.h"
#include "matching/flood_graph.h"

namespace sylvix::matching {

struct MatchingAdjEntry {
  uint64_t node;
  double weight;
  uint32_t qubit;
};

// What every shot on a graph starts from, derived from its lists by build_blossom and reweight:
// the adjacency flattened and, for the flooding matcher, the same graph in fixed point; graphs it
// cannot take keep the boundary node's search tree instead (breadth-first when the graph is
// uniform, otherwise Dijkstra).
struct MatchingIndex {
  std::vector<uint32_t> offset;  // per node: its entries are [offset[m], offset[m + 1])
  std::vector<uint32_t> node;
  std::vector<uint32_t> qubit;
  std::vector<double> weight;
  std::vector<double> boundary_dist;          // per node; +inf when unreachable (empty with `flood`)
  std::vector<int64_t> boundary_pred;         // per node; -1 for none
  std::vector<uint32_t> boundary_pred_qubit;  // per node
  // The same graph in fixed point for the flooding matcher (unit steps when uniform), which then
  // decodes every shot; empty when a weight is negative or not finite. Its boundary edges are the
  // boundary node's list, as the boundary tree sees them; flood_qubit is each slot's qubit.
  FloodGraph flood;
  std::vector<uint32_t> flood_qubit;
};

struct MatchingGraph {
  std::vector<std::vector<MatchingAdjEntry>> adjacency;  // n_checks + 1 lists; the last is the boundary node
  std::vector<std::vector<uint32_t>> boundary_qubits;    // per check: qubits touching only it
  bool uniform = true;
  MatchingIndex index;  // kept in step with the fields above by build_blossom and reweight
};

// A dedicated pool of named threads ("sylvix-blossom-intra-{i}") for the nearest-defect searches.
class IntraPool;

struct BlossomDecoder {
  std::vector<double> edge_weights;
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  core::CheckList check_to_qubits;
  MatchingGraph graph;
  std::optional<core::DecodingGraph> uf_fallback;
  uint64_t n_qubits = 0;
  uint64_t n_checks = 0;
  uint64_t k_base = 12;
  double k_mult = 2.0;
  std::shared_ptr<IntraPool> intra_pool;
  bool has_boundary = false;
  bool intra_par = false;
  // The checks of every qubit below n_qubits (qubit q's are [qubit_check_offset[q],
  // qubit_check_offset[q + 1])), set by build_blossom so that a correction is verified from its
  // flipped qubits alone. Empty when the counts exceed 32 bits.
  std::vector<uint32_t> qubit_check_offset;
  std::vector<uint32_t> qubit_checks;
};

// Environment overrides, parsed by the rules of construction (exposed for tests).
double parse_k_mult(const char* value);                      // SYLVIX_BLOSSOM_K_MULT; nullptr = unset
bool parse_intra_par(const char* value, uint64_t n_checks);  // SYLVIX_BLOSSOM_INTRA_PAR
std::optional<uint32_t> parse_intra_threads(const char* value);  // SYLVIX_BLOSSOM_INTRA_THREADS
// The pool's thread count and names, for tests.
size_t intra_pool_size(const IntraPool& pool);
std::vector<std::string> intra_pool_thread_names(const IntraPool& pool);
// Number of tasks the pool's threads have run since it was built, for tests.
uint64_t intra_pool_tasks_run(const IntraPool& pool);

// The neighbour count k of a shot with `n_defects` defects, and whether its nearest-defect
// searches run in parallel (exposed for tests).
uint64_t blossom_neighbor_count(const BlossomDecoder& decoder, uint64_t n_defects);
bool blossom_parallel_searches(const BlossomDecoder& decoder, uint64_t n_defects);

inline constexpr const char* kMsgNoChecks = "check_to_qubits must contain at least one check";
inline constexpr const char* kMsgBlossomTooLarge = "n_qubits {} is too large: the matching graph cannot be allocated";

// Builds the decoder (reading the environment). Fails only for zero checks, or when the graph
// cannot be allocated (an absurd n_qubits).
core::Result<BlossomDecoder> build_blossom(const core::CheckList& checks, std::optional<uint64_t> n_qubits,
                                           const std::optional<std::vector<double>>& weights);

// A correction of n_qubits bytes; all zero for a syndrome of the wrong length. Only reads the decoder.
std::vector<uint8_t> blossom_decode(const BlossomDecoder& decoder, const MatchingGraph& graph,
                                    std::span<const uint8_t> syndrome);
// The same, copying min(out.size(), n_qubits) bytes into `out`.
void blossom_decode_into(const BlossomDecoder& decoder, std::span<const uint8_t> syndrome, std::span<uint8_t> out);

// Whether a correction of 0/1 bytes reproduces the syndrome of the decoder's checks, read from the
// checks of its flipped qubits (`parity` is working memory).
bool blossom_reproduces(const BlossomDecoder& decoder, std::span<const uint8_t> correction,
                        std::span<const uint8_t> syndrome, std::vector<uint8_t>& parity);

// Every adjacency entry takes its qubit's weight; boundary entries are rebuilt; uniform recomputed.
void reweight(MatchingGraph& graph, std::span<const double> weights);

inline constexpr const char* kMsgSetWeightsCount = "set_edge_weights expects exactly {} weights (one per qubit), got {}";
inline constexpr const char* kMsgSetWeightsValue = "edge weight for qubit {} must be finite and >= 0, got {}";
// Validates (count, then values) and replaces edge_weights and the graph's weights; no change on failure.
core::Status set_blossom_weights(BlossomDecoder& decoder, std::span<const double> weights);

// batch x n_qubits bytes; shots split over the worker pool.
std::vector<uint8_t> blossom_batch_decode(const BlossomDecoder& decoder, const uint8_t* syndromes, size_t batch);

inline constexpr const char* kMsgWeightedSyndromeLength = "syndromes flat length {} != batch_size * n_checks = {}";
inline constexpr const char* kMsgWeightedWeightsLength = "weights flat length {} != batch_size * n_qubits = {}";
inline constexpr const char* kMsgWeightedValue = "edge weight at flat index {} must be finite and >= 0, got {}";
// Row i decoded on a copy of the graph reweighted with weights row i (one copy per task).
core::Result<std::vector<uint8_t>> blossom_batch_decode_weighted(const BlossomDecoder& decoder,
                                                                 std::span<const uint8_t> syndromes,
                                                                 std::span<const double> weights, size_t batch);

}  // namespace sylvix::matching
