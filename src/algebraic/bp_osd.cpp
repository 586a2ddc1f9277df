/*
 * Decodes a syndrome by running belief propagation over a parity-check list and then an
 * ordered-statistics stage over the resulting posteriors. build_bp_osd validates the checks and
 * adds a qubit-major index to the check-major edge list, so messages can be read from either side.
 * bp_run resets a BpWorkspace and repeats flooding or layered iterations until the posterior stops
 * moving, a budget runs out or cancellation fires. osd_stage then reads ws.posterior from that
 * same workspace, so BP must run first. The decode entry points either lease a workspace for a
 * single shot or give each batch row range its own.
 */
#include "algebraic/bp_osd.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <string>

#include "core/format.h"
#include "core/pool.h"
#include "core/utils.h"

namespace sylvix::algebraic {

using core::CheckList;
using core::Error;
using core::Result;

namespace {

// Shared by build_bp_osd and prior_llr, so the rate stored on the decoder and the LLR later
// derived from it are clamped the same way.
double clamp_rate(double p) { return std::clamp(p, kMinErrorRate, kMaxErrorRate); }

}  // namespace

// ---- Construction ------------------------------------------------------------------------

Result<BpMethod> parse_bp_method(std::optional<std::string_view> text) {
  // A missing name selects exact sum-product; any other text must match one of the three names
  // exactly, or the error names the text.
  if (!text || *text == "exact") return BpMethod::kExact;
  if (*text == "min_sum") return BpMethod::kMinSum;
  if (*text == "relay") return BpMethod::kRelay;
  return core::invalid_input(core::fmt(kMsgBpMethod, *text));
}

Result<BpOsdDecoder> build_bp_osd(const CheckList& checks, std::optional<uint64_t> n_qubits, double error_rate,
                                  BpMethod bp_method, uint64_t osd_order) {
  const size_t n_checks = checks.n_checks();
  if (n_checks == 0) return core::invalid_input(kMsgBpChecksEmpty);
  for (size_t c = 0; c < n_checks; ++c) {
    if (checks.offsets[c + 1] == checks.offsets[c]) return core::invalid_input(kMsgBpCheckEmpty);
  }
  // Non-finite rates are replaced first because std::clamp passes NaN through unchanged: every
  // comparison against NaN is false.
  if (!std::isfinite(error_rate)) error_rate = kNonFiniteErrorRate;
  error_rate = clamp_rate(error_rate);

  // Every check is non-empty by now, so m is a real index; e.g. checks {0,3},{3,5} give m = 5 and,
  // with no n_qubits, nq = 6.
  uint64_t m = 0;
  for (uint32_t q : checks.qubits) {
    if (q == core::kInvalidQubit) return core::invalid_input(kMsgBpReservedIndex);
    m = std::max<uint64_t>(m, q);
  }
  const uint64_t nq = n_qubits ? *n_qubits : m + 1;
  // The nq == 0 guard stops nq - 1 from wrapping when n_qubits is given as 0 and the message
  // quotes the last valid index.
  if (m >= nq) return core::invalid_input(core::fmt(kMsgBpIndexTooLarge, m, nq, nq == 0 ? 0 : nq - 1));
  // Qubit indices are 32-bit; a larger count could only describe unchecked qubits and would
  // make the per-qubit arrays absurd.
  if (nq > core::kInvalidQubit) return core::invalid_input(core::fmt(kMsgBpTooLarge, nq));

  BpOsdDecoder d;
  // Running out of memory while copying the checks or sizing the per-qubit and per-edge arrays is
  // reported as an oversized input rather than thrown.
  try {
    d.check_to_qubits = checks;
    d.n_qubits = nq;
    d.n_checks = n_checks;
    d.error_rate = error_rate;
    d.osd_order = osd_order;
    d.bp_method = bp_method;

    const size_t n_edges = checks.qubits.size();
    // Counting sort: each qubit's edge count goes into slot q + 1 and the loop below turns the
    // counts into offsets; qubits [0,2,2] with nq = 3 give counts [0,1,0,2] and offsets [0,1,1,3].
    d.qubit_offsets.assign(nq + 1, 0);
    for (uint32_t q : checks.qubits) ++d.qubit_offsets[q + 1];
    uint64_t max_degree = 0;
    for (uint64_t q = 0; q < nq; ++q) {
      // Taken before the prefix add, so this is the raw edge count of qubit q; check lengths are
      // added below, making max_degree big enough for scratch in both directions.
      max_degree = std::max(max_degree, d.qubit_offsets[q + 1]);
      d.qubit_offsets[q + 1] += d.qubit_offsets[q];
    }
    d.q2c.assign(n_edges, 0);
    d.q2c_pos.assign(n_edges, 0);
    d.c2q_pos.assign(n_edges, 0);
    // Filling qubit lists in check order keeps each list increasing; the fill count of a qubit
    // is the number of its earlier edges, i.e. the slot of the current edge.
    std::vector<uint64_t> fill(nq, 0);
    for (size_t c = 0; c < n_checks; ++c) {
      const uint64_t start = checks.offsets[c];
      const uint64_t end = checks.offsets[c + 1];
      max_degree = std::max(max_degree, end - start);
      for (uint64_t i = start; i < end; ++i) {
        const uint32_t q = checks.qubits[i];
        // slot is relative to the qubit's list: q2c and q2c_pos let a qubit slot k find its check
        // edge at offsets[q2c[k]] + q2c_pos[k], and c2q_pos lets check edge i find its slot at
        // qubit_offsets[q] + c2q_pos[i].
        const uint64_t slot = fill[q]++;
        const uint64_t k = d.qubit_offsets[q] + slot;
        d.q2c[k] = static_cast<uint32_t>(c);
        d.q2c_pos[k] = static_cast<uint32_t>(i - start);
        d.c2q_pos[i] = static_cast<uint32_t>(slot);
      }
    }
    d.max_degree = max_degree;
  } catch (const std::bad_alloc&) {
    return core::invalid_input(core::fmt(kMsgBpTooLarge, nq));
  }
  return d;
}

// ---- φ -----------------------------------------------------------------------------------

std::span<const double> phi_table() {
  // A function-local static is initialised exactly once, even under concurrent first calls.
  static const std::vector<double> table = [] {
    // Samples phi(x) = -log(tanh(x/2)) at evenly spaced points from kPhiMin so phi can interpolate
    // linearly instead of calling log and tanh per edge.
    std::vector<double> t(kPhiTableSize);
    for (size_t i = 0; i < kPhiTableSize; ++i) {
      const double x = kPhiMin + static_cast<double>(i) * kPhiStep;
      t[i] = -std::log(std::tanh(x / 2.0));
    }
    return t;
  }();
  return table;
}

// phi is its own inverse on (0, inf), so check_messages uses it both to map magnitudes into a sum
// and to map the sum back. Zero maps to infinity; below kPhiMin the curve is computed exactly;
// from kPhiMax on the tail is taken as 0.
double phi(double x) {
  if (x == 0.0) return std::numeric_limits<double>::infinity();
  if (x < kPhiMin) return -std::log(std::tanh(x / 2.0));
  if (x >= kPhiMax) return 0.0;
  // Cached on the first call that gets past the early returns; phi_table's own static builds the
  // table before its data pointer is taken.
  static const double* const t = phi_table().data();
  const double f_real = (x - kPhiMin) / kPhiStep;
  // Truncation picks the lower sample and frac in [0, 1) weights the upper one; x = kPhiMin + 2.5
  // * kPhiStep blends t[2] and t[3] equally.
  size_t f = static_cast<size_t>(f_real);
  if (f > kPhiTableSize - 2) f = kPhiTableSize - 2;  // rounding just below 20
  const double frac = f_real - static_cast<double>(f);
  return t[f] + frac * (t[f + 1] - t[f]);
}

// Per-qubit priors replace the uniform LLR in every later run on this decoder. The length must
// equal n_qubits and every value must be finite; on either error the decoder is left unchanged.
core::Status set_qubit_priors(BpOsdDecoder& decoder, std::span<const double> llr) {
  if (llr.size() != decoder.n_qubits) return core::invalid_input(core::fmt(kMsgBpPriorCount, decoder.n_qubits, llr.size()));
  for (size_t q = 0; q < llr.size(); ++q) {
    if (!std::isfinite(llr[q])) return core::invalid_input(core::fmt(kMsgBpPriorValue, q, llr[q]));
  }
  decoder.qubit_prior.assign(llr.begin(), llr.end());
  return {};
}

double prior_llr(double error_rate) {
  const double p = clamp_rate(error_rate);
  // Positive means no error is more likely; p = 0.05 gives log(19), about 2.944.
  return std::log((1.0 - p) / p);
}

// ---- BP ----------------------------------------------------------------------------------

namespace {

// Zeroing both message arrays keeps one decode from seeing another's state. The posterior starts
// at the prior, so a run of zero iterations leaves exactly the priors.
void prepare(const BpOsdDecoder& d, BpWorkspace& ws, double l0) {
  const size_t n_edges = d.check_to_qubits.qubits.size();
  ws.c2v.assign(n_edges, 0.0);
  ws.v2c.assign(n_edges, 0.0);
  if (d.qubit_prior.empty()) {
    ws.posterior.assign(d.n_qubits, l0);
  } else {
    ws.posterior.assign(d.qubit_prior.begin(), d.qubit_prior.end());
  }
  // max_degree covers the longest check and the busiest qubit, so the same three buffers serve
  // gathers from either side.
  ws.scratch.resize(d.max_degree);
  ws.scratch_phi.resize(d.max_degree);
  ws.scratch_msg.resize(d.max_degree);
}

// v2c[e] = L0 + the sum of c2v over the qubit's other edges.
void update_variables(const BpOsdDecoder& d, BpWorkspace& ws, double l0) {
  const uint64_t* qoff = d.qubit_offsets.data();
  const uint64_t* coff = d.check_to_qubits.offsets.data();
  const uint32_t* q2c = d.q2c.data();
  const uint32_t* q2c_pos = d.q2c_pos.data();
  const double* c2v = ws.c2v.data();
  double* v2c = ws.v2c.data();
  double* in = ws.scratch.data();
  const double* prior = d.qubit_prior.empty() ? nullptr : d.qubit_prior.data();
  for (uint64_t q = 0; q < d.n_qubits; ++q) {
    const uint64_t b = qoff[q];
    const uint64_t deg = qoff[q + 1] - b;
    const double lq = prior ? prior[q] : l0;
    // Gathers the qubit's incoming check messages through the slot-to-edge mapping; each outgoing
    // message below then sums the other deg - 1 inputs directly.
    for (uint64_t k = 0; k < deg; ++k) in[k] = c2v[coff[q2c[b + k]] + q2c_pos[b + k]];
    for (uint64_t k = 0; k < deg; ++k) {
      double s = lq;
      for (uint64_t j = 0; j < deg; ++j) {
        if (j != k) s += in[j];
      }
      v2c[b + k] = s;
    }
  }
}

// New check-to-qubit messages of one check from the gathered incoming values in[0..deg),
// written to out[0..deg); phis is scratch of deg entries.
void check_messages(BpMethod method, const double* in, uint64_t deg, bool flip, double* phis, double* out) {
  // The sign of out[k] is the parity of negative inputs other than k, inverted when the syndrome
  // bit is set; inputs (-1, 2, 3) with no flip send a negative message to edges 1 and 2 and a
  // positive one to edge 0.
  uint64_t negatives = 0;
  for (uint64_t k = 0; k < deg; ++k) negatives += in[k] < 0.0;
  if (method == BpMethod::kMinSum) {
    // Min-sum tracks the two smallest magnitudes: the edge holding the smallest gets the second,
    // all others get the smallest. |in| = (3, 1, 2) gives magnitudes (1, 2, 1).
    double min1 = std::numeric_limits<double>::infinity();
    double min2 = min1;
    uint64_t arg = deg;
    for (uint64_t k = 0; k < deg; ++k) {
      const double a = std::fabs(in[k]);
      if (a < min1) {
        min2 = min1;
        min1 = a;
        arg = k;
      } else if (a < min2) {
        min2 = a;
      }
    }
    for (uint64_t k = 0; k < deg; ++k) {
      double mag = k == arg ? min2 : min1;
      // A degree-1 check has no other edge, so min2 stays infinite and is replaced by the finite
      // cap.
      if (std::isinf(mag)) mag = kBpMessageCap;
      const bool neg = ((negatives - (in[k] < 0.0)) & 1u) != flip;
      out[k] = neg ? -mag : mag;
    }
    return;
  }
  // Sum-product in the phi domain: each magnitude is phi of the sum of phi(|other inputs|).
  for (uint64_t k = 0; k < deg; ++k) phis[k] = phi(std::fabs(in[k]));
  for (uint64_t k = 0; k < deg; ++k) {
    // Summing the others explicitly: φ(0) is infinite, so total-minus-own would give NaN.
    double s = 0.0;
    for (uint64_t j = 0; j < deg; ++j) {
      if (j != k) s += phis[j];
    }
    double mag = phi(s);
    // s is 0 when there are no other edges or every other input is at least kPhiMax, and phi(0) is
    // infinite, so the cap keeps messages finite.
    if (std::isinf(mag)) mag = kBpMessageCap;
    const bool neg = ((negatives - (in[k] < 0.0)) & 1u) != flip;
    out[k] = neg ? -mag : mag;
  }
}

// Flooding schedule: all qubit messages come from the previous round's check messages, then every
// check is updated, then each posterior is rebuilt as prior plus all incoming messages. The result
// is the largest posterior change, which bp_run compares with the convergence threshold.
double flooding_iteration(const BpOsdDecoder& d, std::span<const uint8_t> syndrome, BpWorkspace& ws, double l0) {
  update_variables(d, ws, l0);
  const uint64_t* qoff = d.qubit_offsets.data();
  const uint64_t* coff = d.check_to_qubits.offsets.data();
  const uint32_t* c2q = d.check_to_qubits.qubits.data();
  const uint32_t* c2q_pos = d.c2q_pos.data();
  const double* v2c = ws.v2c.data();
  double* c2v = ws.c2v.data();
  double* in = ws.scratch.data();
  for (uint64_t c = 0; c < d.n_checks; ++c) {
    const uint64_t b = coff[c];
    const uint64_t deg = coff[c + 1] - b;
    // Reads each edge's qubit message through its qubit slot; the check's results are written
    // straight into check-major c2v, and only the syndrome byte's low bit counts.
    for (uint64_t i = 0; i < deg; ++i) in[i] = v2c[qoff[c2q[b + i]] + c2q_pos[b + i]];
    check_messages(d.bp_method, in, deg, (syndrome[c] & 1u) != 0, ws.scratch_phi.data(), c2v + b);
  }
  const uint32_t* q2c = d.q2c.data();
  const uint32_t* q2c_pos = d.q2c_pos.data();
  double* post = ws.posterior.data();
  const double* prior = d.qubit_prior.empty() ? nullptr : d.qubit_prior.data();
  double delta = 0.0;
  for (uint64_t q = 0; q < d.n_qubits; ++q) {
    double s = prior ? prior[q] : l0;
    for (uint64_t k = qoff[q]; k < qoff[q + 1]; ++k) s += c2v[coff[q2c[k]] + q2c_pos[k]];
    delta = std::max(delta, std::fabs(s - post[q]));
    post[q] = s;
  }
  return delta;
}

// Layered sum-product: each check reads its qubits' current beliefs minus its own old
// message, so later checks in the sweep already see the updates of earlier ones.
double serial_iteration(const BpOsdDecoder& d, std::span<const uint8_t> syndrome, BpWorkspace& ws, double l0) {
  update_variables(d, ws, l0);
  // Snapshot for the convergence delta, since posteriors change in place during the sweep.
  ws.previous.assign(ws.posterior.begin(), ws.posterior.end());
  const uint64_t* coff = d.check_to_qubits.offsets.data();
  const uint32_t* c2q = d.check_to_qubits.qubits.data();
  double* c2v = ws.c2v.data();
  double* post = ws.posterior.data();
  double* in = ws.scratch.data();
  double* m = ws.scratch_msg.data();
  for (uint64_t c = 0; c < d.n_checks; ++c) {
    const uint64_t b = coff[c];
    const uint64_t deg = coff[c + 1] - b;
    // Extrinsic input: the qubit's current belief minus this check's own previous message. This
    // schedule always uses the exact rule, whatever bp_method says.
    for (uint64_t i = 0; i < deg; ++i) in[i] = post[c2q[b + i]] - c2v[b + i];
    check_messages(BpMethod::kExact, in, deg, (syndrome[c] & 1u) != 0, ws.scratch_phi.data(), m);
    for (uint64_t i = 0; i < deg; ++i) {
      const double old = c2v[b + i];
      // prepare starts with posterior equal to prior and zero messages; adding only the difference
      // to the posterior keeps it equal to the prior plus the stored messages. Changes at or below
      // kRelayStoreThreshold are dropped together with their posterior update.
      if (std::fabs(m[i] - old) > kRelayStoreThreshold) {
        post[c2q[b + i]] += m[i] - old;
        c2v[b + i] = m[i];
      }
    }
  }
  double delta = 0.0;
  for (uint64_t q = 0; q < d.n_qubits; ++q) delta = std::max(delta, std::fabs(post[q] - ws.previous[q]));
  return delta;
}

}  // namespace

// Returns the iteration count. prepare runs before the length check, so a short syndrome leaves
// the priors as the posterior and returns 0. The budget is checked before each iteration, so a
// non-positive budget runs none. Cancellation is polled on the last iteration of each
// kBpCancelPollIterations block, and a converging iteration is counted before the loop exits.
uint32_t bp_run(const BpOsdDecoder& d, std::span<const uint8_t> syndrome, BpWorkspace& ws, uint32_t max_iterations,
                std::optional<double> budget_ms, const core::Cancel* cancel) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const double l0 = prior_llr(d.error_rate);
  prepare(d, ws, l0);
  if (syndrome.size() < d.n_checks) return 0;
  uint32_t it = 0;
  for (; it < max_iterations; ++it) {
    if (budget_ms) {
      const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (*budget_ms <= elapsed) break;
    }
    if (cancel && it % kBpCancelPollIterations == kBpCancelPollIterations - 1 && cancel->requested()) break;
    const double delta = d.bp_method == BpMethod::kRelay ? serial_iteration(d, syndrome, ws, l0)
                                                         : flooding_iteration(d, syndrome, ws, l0);
    if (delta < kBpConvergence) {
      ++it;
      break;
    }
  }
  return it;
}

// ---- OSD ---------------------------------------------------------------------------------

void osd_column_order(std::span<const double> posterior, std::vector<int64_t>& keys, std::span<uint32_t> order) {
  const size_t n = posterior.size();
  keys.resize(n);
  // 2^63: every double below it is an integer or rounds to one that still fits in int64.
  constexpr double kKeyLimit = 9223372036854775808.0;
  for (size_t q = 0; q < n; ++q) {
    // Posteriors become integer keys after scaling by 1e6, so values closer than about 1e-6 tie.
    // Sorting is least reliable first, ties going to the higher index: posteriors (0.5, -0.5, 2.0)
    // order as (1, 0, 2).
    const double scaled = std::fabs(posterior[q]) * 1e6;
    // std::llround rounds halves away from zero; keys saturate at the int64 maximum (NaN too),
    // so every key from 2^63 on ties and falls back to the index rule.
    keys[q] = scaled < kKeyLimit ? std::llround(scaled) : std::numeric_limits<int64_t>::max();
    order[q] = static_cast<uint32_t>(q);
  }
  const int64_t* k = keys.data();
  std::sort(order.begin(), order.end(), [k](uint32_t a, uint32_t b) { return k[a] != k[b] ? k[a] < k[b] : a > b; });
}

uint64_t osd_sweep_columns(uint64_t n_qubits, uint64_t osd_order) {
  // Twice the order with a saturating guard against wrap, at least 6, at most n_qubits: n = 100
  // gives 6 for order 2 and 20 for order 10.
  const uint64_t twice = osd_order > (uint64_t{1} << 62) ? std::numeric_limits<uint64_t>::max() : 2 * osd_order;
  return std::min(n_qubits, std::max<uint64_t>(twice, 6));
}

uint64_t osd_sweep_max_size(uint64_t osd_order) { return std::min(osd_order, kOsdMaxSweepSize); }

// Checks H x = s on low bits only and stops at the first check whose parity disagrees.
bool reproduces_syndrome(const BpOsdDecoder& d, std::span<const uint8_t> x, std::span<const uint8_t> syndrome) {
  const uint64_t* coff = d.check_to_qubits.offsets.data();
  const uint32_t* c2q = d.check_to_qubits.qubits.data();
  for (uint64_t c = 0; c < d.n_checks; ++c) {
    uint8_t parity = 0;
    for (uint64_t i = coff[c]; i < coff[c + 1]; ++i) parity ^= x[c2q[i]];
    if ((parity & 1u) != (syndrome[c] & 1u)) return false;
  }
  return true;
}

namespace {

uint64_t ones(std::span<const uint8_t> x) {
  uint64_t w = 0;
  for (uint8_t b : x) w += b & 1u;
  return w;
}

}  // namespace

// The hard decision is taken as is when it meets the syndrome and has at most 4 * defects + 8
// ones; 2 defects allow 16. Otherwise an ordered GF(2) solve runs. If it fails, the hard decision
// stands even when it misses the syndrome. A valid hard decision also wins whenever it is lighter
// than the solve's result.
void osd_stage(const BpOsdDecoder& d, std::span<const double> posterior, std::span<const uint8_t> syndrome,
               BpWorkspace& ws, std::span<uint8_t> out, const core::Cancel* cancel) {
  const uint64_t n = d.n_qubits;
  const uint32_t n32 = static_cast<uint32_t>(n);
  ws.hard.resize(n);
  for (uint64_t q = 0; q < n; ++q) ws.hard[q] = posterior[q] < 0.0 ? 1 : 0;
  const uint64_t wh = ones(ws.hard);
  uint64_t defects = 0;
  for (uint64_t c = 0; c < d.n_checks; ++c) defects += syndrome[c] & 1u;
  const bool hard_ok = reproduces_syndrome(d, ws.hard, syndrome);
  if (hard_ok && wh <= 4 * defects + 8) {
    std::copy(ws.hard.begin(), ws.hard.end(), out.begin());
    return;
  }

  ws.order.resize(n);
  osd_column_order(posterior, ws.keys, ws.order);
  ws.best.resize(n);
  uint64_t wbest = 0;
  const bool solved = gf2_solve_ordered(d.check_to_qubits, n32, syndrome, d.n_checks, ws.order, ws.hard, ws.gf2, ws.best);
  if (solved) {
    wbest = ones(ws.best);
    // order_zero keeps the base solution because best is overwritten by improvements; every sweep
    // candidate is built from order_zero, not from best.
    if (d.osd_order > 0) ws.order_zero.assign(ws.best.begin(), ws.best.end());
  } else {
    std::copy(ws.hard.begin(), ws.hard.end(), ws.best.begin());
    wbest = wh;
  }
  if (hard_ok && wh < wbest) {
    std::copy(ws.hard.begin(), ws.hard.end(), ws.best.begin());
    wbest = wh;
  }

  if (d.osd_order > 0 && solved) {
    // The sweep flips columns outside the elimination's pivots (the least reliable free columns
    // first): every other flip is undone by the solve, which fixes the pivots from the free values.
    // Flipping free columns keeps the elimination, so each candidate is the order-0 solution with
    // those columns and their dependent pivots flipped: no new solve per set.
    const uint64_t width = osd_sweep_columns(n, d.osd_order);
    ws.dependents.clear();
    ws.dependent_offsets.assign(1, 0);
    // Collects up to width free columns (no pivot row) in reliability order. Each group is the
    // column plus the qubits gf2_free_column_dependents appends, and dependent_offsets delimits
    // the groups, so cols never exceeds width.
    for (uint32_t k = 0; k < n32 && ws.dependent_offsets.size() <= width; ++k) {
      if (ws.gf2.pivot_row[k] >= 0) continue;
      ws.dependents.push_back(ws.order[k]);
      gf2_free_column_dependents(ws.gf2, n32, ws.order, k, ws.dependents);
      ws.dependent_offsets.push_back(static_cast<uint32_t>(ws.dependents.size()));
    }
    const uint64_t cols = ws.dependent_offsets.size() - 1;
    const uint64_t max_size = osd_sweep_max_size(d.osd_order);
    ws.candidate.resize(n);
    uint64_t tried = 0;
    bool stop = false;
    // Subset sizes grow from 1 up to max_size, and larger sizes are skipped once a whole size
    // brings no improvement.
    for (uint64_t j = 1; j <= max_size && j <= cols && !stop; ++j) {
      bool improved = false;
      // Lexicographic j-subsets of the first `cols` free columns, as an odometer over increasing indices.
      ws.combo.resize(j);
      for (uint64_t i = 0; i < j; ++i) ws.combo[i] = static_cast<uint32_t>(i);
      while (true) {
        // tried counts subsets across all sizes, so polling is evenly spaced over the whole sweep.
        if (cancel && ++tried % kOsdCancelPollSubsets == 0 && cancel->requested()) {
          stop = true;  // the best correction so far stands
          break;
        }
        std::copy(ws.order_zero.begin(), ws.order_zero.end(), ws.candidate.begin());
        for (uint32_t i : ws.combo) {
          for (uint32_t t = ws.dependent_offsets[i]; t < ws.dependent_offsets[i + 1]; ++t) {
            // XOR toggling means a qubit shared by two chosen groups ends up unflipped.
            ws.candidate[ws.dependents[t]] ^= 1u;
          }
        }
        const uint64_t w = ones(ws.candidate);
        // The weight test comes first, so only lighter candidates pay for the syndrome check.
        if (w < wbest && reproduces_syndrome(d, ws.candidate, syndrome)) {
          std::copy(ws.candidate.begin(), ws.candidate.end(), ws.best.begin());
          wbest = w;
          improved = true;
        }
        // Next subset: bump the rightmost position that still has room.
        int64_t i = static_cast<int64_t>(j) - 1;
        while (i >= 0 && ws.combo[i] == cols - j + static_cast<uint64_t>(i)) --i;
        // With cols = 4 and j = 2 the subsets run (0,1), (0,2), (0,3), (1,2), (1,3), (2,3). After
        // (0,3) position 1 is at its maximum 3, so position 0 goes to 1 and position 1 resets to
        // 2.
        if (i < 0) break;
        ++ws.combo[i];
        for (uint64_t t = static_cast<uint64_t>(i) + 1; t < j; ++t) ws.combo[t] = ws.combo[t - 1] + 1;
      }
      if (!improved) break;
    }
  }
  std::copy(ws.best.begin(), ws.best.end(), out.begin());
}

// ---- Decodes -----------------------------------------------------------------------------

namespace {

// True when BP cannot move any qubit off "no error": no check fires and every prior favours no
// error. Every message is then non-negative, so every posterior stays at or above its positive
// prior, the hard decision is all zeros at every iteration and the OSD stage returns it at once.
bool trivially_zero(const BpOsdDecoder& d, std::span<const uint8_t> syndrome) {
  if (core::any_low_bit(syndrome)) return false;
  // With a uniform prior, log((1-p)/p) > 0 exactly when the clamped rate is below one half.
  if (d.qubit_prior.empty()) return prior_llr(d.error_rate) > 0.0;
  return std::all_of(d.qubit_prior.begin(), d.qubit_prior.end(), [](double l) { return l > 0.0; });
}

}  // namespace

void bp_osd_decode_with(const BpOsdDecoder& d, std::span<const uint8_t> syndrome, BpWorkspace& ws,
                        std::span<uint8_t> out, std::optional<double> budget_ms, const core::Cancel* cancel) {
  // A wrong-length or trivially zero syndrome writes n_qubits zeros without running BP; out must
  // hold at least n_qubits bytes.
  if (syndrome.size() != d.n_checks || trivially_zero(d, syndrome)) {
    std::fill(out.begin(), out.begin() + d.n_qubits, 0);
    return;
  }
  // The iteration count is not needed: osd_stage reads the posterior BP left in ws.
  bp_run(d, syndrome, ws, kBpMaxIterations, budget_ms, cancel);
  osd_stage(d, ws.posterior, syndrome, ws, out.first(d.n_qubits), cancel);
}

std::vector<uint8_t> bp_osd_decode(const BpOsdDecoder& d, std::span<const uint8_t> syndrome,
                                   const core::Cancel* cancel) {
  std::vector<uint8_t> out(d.n_qubits, 0);
  ThreadWorkspaceLease lease;
  // The leased workspace only holds scratch; the correction is written into out, which this
  // function owns.
  bp_osd_decode_with(d, syndrome, lease.get(), out, std::nullopt, cancel);
  return out;
}

void bp_osd_decode_into(const BpOsdDecoder& d, std::span<const uint8_t> syndrome, std::span<uint8_t> out) {
  ThreadWorkspaceLease lease;
  BpWorkspace& ws = lease.get();
  // A longer buffer gets only its first n_qubits bytes written; the rest keeps its contents.
  if (out.size() >= d.n_qubits) {
    bp_osd_decode_with(d, syndrome, ws, out.first(d.n_qubits));
    return;
  }
  // A short buffer takes the leading bytes of the full correction.
  ws.shot.resize(d.n_qubits);
  bp_osd_decode_with(d, syndrome, ws, ws.shot);
  std::copy(ws.shot.begin(), ws.shot.begin() + static_cast<std::ptrdiff_t>(out.size()), out.begin());
}

std::vector<uint8_t> bp_osd_decode_timed(const BpOsdDecoder& d, std::span<const uint8_t> syndrome,
                                         double budget_ms) {
  std::vector<uint8_t> out(d.n_qubits, 0);
  ThreadWorkspaceLease lease;
  // The budget reaches bp_run only; OSD here runs without a cancel handle and so runs to the end.
  bp_osd_decode_with(d, syndrome, lease.get(), out, budget_ms);
  return out;
}

// Posterior LLRs after BP with no OSD stage. A wrong-length syndrome returns the priors, the same
// values a zero-iteration run would leave.
std::vector<double> bp_osd_bp_only(const BpOsdDecoder& d, std::span<const uint8_t> syndrome,
                                   uint32_t max_iterations, const core::Cancel* cancel) {
  if (syndrome.size() != d.n_checks) {
    if (!d.qubit_prior.empty()) return d.qubit_prior;
    return std::vector<double>(d.n_qubits, prior_llr(d.error_rate));
  }
  ThreadWorkspaceLease lease;
  bp_run(d, syndrome, lease.get(), max_iterations, std::nullopt, cancel);
  return lease.get().posterior;
}

namespace {

// Row i reads n_checks bytes from offset i * stride and writes n_qubits bytes at i * n_qubits. A
// row whose slice runs past the buffer gets zeros: with stride 5, n_checks 4 and 13 bytes, row 2
// starts at 10 with 3 bytes left and is zeroed.
void decode_rows(const BpOsdDecoder& d, std::span<const uint8_t> syndromes, uint64_t stride, size_t begin,
                 size_t end, BpWorkspace& ws, uint8_t* out) {
  for (size_t i = begin; i < end; ++i) {
    std::span<uint8_t> row(out + i * d.n_qubits, d.n_qubits);
    const uint64_t offset = static_cast<uint64_t>(i) * stride;
    if (offset > syndromes.size() || syndromes.size() - offset < d.n_checks) {
      std::fill(row.begin(), row.end(), 0);
      continue;
    }
    bp_osd_decode_with(d, syndromes.subspan(offset, d.n_checks), ws, row);
  }
}

}  // namespace

std::vector<uint8_t> bp_osd_decode_batch_serial(const BpOsdDecoder& d, std::span<const uint8_t> syndromes,
                                                size_t batch) {
  // No qubits or no rows gives an empty result; rows are packed back to back, so the stride equals
  // n_checks.
  if (d.n_qubits == 0 || batch == 0) return {};
  std::vector<uint8_t> out(batch * d.n_qubits, 0);
  BpWorkspace ws;
  decode_rows(d, syndromes, d.n_checks, 0, batch, ws, out.data());
  return out;
}

std::vector<uint8_t> bp_osd_decode_batch_parallel(const BpOsdDecoder& d, std::span<const uint8_t> syndromes,
                                                  size_t batch) {
  if (d.n_qubits == 0 || batch == 0) return {};
  std::vector<uint8_t> out(batch * d.n_qubits, 0);
  uint8_t* base = out.data();
  // Each call of the lambda builds its own BpWorkspace, so calls share only the read-only decoder
  // and syndromes and write the rows of their own range.
  core::parallel_rows(batch, kBpOsdBatchMinTask, [&](size_t begin, size_t end) {
    BpWorkspace ws;
    decode_rows(d, syndromes, d.n_checks, begin, end, ws, base);
  });
  return out;
}

Result<std::vector<uint8_t>> bp_osd_decode_batch_flat(const BpOsdDecoder& d, std::span<const uint8_t> syndromes,
                                                      uint64_t num_shots, uint64_t stride) {
  // The product is widened to 128 bits so num_shots * stride cannot wrap before it is compared
  // with the buffer length.
  const unsigned __int128 expected = static_cast<unsigned __int128>(num_shots) * stride;
  if (expected != syndromes.size()) {
    return core::invalid_input(
        core::fmt(kMsgBpFlatLength, expected, num_shots, stride, syndromes.size()));
  }
  // The stride may exceed n_checks, and each row's extra bytes are then ignored; it may be smaller
  // only when there are no shots.
  if (num_shots > 0 && stride < d.n_checks) {
    return core::invalid_input(core::fmt(kMsgBpStrideTooSmall, stride, d.n_checks));
  }
  std::vector<uint8_t> out;
  try {
    out.assign(num_shots * d.n_qubits, 0);
  } catch (const std::bad_alloc&) {
    // An output too large to allocate becomes a resource error instead of an exception.
    return core::resource_error(core::fmt(kMsgBpTooLarge, d.n_qubits));
  }
  ThreadWorkspaceLease lease;
  decode_rows(d, syndromes, stride, 0, num_shots, lease.get(), out.data());
  return out;
}

}  // namespace sylvix::algebraic
