// Parity-check model, decoding graph and code constructions shared by every decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace sylvix::core {

// 4294967295 is reserved and never a valid qubit index.
inline constexpr uint32_t kInvalidQubit = 0xFFFFFFFFu;

// Checks stored flat: check c touches qubits[offsets[c] .. offsets[c + 1]), in the caller's order.
struct CheckList {
  std::vector<uint64_t> offsets{0};
  std::vector<uint32_t> qubits;

  size_t n_checks() const { return offsets.size() - 1; }
  size_t n_entries() const { return qubits.size(); }
  std::span<const uint32_t> check(size_t c) const {
    return {qubits.data() + offsets[c], static_cast<size_t>(offsets[c + 1] - offsets[c])};
  }
  void push_check(std::span<const uint32_t> q) {
    qubits.insert(qubits.end(), q.begin(), q.end());
    offsets.push_back(qubits.size());
  }
  void push_check(std::initializer_list<uint32_t> q) { push_check(std::span<const uint32_t>(q.begin(), q.size())); }
  static CheckList from_nested(const std::vector<std::vector<uint32_t>>& nested);
  std::vector<std::vector<uint32_t>> to_nested() const;
  bool operator==(const CheckList&) const = default;
};

enum class HyperedgePolicy : uint8_t { kReject = 0, kBestEffortVerified = 1 };

// None -> reject; "reject"; "best_effort_verified"; anything else is an error naming the string.
Result<HyperedgePolicy> parse_hyperedge_policy(std::optional<std::string_view> text);

inline constexpr const char* kMsgChecksEmpty = "check_to_qubits must be non-empty";
inline constexpr const char* kMsgCheckEmpty = "All checks must be non-empty";
inline constexpr const char* kMsgInvalidQubit = "Invalid qubit index (u32::MAX)";
inline constexpr const char* kMsgIndexTooLarge = "Qubit index {} >= n_qubits {}";
inline constexpr const char* kMsgUnknownPolicy =
    "unknown hyperedge_policy '{}': expected 'reject' or 'best_effort_verified'";
inline constexpr const char* kMsgHyperedge =
    "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight \xE2\x89\xA4 2.\n"
    "Qubit {} participates in {} checks (hyperedge).\n"
    "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
    "HyperedgePolicy::BestEffortVerified.\n"
    "(Codes from generate_surface_code_checks() contain weight-4 checks)";

// Steps every constructor runs before anything else: at least one check, no empty check.
Status validate_checks_nonempty(const CheckList& checks);

// n_qubits as given, else 1 + the largest index in any check, else `if_no_index` when no check
// holds an index. Nothing is validated.
uint64_t given_or_inferred_n_qubits(const CheckList& checks, std::optional<uint64_t> n_qubits,
                                   uint64_t if_no_index = 1);

// Rejects the reserved index and indices >= a given n_qubits; otherwise returns n_qubits
// (given, or inferred as largest index + 1). Assumes validate_checks_nonempty passed.
Result<uint32_t> resolve_n_qubits(const CheckList& checks, std::optional<uint32_t> n_qubits);

struct Edge {
  uint32_t u;
  uint32_t v;  // u <= v; a boundary edge has v == n_checks
  uint32_t qubit;
  bool operator==(const Edge&) const = default;
};

// One node per check plus one boundary node (index n_checks), one edge per qubit
// (per pair of checks for a split hyperedge), flat adjacency.
struct DecodingGraph {
  std::vector<Edge> edges;            // increasing qubit order
  std::vector<uint32_t> offsets;      // n_checks + 2 entries
  std::vector<uint32_t> adjacency;    // 2 * edges.size() edge indices
  std::optional<CheckList> check_copy;       // kept only when a hyperedge was split
  std::optional<std::vector<float>> growth_lengths;  // one per edge, for weighted growth
  uint32_t n_checks = 0;
  uint32_t n_qubits = 0;
  uint32_t n_nodes = 0;  // n_checks + 1

  uint32_t boundary() const { return n_checks; }
  std::span<const uint32_t> incident(uint32_t node) const {
    return {adjacency.data() + offsets[node], static_cast<size_t>(offsets[node + 1] - offsets[node])};
  }
};

// Validates (all steps, in order) and builds the graph. Copies what it keeps.
Result<DecodingGraph> build_decoding_graph(const CheckList& checks, std::optional<uint32_t> n_qubits,
                                           HyperedgePolicy policy);

// Chains consecutive entries of every check: (c[0], c[1]), (c[1], c[2]), ... No validation.
std::vector<std::pair<uint32_t, uint32_t>> check_to_edges(const CheckList& checks);

// ---- Code constructions -------------------------------------------------------------------

struct GeneratedCode {
  CheckList checks;
  uint32_t n_qubits = 0;
};

// Matching graphs join every two checks of a shared qubit, so a qubit in k checks gives
// k(k - 1) / 2 edges and a tiny input could ask for gigabytes. Up to this many edges are built
// (16 per qubit entry, at least 2^20): any code whose qubits lie in at most 33 checks fits.
uint64_t pair_edge_limit(uint64_t n_entries);
inline constexpr const char* kMsgPairEdgesTooLarge =
    "matching graph too large: qubits shared by many checks give {} edges, above the limit of {}";

// Generated layouts larger than this many qubit entries are refused rather than exhausting memory.
inline constexpr uint64_t kMaxGeneratedEntries = uint64_t{1} << 26;
inline constexpr const char* kMsgLayoutTooLarge = "code too large: {} qubit entries exceed the limit of {}";

Result<GeneratedCode> generate_surface_code_checks(uint32_t distance);
Result<GeneratedCode> generate_toy_code_checks(uint32_t distance);
Result<GeneratedCode> generate_ring_code_checks(uint32_t distance);
Result<GeneratedCode> generate_repetition_code_checks(uint32_t distance);
Result<GeneratedCode> generate_space_time_surface_code_checks(uint32_t distance, uint32_t rounds);
Result<GeneratedCode> generate_triangular_color_code_4_8_8_checks(uint32_t distance);
Result<GeneratedCode> generate_biconnected_qldpc_checks(uint32_t n_qubits, uint32_t degree);

// Dense row-major 0/1 matrix.
struct DenseMatrix {
  uint64_t rows = 0;
  uint64_t cols = 0;
  std::vector<uint8_t> data;
};

inline constexpr uint64_t kMaxDenseMatrixBytes = uint64_t{1} << 31;
inline constexpr const char* kMsgMatrixTooLarge = "parity-check matrix of shape {} is too large to allocate";

// H[i][q] = 1 for every entry q < n_qubits of check i. n_qubits: given, else largest index + 1,
// else 1 without checks. Refuses a matrix over kMaxDenseMatrixBytes.
Result<DenseMatrix> parity_check_matrix(const CheckList& checks, std::optional<uint32_t> n_qubits);

// Heuristic code distance (never fails).
uint32_t estimate_distance(const CheckList& checks, std::optional<uint32_t> n_qubits);

// Row 0 is round 0 (bit 0 of each byte); row t is round t XOR round t - 1; every row has the
// length of round 0 (later rounds are truncated or zero-padded).
std::vector<std::vector<uint8_t>> detector_differences(std::span<const std::span<const uint8_t>> history);

// A syndrome byte means its lowest bit. Decoders that compare whole bytes read the syndrome
// through this: the input itself when every byte is 0 or 1 (the usual case, no copy), otherwise
// its lowest bits written into `storage`.
std::span<const uint8_t> low_bit_syndrome(std::span<const uint8_t> syndrome, std::vector<uint8_t>& storage);

// The indices of the syndrome bytes whose lowest bit is set, in order, into `out` (cleared first;
// its capacity is kept). Words of even bytes are skipped at once, since most bytes are zero.
void low_bit_defects(std::span<const uint8_t> syndrome, std::vector<uint32_t>& out);

// True when some syndrome byte has its lowest bit set (a defect), read eight bytes at a time.
bool any_low_bit(std::span<const uint8_t> syndrome);

}  // namespace sylvix::core
