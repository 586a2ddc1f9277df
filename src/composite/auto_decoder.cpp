/*
 * Builds an AutoDecoder by choosing one backend in a fixed order of rules and storing it in the
 * variant, then forwards decodes to that backend. A qLDPC code always gets BP-OSD. A batch size of
 * at least kAutoCpuBatchMinBatch gets a Union-Find graph, falling back to SparseBlossom when that
 * build fails at high distance. Large distance or qubit counts pick Blossom, FastUnionFind or
 * SparseBlossom, and the rest get a lookup table. Both decode paths visit the variant, so the
 * backend's own check count, not the recorded one, sets syndrome lengths.
 */
#include "composite/auto_decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/format.h"
#include "unionfind/batch.h"
#include "unionfind/fast_uf.h"
#include "unionfind/uf_core.h"

namespace sylvix::composite {

namespace {

using core::CheckList;
using core::Result;

constexpr uint64_t kMaxGraphQubits = std::numeric_limits<uint32_t>::max();

// The Union-Find graph of the FastUnionFind / CPUBatch kinds (policy reject, no weights). A
// count beyond 32 bits is never truncated: the input is validated as far as it can be without
// it, and then refused.
Result<core::DecodingGraph> build_uf_graph(const CheckList& checks, std::optional<uint64_t> n_qubits) {
  // Building once with no qubit count lets a bad check list report its own error first; only a
  // valid list gets the size error.
  if (n_qubits && *n_qubits > kMaxGraphQubits) {
    Result<core::DecodingGraph> probe =
        core::build_decoding_graph(checks, std::nullopt, core::HyperedgePolicy::kReject);
    if (!probe) return probe.take_error();
    return core::invalid_input(core::fmt(kMsgAutoQubitsTooLarge, *n_qubits, kMaxGraphQubits));
  }
  std::optional<uint32_t> nq;
  if (n_qubits) nq = static_cast<uint32_t>(*n_qubits);
  return core::build_decoding_graph(checks, nq, core::HyperedgePolicy::kReject);
}

// kind is set only when the build succeeded; otherwise the backend's error is passed on and d is
// dropped.
template <class T>
Result<AutoDecoder> finish(AutoDecoder d, BackendKind kind, Result<T> built) {
  if (!built) return built.take_error();
  d.kind = kind;
  d.backend = std::move(built).value();
  return d;
}

// Every variant alternative must expose n_checks for this visit to compile.
uint64_t backend_checks(const AutoDecoder& d) {
  return std::visit([](const auto& b) -> uint64_t { return b.n_checks; }, d.backend);
}

}  // namespace

const char* backend_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::kFastUnionFind:
      return "FastUnionFind";
    case BackendKind::kBlossom:
      return "Blossom";
    case BackendKind::kSparseBlossom:
      return "SparseBlossom";
    case BackendKind::kBpOsd:
      return "BP-OSD";
    case BackendKind::kLookupTable:
      return "LookupTable";
    case BackendKind::kCpuBatch:
      return "CPUBatch";
  }
  return "";
}

Result<AutoDecoder> build_auto(const CheckList& checks, std::optional<uint64_t> n_qubits, uint64_t distance,
                               uint64_t batch_size, bool is_qldpc, double noise_rate) {
  AutoDecoder d;
  d.distance = distance;
  d.n_checks = checks.n_checks();
  d.is_qldpc = is_qldpc;
  // This count feeds only the lookup-table threshold below; each backend still receives n_qubits
  // as given.
  d.n_qubits = core::given_or_inferred_n_qubits(checks, n_qubits);

  if (is_qldpc) {
    // The rate is floored at kAutoMinBpErrorRate: NaN or 0 becomes 1e-6, while 0.01 stays 0.01.
    const double rate = std::isnan(noise_rate) ? kAutoMinBpErrorRate : std::max(noise_rate, kAutoMinBpErrorRate);
    return finish(std::move(d), BackendKind::kBpOsd,
                  algebraic::build_bp_osd(checks, n_qubits, rate, algebraic::BpMethod::kExact, 0));
  }

  auto sparse = [&](AutoDecoder a) {
    return finish(std::move(a), BackendKind::kSparseBlossom,
                  matching::build_sparse_blossom(checks, n_qubits, std::nullopt));
  };

  // d was not moved on the failing path, so it is still whole for the SparseBlossom fallback.
  // Below distance 13 the Union-Find error is returned, for example a rejected hyperedge.
  if (batch_size >= kAutoCpuBatchMinBatch) {
    Result<core::DecodingGraph> graph = build_uf_graph(checks, n_qubits);
    if (graph) return finish(std::move(d), BackendKind::kCpuBatch, std::move(graph));
    if (distance >= kAutoSparseMinDistance) return sparse(std::move(d));
    return graph.take_error();
  }

  // With 20 qubits and distance 3, noise 0.01 gives Blossom, while noise 0.1 gives FastUnionFind.
  // Distance 7 gives FastUnionFind and distance 13 gives SparseBlossom.
  if (distance > kAutoLookupMaxDistance || d.n_qubits > kAutoLookupMaxQubits) {
    // A NaN noise rate fails the comparison and so never selects Blossom.
    if (distance <= kAutoBlossomMaxDistance && noise_rate < kAutoBlossomMaxNoise) {
      return finish(std::move(d), BackendKind::kBlossom, matching::build_blossom(checks, n_qubits, std::nullopt));
    }
    if (distance < kAutoSparseMinDistance) {
      return finish(std::move(d), BackendKind::kFastUnionFind, build_uf_graph(checks, n_qubits));
    }
    return sparse(std::move(d));
  }

  // Here the stored count is at most 16, so a given n_qubits fits 32 bits.
  std::optional<uint32_t> nq;
  if (n_qubits) nq = static_cast<uint32_t>(*n_qubits);
  return finish(std::move(d), BackendKind::kLookupTable, algebraic::build_lookup_table_decoder(checks, nq));
}

Result<std::vector<uint8_t>> auto_decode(const AutoDecoder& d, std::span<const uint8_t> syndrome) {
  // The length is compared with the backend's n_checks, which the backend build sets.
  if (syndrome.size() != backend_checks(d)) {
    return core::invalid_input(core::fmt(kMsgAutoSyndromeLength, syndrome.size(), backend_checks(d)));
  }
  return std::visit(
      [&](const auto& b) -> std::vector<uint8_t> {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, core::DecodingGraph>) {
          Result<std::vector<uint8_t>> out = uf::thread_scratch_decode(b, syndrome);
          // The thread's scratch is busy only on re-entry; a scratch of our own gives the same answer.
          if (!out) return uf::decode_one_shot(b, syndrome);
          return std::move(out).value();
        } else if constexpr (std::is_same_v<T, matching::BlossomDecoder>) {
          return matching::blossom_decode(b, b.graph, syndrome);
        } else if constexpr (std::is_same_v<T, matching::SparseBlossomDecoder>) {
          Result<std::vector<uint8_t>> out = matching::sparse_decode(b, syndrome);
          // A sparse-decode failure yields an all-zero correction of n_qubits bytes, not an error.
          if (!out) return std::vector<uint8_t>(static_cast<size_t>(b.n_qubits), 0);
          return std::move(out).value();
        } else if constexpr (std::is_same_v<T, algebraic::BpOsdDecoder>) {
          return algebraic::bp_osd_decode(b, syndrome);
        } else {
          return algebraic::lut_decode(b, syndrome);
        }
      },
      d.backend);
}

std::vector<uint8_t> auto_batch_decode(const AutoDecoder& d, const uint8_t* syndromes, size_t rows) {
  const size_t n_checks = static_cast<size_t>(backend_checks(d));
  // Only the BP-OSD and lookup-table branches read this span; the others take the raw pointer with
  // rows.
  const std::span<const uint8_t> flat(syndromes, rows * n_checks);
  return std::visit(
      [&](const auto& b) -> std::vector<uint8_t> {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, core::DecodingGraph>) {
          // The output is zero-filled before the parallel decode writes row i at i * n_qubits.
          std::vector<uint8_t> out(rows * size_t{b.n_qubits}, 0);
          uf::parallel_batch_decode(b, syndromes, n_checks, rows, out.data(), uf::fast_batch_min_task(b.n_qubits));
          return out;
        } else if constexpr (std::is_same_v<T, matching::BlossomDecoder>) {
          return matching::blossom_batch_decode(b, syndromes, rows);
        } else if constexpr (std::is_same_v<T, matching::SparseBlossomDecoder>) {
          return matching::sparse_batch_decode(b, syndromes, rows);
        } else if constexpr (std::is_same_v<T, algebraic::BpOsdDecoder>) {
          return algebraic::bp_osd_decode_batch_parallel(b, flat, rows);
        } else {
          return algebraic::lut_batch_decode(b, flat, rows);
        }
      },
      d.backend);
}

}  // namespace sylvix::composite
