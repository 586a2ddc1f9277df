// The sparse matching decoder: minimum-weight matching on the check graph under integer costs by
// the flooding matcher, with the exact blossom decoder as its safety net.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/utils.h"
#include "matching/blossom.h"
#include "matching/flood_graph.h"

namespace sylvix::matching {

struct SparseAdjEntry {
  uint64_t neighbour;
  uint64_t mask;       // 1 << (qubit mod 64)
  uint32_t base_cost;  // always 1
  uint32_t qubit;
};

struct SparseBlossomDecoder {
  std::vector<std::vector<SparseAdjEntry>> adjacency;  // one list per check
  std::vector<uint8_t> boundary_flags;
  uint64_t graph_qubits = 1;
  uint64_t n_checks = 0;
  BlossomDecoder fallback;
  core::CheckList check_to_qubits;
  std::vector<double> cost_table;  // -1 = unset
  std::shared_ptr<std::atomic<uint64_t>> decode_count = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> fallback_count = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t n_qubits = 1;
  double weight_scale = 1000.0;
  // The qubits that touch only check c: boundary_qubits[boundary_offset[c] .. boundary_offset[c + 1]).
  std::vector<uint64_t> boundary_offset;
  std::vector<uint32_t> boundary_qubits;
  // The check graph under the decoder's own cost table and scale (rebuilt when the scale
  // changes), with one boundary node, for the flooding matcher; flood_qubit is each slot's qubit.
  FloodGraph flood;
  std::vector<uint32_t> flood_qubit;
};

// Fails only where the fallback build fails (zero checks).
core::Result<SparseBlossomDecoder> build_sparse_blossom(const core::CheckList& checks, std::optional<uint64_t> n_qubits,
                                                        const std::optional<std::vector<double>>& weights);

// The integer cost of qubit q under `cost_table` and `weight_scale` (1 .. 100000).
uint32_t sparse_cost(std::span<const double> cost_table, double weight_scale, uint32_t qubit);

inline constexpr const char* kMsgSparseSyndromeLength = "Syndrome length mismatch: {} != {}";
// Decode with the decoder's own cost table. Counts the decode (and a fallback when taken).
core::Result<std::vector<uint8_t>> sparse_decode(const SparseBlossomDecoder& decoder, std::span<const uint8_t> syndrome);
// The same into a caller's buffer of exactly n_qubits bytes, without allocating once warm.
inline constexpr const char* kMsgSparseOutLength = "output length {} must equal n_qubits {}";
core::Status sparse_decode_into(const SparseBlossomDecoder& decoder, std::span<const uint8_t> syndrome,
                                std::span<uint8_t> out);
// Decode with a table holding only these (qubit, weight) overrides; the decoder's table is untouched.
core::Result<std::vector<uint8_t>> sparse_decode_with_weights(const SparseBlossomDecoder& decoder,
                                                              std::span<const uint8_t> syndrome,
                                                              std::span<const std::pair<uint32_t, double>> weights);
// Positive finite values replace the scale; anything else is ignored.
void set_weight_scale(SparseBlossomDecoder& decoder, double scale);

struct RadixReport {
  uint64_t a;
  uint64_t b;
  uint32_t distance;
  uint64_t mask;
  bool operator==(const RadixReport&) const = default;
};
inline constexpr const char* kMsgRadixDefectRange = "defect index {} >= n_checks {}";
core::Result<std::vector<RadixReport>> k_nearest_via_radix(const SparseBlossomDecoder& decoder,
                                                           std::span<const uint64_t> defects, uint64_t k);

// batch x n_qubits bytes, shots in parallel; every shot counts as a decode.
std::vector<uint8_t> sparse_batch_decode(const SparseBlossomDecoder& decoder, const uint8_t* syndromes, size_t batch);

}  // namespace sylvix::matching
