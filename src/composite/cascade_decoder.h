// Two-level decoding: a Union-Find pre-filter settles the easy syndromes, and whatever it cannot
// settle confidently (a correction that does not reproduce the syndrome, or one that is heavy
// for the number of defects) is escalated to an exact blossom or a BP-OSD decoder. Counters
// record how many syndromes each level settled and how long each level ran.
#pragma once

#include <atomic>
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
#include "unionfind/uf_core.h"

namespace sylvix::composite {

enum class EscalationKind : uint8_t { kBlossom, kBpOsd };

inline constexpr const char* kMsgUnknownEscalation =
    "Unknown escalation decoder '{}': expected 'blossom' or 'bposd'";
inline constexpr const char* kMsgEscalationMutexPoisoned = "escalation-index mutex poisoned";
inline constexpr const char* kMsgCascadeBatchTooLarge =
    "batch of {} shots is too large: {} correction bytes cannot be allocated";

// Error rate of the BP-OSD escalation when the caller gives none.
inline constexpr double kCascadeDefaultErrorRate = 0.01;
// Rows per pre-filter task: each task builds its own Union-Find scratch, so a task should
// decode enough shots to pay for it.
inline constexpr size_t kCascadePrefilterMinTask = 64;

// None -> blossom; exact, case-sensitive names.
core::Result<EscalationKind> parse_escalation(std::optional<std::string_view> name);

// Atomic so that readers see whole values while a batch adds to them; they only grow.
struct CascadeCounters {
  std::atomic<uint64_t> prefilter_hits{0}, escalations{0}, prefilter_wall_ns{0}, escalation_wall_ns{0};
};

struct CascadeDecoder {
  std::optional<uint64_t> max_accept_weight;
  std::optional<core::DecodingGraph> prefilter;  // absent when it cannot be built
  std::variant<matching::BlossomDecoder, algebraic::BpOsdDecoder> escalation;
  uint64_t n_qubits = 0;
  uint64_t n_checks = 0;
  std::unique_ptr<CascadeCounters> counters = std::make_unique<CascadeCounters>();  // movable decoder
};

// Blossom escalation: the weights reach both the pre-filter's growth and the blossom decoder.
// BP-OSD escalation: exact rule, OSD order 0, `error_rate`; the weights are not used. A
// pre-filter that cannot be built (a qubit in three checks, unusable weights) is left out
// silently. Fails only with the escalation build's own message.
core::Result<CascadeDecoder> build_cascade(const core::CheckList& checks, std::optional<uint64_t> n_qubits,
                                           const std::optional<std::vector<double>>& edge_weights,
                                           std::optional<uint64_t> max_accept_weight, EscalationKind kind,
                                           double error_rate);
// Blossom escalation. Fails only where the blossom build fails: no checks, or an n_qubits too
// large to allocate.
core::Result<CascadeDecoder> build_cascade_blossom(const core::CheckList& checks, std::optional<uint64_t> n_qubits,
                                                   const std::optional<std::vector<double>>& edge_weights,
                                                   std::optional<uint64_t> max_accept_weight);

// Pre-filter with acceptance test on one syndrome. On acceptance `out` holds the correction
// (n_qubits bytes). `parity` (n_checks bytes) and `scratch` are working memory; nothing is
// allocated once the scratch has grown to the graph.
bool cascade_prefilter(const CascadeDecoder& d, std::span<const uint8_t> syndrome, std::span<uint8_t> out,
                       std::span<uint8_t> parity, uf::UfScratch& scratch);

// Single decode: an all-zero syndrome gives zeros and counts nothing; otherwise the pre-filter
// decides, and a declined syndrome goes to the escalation decoder. The length is the caller's to
// check, but a wrong one never reads outside `syndrome` (the escalation decoders then give zeros).
std::vector<uint8_t> cascade_decode(const CascadeDecoder& d, std::span<const uint8_t> syndrome);
// The same; a BP-OSD escalation stops its BP phase once `max_latency_ms` has elapsed. A
// blossom escalation ignores the budget.
std::vector<uint8_t> cascade_decode_timed(const CascadeDecoder& d, std::span<const uint8_t> syndrome,
                                          double max_latency_ms);

// batch x n_qubits bytes (row-major) for batch x n_checks syndrome bytes: the pre-filter runs
// over all rows in parallel, then the declined rows are escalated (in parallel from 4 on). With a
// budget every BP-OSD escalation is timed on its own. A row not wholly inside `syndromes` is
// decoded from the bytes that are there. Fails (counters unchanged) with
// kMsgEscalationMutexPoisoned when a worker fails, e.g. out of memory, or with
// kMsgCascadeBatchTooLarge when the output cannot be allocated.
core::Result<std::vector<uint8_t>> cascade_batch_decode(const CascadeDecoder& d, std::span<const uint8_t> syndromes,
                                                        size_t batch, std::optional<double> max_latency_ms = std::nullopt);

// prefilter_hits / (prefilter_hits + escalations), 0.0 before anything was counted.
double cascade_prefilter_hit_rate(const CascadeDecoder& d);

}  // namespace sylvix::composite
