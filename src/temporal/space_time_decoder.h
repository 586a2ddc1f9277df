// Fault-tolerant decoding of repeated syndrome rounds: detection events (the XOR of consecutive
// rounds) matched on a graph of checks x rounds whose space edges stand for data errors and time
// edges for measurement errors, one lattice per check type, with a Union-Find decode of the last
// round as the safety net.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "core/utils.h"
#include "matching/flood_graph.h"

namespace sylvix::temporal {

inline constexpr uint8_t kSpaceEdge = 0;
inline constexpr uint8_t kTimeEdge = 1;

// The graph of one check type: detector (c, t) is node c + t * C, then the space boundary node
// R * C and the time boundary node R * C + 1. Edges are kept twice, once per endpoint, in the
// order they were added (flat adjacency: a node's slots are [offset[v], offset[v + 1])); the
// matcher sees their weights in fixed point, negative ones (probabilities above 1/2) as zero.
struct SpaceTimeLattice {
  std::vector<uint32_t> global;  // local check -> index in check_to_qubits
  std::vector<double> p_meas;    // per local check
  uint32_t n_local = 0;          // C
  bool has_space_boundary = false;
  matching::FloodGraph graph;    // R * C + 2 nodes, the last two boundary nodes
  std::vector<uint8_t> kind;     // per slot: kSpaceEdge or kTimeEdge
  std::vector<uint32_t> id;      // per slot: the qubit (space) or local check (time)
  std::vector<uint32_t> round;   // per slot: time edges: the earlier round, or the boundary round
  std::vector<uint32_t> edge_of_slot;  // both slots of an edge carry its index
  std::vector<double> edge_weight;     // per edge

  uint32_t n_nodes() const { return graph.n_nodes; }
  uint32_t space_boundary() const { return graph.n_nodes - 2; }
  uint32_t time_boundary() const { return graph.n_nodes - 1; }
};

struct SpaceTimeDecoder {
  std::vector<SpaceTimeLattice> lattices;  // type 0 first, then type 1
  core::CheckList check_to_qubits;
  std::vector<uint8_t> rounds;  // ring of n_rounds rows of n_checks bytes, as given
  uint64_t head = 0;            // row of the oldest buffered round
  uint64_t buffered = 0;
  core::DecodingGraph fallback;
  uint64_t n_qubits = 0;
  uint64_t n_checks = 0;
  uint64_t n_rounds = 1;
  std::shared_ptr<std::atomic<uint64_t>> fallback_count = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> last_decode_used_fallback = std::make_shared<std::atomic<bool>>(false);
};

inline constexpr const char* kMsgStChecksEmpty = "check_to_qubits must be non-empty";
inline constexpr const char* kMsgStTypesLength = "check_types length {} must match check_to_qubits length {}";
inline constexpr const char* kMsgStRounds = "n_rounds must be > 0";
inline constexpr const char* kMsgStMeasLength = "p_meas length {} must match check_to_qubits length {}";
inline constexpr const char* kMsgStDataLength = "p_data length {} must match n_qubits {}";
inline constexpr const char* kMsgStDataValue = "p_data[{}] = {} must be in [0.0, 1.0)";
inline constexpr const char* kMsgStMeasValue = "p_meas[{}] = {} must be in [0.0, 1.0)";
inline constexpr const char* kMsgStNoLattice = "no non-empty check lattice could be built";
inline constexpr const char* kMsgStTooLarge = "space-time lattice too large: {} edge entries exceed the limit of {}";
inline constexpr uint64_t kMaxWindowBytes = uint64_t{1} << 31;
inline constexpr const char* kMsgStWindowTooLarge =
    "window too large: {} rounds of {} checks exceed the limit of {} bytes";
inline constexpr const char* kMsgStRoundLength = "round_syndrome length {} must match n_checks {}";
inline constexpr const char* kMsgStHistoriesShape = "histories must have shape (shots, {}, {}), got {}";

// The row a ring of `capacity` rows (oldest at `head`, `count` of them) writes next: after the
// newest while it fills, over the oldest (which then drops out) once it is full.
uint64_t ring_push(uint64_t& head, uint64_t& count, uint64_t capacity);

// Edge weight of a probability: ln((1 - p') / p') with p' clamped to [1e-9, 0.999999999].
double space_time_weight(double p);

core::Result<SpaceTimeDecoder> build_space_time(const core::CheckList& checks, std::span<const uint8_t> check_types,
                                                uint64_t n_rounds, std::span<const double> p_data,
                                                std::span<const double> p_meas, std::optional<uint32_t> n_qubits);

// Appends a round (the oldest is dropped from a full window); refused without change when its
// length is not n_checks.
core::Status space_time_update(SpaceTimeDecoder& decoder, std::span<const uint8_t> round);
void space_time_reset(SpaceTimeDecoder& decoder);

// The correction for the buffered rounds (n_qubits zeros when there are none). Counts a fallback
// and sets last_decode_used_fallback as it goes.
std::vector<uint8_t> space_time_decode_history(const SpaceTimeDecoder& decoder);

// The edges (indices per lattice, in increasing order) whose flips explain the buffered rounds'
// detection events in the correction decode_history computes before its faithfulness test;
// an edge met twice cancels. For inspecting the matching.
std::vector<std::vector<uint32_t>> space_time_matched_edges(const SpaceTimeDecoder& decoder);

// Decodes rounds.size() / (n_rounds * n_checks) shots, each n_rounds rounds of n_checks bytes,
// as if each were fed to a reset decoder and decoded: shots * n_qubits bytes, in parallel on the
// worker pool. The decoder's own window is not touched; fallbacks are counted.
std::vector<uint8_t> space_time_decode_histories(const SpaceTimeDecoder& decoder, const uint8_t* histories,
                                                 size_t shots);

}  // namespace sylvix::temporal
