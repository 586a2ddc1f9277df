/*
 * Decodes rounds in one of two modes chosen at build time: with space-time inputs each round goes
 * to the embedded SpaceTimeDecoder, otherwise rounds are bit-packed into a ring of history_size
 * slots whose OR is decoded with Union-Find. The Union-Find graph is built in both modes and also
 * serves one-shot decodes; head and count describe the ring for ingest, legacy decode and detector
 * history alike.
 */
#include "temporal/streaming.h"

#include <algorithm>

#include "core/bitpack.h"
#include "core/format.h"
#include "unionfind/uf_core.h"

namespace sylvix::temporal {
namespace {

using core::fmt;

size_t words(const StreamingDecoder& d) { return core::packed_words(d.n_checks); }

// Overwrites slot head, then advances head with wrap-around; count stops at history_size, so once
// full the overwritten slot held the oldest round.
void ingest(StreamingDecoder& d, std::span<const uint8_t> round) {
  const size_t w = words(d);
  core::pack_bits(round, std::span<uint64_t>(d.history.data() + d.head * w, w));
  d.head = (d.head + 1) % d.history_size;
  d.count = std::min(d.count + 1, d.history_size);
}

std::vector<uint8_t> decode_words(const StreamingDecoder& d, std::span<const uint64_t> acc) {
  std::vector<uint8_t> s(d.n_checks);
  core::unpack_bits(acc, s);
  return uf::decode_one_shot(d.union_find, s);
}

// The OR of the stored slots, decoded.
std::vector<uint8_t> legacy_decode(const StreamingDecoder& d) {
  // thread_local keeps the buffer's capacity across calls on one thread; assign clears it each
  // time.
  thread_local std::vector<uint64_t> acc;
  const size_t w = words(d);
  acc.assign(w, 0);
  // While filling, head started at 0, so slots 0 to count-1 are exactly the written ones; once
  // full, every slot is ORed.
  for (uint64_t k = 0; k < d.count; ++k)
    for (size_t j = 0; j < w; ++j) acc[j] |= d.history[k * w + j];
  return decode_words(d, acc);
}

core::Status check_length(const StreamingDecoder& d, size_t length) {
  if (length != d.n_checks) return core::invalid_input(fmt(kMsgSwLength, d.n_checks, length));
  return core::Status::success();
}

}  // namespace

core::Result<StreamingDecoder> build_streaming(const core::CheckList& checks, std::optional<uint32_t> n_qubits,
                                               uint64_t history_size, const std::optional<SpaceTimeInputs>& space_time) {
  StreamingDecoder d;
  if (space_time) {
    if (history_size == 0) return core::invalid_input(kMsgStRounds);
    auto st = build_space_time(checks, space_time->check_types, history_size, space_time->p_data,
                               space_time->p_meas, n_qubits);
    if (!st) return st.take_error();
    d.space_time = std::move(st).value();
  } else if (history_size == 0) {
    return core::invalid_input(kMsgStreamHistory);
  }
  // Hyperedges are rejected in both modes, since this graph also backs streaming_decode.
  auto graph = core::build_decoding_graph(checks, n_qubits, core::HyperedgePolicy::kReject);
  if (!graph) return graph.take_error();
  d.union_find = std::move(graph).value();
  d.n_checks = d.union_find.n_checks;
  d.n_qubits = d.union_find.n_qubits;
  d.history_size = history_size;
  // Written as a division so history_size * words * 8 cannot overflow, and checked before history
  // is allocated; with 2 words per slot at most 134,217,728 slots fit.
  if (history_size > kMaxWindowBytes / 8 / std::max<size_t>(1, words(d))) {
    return core::invalid_input(fmt(kMsgStWindowTooLarge, history_size, d.n_checks, kMaxWindowBytes));
  }
  d.history.assign(history_size * words(d), 0);
  return d;
}

core::Result<std::vector<uint8_t>> streaming_update(StreamingDecoder& d, std::span<const uint8_t> round) {
  // Length is checked before either mode touches its state, so a wrong-length round changes
  // nothing.
  if (core::Status s = check_length(d, round.size()); !s) return s.error();
  if (d.space_time) {
    if (core::Status s = space_time_update(*d.space_time, round); !s) return s.error();
    return space_time_decode_history(*d.space_time);
  }
  ingest(d, round);
  return legacy_decode(d);
}

core::Result<std::vector<uint8_t>> streaming_decode(const StreamingDecoder& d, std::span<const uint8_t> syndrome) {
  if (core::Status s = check_length(d, syndrome.size()); !s) return s.error();
  return uf::decode_one_shot(d.union_find, syndrome);
}

std::vector<uint8_t> streaming_decode_rounds(StreamingDecoder& d, const uint8_t* rounds, size_t n_rounds) {
  // Flushing first gives the same result as n_rounds update calls on an empty decoder.
  streaming_flush(d);
  const size_t n = d.n_checks;
  if (d.space_time) {
    // Every row holds n_checks bytes, so no update can be refused.
    for (size_t t = 0; t < n_rounds; ++t) (void)space_time_update(*d.space_time, {rounds + t * n, n});
    return space_time_decode_history(*d.space_time);
  }
  const size_t w = words(d);
  std::vector<uint64_t> acc(w, 0);
  for (size_t t = 0; t < n_rounds; ++t) {
    ingest(d, {rounds + t * n, n});
    const uint64_t* slot = d.history.data() + ((d.head + d.history_size - 1) % d.history_size) * w;
    for (size_t j = 0; j < w; ++j) acc[j] |= slot[j];
  }
  // With more rounds than slots the earliest were overwritten but stay in acc; history_size 3 and
  // 5 rounds leaves rounds 2 to 4 stored, so the stored slots are ORed instead.
  if (n_rounds > d.history_size) return legacy_decode(d);
  return decode_words(d, acc);
}

void streaming_flush(StreamingDecoder& d) {
  if (d.space_time) space_time_reset(*d.space_time);
  std::fill(d.history.begin(), d.history.end(), uint64_t{0});
  d.head = 0;
  d.count = 0;
}

std::vector<std::vector<uint8_t>> streaming_detector_history(const StreamingDecoder& d) {
  const size_t w = words(d);
  // Once full, head is the oldest slot: history_size 4 after 6 rounds gives head 2, read as slots
  // 2, 3, 0, 1 for rounds 2 to 5.
  const uint64_t start = d.count == d.history_size ? d.head : 0;
  std::vector<std::vector<uint8_t>> rounds(d.count, std::vector<uint8_t>(d.n_checks));
  for (uint64_t k = 0; k < d.count; ++k) {
    core::unpack_bits(std::span<const uint64_t>(d.history.data() + ((start + k) % d.history_size) * w, w), rounds[k]);
  }
  return core::detector_differences(std::vector<std::span<const uint8_t>>(rounds.begin(), rounds.end()));
}

}  // namespace sylvix::temporal
