// Min-sum belief propagation with a local repair: when the hard decision misses the syndrome,
// qubits whose posterior is close to zero are grouped into clusters (ambiguous qubits sharing a
// check) and each cluster is repaired on its own, exhaustively when small, by an ordered GF(2)
// solve when large. The result may still miss the syndrome; that is not an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "core/utils.h"

namespace sylvix::algebraic {

inline constexpr double kAmbigMinErrorRate = 1e-10;
inline constexpr double kAmbigMaxErrorRate = 0.9999999999;
inline constexpr uint32_t kAmbigMaxIterations = 200;
inline constexpr double kAmbigConvergence = 1e-6;
// Magnitude sent by a check to an edge that has no other edge to take a minimum over.
inline constexpr double kAmbigLoneEdgeMagnitude = 1e6;
// Exhaustive repair enumerates at most 2^30 masks; members past bit 29 are never flipped by it.
inline constexpr uint32_t kAmbigMaxMaskBits = 30;

inline constexpr const char* kAmbigSignature =
    "AmbiguityClusterDecoder(check_to_qubits, n_qubits=None, error_rate=0.05, ambig_threshold=0.5, "
    "max_cluster_size=12)";
inline constexpr const char* kAmbigDocDecode = "Decode a single syndrome (NumPy array).";
inline constexpr const char* kAmbigDocBatchDecode =
    "Batch decode (NumPy 2D array, shape `(batch, n_checks)`).\n\n"
    "Reuses one [`AmbigScratch`] across the batch, so the per-shot BP and\n"
    "cluster buffers are allocated once rather than once per syndrome.";

inline constexpr const char* kMsgAmbigInvalidSyndrome = "Invalid syndrome: {}";
inline constexpr const char* kMsgAmbigSyndromeLength = "Syndrome length mismatch: {} != {}";
inline constexpr const char* kMsgAmbigInvalidSyndromes = "Invalid syndromes: {}";
inline constexpr const char* kMsgAmbigBatchShape = "Expected shape (batch, {}), got {}";
inline constexpr const char* kMsgAmbigReshape = "Array reshape error: {}";

// Immutable after construction. Every entry of `checks` is a valid qubit (< n_qubits): the
// builder refuses anything else, so each check-major edge has a qubit-major slot.
struct AmbiguityClusterDecoder {
  // Check-major edges: the entries of check c are edges checks.offsets[c] .. offsets[c + 1] - 1.
  core::CheckList checks;
  // Qubit-major edges: qubit q owns slots qubit_offsets[q] .. qubit_offsets[q + 1] - 1, in
  // increasing check order and list order within a check.
  std::vector<uint64_t> qubit_offsets;
  std::vector<uint64_t> slot_check;  // per slot: its check
  std::vector<uint64_t> slot_edge;   // per slot: its check-major edge
  std::vector<uint64_t> edge_slot;   // per check-major edge: its slot
  uint64_t n_checks = 0;
  uint32_t n_qubits = 0;
  double error_rate = 0.05;  // clamped
  double ambig_threshold = 0.5;
  uint64_t max_cluster_size = 12;
  uint32_t max_iterations = kAmbigMaxIterations;
};

// Per-decode working memory; one per single decode or per whole batch. Capacity only grows, so a
// grown scratch decodes without allocating. Carries no results between decodes.
struct AmbigScratch {
  std::vector<double> c2q;        // per check-major edge
  std::vector<double> q2c;        // per qubit-major slot
  std::vector<double> posterior;  // per qubit; negative means flipped
  std::vector<uint8_t> ambiguous;
  std::vector<uint32_t> ambiguous_list;
  std::vector<uint64_t> graph_offsets;  // n_qubits + 1
  std::vector<uint64_t> graph_cursor;
  std::vector<uint32_t> graph_adjacency;
  std::vector<uint8_t> visited;
  std::vector<uint32_t> stack;
  std::vector<uint32_t> members;                       // all clusters, back to back
  std::vector<std::pair<uint64_t, uint64_t>> clusters;  // (start in members, length)
  std::vector<uint8_t> flips;
  std::vector<int64_t> position;  // index within the current cluster, -1 otherwise
  std::vector<uint32_t> order;    // GF(2) column order (large cluster)
  std::vector<uint8_t> solution;  // GF(2) result (large cluster)
  std::vector<uint64_t> touching;  // checks touching the cluster (small cluster)
  std::vector<uint32_t> touching_mask;
  std::vector<uint8_t> check_mark;
};

// Copies the checks, builds both edge lists and clamps error_rate. Empty checks and an empty
// check list are accepted. Refuses the reserved index and, when n_qubits is given, any entry at or
// beyond it, with the parity-check model's messages.
core::Result<AmbiguityClusterDecoder> build_ambiguity_cluster_decoder(const core::CheckList& checks,
                                                                      std::optional<uint32_t> n_qubits,
                                                                      double error_rate, double ambig_threshold,
                                                                      uint64_t max_cluster_size);

// Writes the correction into `output`. A syndrome that is not n_checks bytes, or an output that is
// not n_qubits bytes, yields an all-zero output (every byte of `output` set to 0). The exhaustive
// repair of a large cluster polls `cancel` and, when it fires, leaves the cluster unrepaired.
void ambig_decode(const AmbiguityClusterDecoder& decoder, std::span<const uint8_t> syndrome, AmbigScratch& scratch,
                  std::span<uint8_t> output, const core::Cancel* cancel = nullptr);

// Row-major (n_rows, n_checks) syndromes into row-major (n_rows, n_qubits) corrections, rows in
// order on the calling thread with one scratch. Sizes that do not match leave `output` all zero.
void ambig_batch_decode(const AmbiguityClusterDecoder& decoder, std::span<const uint8_t> syndromes, size_t n_rows,
                        AmbigScratch& scratch, std::span<uint8_t> output, const core::Cancel* cancel = nullptr);

// The checks a binding runs before decoding; they return the messages it raises.
core::Status ambig_check_syndrome_length(const AmbiguityClusterDecoder& decoder, size_t length);
core::Status ambig_check_batch_shape(const AmbiguityClusterDecoder& decoder, std::span<const uint64_t> shape);

}  // namespace sylvix::algebraic
