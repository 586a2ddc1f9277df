// Belief propagation on the Tanner graph followed by ordered-statistics decoding: BP ranks the
// qubits by reliability, a GF(2) solve with pivots in that order yields a correction, and an
// optional sweep over small flip sets of the least reliable qubits looks for a lighter one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "algebraic/gf2.h"
#include "core/cancel.h"
#include "core/result.h"
#include "core/thread_lease.h"
#include "core/utils.h"

namespace sylvix::algebraic {

// Check-node rules; the values are the stored byte.
enum class BpMethod : uint8_t { kMinSum = 0, kExact = 1, kRelay = 2 };

inline constexpr double kMinErrorRate = 1e-10;
inline constexpr double kMaxErrorRate = 0.9999999999;
inline constexpr double kNonFiniteErrorRate = 0.1;
inline constexpr uint32_t kBpMaxIterations = 50;
inline constexpr double kBpConvergence = 1e-6;
inline constexpr double kBpMessageCap = 1e6;        // replaces an infinite check-to-qubit magnitude
inline constexpr double kRelayStoreThreshold = 1e-12;
inline constexpr uint64_t kOsdMaxSweepSize = 8;
// Rows per parallel batch task: every task builds its own workspace, and a shot is costly
// enough that small tasks still pay off.
inline constexpr size_t kBpOsdBatchMinTask = 4;

// φ table: kPhiTableSize samples of -ln(tanh(x / 2)) on [kPhiMin, kPhiMax].
inline constexpr size_t kPhiTableSize = 65536;
inline constexpr double kPhiMin = 0.25;
inline constexpr double kPhiMax = 20.0;
inline constexpr double kPhiStep = (kPhiMax - kPhiMin) / static_cast<double>(kPhiTableSize - 1);

// Construction.
inline constexpr const char* kMsgBpChecksEmpty = "check_to_qubits must be non-empty";
inline constexpr const char* kMsgBpCheckEmpty = "All checks must be non-empty";
inline constexpr const char* kMsgBpReservedIndex = "qubit index u32::MAX is reserved";
inline constexpr const char* kMsgBpIndexTooLarge = "qubit index {} >= n_qubits {} (largest allowed index is {})";
inline constexpr const char* kMsgBpMethod = "bp_method must be \"exact\" or \"min_sum\", got {}";
inline constexpr const char* kMsgBpTooLarge = "n_qubits {} is too large: the Tanner graph cannot be allocated";
// Array intake of the Python methods.
inline constexpr const char* kMsgBpArrayNotContiguous = "The given array is not contiguous or is misaligned.";
inline constexpr const char* kMsgBpInvalidSyndrome = "Invalid syndrome: {}";
inline constexpr const char* kMsgBpSyndromeLength = "Syndrome length {} != n_checks {}";
inline constexpr const char* kMsgBpInvalidSyndromes = "Invalid syndromes: {}";
inline constexpr const char* kMsgBpBatchShape = "Expected shape (batch, {}), got {}";
inline constexpr const char* kMsgBpReshape = "Array reshape error: {}";
inline constexpr const char* kMsgBpInvalidFlat = "Invalid syndromes array: {}";
inline constexpr const char* kMsgBpFlatLength = "Expected {} bytes for {} shots \xC3\x97 stride {}, got {}";
inline constexpr const char* kMsgBpStrideTooSmall = "stride {} < n_checks {}: every shot needs n_checks bytes";

// Tanner graph and settings; immutable after construction. Edges are (check, qubit)
// incidences: a qubit listed twice in a check gives two edges.
struct BpOsdDecoder {
  // The checks as given; its flat qubit list is the check-major edge array (c2q) and its
  // offsets are the check ranges.
  core::CheckList check_to_qubits;
  std::vector<uint32_t> c2q_pos;        // per check-major edge: slot of the edge in its qubit's list
  std::vector<uint32_t> q2c_pos;        // per qubit-major edge: slot of the edge in its check's list
  std::vector<uint64_t> qubit_offsets;  // n_qubits + 1: qubit q owns q2c[qubit_offsets[q] .. [q + 1])
  std::vector<uint32_t> q2c;            // checks of every qubit, increasing, qubit by qubit
  uint64_t n_qubits = 0;
  uint64_t n_checks = 0;
  double error_rate = 0.0;
  uint64_t max_degree = 0;
  uint64_t osd_order = 0;
  BpMethod bp_method = BpMethod::kExact;
  // Per-qubit prior log-likelihood ratios when the qubits' error rates differ (a detector error
  // model); empty means ln((1 - p) / p) of error_rate for every qubit.
  std::vector<double> qubit_prior;

  std::span<const uint32_t> c2q() const { return check_to_qubits.qubits; }
  const std::vector<uint64_t>& check_offsets() const { return check_to_qubits.offsets; }
};

// None or "exact" -> exact, "min_sum", "relay"; anything else (case-sensitive) is refused.
core::Result<BpMethod> parse_bp_method(std::optional<std::string_view> text);

// Validates in the documented order and builds the graph. error_rate: NaN and infinities
// become 0.1, finite values are clamped to [1e-10, 0.9999999999].
core::Result<BpOsdDecoder> build_bp_osd(const core::CheckList& checks, std::optional<uint64_t> n_qubits,
                                        double error_rate, BpMethod bp_method = BpMethod::kExact,
                                        uint64_t osd_order = 0);

// Working memory of one decode; reused across decodes and decoders, carries no results.
struct BpWorkspace {
  std::vector<double> c2v;        // per edge, check-major
  std::vector<double> v2c;        // per edge, qubit-major
  std::vector<double> posterior;  // per qubit
  std::vector<double> previous;   // per qubit: posteriors at the start of a serial iteration
  std::vector<double> scratch;    // max_degree: gathered messages of one node
  std::vector<double> scratch_phi;
  std::vector<double> scratch_msg;
  // OSD
  std::vector<uint8_t> hard;
  std::vector<uint32_t> order;
  std::vector<int64_t> keys;
  std::vector<uint32_t> combo;     // indices of the swept free columns in the current flip set
  // Per swept free column: its qubit, then the pivot qubits that flip with it.
  std::vector<uint32_t> dependents;
  std::vector<uint32_t> dependent_offsets;
  std::vector<uint8_t> order_zero;  // the order-0 solution the sweep starts every set from
  std::vector<uint8_t> candidate;
  std::vector<uint8_t> best;
  std::vector<uint8_t> shot;       // full correction when a caller's buffer is shorter
  Gf2Workspace gf2;
};

// The calling thread's workspace, held for the lifetime of the lease. A lease taken while the
// thread's workspace is already leased (a nested call) gets a fresh temporary one instead.
using ThreadWorkspaceLease = core::ThreadLease<BpWorkspace>;

// The process-wide table, built once on first use (thread-safe).
std::span<const double> phi_table();
// -ln(tanh(x / 2)) for x >= 0: +inf at 0, exact below 0.25, 0 from 20 on, interpolated between.
double phi(double x);

inline constexpr const char* kMsgBpPriorCount = "expected {} prior log-likelihood ratios (one per qubit), got {}";
inline constexpr const char* kMsgBpPriorValue = "prior log-likelihood ratio of qubit {} must be finite, got {}";
// Replaces the uniform prior by one finite log-likelihood ratio per qubit; no change on failure.
core::Status set_qubit_priors(BpOsdDecoder& decoder, std::span<const double> llr);

// ln((1 - p) / p) with p clamped to [1e-10, 0.9999999999].
double prior_llr(double error_rate);

// Column order of OSD: qubits by round(|P| * 1e6) ascending, higher index first among equals.
// `keys` is scratch; order.size() must equal posterior.size().
void osd_column_order(std::span<const double> posterior, std::vector<int64_t>& keys, std::span<uint32_t> order);
// Number of leading free columns the combination sweep draws from (fewer when fewer are free), and
// the largest set size it tries.
uint64_t osd_sweep_columns(uint64_t n_qubits, uint64_t osd_order);
uint64_t osd_sweep_max_size(uint64_t osd_order);

// True when x (n_qubits bytes, bit 0 read) has parity s[c] & 1 on every check.
bool reproduces_syndrome(const BpOsdDecoder& decoder, std::span<const uint8_t> x, std::span<const uint8_t> syndrome);

// BP on `syndrome` (n_checks bytes; a shorter one runs no iteration); leaves the posteriors in ws.posterior. Stops after
// max_iterations, on convergence, (budget_ms given) once budget <= elapsed milliseconds, or when
// `cancel` fires (polled every kBpCancelPollIterations iterations). Returns the number of
// iterations run.
inline constexpr uint32_t kBpCancelPollIterations = 256;
uint32_t bp_run(const BpOsdDecoder& decoder, std::span<const uint8_t> syndrome, BpWorkspace& ws,
                uint32_t max_iterations, std::optional<double> budget_ms = std::nullopt,
                const core::Cancel* cancel = nullptr);

// OSD stage on the given posteriors (n_qubits values); writes n_qubits bytes into `out`. The
// combination sweep polls `cancel` every kOsdCancelPollSubsets subsets and, when it fires, keeps
// the best correction found so far.
inline constexpr uint64_t kOsdCancelPollSubsets = 64;
void osd_stage(const BpOsdDecoder& decoder, std::span<const double> posterior, std::span<const uint8_t> syndrome,
               BpWorkspace& ws, std::span<uint8_t> out, const core::Cancel* cancel = nullptr);

// Full decode with a caller's workspace into `out` (n_qubits bytes, all written). A syndrome
// of the wrong length gives zeros.
void bp_osd_decode_with(const BpOsdDecoder& decoder, std::span<const uint8_t> syndrome, BpWorkspace& ws,
                        std::span<uint8_t> out, std::optional<double> budget_ms = std::nullopt,
                        const core::Cancel* cancel = nullptr);

// Correction of n_qubits bytes on the thread's workspace; zeros for a wrong-length syndrome.
std::vector<uint8_t> bp_osd_decode(const BpOsdDecoder& decoder, std::span<const uint8_t> syndrome,
                                   const core::Cancel* cancel = nullptr);
// The same, writing min(out.size(), n_qubits) bytes into `out`.
void bp_osd_decode_into(const BpOsdDecoder& decoder, std::span<const uint8_t> syndrome, std::span<uint8_t> out);
// Decode whose BP phase stops once `budget_ms` milliseconds have elapsed (budget <= 0: no BP).
std::vector<uint8_t> bp_osd_decode_timed(const BpOsdDecoder& decoder, std::span<const uint8_t> syndrome,
                                         double budget_ms);
// BP only: the posteriors after at most max_iterations iterations (the prior for 0 iterations
// and for a syndrome of the wrong length), or as far as BP got when `cancel` fired.
std::vector<double> bp_osd_bp_only(const BpOsdDecoder& decoder, std::span<const uint8_t> syndrome,
                                   uint32_t max_iterations, const core::Cancel* cancel = nullptr);

// batch x n_qubits bytes; shot i read at offset i * n_checks. A shot not wholly inside
// `syndromes` decodes to zeros. Serial: one workspace, shots in order, on the calling thread.
std::vector<uint8_t> bp_osd_decode_batch_serial(const BpOsdDecoder& decoder, std::span<const uint8_t> syndromes,
                                                size_t batch);
// The same, rows spread over the worker pool, one workspace per task.
std::vector<uint8_t> bp_osd_decode_batch_parallel(const BpOsdDecoder& decoder, std::span<const uint8_t> syndromes,
                                                  size_t batch);
// Strided shots (shot i at i * stride, padding ignored), decoded in order on the calling
// thread. Refuses a buffer whose size is not num_shots * stride and a stride below n_checks.
core::Result<std::vector<uint8_t>> bp_osd_decode_batch_flat(const BpOsdDecoder& decoder,
                                                            std::span<const uint8_t> syndromes, uint64_t num_shots,
                                                            uint64_t stride);

}  // namespace sylvix::algebraic
