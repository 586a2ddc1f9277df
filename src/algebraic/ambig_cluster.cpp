/*
 * Decodes a syndrome with min-sum belief propagation, takes hard decisions from the posteriors,
 * and, when those fail to reproduce the syndrome, repairs clusters of low-confidence qubits. The
 * build step indexes each check entry by qubit (qubit_offsets, slot_check, slot_edge, edge_slot);
 * the message passes and the cluster search rely on this index. ambig_decode marks qubits whose
 * posterior magnitude is under ambig_threshold and links those sharing a check. It then takes
 * connected components and fixes each one by exhaustive search of light flip masks, or, above
 * max_cluster_size, by an ordered GF(2) solve. It stops as soon as the syndrome is met. All
 * working memory is the caller's AmbigScratch, written throughout a decode, so concurrent decodes
 * need one each.
 */
#include "algebraic/ambig_cluster.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "algebraic/gf2.h"
#include "core/format.h"

namespace sylvix::algebraic {

namespace {

// resize keeps capacity, so after the first decode of a given size these never allocate.
template <class T>
void reset(std::vector<T>& v, size_t n, T value) {
  v.resize(n);
  std::fill(v.begin(), v.end(), value);
}

// Tracks the largest absolute change of any message in one iteration; run_bp stops once it falls
// below kAmbigConvergence.
void update_delta(double& delta, double before, double after) {
  const double d = std::fabs(after - before);
  if (d > delta) delta = d;
}

void run_bp(const AmbiguityClusterDecoder& dec, std::span<const uint8_t> syndrome, AmbigScratch& s) {
  const double p = dec.error_rate;
  // Prior log-likelihood ratio, positive for p < 0.5, e.g. p = 0.01 gives ln 99, about 4.6. The
  // error rate was clamped at build time.
  const double lambda = std::log((1.0 - p) / p);
  const auto& offsets = dec.checks.offsets;
  // c2q is indexed by check entry and q2c by qubit slot. Both start at 0, so in the first pass
  // every q2c message equals lambda.
  reset(s.c2q, dec.checks.n_entries(), 0.0);
  reset(s.q2c, dec.slot_edge.size(), 0.0);
  reset(s.posterior, dec.n_qubits, lambda);
  double* c2q = s.c2q.data();
  double* q2c = s.q2c.data();
  double* post = s.posterior.data();

  // With max_iterations 0 no pass runs and every posterior stays lambda.
  for (uint32_t k = 1; k <= dec.max_iterations; ++k) {
    double delta = 0.0;
    for (uint32_t q = 0; q < dec.n_qubits; ++q) {
      const uint64_t b = dec.qubit_offsets[q], e = dec.qubit_offsets[q + 1];
      double sum = 0.0;
      for (uint64_t t = b; t < e; ++t) sum += c2q[dec.slot_edge[t]];
      for (uint64_t t = b; t < e; ++t) {
        // A qubit's message to a check leaves out what that same check sent it.
        const double m = lambda + sum - c2q[dec.slot_edge[t]];
        update_delta(delta, q2c[t], m);
        q2c[t] = m;
      }
    }
    for (uint64_t c = 0; c < dec.n_checks; ++c) {
      const uint64_t b = offsets[c], e = offsets[c + 1];
      if (b == e) continue;
      // Min-sum: each outgoing magnitude is the smallest incoming magnitude over the other
      // entries. Keeping the two smallest and the position of the first is enough, e.g. magnitudes
      // 3, 1, 2 send 1, 2, 1.
      double min1 = INFINITY, min2 = INFINITY;
      uint64_t min_edge = b;
      unsigned parity = 0;
      for (uint64_t ed = b; ed < e; ++ed) {
        const double m = q2c[dec.edge_slot[ed]];
        const double mag = std::fabs(m);
        if (mag < min1) {
          min2 = min1;
          min1 = mag;
          min_edge = ed;
        } else if (mag < min2) {
          min2 = mag;
        }
        parity ^= m < 0.0 ? 1u : 0u;
      }
      const unsigned target = syndrome[c] & 1u;
      for (uint64_t ed = b; ed < e; ++ed) {
        const double m_in = q2c[dec.edge_slot[ed]];
        double mag = ed == min_edge ? min2 : min1;
        // A check with one entry has no other entries, so min2 stays infinite and a fixed
        // magnitude is sent instead.
        if (!std::isfinite(mag)) mag = kAmbigLoneEdgeMagnitude;
        // Removing this entry's own sign from the total gives the others' sign parity. When that
        // parity differs from the syndrome bit, the message is negative and pushes toward a flip.
        const unsigned others = parity ^ (m_in < 0.0 ? 1u : 0u);
        const double out = (target ^ others) ? -mag : mag;
        update_delta(delta, c2q[ed], out);
        c2q[ed] = out;
      }
    }
    for (uint32_t q = 0; q < dec.n_qubits; ++q) {
      double sum = 0.0;
      // The posterior sums every incoming message, with none left out, and its sign gives the hard
      // decision in ambig_decode.
      for (uint64_t t = dec.qubit_offsets[q]; t < dec.qubit_offsets[q + 1]; ++t) sum += c2q[dec.slot_edge[t]];
      const double v = lambda + sum;
      update_delta(delta, post[q], v);
      post[q] = v;
    }
    if (delta < kAmbigConvergence) break;
  }
}

// Only bit 0 of each syndrome byte is compared.
bool reproduces(const AmbiguityClusterDecoder& dec, std::span<const uint8_t> syndrome, const uint8_t* x) {
  for (uint64_t c = 0; c < dec.n_checks; ++c) {
    uint8_t parity = 0;
    for (uint32_t q : dec.checks.check(c)) parity ^= x[q];
    if (parity != (syndrome[c] & 1u)) return false;
  }
  return true;
}

// Builds the ambiguity graph in compressed rows in two passes, first counting and then filling. A
// check with a ambiguous entries gives each of them a - 1 neighbours. Qubits sharing several
// checks are listed several times, which find_clusters' visited marks absorb.
void build_ambiguity_graph(const AmbiguityClusterDecoder& dec, AmbigScratch& s) {
  const uint32_t n = dec.n_qubits;
  const uint8_t* amb = s.ambiguous.data();
  reset<uint64_t>(s.graph_offsets, static_cast<size_t>(n) + 1, 0);
  uint64_t* off = s.graph_offsets.data();
  for (uint64_t c = 0; c < dec.n_checks; ++c) {
    uint64_t a = 0;
    for (uint32_t q : dec.checks.check(c)) a += amb[q];
    if (a < 2) continue;
    for (uint32_t q : dec.checks.check(c)) {
      if (amb[q]) off[q + 1] += a - 1;
    }
  }
  // Prefix sum: afterwards q's neighbours occupy off[q] .. off[q + 1].
  for (uint32_t q = 0; q < n; ++q) off[q + 1] += off[q];
  s.graph_cursor.assign(off, off + n);
  s.graph_adjacency.resize(off[n]);
  uint64_t* cur = s.graph_cursor.data();
  uint32_t* adj = s.graph_adjacency.data();
  for (uint64_t c = 0; c < dec.n_checks; ++c) {
    const auto entries = dec.checks.check(c);
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint32_t qi = entries[i];
      if (!amb[qi]) continue;
      for (size_t j = i + 1; j < entries.size(); ++j) {
        const uint32_t qj = entries[j];
        if (!amb[qj]) continue;
        adj[cur[qi]++] = qj;
        adj[cur[qj]++] = qi;
      }
    }
  }
}

// Iterative depth-first search from each ambiguous qubit in list order. Each cluster is a (start,
// length) range of members, every ambiguous qubit lands in exactly one, and an isolated one forms
// a cluster of size 1.
void find_clusters(const AmbiguityClusterDecoder& dec, AmbigScratch& s) {
  reset<uint8_t>(s.visited, dec.n_qubits, 0);
  s.stack.clear();
  s.members.clear();
  s.clusters.clear();
  const uint64_t* off = s.graph_offsets.data();
  for (uint32_t start : s.ambiguous_list) {
    if (s.visited[start]) continue;
    const uint64_t first = s.members.size();
    // Marked when pushed, so no qubit enters the stack twice.
    s.visited[start] = 1;
    s.stack.push_back(start);
    while (!s.stack.empty()) {
      const uint32_t q = s.stack.back();
      s.stack.pop_back();
      s.members.push_back(q);
      for (uint64_t t = off[q]; t < off[q + 1]; ++t) {
        const uint32_t v = s.graph_adjacency[t];
        if (s.visited[v]) continue;
        s.visited[v] = 1;
        s.stack.push_back(v);
      }
    }
    s.clusters.emplace_back(first, s.members.size() - first);
  }
}

// Lightest mask (smallest value among equally light) of flips over the first 30 members that
// satisfies every check touching the cluster; flips stay 0 when none does.
// Masks tried between two polls of the caller's cancel.
constexpr uint64_t kCancelPollMasks = uint64_t{1} << 16;

void repair_small(const AmbiguityClusterDecoder& dec, std::span<const uint8_t> syndrome, const uint8_t* x,
                  std::span<const uint32_t> members, AmbigScratch& s, const core::Cancel* cancel) {
  int64_t* pos = s.position.data();
  for (size_t i = 0; i < members.size(); ++i) pos[members[i]] = static_cast<int64_t>(i);

  s.touching.clear();
  for (uint32_t q : members) {
    for (uint64_t t = dec.qubit_offsets[q]; t < dec.qubit_offsets[q + 1]; ++t) {
      const uint64_t c = dec.slot_check[t];
      if (!s.check_mark[c]) {
        s.check_mark[c] = 1;
        s.touching.push_back(c);
      }
    }
  }
  std::sort(s.touching.begin(), s.touching.end());
  // A check's parity under mask m is its current parity XOR the parity of m over its members;
  // a member listed twice cancels, as a double flip would.
  s.touching_mask.resize(s.touching.size());
  for (size_t i = 0; i < s.touching.size(); ++i) {
    const uint64_t c = s.touching[i];
    s.check_mark[c] = 0;
    uint8_t parity = 0;
    uint32_t mask = 0;
    for (uint32_t q : dec.checks.check(c)) {
      parity ^= x[q];
      const int64_t p = pos[q];
      // Only members below kAmbigMaxMaskBits get a bit; later members stay as they are. Bit 31 is
      // kept for the needed parity.
      if (p >= 0 && p < static_cast<int64_t>(kAmbigMaxMaskBits)) mask ^= uint32_t{1} << p;
    }
    // Store the parity that the mask's contribution must supply.
    s.touching_mask[i] = mask | (static_cast<uint32_t>(parity ^ (syndrome[c] & 1u)) << 31);
  }
  for (uint32_t q : members) pos[q] = -1;

  // A cluster of 5 members tries 2^5 = 32 masks.
  const uint32_t bits = static_cast<uint32_t>(std::min<uint64_t>(members.size(), kAmbigMaxMaskBits));
  const uint64_t n_masks = uint64_t{1} << bits;
  // Above any popcount, so the first fitting mask is accepted. Masks ascend, so among equally
  // light fits the smallest value is kept.
  int best_pop = 64;
  uint64_t best = 0;
  bool found = false;
  for (uint64_t m = 0; m < n_masks; ++m) {
    // Polls once per 65536 masks; a cancel returns with every flip still 0.
    if (cancel && m % kCancelPollMasks == kCancelPollMasks - 1 && cancel->requested()) return;
    const int pop = std::popcount(m);
    if (pop >= best_pop) continue;
    bool ok = true;
    for (uint32_t packed : s.touching_mask) {
      const uint32_t need = packed >> 31;
      const uint32_t cmask = packed & 0x7FFFFFFFu;
      if ((static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(m) & cmask)) & 1u) != need) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    found = true;
    best = m;
    best_pop = pop;
    // Mask 0 fitting means x already meets every touching check, and nothing is lighter.
    if (m == 0) break;
  }
  if (!found) return;
  for (size_t i = 0; i < bits; ++i) s.flips[i] = static_cast<uint8_t>((best >> i) & 1u);
}

void repair_large(const AmbiguityClusterDecoder& dec, std::span<const uint8_t> syndrome, const uint8_t* x,
                  std::span<const uint32_t> members, AmbigScratch& s) {
  // Thread-local so concurrent decodes on different threads never share elimination memory.
  thread_local Gf2Workspace ws;
  const uint32_t n = dec.n_qubits;
  s.order.clear();
  for (uint32_t q : members) s.order.push_back(q);
  // `visited` is free again once clusters are built; reuse it to tell members apart.
  for (uint32_t q : members) s.visited[q] = 2;
  for (uint32_t q = 0; q < n; ++q) {
    if (s.visited[q] != 2) s.order.push_back(q);
  }
  for (uint32_t q : members) s.visited[q] = 1;
  s.solution.resize(n);
  const bool solved = gf2_solve_ordered(dec.checks, n, syndrome, dec.n_checks, s.order,
                                        std::span<const uint8_t>(x, n), ws, s.solution);
  if (!solved) return;
  // Only members take the solution's differences from x; changes the solve made elsewhere are
  // dropped, and an unsolved system leaves the flips at 0.
  for (size_t i = 0; i < members.size(); ++i) {
    const uint32_t q = members[i];
    s.flips[i] = static_cast<uint8_t>((s.solution[q] ^ x[q]) & 1u);
  }
}

}  // namespace

core::Result<AmbiguityClusterDecoder> build_ambiguity_cluster_decoder(const core::CheckList& checks,
                                                                      std::optional<uint32_t> n_qubits,
                                                                      double error_rate, double ambig_threshold,
                                                                      uint64_t max_cluster_size) {
  // Rejecting out-of-range entries here lets every later step treat each entry as a qubit.
  // Unlike the shared resolver, a check list without entries is fine with any n_qubits, 0 included.
  uint32_t largest = 0;
  for (uint32_t q : checks.qubits) {
    if (q == core::kInvalidQubit) return core::invalid_input(core::kMsgInvalidQubit);
    largest = std::max(largest, q);
  }
  if (n_qubits && checks.n_entries() > 0 && largest >= *n_qubits) {
    return core::invalid_input(core::fmt(core::kMsgIndexTooLarge, largest, *n_qubits));
  }
  // Without n_qubits the count is the largest entry + 1, e.g. entries {0, 3, 2} give 4, and an
  // empty list gives 1.
  const uint32_t nq = n_qubits ? *n_qubits : largest + 1;

  AmbiguityClusterDecoder d;
  d.checks = checks;
  d.n_checks = checks.n_checks();
  d.n_qubits = nq;
  d.error_rate = std::clamp(error_rate, kAmbigMinErrorRate, kAmbigMaxErrorRate);
  d.ambig_threshold = ambig_threshold;
  d.max_cluster_size = max_cluster_size;

  const size_t n_edges = checks.n_entries();
  d.qubit_offsets.assign(static_cast<size_t>(d.n_qubits) + 1, 0);
  // Counting sort by qubit. Slots are filled in check order, so each qubit's slots ascend by check
  // index.
  for (uint32_t q : checks.qubits) ++d.qubit_offsets[q + 1];
  for (uint32_t q = 0; q < d.n_qubits; ++q) d.qubit_offsets[q + 1] += d.qubit_offsets[q];
  std::vector<uint64_t> cursor(d.qubit_offsets.begin(), d.qubit_offsets.end() - 1);
  d.slot_check.resize(n_edges);
  d.slot_edge.resize(n_edges);
  d.edge_slot.resize(n_edges);
  for (uint64_t c = 0; c < d.n_checks; ++c) {
    for (uint64_t e = checks.offsets[c]; e < checks.offsets[c + 1]; ++e) {
      const uint64_t slot = cursor[checks.qubits[e]]++;
      d.slot_check[slot] = c;
      d.slot_edge[slot] = e;
      d.edge_slot[e] = slot;
    }
  }
  return d;
}

void ambig_decode(const AmbiguityClusterDecoder& dec, std::span<const uint8_t> syndrome, AmbigScratch& s,
                  std::span<uint8_t> output, const core::Cancel* cancel) {
  // Zeroed first, so a length mismatch returns an all-zero correction and no error.
  std::fill(output.begin(), output.end(), uint8_t{0});
  if (syndrome.size() != dec.n_checks || output.size() != dec.n_qubits) return;
  const uint32_t n = dec.n_qubits;
  uint8_t* x = output.data();

  run_bp(dec, syndrome, s);

  reset<uint8_t>(s.ambiguous, n, 0);
  s.ambiguous_list.clear();
  for (uint32_t q = 0; q < n; ++q) {
    // Strict comparison: a threshold of 0 marks no qubit as ambiguous.
    if (dec.ambig_threshold > std::fabs(s.posterior[q])) {
      s.ambiguous[q] = 1;
      s.ambiguous_list.push_back(q);
    }
  }
  for (uint32_t q = 0; q < n; ++q) x[q] = s.posterior[q] < 0.0 ? 1 : 0;
  // Returns early when propagation already works or when nothing is ambiguous, even if the
  // syndrome is unmet.
  if (reproduces(dec, syndrome, x) || s.ambiguous_list.empty()) return;

  build_ambiguity_graph(dec, s);
  find_clusters(dec, s);
  // These are preconditions of repair_small: all positions -1 and all check marks 0.
  reset<int64_t>(s.position, n, -1);
  reset<uint8_t>(s.check_mark, dec.n_checks, 0);
  for (const auto& [start, len] : s.clusters) {
    const std::span<const uint32_t> members(s.members.data() + start, len);
    reset<uint8_t>(s.flips, len, 0);
    if (len <= dec.max_cluster_size) {
      repair_small(dec, syndrome, x, members, s, cancel);
    } else {
      repair_large(dec, syndrome, x, members, s);
    }
    // Flips go straight into x, so later clusters are built on the updated correction.
    for (size_t i = 0; i < len; ++i) x[members[i]] ^= s.flips[i];
    // Stops at the first cluster after which the syndrome is met; otherwise the state after the
    // last cluster is returned.
    if (reproduces(dec, syndrome, x)) return;
  }
}

void ambig_batch_decode(const AmbiguityClusterDecoder& dec, std::span<const uint8_t> syndromes, size_t n_rows,
                        AmbigScratch& scratch, std::span<uint8_t> output, const core::Cancel* cancel) {
  std::fill(output.begin(), output.end(), uint8_t{0});
  size_t in_size = 0, out_size = 0;
  // Overflow or a size mismatch leaves the whole output zeroed.
  if (__builtin_mul_overflow(n_rows, static_cast<size_t>(dec.n_checks), &in_size) ||
      __builtin_mul_overflow(n_rows, static_cast<size_t>(dec.n_qubits), &out_size) ||
      syndromes.size() != in_size || output.size() != out_size) {
    return;
  }
  // Rows are decoded one after another, sharing one scratch.
  for (size_t i = 0; i < n_rows; ++i) {
    ambig_decode(dec, syndromes.subspan(i * dec.n_checks, dec.n_checks), scratch,
                 output.subspan(i * dec.n_qubits, dec.n_qubits), cancel);
  }
}

core::Status ambig_check_syndrome_length(const AmbiguityClusterDecoder& dec, size_t length) {
  if (length != dec.n_checks) return core::invalid_input(core::fmt(kMsgAmbigSyndromeLength, length, dec.n_checks));
  return core::Status::success();
}

core::Status ambig_check_batch_shape(const AmbiguityClusterDecoder& dec, std::span<const uint64_t> shape) {
  // Accepts only a two-dimensional shape whose second dimension is n_checks; the row count may be
  // anything.
  if (shape.size() == 2 && shape[1] == dec.n_checks) return core::Status::success();
  return core::invalid_input(
      core::fmt(kMsgAmbigBatchShape, dec.n_checks, core::Shape(std::vector<uint64_t>(shape.begin(), shape.end()))));
}

}  // namespace sylvix::algebraic
