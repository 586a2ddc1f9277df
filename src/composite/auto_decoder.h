// A decoder that picks one backend from declared properties of the code and the workload
// (distance, noise rate, batch size, qLDPC or not, qubit count) and forwards every decode to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "algebraic/bp_osd.h"
#include "algebraic/lookup_table.h"
#include "core/result.h"
#include "core/utils.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"

namespace sylvix::composite {

enum class BackendKind : uint8_t { kFastUnionFind, kBlossom, kSparseBlossom, kBpOsd, kLookupTable, kCpuBatch };

// "FastUnionFind", "Blossom", "SparseBlossom", "BP-OSD", "LookupTable", "CPUBatch".
const char* backend_name(BackendKind kind);

// Union-Find graphs index qubits with 32 bits.
inline constexpr const char* kMsgAutoQubitsTooLarge = "n_qubits {} is too large for a Union-Find graph (at most {})";

// Selection thresholds.
inline constexpr uint64_t kAutoCpuBatchMinBatch = 1025;  // batch sizes from here on prefer CPUBatch
inline constexpr uint64_t kAutoSparseMinDistance = 13;   // distances from here on prefer SparseBlossom
inline constexpr uint64_t kAutoBlossomMaxDistance = 5;   // Blossom up to here at low noise
inline constexpr double kAutoBlossomMaxNoise = 0.05;     // exclusive
inline constexpr uint64_t kAutoLookupMaxDistance = 3;    // LookupTable up to here ...
inline constexpr uint64_t kAutoLookupMaxQubits = 16;     // ... and up to this many qubits
inline constexpr double kAutoMinBpErrorRate = 1e-6;

struct AutoDecoder {
  BackendKind kind = BackendKind::kBlossom;
  std::variant<core::DecodingGraph, matching::BlossomDecoder, matching::SparseBlossomDecoder, algebraic::BpOsdDecoder,
               algebraic::LookupTableDecoder>
      backend;
  uint64_t distance = 0;
  uint64_t n_checks = 0;
  uint64_t n_qubits = 0;  // given, else largest index + 1, else 1
  bool is_qldpc = false;
};

// Builds the backend chosen by the selection rules, or fails with the message of the backend
// build that failed. Each backend receives n_qubits exactly as given (or absent).
core::Result<AutoDecoder> build_auto(const core::CheckList& checks, std::optional<uint64_t> n_qubits, uint64_t distance,
                                     uint64_t batch_size, bool is_qldpc, double noise_rate);

inline constexpr const char* kMsgAutoSyndromeLength = "Syndrome length mismatch: {} != {}";
// The backend's single decode; a syndrome whose length != n_checks is refused.
core::Result<std::vector<uint8_t>> auto_decode(const AutoDecoder& d, std::span<const uint8_t> syndrome);

// The backend's batch decode of rows * n_checks bytes (row i at i * n_checks); rows * n_qubits bytes.
std::vector<uint8_t> auto_batch_decode(const AutoDecoder& d, const uint8_t* syndromes, size_t rows);

}  // namespace sylvix::composite
