// Table of syndrome -> packed correction over a Union-Find graph. Corrections live back to back
// in one flat byte array; the maps hold entry indices, so a large table costs one hash node and
// ceil(n_qubits / 8) bytes per entry.
#include "algebraic/lookup_table.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <utility>

#include "core/format.h"

namespace sylvix::algebraic {

namespace {

using core::fmt;

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

// Sum over w = 0 .. 4 of C(n, w), saturating.
uint64_t low_weight_pattern_count(uint64_t n) {
  uint64_t total = 0;
  uint64_t binom = 1;  // C(n, w), exact while below the saturation point
  for (uint64_t w = 0; w <= kLutMaxPatternWeight && w <= n; ++w) {
    if (w > 0) {
      // C(n, w) = C(n, w - 1) * (n - w + 1) / w; divide first where exact to delay saturation.
      const uint64_t f = n - w + 1;
      if (binom == kSaturated) {
        // stays saturated
      } else if (binom % w == 0) {
        binom = sat_mul(binom / w, f);
      } else if (f % w == 0) {
        binom = sat_mul(binom, f / w);
      } else {
        const uint64_t p = sat_mul(binom, f);
        binom = p == kSaturated ? kSaturated : p / w;
      }
    }
    total = sat_add(total, binom);
  }
  return total;
}

std::string_view as_key(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The index of the entry stored for this syndrome, or kNone.
uint32_t find_index(const LookupTableDecoder& dec, std::span<const uint8_t> syndrome) {
  if (dec.packed_keys) {
    auto it = dec.packed_table.find(lut_packed_key(syndrome));
    return it == dec.packed_table.end() ? uf::kNone : it->second;
  }
  std::vector<uint8_t> low;
  auto it = dec.byte_table.find(as_key(core::low_bit_syndrome(syndrome, low)));
  return it == dec.byte_table.end() ? uf::kNone : it->second;
}

void pack_into(std::span<const uint8_t> correction, uint32_t n_qubits, uint8_t* out) {
  const size_t n = std::min<size_t>(correction.size(), n_qubits);
  for (size_t i = 0; i < n; ++i) out[i >> 3] |= static_cast<uint8_t>((correction[i] & 1u) << (i & 7));
}

void unpack_into(const uint8_t* packed, uint32_t n_qubits, uint8_t* out) {
  for (size_t i = 0; i < n_qubits; ++i) out[i] = (packed[i >> 3] >> (i & 7)) & 1u;
}

// Appends a new entry; the caller has made sure the key is absent. May throw std::bad_alloc,
// in which case nothing was added.
void append_entry(LookupTableDecoder& dec, std::span<const uint8_t> syndrome, std::span<const uint8_t> correction) {
  const size_t plen = dec.packed_len();
  const size_t index = lut_table_size(dec);
  dec.corrections.resize(dec.corrections.size() + plen, 0);
  pack_into(correction, dec.n_qubits, dec.corrections.data() + index * plen);
  try {
    if (dec.packed_keys) {
      dec.packed_table.emplace(lut_packed_key(syndrome), static_cast<uint32_t>(index));
    } else {
      std::vector<uint8_t> low;
      dec.byte_table.emplace(std::string(as_key(core::low_bit_syndrome(syndrome, low))), static_cast<uint32_t>(index));
    }
  } catch (const std::bad_alloc&) {
    dec.corrections.resize(index * plen);
    throw;
  }
}

void pattern_syndrome_into(const LookupTableDecoder& dec, std::span<const uint8_t> pattern,
                           std::vector<uint8_t>& syndrome) {
  const core::CheckList& checks = dec.check_to_qubits;
  syndrome.assign(checks.n_checks(), 0);
  for (size_t c = 0; c < checks.n_checks(); ++c) {
    uint8_t s = 0;
    for (uint32_t q : checks.check(c)) {
      if (q < pattern.size()) s ^= pattern[q];
    }
    syndrome[c] = s;
  }
}

// Work (check entries read) between two polls of the caller's cancel: each pattern reads them all.
constexpr uint64_t kCancelPollWork = uint64_t{1} << 22;

// Working buffers of one table build, sized once, and when it may stop early.
struct BuildState {
  std::vector<uint8_t> syndrome;
  std::vector<uint8_t> correction;
  uf::UfScratch scratch;
  // Syndromes the code can produce that the table still lacks (no limit when unknown): at 0
  // every further pattern would find its key present.
  uint64_t missing = std::numeric_limits<uint64_t>::max();
  const core::Cancel* cancel = nullptr;
  bool cancelled = false;
  uint64_t visited = 0;
  uint64_t poll_every = 1;  // patterns
};

// What a pattern visit ends in.
enum class Visit : uint8_t { kGoOn, kFull, kStop };

Visit visit_pattern(LookupTableDecoder& dec, std::span<const uint8_t> pattern, uint64_t capacity, BuildState& st) {
  if (++st.visited % st.poll_every == 0 && st.cancel && st.cancel->requested()) {
    st.cancelled = true;
    return Visit::kStop;
  }
  pattern_syndrome_into(dec, pattern, st.syndrome);
  // A present key keeps its entry, so its decode would be thrown away.
  if (find_index(dec, st.syndrome) != uf::kNone) return Visit::kGoOn;
  if (lut_table_size(dec) >= capacity) return Visit::kFull;
  uf::decode_verified(dec.graph, st.syndrome, st.scratch, st.correction);
  append_entry(dec, st.syndrome, st.correction);
  if (st.missing != std::numeric_limits<uint64_t>::max() && --st.missing == 0) return Visit::kStop;
  return Visit::kGoOn;
}

// Both enumerations return false as soon as a pattern does not fit under `capacity`, and stop
// early (true) once the table holds every syndrome or the caller cancels.
bool enumerate_exhaustive(LookupTableDecoder& dec, uint64_t count, uint64_t capacity, BuildState& st) {
  std::vector<uint8_t> pattern(dec.n_qubits, 0);
  for (uint64_t i = 0; i < count; ++i) {
    for (uint32_t j = 0; j < dec.n_qubits; ++j) pattern[j] = static_cast<uint8_t>((i >> j) & 1u);
    const Visit v = visit_pattern(dec, pattern, capacity, st);
    if (v == Visit::kFull) return false;
    if (v == Visit::kStop) return true;
  }
  return true;
}

// The number of syndromes a code of fewer than 64 checks can produce is 2^rank; rank from a
// xor basis of the qubits' check masks. Also counts how many keys already in the table are
// among them. Unknown (max) for 64 checks or more.
uint64_t reachable_missing(const LookupTableDecoder& dec) {
  if (dec.n_checks >= 64 || !dec.packed_keys) return std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> column(dec.n_qubits, 0);
  for (size_t c = 0; c < dec.n_checks; ++c) {
    for (uint32_t q : dec.check_to_qubits.check(c)) {
      if (q < dec.n_qubits) column[q] ^= uint64_t{1} << c;
    }
  }
  uint64_t basis[64] = {};  // basis[b]: a vector whose highest bit is b
  uint32_t rank = 0;
  auto reduce = [&](uint64_t v) {
    for (int b = 63; b >= 0 && v != 0; --b) {
      if ((v >> b & 1u) && basis[b] != 0) v ^= basis[b];
    }
    return v;
  };
  for (uint64_t v : column) {
    v = reduce(v);
    if (v == 0) continue;
    basis[63 - std::countl_zero(v)] = v;
    ++rank;
  }
  uint64_t present = 0;
  for (const auto& kv : dec.packed_table) present += reduce(kv.first) == 0 ? 1 : 0;
  const uint64_t total = uint64_t{1} << rank;
  return total > present ? total - present : 0;
}

// By increasing weight; within a weight, increasing index tuples in lexicographic order.
bool enumerate_low_weight(LookupTableDecoder& dec, uint64_t count, uint64_t capacity, BuildState& st) {
  const uint32_t n = dec.n_qubits;
  std::vector<uint8_t> pattern(n, 0);
  uint32_t idx[kLutMaxPatternWeight];
  uint64_t done = 0;
  for (uint32_t w = 0; w <= kLutMaxPatternWeight && w <= n && done < count; ++w) {
    for (uint32_t k = 0; k < w; ++k) idx[k] = k;
    while (done < count) {
      for (uint32_t k = 0; k < w; ++k) pattern[idx[k]] = 1;
      const Visit v = visit_pattern(dec, pattern, capacity, st);
      for (uint32_t k = 0; k < w; ++k) pattern[idx[k]] = 0;
      if (v == Visit::kFull) return false;
      if (v == Visit::kStop) return true;
      ++done;
      // Advance the rightmost index that still has room, then reset the ones after it.
      int k = static_cast<int>(w) - 1;
      while (k >= 0 && idx[k] == n - w + static_cast<uint32_t>(k)) --k;
      if (k < 0) break;
      ++idx[k];
      for (uint32_t m = static_cast<uint32_t>(k) + 1; m < w; ++m) idx[m] = idx[m - 1] + 1;
    }
  }
  return true;
}

// Bytes one entry is estimated to cost: packed correction, key and hash-node overhead.
uint64_t entry_bytes(const LookupTableDecoder& dec) {
  return dec.packed_len() + (dec.packed_keys ? 8 : dec.n_checks) + kLutEntryOverheadBytes;
}

// The largest number of entries the limits allow.
uint64_t entry_capacity(const LookupTableDecoder& dec, uint64_t entry_limit, uint64_t byte_limit) {
  return std::min(entry_limit, byte_limit / entry_bytes(dec));
}

// Drops every entry from index `before` on.
void truncate_table(LookupTableDecoder& dec, size_t before) {
  if (dec.packed_keys) {
    std::erase_if(dec.packed_table, [&](const auto& kv) { return kv.second >= before; });
  } else {
    std::erase_if(dec.byte_table, [&](const auto& kv) { return kv.second >= before; });
  }
  dec.corrections.resize(before * dec.packed_len());
}

}  // namespace

core::Result<LookupTableDecoder> build_lookup_table_decoder(const core::CheckList& check_to_qubits,
                                                            std::optional<uint32_t> n_qubits) {
  auto graph = core::build_decoding_graph(check_to_qubits, n_qubits, core::HyperedgePolicy::kReject);
  if (!graph.ok()) return graph.take_error();
  LookupTableDecoder dec;
  dec.check_to_qubits = check_to_qubits;
  dec.graph = std::move(graph).value();
  dec.n_checks = dec.graph.n_checks;
  dec.n_qubits = dec.graph.n_qubits;
  dec.packed_keys = dec.n_checks <= kLutMaxPackedChecks;
  return dec;
}

uint64_t lut_packed_key(std::span<const uint8_t> syndrome) {
  const size_t n = std::min<size_t>(syndrome.size(), 64);
  uint64_t key = 0;
  for (size_t i = 0; i < n; ++i) key |= static_cast<uint64_t>(syndrome[i] & 1u) << i;
  return key;
}

std::vector<uint8_t> lut_pattern_syndrome(const LookupTableDecoder& dec, std::span<const uint8_t> pattern) {
  std::vector<uint8_t> syndrome;
  pattern_syndrome_into(dec, pattern, syndrome);
  return syndrome;
}

core::Status lut_insert(LookupTableDecoder& dec, std::span<const uint8_t> syndrome,
                        std::span<const uint8_t> correction) {
  if (find_index(dec, syndrome) != uf::kNone) return core::Status::success();
  const size_t size = lut_table_size(dec);
  if (size >= entry_capacity(dec, kLutMaxEntries, kLutMaxBytes)) {
    return core::invalid_input(fmt(kMsgLutTableTooLarge, uint64_t{size} + 1, sat_mul(size + 1, entry_bytes(dec)),
                                   kLutMaxEntries, kLutMaxBytes));
  }
  try {
    append_entry(dec, syndrome, correction);
  } catch (const std::bad_alloc&) {
    return core::resource_error(fmt(kMsgLutOutOfMemory, size));
  }
  return core::Status::success();
}

std::optional<std::span<const uint8_t>> lut_find(const LookupTableDecoder& dec, std::span<const uint8_t> syndrome) {
  const uint32_t index = find_index(dec, syndrome);
  if (index == uf::kNone) return std::nullopt;
  const size_t plen = dec.packed_len();
  return std::span<const uint8_t>(dec.corrections.data() + static_cast<size_t>(index) * plen, plen);
}

size_t lut_table_size(const LookupTableDecoder& dec) {
  return dec.packed_keys ? dec.packed_table.size() : dec.byte_table.size();
}

void lut_decode_into(const LookupTableDecoder& dec, std::span<const uint8_t> syndrome, uf::UfScratch& scratch,
                     std::span<uint8_t> correction) {
  std::fill(correction.begin(), correction.end(), uint8_t{0});
  if (syndrome.size() != dec.n_checks || correction.size() < dec.n_qubits) return;
  const uint32_t index = find_index(dec, syndrome);
  if (index != uf::kNone) {
    unpack_into(dec.corrections.data() + static_cast<size_t>(index) * dec.packed_len(), dec.n_qubits,
                correction.data());
    return;
  }
  uf::decode_verified(dec.graph, syndrome, scratch, correction.first(dec.n_qubits));
}

std::vector<uint8_t> lut_decode(const LookupTableDecoder& dec, std::span<const uint8_t> syndrome) {
  std::vector<uint8_t> out(dec.n_qubits, 0);
  if (syndrome.size() != dec.n_checks) return out;
  const uint32_t index = find_index(dec, syndrome);
  if (index != uf::kNone) {
    unpack_into(dec.corrections.data() + static_cast<size_t>(index) * dec.packed_len(), dec.n_qubits, out.data());
    return out;
  }
  return uf::decode_one_shot(dec.graph, syndrome);
}

void lut_batch_decode_into(const LookupTableDecoder& dec, std::span<const uint8_t> syndromes, size_t count,
                           std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  const size_t nc = dec.n_checks;
  const size_t nq = dec.n_qubits;
  const size_t rows = std::min({count, syndromes.size() / nc, out.size() / nq});
  uf::UfScratch scratch;
  for (size_t i = 0; i < rows; ++i) {
    lut_decode_into(dec, syndromes.subspan(i * nc, nc), scratch, out.subspan(i * nq, nq));
  }
}

std::vector<uint8_t> lut_batch_decode(const LookupTableDecoder& dec, std::span<const uint8_t> syndromes,
                                      size_t count) {
  std::vector<uint8_t> out(count * dec.n_qubits, 0);
  lut_batch_decode_into(dec, syndromes, count, out);
  return out;
}

uint64_t lut_planned_patterns(uint32_t n_qubits, uint64_t max_entries) {
  if (n_qubits <= kLutMaxExhaustiveQubits) return std::min(max_entries, uint64_t{1} << n_qubits);
  return std::min(std::max<uint64_t>(max_entries, 1), low_weight_pattern_count(n_qubits));
}

core::Status lut_build_table(LookupTableDecoder& dec, uint64_t max_entries, const core::Cancel* cancel) {
  return lut_build_table_within(dec, max_entries, kLutMaxEntries, kLutMaxBytes, cancel);
}

core::Status lut_build_table_within(LookupTableDecoder& dec, uint64_t max_entries, uint64_t entry_limit,
                                    uint64_t byte_limit, const core::Cancel* cancel) {
  const uint64_t planned = lut_planned_patterns(dec.n_qubits, max_entries);
  const size_t before = lut_table_size(dec);
  // Every pattern may add one entry. Keys are syndromes of n_checks bits and pattern syndromes
  // span at most n_qubits dimensions.
  const uint32_t bits = std::min(dec.n_checks, dec.n_qubits);
  uint64_t new_bound = bits >= 64 ? planned : std::min(planned, uint64_t{1} << bits);
  uint64_t entries = sat_add(before, new_bound);
  if (dec.packed_keys && dec.n_checks < 64) {
    new_bound = std::min(new_bound, uint64_t{1} << dec.n_checks);
    entries = std::min(entries, uint64_t{1} << dec.n_checks);
  }
  const uint64_t capacity = entry_capacity(dec, entry_limit, byte_limit);
  const auto too_large = [&] {
    return core::invalid_input(fmt(kMsgLutTableTooLarge, entries, sat_mul(entries, entry_bytes(dec)), entry_limit,
                                   byte_limit));
  };
  // When this call's patterns alone could outgrow the limits, refuse before doing any work.
  if (new_bound > capacity) return too_large();
  if (planned == 0) return core::Status::success();
  // Otherwise the build runs; keys already present add nothing, so a repeated call succeeds,
  // and only a table that really outgrows the limits is refused (and rolled back).
  bool fits = true;
  bool cancelled = false;
  try {
    BuildState st;
    st.syndrome.reserve(dec.n_checks);
    st.correction.assign(dec.n_qubits, 0);
    st.cancel = cancel;
    st.poll_every = std::max<uint64_t>(1, kCancelPollWork / std::max<uint64_t>(1, dec.check_to_qubits.n_entries()));
    st.missing = reachable_missing(dec);
    if (st.missing == 0) return core::Status::success();
    if (dec.n_qubits <= kLutMaxExhaustiveQubits) {
      fits = enumerate_exhaustive(dec, planned, capacity, st);
    } else {
      fits = enumerate_low_weight(dec, planned, capacity, st);
    }
    cancelled = st.cancelled;
  } catch (const std::bad_alloc&) {
    // Drop what this call added so that a failed build leaves the table as it was.
    const size_t reached = lut_table_size(dec);
    truncate_table(dec, before);
    return core::resource_error(fmt(kMsgLutOutOfMemory, reached));
  }
  if (!fits) {
    truncate_table(dec, before);
    return too_large();
  }
  if (cancelled) {
    truncate_table(dec, before);
    return core::resource_error(kMsgLutCancelled);
  }
  return core::Status::success();
}

core::Status lut_check_syndrome_length(const LookupTableDecoder& dec, size_t length) {
  if (length != dec.n_checks) return core::invalid_input(fmt(kMsgLutSyndromeLength, length, dec.n_checks));
  return core::Status::success();
}

core::Status lut_check_batch_shape(const LookupTableDecoder& dec, std::span<const uint64_t> shape) {
  if (shape.size() != 2 || shape[1] != dec.n_checks) {
    return core::invalid_input(
        fmt(kMsgLutBatchShape, dec.n_checks, core::Shape(std::vector<uint64_t>(shape.begin(), shape.end()))));
  }
  return core::Status::success();
}

}  // namespace sylvix::algebraic
