// Sliding-window decoding: a correction after every round. In space-time mode the rounds go to an
// embedded SpaceTimeDecoder; the legacy mode thresholds a decay-weighted sum of the window's
// rounds and decodes it with Union-Find (not fault-tolerant, kept for existing callers).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "core/utils.h"
#include "temporal/space_time_decoder.h"

namespace sylvix::temporal {

// The space-time inputs of the two accumulating decoders: all given, or none.
struct SpaceTimeInputs {
  std::vector<uint8_t> check_types;
  std::vector<double> p_data;
  std::vector<double> p_meas;
};

struct SlidingWindowDecoder {
  std::vector<double> decay_factors;   // per check
  std::vector<uint64_t> window;        // legacy ring: window_size rows of packed words
  uint64_t head = 0;                   // row of the oldest round
  uint64_t count = 0;                  // rounds in the ring
  core::DecodingGraph union_find;
  std::optional<SpaceTimeDecoder> space_time;
  uint64_t window_size = 10;
  uint64_t current_round = 0;
  uint64_t n_checks = 0;
  uint64_t n_qubits = 0;
};

inline constexpr const char* kMsgSwMixed =
    "check_types, p_data and p_meas must be provided together (space-time mode) or all omitted (legacy decay mode)";
inline constexpr const char* kMsgSwWindow = "window_size must be > 0";
inline constexpr const char* kMsgSwDecay = "decay_factors[{}] must be in [0.0, 1.0]";
inline constexpr const char* kMsgSwLength = "Expected syndrome length {}, got {}";
inline constexpr const char* kMsgSwLegacyWarning =
    "SlidingWindowDecoder without check_types/p_data/p_meas uses deprecated decay accumulation; pass them together "
    "(or use SpaceTimeDecoder) for fault-tolerant temporal decoding";

// Builds either mode (space_time given: space-time mode). The legacy mode's deprecation warning
// is the caller's to issue, before this build.
core::Result<SlidingWindowDecoder> build_sliding_window(const core::CheckList& checks, std::optional<uint32_t> n_qubits,
                                                        uint64_t window_size, double decay_factor,
                                                        const std::optional<SpaceTimeInputs>& space_time);

// The round's correction; refused without change when its length is not n_checks.
core::Result<std::vector<uint8_t>> sliding_window_update(SlidingWindowDecoder& decoder, std::span<const uint8_t> round);
// A one-shot Union-Find decode of `syndrome`, or (nullopt) the window's decode.
core::Result<std::vector<uint8_t>> sliding_window_decode(const SlidingWindowDecoder& decoder,
                                                         std::optional<std::span<const uint8_t>> syndrome);
void sliding_window_flush(SlidingWindowDecoder& decoder);
// Detection events of the legacy window, oldest first (empty in space-time mode).
std::vector<std::vector<uint8_t>> sliding_window_detector_history(const SlidingWindowDecoder& decoder);

}  // namespace sylvix::temporal
