// Two-stage decoding: the checks are split into an X family (odd type) and a Z family (even
// type). The X stage decodes first; its correction is pushed onto the Z syndrome, the Z stage
// decodes that residual, and the result is the XOR of both stage corrections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "algebraic/bp_osd.h"
#include "core/result.h"
#include "core/utils.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"
#include "unionfind/uf_core.h"

namespace sylvix::composite {

enum class StageKind : uint8_t { kBlossom, kSparseBlossom, kUnionFind, kBpOsd };

// error_rate and osd_order serve BP-OSD; param is read for the matching kinds and not used.
struct StageSpec {
  StageKind kind = StageKind::kBlossom;
  double error_rate = 0.05;
  uint64_t osd_order = 0;
  double param = 1.0;
};

inline constexpr const char* kMsgUnknownStage =
    "unknown stage decoder: {}. Use blossom, sparse_blossom, unionfind, or bposd";
inline constexpr const char* kMsgCheckTypesLength = "check_types length {} != check_to_qubits length {}";
inline constexpr const char* kMsgNeedBothFamilies = "TwoStageDecoder needs both X and Z checks";
inline constexpr const char* kMsgUnionFindStage = "UnionFind stage: {}";
// Union-Find graphs index qubits with 32 bits.
inline constexpr const char* kMsgStageQubitsTooLarge = "n_qubits {} is too large for a Union-Find graph (at most {})";
inline constexpr const char* kMsgTwoStageTooLarge =
    "n_qubits {} is too large: the qubit-to-check table cannot be allocated";

// Lowercases, splits at ":" into a name (its "-" read as "_") and parameters. Unparsable
// parameters take their defaults; only an unknown name fails.
core::Result<StageSpec> parse_stage_spec(std::string_view text);

struct StageDecoder {
  std::variant<matching::BlossomDecoder, matching::SparseBlossomDecoder, core::DecodingGraph, algebraic::BpOsdDecoder>
      impl;
  uint64_t n_qubits = 0;
  uint64_t n_checks = 0;
};

struct TwoStageDecoder {
  std::unique_ptr<StageDecoder> x_stage;
  std::unique_ptr<StageDecoder> z_stage;
  // Per qubit below n_qubits: positions (within the Z family) of the Z checks holding it.
  std::vector<std::vector<uint32_t>> z_checks_of_qubit;
  uint64_t n_qubits = 0;
  uint64_t n_x = 0;
  uint64_t n_z = 0;
  uint64_t n_checks = 0;  // n_x + n_z
};

// Reused for every shot of a batch; carries nothing from one shot to the next.
struct TwoStageScratch {
  std::vector<uint8_t> x_correction;  // n_qubits
  std::vector<uint8_t> z_correction;  // n_qubits
  std::vector<uint8_t> residual;      // n_z
  uf::UfScratch uf;                   // Union-Find stages
  algebraic::BpWorkspace bp;          // BP-OSD stages
  std::vector<uint8_t> short_out;     // full stage correction when a caller's buffer is shorter
};

// Validates and builds, in this order: check_types length, X spec, Z spec, n_qubits (given,
// else largest index + 1, else 1), families, stage builds (X then Z).
core::Result<TwoStageDecoder> build_two_stage(const core::CheckList& checks, std::span<const uint8_t> check_types,
                                              std::optional<uint64_t> n_qubits, std::string_view x_spec,
                                              std::string_view z_spec);

// One stage's decode of its own family's syndrome; writes min(out.size(), n_qubits) bytes.
void stage_decode_into(const StageDecoder& stage, std::span<const uint8_t> syndrome, TwoStageScratch& scratch,
                       std::span<uint8_t> out);

// Syndrome: the n_x X-check bytes, then the n_z Z-check bytes, each family in check order.
// Writes n_qubits bytes into out (all written); a syndrome whose length != n_checks gives zeros.
void two_stage_decode_into(const TwoStageDecoder& d, std::span<const uint8_t> syndrome, TwoStageScratch& scratch,
                           std::span<uint8_t> out);
std::vector<uint8_t> two_stage_decode(const TwoStageDecoder& d, std::span<const uint8_t> syndrome);
// batch x n_qubits bytes (row i read at i * n_checks), rows in order on the calling thread with one scratch.
std::vector<uint8_t> two_stage_batch_decode(const TwoStageDecoder& d, const uint8_t* syndromes, size_t batch);

}  // namespace sylvix::composite
