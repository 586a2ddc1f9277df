/*
 * Keeps recent syndrome rounds and returns a correction after each one. In space-time mode each
 * round goes to the embedded SpaceTimeDecoder, and that decoder's history decode is the answer.
 * Otherwise rounds are bit-packed into a ring of window_size rows. legacy_decode weights each
 * check's set bits by decay raised to the round's age, thresholds the sum and decodes it with
 * Union-Find. build_sliding_window creates the decoder that update, decode, flush and history all
 * use; flush empties the ring without freeing it.
 */
#include "temporal/sliding_window.h"

#include <algorithm>

#include "core/bitpack.h"
#include "core/format.h"
#include "unionfind/uf_core.h"

namespace sylvix::temporal {
namespace {

using core::fmt;

// Exponentiation by squaring. For e = 5 (binary 101) the result is x * x^4, and e = 0 gives 1.0.
double integer_power(double x, uint64_t e) {
  double result = 1.0;
  while (e > 0) {
    if (e & 1u) result *= x;
    x *= x;
    e >>= 1;
  }
  return result;
}

// Age 0 is the oldest round, and the row wraps at window_size: head 8, window_size 10, age 3 gives
// row 1.
const uint64_t* window_row(const SlidingWindowDecoder& d, uint64_t age_index) {
  const size_t w = core::packed_words(d.n_checks);
  return d.window.data() + ((d.head + age_index) % d.window_size) * w;
}

// The decay-weighted window, thresholded at 0.5 and decoded by Union-Find.
std::vector<uint8_t> legacy_decode(const SlidingWindowDecoder& d) {
  thread_local std::vector<double> acc;
  acc.assign(d.n_checks, 0.0);
  const uint64_t T = d.count;
  for (uint64_t h = 0; h < T; ++h) {
    const uint64_t* row = window_row(d, h);
    for (uint64_t i = 0; i < d.n_checks; ++i) {
      // The newest round (h = T-1) has exponent 0 and weighs 1. With decay 0.5, a bit seen only
      // two rounds back weighs 0.25 and stays below the threshold.
      if (row[i >> 6] >> (i & 63) & 1u) acc[i] += integer_power(d.decay_factors[i], T - 1 - h);
    }
  }
  std::vector<uint8_t> s(d.n_checks, 0);
  for (uint64_t i = 0; i < d.n_checks; ++i) s[i] = acc[i] >= 0.5 ? 1 : 0;
  return uf::decode_one_shot(d.union_find, s);
}

core::Status check_length(const SlidingWindowDecoder& d, size_t length) {
  if (length != d.n_checks) return core::invalid_input(fmt(kMsgSwLength, d.n_checks, length));
  return core::Status::success();
}

}  // namespace

core::Result<SlidingWindowDecoder> build_sliding_window(const core::CheckList& checks, std::optional<uint32_t> n_qubits,
                                                        uint64_t window_size, double decay_factor,
                                                        const std::optional<SpaceTimeInputs>& space_time) {
  SlidingWindowDecoder d;
  if (space_time) {
    // In space-time mode window_size becomes that decoder's round count, so zero is refused before
    // the build.
    if (window_size == 0) return core::invalid_input(kMsgSwWindow);
    auto st = build_space_time(checks, space_time->check_types, window_size, space_time->p_data, space_time->p_meas,
                               n_qubits);
    if (!st) return st.take_error();
    d.space_time = std::move(st).value();
  }
  auto graph = core::build_decoding_graph(checks, n_qubits, core::HyperedgePolicy::kReject);
  if (!graph) return graph.take_error();
  d.union_find = std::move(graph).value();
  d.n_checks = d.union_find.n_checks;
  d.n_qubits = d.union_find.n_qubits;
  if (!space_time) {
    if (window_size == 0) return core::invalid_input(kMsgSwWindow);
    d.decay_factors.assign(d.n_checks, decay_factor);
    for (size_t i = 0; i < d.decay_factors.size(); ++i) {
      // The negated test also rejects NaN. Every factor equals decay_factor, so a bad value fails
      // at index 0.
      if (!(d.decay_factors[i] >= 0.0 && d.decay_factors[i] <= 1.0)) return core::invalid_input(fmt(kMsgSwDecay, i));
    }
    // At least one word, so the division below never divides by zero when n_checks is 0. Dividing
    // rather than multiplying keeps the byte-limit test free of overflow.
    const size_t words = std::max<size_t>(1, core::packed_words(d.n_checks));
    if (window_size > kMaxWindowBytes / 8 / words) {
      return core::invalid_input(fmt(kMsgStWindowTooLarge, window_size, d.n_checks, kMaxWindowBytes));
    }
    d.window.assign(window_size * core::packed_words(d.n_checks), 0);
  } else {
    // The legacy ring stays empty and count stays 0 in this mode, because update returns before
    // ring_push.
    d.decay_factors.assign(d.n_checks, 1.0);
  }
  d.window_size = window_size;
  return d;
}

core::Result<std::vector<uint8_t>> sliding_window_update(SlidingWindowDecoder& d, std::span<const uint8_t> round) {
  // The length is checked before any state changes, so a refused round leaves the decoder as it
  // was.
  if (core::Status s = check_length(d, round.size()); !s) return s.error();
  if (d.space_time) {
    if (core::Status s = space_time_update(*d.space_time, round); !s) return s.error();
    ++d.current_round;
    return space_time_decode_history(*d.space_time);
  }
  const size_t w = core::packed_words(d.n_checks);
  // When the ring is full this overwrites the oldest row and moves head on by one.
  const uint64_t row = ring_push(d.head, d.count, d.window_size);
  core::pack_bits(round, std::span<uint64_t>(d.window.data() + row * w, w));
  ++d.current_round;
  return legacy_decode(d);
}

core::Result<std::vector<uint8_t>> sliding_window_decode(const SlidingWindowDecoder& d,
                                                         std::optional<std::span<const uint8_t>> syndrome) {
  if (syndrome) {
    if (core::Status s = check_length(d, syndrome->size()); !s) return s.error();
    // An explicit syndrome bypasses the window and leaves it unchanged.
    return uf::decode_one_shot(d.union_find, *syndrome);
  }
  if (d.space_time) return space_time_decode_history(*d.space_time);
  return legacy_decode(d);
}

void sliding_window_flush(SlidingWindowDecoder& d) {
  // Ring contents are not cleared; count 0 makes them unreachable until they are overwritten.
  d.head = 0;
  d.count = 0;
  if (d.space_time) space_time_reset(*d.space_time);
  d.current_round = 0;
}

std::vector<std::vector<uint8_t>> sliding_window_detector_history(const SlidingWindowDecoder& d) {
  const size_t w = core::packed_words(d.n_checks);
  std::vector<std::vector<uint8_t>> rounds(d.count, std::vector<uint8_t>(d.n_checks));
  // Rows are unpacked oldest first before being differenced.
  for (uint64_t h = 0; h < d.count; ++h) core::unpack_bits(std::span<const uint64_t>(window_row(d, h), w), rounds[h]);
  return core::detector_differences(std::vector<std::span<const uint8_t>>(rounds.begin(), rounds.end()));
}

}  // namespace sylvix::temporal
