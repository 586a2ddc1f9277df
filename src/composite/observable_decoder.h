// Decoding straight to logical observables, the way circuit-level sampling tools consume a
// decoder: a detector error model's detectors are the checks, its error mechanisms the qubits
// (weighted ln((1 - p) / p)) and its observables a bit matrix over the qubits. A batch of
// bit-packed detection events becomes bit-packed observable predictions in one native pass:
// unpack, decode with one backend's single-shot operation, multiply by the observable matrix.
// It lives with the composite decoders because it drives other decoders' native operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "algebraic/bp_osd.h"
#include "composite/cascade_decoder.h"
#include "core/result.h"
#include "core/utils.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"

namespace sylvix::composite {

enum class ObservableBackend : uint8_t { kUnionFind, kBlossom, kSparseBlossom, kCascade, kBpOsd };

// "unionfind", "blossom", "sparse_blossom", "cascade", "bposd".
const char* observable_backend_name(ObservableBackend kind);

inline constexpr const char* kMsgObsUnknownDecoder =
    "unknown decoder '{}': expected 'auto', 'unionfind', 'blossom', 'sparse_blossom', 'cascade' or 'bposd'";
inline constexpr const char* kMsgObsNoDetectors = "the model has no detectors: there is nothing to decode";
inline constexpr const char* kMsgObsNoQubits = "the model has no error mechanisms: there is nothing to decode";
inline constexpr const char* kMsgObsWeightsLength = "weights has {} entries, expected one per error mechanism ({})";
inline constexpr const char* kMsgObsWeightValue = "weight of error mechanism {} must be finite and >= 0, got {}";
inline constexpr const char* kMsgObsQubitIndex = "error mechanism {} in {} {} is out of range (n_qubits = {})";
inline constexpr const char* kMsgObsPackedLength = "bit-packed detection events hold {} bytes, expected {} shots x {} bytes";

// The sparse matcher costs are integers (a weight truncated, at least 1): weights are scaled by
// this factor first, so that ln((1 - p) / p) keeps two decimals.
inline constexpr double kObsSparseCostScale = 100.0;
// Shots per batch task; a task allocates its scratch once for all its shots.
inline constexpr size_t kObsBatchMinTask = 16;

struct ObservableDecoder {
  ObservableBackend kind = ObservableBackend::kSparseBlossom;
  std::variant<core::DecodingGraph, matching::BlossomDecoder, matching::SparseBlossomDecoder, CascadeDecoder,
               algebraic::BpOsdDecoder>
      backend;
  uint64_t n_detectors = 0;
  uint64_t n_qubits = 0;
  uint64_t n_observables = 0;
  // Detectors that no mechanism flips are left out of the backend (every check there must hold
  // a qubit); check_of_detector maps a detector to its backend check, or kNoCheck.
  static constexpr uint32_t kNoCheck = 0xFFFFFFFFu;
  std::vector<uint32_t> check_of_detector;
  uint64_t n_checks = 0;  // backend checks
  // Qubit q flips the observables whose bits are set in words [q * obs_words, (q + 1) * obs_words).
  uint64_t obs_words = 0;
  std::vector<uint64_t> qubit_observables;
};

// Whether every qubit lies in at most two checks (a matching graph).
bool is_graph_like(const core::CheckList& detectors, uint64_t n_qubits);

// detectors: detector -> qubits; observables: observable -> qubits; weights: one per qubit,
// finite and >= 0. decoder: "auto" (matching on a graph-like model, else BP-OSD), or one of the
// backend names. osd_order applies to BP-OSD.
core::Result<ObservableDecoder> build_observable_decoder(const core::CheckList& detectors, uint64_t n_qubits,
                                                         std::span<const double> weights,
                                                         const core::CheckList& observables,
                                                         std::string_view decoder, uint64_t osd_order = 0);

// One shot: `syndrome` holds n_detectors bytes (bit 0 read), `correction` n_qubits bytes (all
// written). Only the backend's own single-shot operation, on the calling thread.
void observable_decode_correction(const ObservableDecoder& d, std::span<const uint8_t> syndrome,
                                  std::span<uint8_t> correction);

inline size_t packed_bytes(uint64_t n_bits) { return static_cast<size_t>((n_bits + 7) / 8); }

// shots x packed_bytes(n_detectors) bytes of detection events (bit k of byte j is detector
// 8j + k; bits past n_detectors ignored) -> shots x packed_bytes(n_observables) bytes of
// predictions in the same order. Shots run in parallel on the pool, each task with its own scratch.
core::Result<std::vector<uint8_t>> observable_decode_packed(const ObservableDecoder& d,
                                                            std::span<const uint8_t> packed, size_t shots);

}  // namespace sylvix::composite
