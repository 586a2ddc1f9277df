/*
 * Turns detection events into predictions of logical observables. build_observable_decoder checks
 * the model and packs each qubit's observables into rows of bit words. It also renumbers the
 * detectors that some mechanism flips as dense backend checks, and builds one backend, choosing
 * sparse blossom or BP-OSD under "auto". For every shot a ShotScratch gathers the flipped backend
 * checks, backend_decode runs the chosen backend's single-shot operation, and observables_of XORs
 * the observable rows of the corrected qubits into packed output bytes. The packed batch path runs
 * shots in parallel on the pool, and each task reuses one scratch for all its shots.
 */
#include "composite/observable_decoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "core/bitpack.h"
#include "core/format.h"
#include "core/pool.h"
#include "unionfind/decoder.h"
#include "unionfind/uf_core.h"

namespace sylvix::composite {

namespace {

using core::fmt;

// Returned after empty detectors are dropped, when not one backend check is left.
inline constexpr const char* kMsgObsNoFlippedDetector =
    "no error mechanism flips a detector: there is nothing to decode";

// Working memory of one task: the backend syndrome with the list of its set bytes (cleared
// through the list, not in full), the correction, the observable accumulator and the backends'
// own scratch. Grown once, reused for every shot of the task.
struct ShotScratch {
  // Indexed by backend check, not by detector; only bit 0 of each byte is ever set.
  std::vector<uint8_t> syndrome;
  // Every check flipped since the last clear_syndrome, in flip order; a check flipped twice is
  // listed twice.
  std::vector<uint32_t> set;
  std::vector<uint8_t> correction;
  // obs_words words; observables_of resets them for each shot because the scratch is reused.
  std::vector<uint64_t> acc;
  uf::UfScratch uf;
  algebraic::BpWorkspace bp;

  explicit ShotScratch(const ObservableDecoder& d)
      : syndrome(d.n_checks, 0), correction(d.n_qubits, 0), acc(d.obs_words, 0) {}

  // Costs one step per recorded flip rather than n_checks, so every nonzero byte of syndrome must
  // have been set through flip.
  void clear_syndrome() {
    for (uint32_t c : set) syndrome[c] = 0;
    set.clear();
  }
  // The detector index is not bounds-checked: callers pass only indices below n_detectors.
  void flip(uint64_t detector, const ObservableDecoder& d) {
    const uint32_t c = d.check_of_detector[detector];
    if (c == ObservableDecoder::kNoCheck) return;  // never flipped by the model: carries no information
    syndrome[c] ^= 1;
    set.push_back(c);
  }
};

// An empty or fully cancelled syndrome gives an all-zero correction without calling the backend at
// all.
void backend_decode(const ObservableDecoder& d, ShotScratch& s) {
  std::span<const uint8_t> syn(s.syndrome);
  std::span<uint8_t> out(s.correction);
  bool any = false;
  for (uint32_t c : s.set) any = any || s.syndrome[c] != 0;
  if (!any) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return;
  }
  // Every branch leaves out as a full correction: blossom output is zeroed before it is decoded
  // into, a failed sparse decode gives zeros, and any bytes the cascade result lacks stay zero.
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, core::DecodingGraph>) {
          uf::decode_verified(b, syn, s.uf, out);
        } else if constexpr (std::is_same_v<T, matching::BlossomDecoder>) {
          std::fill(out.begin(), out.end(), uint8_t{0});
          matching::blossom_decode_into(b, syn, out);
        } else if constexpr (std::is_same_v<T, matching::SparseBlossomDecoder>) {
          if (!matching::sparse_decode_into(b, syn, out).ok()) std::fill(out.begin(), out.end(), uint8_t{0});
        } else if constexpr (std::is_same_v<T, CascadeDecoder>) {
          // Unlike the other branches, this one allocates a fresh vector on every shot.
          const std::vector<uint8_t> r = cascade_decode(b, syn);
          std::fill(out.begin(), out.end(), uint8_t{0});
          std::copy_n(r.begin(), std::min(out.size(), r.size()), out.begin());
        } else {
          // The remaining alternative is the BP-OSD decoder, which works in the task's own BP
          // workspace.
          algebraic::bp_osd_decode_with(b, syn, s.bp, out);
        }
      },
      d.backend);
}

// XOR of the observable rows of the flipped qubits, written as packed bytes (little-endian bits).
void observables_of(const ObservableDecoder& d, ShotScratch& s, uint8_t* out) {
  std::fill(s.acc.begin(), s.acc.end(), uint64_t{0});
  const uint8_t* c = s.correction.data();
  const uint64_t n = d.n_qubits;
  const uint64_t w = d.obs_words;
  const uint64_t* rows = d.qubit_observables.data();
  auto add = [&](uint64_t q) {
    // Only bit 0 of a correction byte marks a flipped qubit.
    if (!(c[q] & 1u)) return;
    for (uint64_t k = 0; k < w; ++k) s.acc[k] ^= rows[q * w + k];
  };
  uint64_t q = 0;
  // Corrections are sparse: words of eight even bytes are skipped whole.
  for (; q + 8 <= n; q += 8) {
    uint64_t word;
    std::memcpy(&word, c + q, sizeof word);
    // The mask selects bit 0 of each of the eight bytes. For example, bytes 02 00 00 00 00 00 00
    // 00 give zero and the block is skipped. memcpy keeps the read free of alignment requirements.
    if ((word & 0x0101010101010101ull) == 0) continue;
    for (uint64_t j = q; j < q + 8; ++j) add(j);
  }
  for (; q < n; ++q) add(q);
  const size_t bytes = packed_bytes(d.n_observables);
  // Byte i is bits 8*(i%8) to 8*(i%8)+7 of word i/8; for example byte 9 comes from bits 8 to 15 of
  // acc[1].
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(s.acc[i / 8] >> (8 * (i % 8)));
}

}  // namespace

const char* observable_backend_name(ObservableBackend kind) {
  switch (kind) {
    case ObservableBackend::kUnionFind: return "unionfind";
    case ObservableBackend::kBlossom: return "blossom";
    case ObservableBackend::kSparseBlossom: return "sparse_blossom";
    case ObservableBackend::kCascade: return "cascade";
    case ObservableBackend::kBpOsd: return "bposd";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

// Counts how often each qubit occurs across all checks and stops at the first third occurrence, so
// a count never passes 3. Indices at or beyond n_qubits are skipped rather than rejected.
bool is_graph_like(const core::CheckList& detectors, uint64_t n_qubits) {
  std::vector<uint8_t> count(n_qubits, 0);
  for (uint32_t q : detectors.qubits) {
    if (q >= n_qubits) continue;
    if (++count[q] > 2) return false;
  }
  return true;
}

core::Result<ObservableDecoder> build_observable_decoder(const core::CheckList& detectors, uint64_t n_qubits,
                                                         std::span<const double> weights,
                                                         const core::CheckList& observables,
                                                         std::string_view decoder, uint64_t osd_order) {
  // Left empty for "auto"; the choice is made later from the compacted checks.
  std::optional<ObservableBackend> kind;
  if (decoder == "unionfind") kind = ObservableBackend::kUnionFind;
  else if (decoder == "blossom") kind = ObservableBackend::kBlossom;
  else if (decoder == "sparse_blossom") kind = ObservableBackend::kSparseBlossom;
  else if (decoder == "cascade") kind = ObservableBackend::kCascade;
  else if (decoder == "bposd") kind = ObservableBackend::kBpOsd;
  else if (decoder != "auto") return core::invalid_input(fmt(kMsgObsUnknownDecoder, decoder));

  if (detectors.n_checks() == 0) return core::invalid_input(kMsgObsNoDetectors);
  if (n_qubits == 0) return core::invalid_input(kMsgObsNoQubits);
  if (weights.size() != n_qubits) return core::invalid_input(fmt(kMsgObsWeightsLength, weights.size(), n_qubits));
  for (size_t q = 0; q < weights.size(); ++q) {
    if (!(std::isfinite(weights[q]) && weights[q] >= 0.0)) return core::invalid_input(fmt(kMsgObsWeightValue, q, weights[q]));
  }
  // Qubit indices are 32-bit everywhere, and the reserved index is never a qubit.
  const uint64_t limit = std::min<uint64_t>(n_qubits, core::kInvalidQubit);
  for (size_t c = 0; c < detectors.n_checks(); ++c) {
    for (uint32_t q : detectors.check(c)) {
      if (q >= limit) return core::invalid_input(fmt(kMsgObsQubitIndex, q, "detector", c, n_qubits));
    }
  }
  for (size_t o = 0; o < observables.n_checks(); ++o) {
    for (uint32_t q : observables.check(o)) {
      if (q >= limit) return core::invalid_input(fmt(kMsgObsQubitIndex, q, "observable", o, n_qubits));
    }
  }

  ObservableDecoder d;
  d.n_detectors = detectors.n_checks();
  d.n_qubits = n_qubits;
  d.n_observables = observables.n_checks();
  d.obs_words = core::packed_words(d.n_observables);
  // Row q spans words [q * obs_words, (q + 1) * obs_words). XOR is used, so a qubit listed twice
  // in one observable cancels out of it.
  d.qubit_observables.assign(n_qubits * d.obs_words, 0);
  for (size_t o = 0; o < observables.n_checks(); ++o) {
    for (uint32_t q : observables.check(o)) d.qubit_observables[q * d.obs_words + o / 64] ^= uint64_t{1} << (o % 64);
  }
  core::CheckList checks;
  d.check_of_detector.assign(d.n_detectors, ObservableDecoder::kNoCheck);
  // Backend check numbers stay dense. For example, detectors {0: {1}, 1: {}, 2: {3}} give
  // check_of_detector {0, kNoCheck, 1} and two checks.
  for (size_t c = 0; c < detectors.n_checks(); ++c) {
    if (detectors.check(c).empty()) continue;
    d.check_of_detector[c] = static_cast<uint32_t>(checks.n_checks());
    checks.push_check(detectors.check(c));
  }
  d.n_checks = checks.n_checks();
  if (d.n_checks == 0) return core::invalid_input(kMsgObsNoFlippedDetector);

  // Graph-likeness is judged on the compacted checks, which hold the same qubits as the detectors.
  if (!kind) kind = is_graph_like(checks, n_qubits) ? ObservableBackend::kSparseBlossom : ObservableBackend::kBpOsd;
  d.kind = *kind;
  const std::vector<double> w(weights.begin(), weights.end());
  // When every weight is zero, the Union-Find build gets no weights at all instead of all-zero
  // ones.
  const bool any_positive = std::any_of(w.begin(), w.end(), [](double x) { return x > 0.0; });
  switch (*kind) {
    case ObservableBackend::kUnionFind: {
      // Hyperedges are split and the result verified, so any model decodes.
      auto r = uf::build_uf_decoder(checks, static_cast<uint32_t>(n_qubits), "best_effort_verified",
                                    any_positive ? std::optional(w) : std::nullopt);
      if (!r.ok()) return r.take_error();
      d.backend = std::move(r).value();
      break;
    }
    case ObservableBackend::kBlossom: {
      auto r = matching::build_blossom(checks, n_qubits, w);
      if (!r.ok()) return r.take_error();
      d.backend = std::move(r).value();
      break;
    }
    case ObservableBackend::kSparseBlossom: {
      std::vector<double> scaled(w);
      // For example, a weight of 2.197 becomes 219.7 before the sparse build turns it into an
      // integer cost.
      for (double& x : scaled) x *= kObsSparseCostScale;
      auto r = matching::build_sparse_blossom(checks, n_qubits, scaled);
      if (!r.ok()) return r.take_error();
      d.backend = std::move(r).value();
      break;
    }
    case ObservableBackend::kCascade: {
      // The cascade gets no cap on the accepted correction weight.
      auto r = build_cascade_blossom(checks, n_qubits, w, std::nullopt);
      if (!r.ok()) return r.take_error();
      d.backend = std::move(r).value();
      break;
    }
    case ObservableBackend::kBpOsd: {
      // The uniform rate is unused once every qubit has its own prior.
      auto r = algebraic::build_bp_osd(checks, n_qubits, kCascadeDefaultErrorRate, algebraic::BpMethod::kMinSum,
                                       osd_order);
      if (!r.ok()) return r.take_error();
      // The per-qubit priors come from the same weights; a failure here is returned before the
      // backend is stored.
      if (auto st = algebraic::set_qubit_priors(*r, w); !st.ok()) return st.error();
      d.backend = std::move(r).value();
      break;
    }
  }
  return d;
}

// A fresh scratch is made on every call. Syndrome bytes past n_detectors are ignored, and a
// shorter syndrome leaves the missing detectors unflipped. The correction is cut to its length,
// and any part past n_qubits is filled with zeros.
void observable_decode_correction(const ObservableDecoder& d, std::span<const uint8_t> syndrome,
                                  std::span<uint8_t> correction) {
  ShotScratch s(d);
  const size_t n = std::min<size_t>(syndrome.size(), d.n_detectors);
  for (size_t i = 0; i < n; ++i) {
    if (syndrome[i] & 1u) s.flip(i, d);
  }
  backend_decode(d, s);
  const size_t m = std::min<size_t>(correction.size(), s.correction.size());
  std::copy_n(s.correction.begin(), m, correction.begin());
  std::fill(correction.begin() + m, correction.end(), uint8_t{0});
}

core::Result<std::vector<uint8_t>> observable_decode_packed(const ObservableDecoder& d,
                                                            std::span<const uint8_t> packed, size_t shots) {
  const size_t in_bytes = packed_bytes(d.n_detectors);
  const size_t out_bytes = packed_bytes(d.n_observables);
  // The length must match exactly: a short or padded buffer is refused before any decoding.
  if (packed.size() != shots * in_bytes) return core::invalid_input(fmt(kMsgObsPackedLength, packed.size(), shots, in_bytes));
  std::vector<uint8_t> out(shots * out_bytes, 0);
  // With no observables every prediction is empty, so no shot is decoded.
  if (out_bytes == 0) return out;  // no observable: nothing to predict
  core::parallel_rows(shots, kObsBatchMinTask, [&](size_t begin, size_t end) {
    ShotScratch s(d);
    for (size_t r = begin; r < end; ++r) {
      s.clear_syndrome();
      const uint8_t* row = packed.data() + r * in_bytes;
      for (size_t j = 0; j < in_bytes; j += 8) {
        uint64_t word = 0;
        // The last chunk of a row may hold fewer than eight bytes; its upper bytes stay zero.
        std::memcpy(&word, row + j, std::min<size_t>(8, in_bytes - j));  // little-endian bit order
        const uint64_t base = static_cast<uint64_t>(j) * 8;
        // base is always below n_detectors, so the shift is under 64. For example, with 10
        // detectors the first word keeps bits 0 to 9 and drops the six padding bits of byte 1.
        if (base + 64 > d.n_detectors) word &= (uint64_t{1} << (d.n_detectors - base)) - 1;  // padding bits
        // Visits the set bits from lowest to highest, clearing each in turn.
        while (word) {
          s.flip(base + static_cast<uint64_t>(std::countr_zero(word)), d);
          word &= word - 1;
        }
      }
      backend_decode(d, s);
      observables_of(d, s, out.data() + r * out_bytes);
    }
  });
  return out;
}

}  // namespace sylvix::composite
