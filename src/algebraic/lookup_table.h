// Lookup-table decoding: a cache of syndrome -> correction pairs filled by enumerating low-weight
// errors and decoding each syndrome once with Union-Find. Every stored correction is what the live
// Union-Find decode returns for that syndrome, so a hit and a miss give the same answer; the table
// only trades memory for decode time on small codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "core/utils.h"
#include "unionfind/uf_core.h"

namespace sylvix::algebraic {

// Messages the Python layer raises (contiguity text appended by the binding).
inline constexpr const char* kMsgLutInvalidSyndrome = "Invalid syndrome: {}";
inline constexpr const char* kMsgLutInvalidSyndromes = "Invalid syndromes: {}";
inline constexpr const char* kMsgLutSyndromeLength = "Syndrome length mismatch: {} != {}";
inline constexpr const char* kMsgLutBatchShape = "Expected shape (batch, {}), got {}";
inline constexpr const char* kMsgLutReshape = "Array reshape error: {}";
// build_table refuses before allocating when the table could outgrow these bounds.
inline constexpr const char* kMsgLutTableTooLarge =
    "lookup table too large: up to {} entries ({} bytes) exceed the limit of {} entries ({} bytes)";
inline constexpr const char* kMsgLutOutOfMemory = "lookup table build ran out of memory after {} entries";
inline constexpr const char* kMsgLutCancelled = "lookup table build interrupted";

// Up to this many qubits every pattern 0 .. 2^n - 1 is enumerated; above it, weights 0 .. 4 only.
inline constexpr uint32_t kLutMaxExhaustiveQubits = 20;
inline constexpr uint32_t kLutMaxPatternWeight = 4;
// Syndromes of up to this many checks are keyed by one 64-bit mask.
inline constexpr uint32_t kLutMaxPackedChecks = 64;
inline constexpr uint64_t kLutMaxEntries = uint64_t{1} << 24;
inline constexpr uint64_t kLutMaxBytes = uint64_t{1} << 32;
// Estimated per-entry cost of the hash node and bucket beyond the key and the packed correction.
inline constexpr uint64_t kLutEntryOverheadBytes = 64;

// Keys are already uniformly spread bit patterns: no mixing needed.
struct LutIdentityHash {
  size_t operator()(uint64_t key) const noexcept { return static_cast<size_t>(key); }
};

// Byte-string keys, looked up through string_view so that a probe does not allocate.
struct LutBytesHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

struct LookupTableDecoder {
  core::CheckList check_to_qubits;  // the caller's checks (copy)
  core::DecodingGraph graph;        // hyperedge policy reject; live decode and table build
  uint32_t n_checks = 0;
  uint32_t n_qubits = 0;
  bool packed_keys = true;  // n_checks <= 64
  // Both map a key to an entry index into `corrections`; only the one selected by packed_keys is used.
  std::unordered_map<uint64_t, uint32_t, LutIdentityHash> packed_table;
  std::unordered_map<std::string, uint32_t, LutBytesHash, std::equal_to<>> byte_table;
  // Entry i occupies bytes [i * packed_len(), (i + 1) * packed_len()); qubit q is bit q % 8 of byte q / 8.
  std::vector<uint8_t> corrections;

  size_t packed_len() const { return (static_cast<size_t>(n_qubits) + 7) / 8; }
};

// Builds the graph (policy reject); fails with the graph build's message. Tables start empty.
core::Result<LookupTableDecoder> build_lookup_table_decoder(const core::CheckList& check_to_qubits,
                                                            std::optional<uint32_t> n_qubits);

// Bit i set exactly when byte i equals 1, for i < min(length, 64); other byte values contribute 0.
uint64_t lut_packed_key(std::span<const uint8_t> syndrome);

// n_checks bytes: byte c is the XOR of the pattern bytes at the entries of check c that lie
// inside the pattern (an entry listed twice contributes twice).
std::vector<uint8_t> lut_pattern_syndrome(const LookupTableDecoder& dec, std::span<const uint8_t> pattern);

// Adds key(syndrome) -> packed correction unless the key is present (the existing entry wins).
// Bits of the correction beyond its length are 0. Fails only when memory runs out (table unchanged).
core::Status lut_insert(LookupTableDecoder& dec, std::span<const uint8_t> syndrome,
                        std::span<const uint8_t> correction);

// The packed correction stored for this syndrome's key, if any.
std::optional<std::span<const uint8_t>> lut_find(const LookupTableDecoder& dec, std::span<const uint8_t> syndrome);

// Number of entries in the table of the current key mode.
size_t lut_table_size(const LookupTableDecoder& dec);

// Writes the correction of one syndrome into `correction` (all bytes written; zeros when the
// syndrome length is not n_checks or the buffer is shorter than n_qubits). A miss runs the
// verified Union-Find decode on `scratch`.
void lut_decode_into(const LookupTableDecoder& dec, std::span<const uint8_t> syndrome, uf::UfScratch& scratch,
                     std::span<uint8_t> correction);

// A new correction of n_qubits bytes; all zero when the syndrome length is not n_checks.
std::vector<uint8_t> lut_decode(const LookupTableDecoder& dec, std::span<const uint8_t> syndrome);

// Row i of the output (count x n_qubits bytes) decodes bytes [i * n_checks, (i + 1) * n_checks);
// rows without a whole syndrome in the input stay 0. Runs on the calling thread.
// The same into a caller-owned buffer; only rows that fit in `out` are written.
void lut_batch_decode_into(const LookupTableDecoder& dec, std::span<const uint8_t> syndromes, size_t count,
                           std::span<uint8_t> out);
std::vector<uint8_t> lut_batch_decode(const LookupTableDecoder& dec, std::span<const uint8_t> syndromes,
                                      size_t count);

// Enumerates error patterns (exhaustive up to 20 qubits, else by weight up to 4, at most
// max_entries of them) and stores the Union-Find decode of each pattern's syndrome. Keeps
// earlier entries; keys already present add nothing. Refuses, leaving the table as it was, when
// the table would outgrow kLutMaxEntries entries or kLutMaxBytes bytes: up front when this
// call's patterns alone could, otherwise as soon as a new entry would not fit.
// The enumeration ends early once the table holds every syndrome the code can produce, and when
// `cancel` fires (then the table is left as it was and kMsgLutCancelled is returned).
core::Status lut_build_table(LookupTableDecoder& dec, uint64_t max_entries, const core::Cancel* cancel = nullptr);
// The same under the given limits (entries, estimated bytes).
core::Status lut_build_table_within(LookupTableDecoder& dec, uint64_t max_entries, uint64_t entry_limit,
                                    uint64_t byte_limit, const core::Cancel* cancel = nullptr);

// Number of patterns lut_build_table(max_entries) enumerates for a code of n_qubits qubits.
uint64_t lut_planned_patterns(uint32_t n_qubits, uint64_t max_entries);

// Argument checks the Python methods run (messages above).
core::Status lut_check_syndrome_length(const LookupTableDecoder& dec, size_t length);
core::Status lut_check_batch_shape(const LookupTableDecoder& dec, std::span<const uint64_t> shape);

}  // namespace sylvix::algebraic
