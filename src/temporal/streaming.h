// Streaming decoding: a correction after every round, and a whole block of rounds decoded at
// once. In space-time mode the rounds go to an embedded SpaceTimeDecoder; the legacy mode ORs the
// stored rounds and decodes that with Union-Find (not fault-tolerant, kept for existing callers).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "core/utils.h"
#include "temporal/sliding_window.h"
#include "temporal/space_time_decoder.h"

namespace sylvix::temporal {

struct StreamingDecoder {
  core::DecodingGraph union_find;
  std::vector<uint64_t> history;  // history_size slots of packed words, zero-initialised
  uint64_t head = 0;              // slot the next round overwrites
  uint64_t count = 0;
  uint64_t history_size = 10;
  std::optional<SpaceTimeDecoder> space_time;
  uint64_t n_checks = 0;
  uint64_t n_qubits = 0;
};

inline constexpr const char* kMsgStreamMixed =
    "check_types, p_data and p_meas must be provided together (space-time mode) or all omitted (legacy OR mode)";
inline constexpr const char* kMsgStreamHistory = "history_size must be > 0";
inline constexpr const char* kMsgStreamRoundsShape = "rounds must have shape (n_rounds, {}), got {}";
inline constexpr const char* kMsgStreamLegacyWarning =
    "StreamingDecoder without check_types/p_data/p_meas uses deprecated OR accumulation; pass them together (or use "
    "SpaceTimeDecoder) for fault-tolerant temporal decoding";

// Builds either mode (space_time given: space-time mode); the legacy warning is the caller's.
core::Result<StreamingDecoder> build_streaming(const core::CheckList& checks, std::optional<uint32_t> n_qubits,
                                               uint64_t history_size, const std::optional<SpaceTimeInputs>& space_time);

// The round's correction; refused without change when its length is not n_checks.
core::Result<std::vector<uint8_t>> streaming_update(StreamingDecoder& decoder, std::span<const uint8_t> round);
// A one-shot Union-Find decode.
core::Result<std::vector<uint8_t>> streaming_decode(const StreamingDecoder& decoder, std::span<const uint8_t> syndrome);
// flush(), then every one of the n_rounds rows (n_checks bytes each) ingested, then one decode:
// the same state and result as n_rounds update() calls.
std::vector<uint8_t> streaming_decode_rounds(StreamingDecoder& decoder, const uint8_t* rounds, size_t n_rounds);
void streaming_flush(StreamingDecoder& decoder);
std::vector<std::vector<uint8_t>> streaming_detector_history(const StreamingDecoder& decoder);

}  // namespace sylvix::temporal
