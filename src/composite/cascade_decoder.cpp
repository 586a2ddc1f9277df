#include "composite/cascade_decoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "core/format.h"
#include "core/pool.h"
#include "core/thread_lease.h"

namespace sylvix::composite {

namespace {

using Clock = std::chrono::steady_clock;

// Escalations a batch decodes on the calling thread; a parallel split costs more below this.
constexpr size_t kParallelEscalationMin = 4;
// Rows per escalation task. A blossom task decodes on its thread's scratch and costs nothing to
// start; a BP-OSD task builds a workspace first.
constexpr size_t kBlossomEscalationMinTask = 1;

uint64_t elapsed_ns(Clock::time_point start, Clock::time_point end) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// Byte scans over whole blocks of fixed length, which the compiler vectorises at every
// optimisation level; the tail is scalar.
constexpr size_t kBlock = 64;

bool any_nonzero(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    uint8_t acc = 0;
    for (size_t j = 0; j < kBlock; ++j) acc |= p[i + j];
    if (acc != 0) return true;
  }
  uint8_t acc = 0;
  for (; i < n; ++i) acc |= p[i];
  return acc != 0;
}

size_t count_ones(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t total = 0;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    uint8_t block = 0;  // at most kBlock
    for (size_t j = 0; j < kBlock; ++j) block += static_cast<uint8_t>(p[i + j] == 1);
    total += block;
  }
  for (; i < n; ++i) total += static_cast<size_t>(p[i] == 1);
  return total;
}

std::optional<core::DecodingGraph> build_prefilter(const core::CheckList& checks, std::optional<uint64_t> n_qubits,
                                                   const std::vector<double>* weights) {
  // The graph indexes qubits in 32 bits; a larger n_qubits leaves the cascade without pre-filter.
  if (n_qubits && *n_qubits > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  std::optional<uint32_t> nq;
  if (n_qubits) nq = static_cast<uint32_t>(*n_qubits);
  core::Result<core::DecodingGraph> graph = core::build_decoding_graph(checks, nq, core::HyperedgePolicy::kReject);
  if (!graph) return std::nullopt;
  if (weights && !uf::set_growth_weights(*graph, *weights)) return std::nullopt;
  return std::move(graph).value();
}

// The escalation decoder's correction of `syndrome`, written over all of `out` (n_qubits bytes).
// A BP-OSD escalation works on `ws` (a task's own workspace) or, without one, on the thread's;
// blossom always decodes on its thread's own scratch.
void escalate_into(const CascadeDecoder& d, std::span<const uint8_t> syndrome, std::span<uint8_t> out,
                   algebraic::BpWorkspace* ws, std::optional<double> budget_ms) {
  if (const auto* blossom = std::get_if<matching::BlossomDecoder>(&d.escalation)) {
    matching::blossom_decode_into(*blossom, syndrome, out);
    return;
  }
  const auto& bp = std::get<algebraic::BpOsdDecoder>(d.escalation);
  if (ws) {
    algebraic::bp_osd_decode_with(bp, syndrome, *ws, out, budget_ms);
  } else {
    algebraic::ThreadWorkspaceLease lease;
    algebraic::bp_osd_decode_with(bp, syndrome, lease.get(), out, budget_ms);
  }
}

// Pre-filter working memory of single decodes, kept per thread so that repeated decodes only
// allocate their output.
struct PrefilterScratch {
  uf::UfScratch uf;
  std::vector<uint8_t> parity;
};

std::vector<uint8_t> decode_one(const CascadeDecoder& d, std::span<const uint8_t> syndrome,
                                std::optional<double> budget_ms) {
  std::vector<uint8_t> out(d.n_qubits, 0);
  if (!any_nonzero(syndrome)) return out;

  CascadeCounters& counters = *d.counters;
  bool accepted = false;
  {
    core::ThreadLease<PrefilterScratch> lease;
    PrefilterScratch& ps = *lease;
    if (ps.parity.size() < d.n_checks) ps.parity.resize(d.n_checks);
    const Clock::time_point t0 = Clock::now();
    accepted = cascade_prefilter(d, syndrome, out, ps.parity, ps.uf);
    counters.prefilter_wall_ns.fetch_add(elapsed_ns(t0, Clock::now()), std::memory_order_relaxed);
  }
  if (accepted) {
    counters.prefilter_hits.fetch_add(1, std::memory_order_relaxed);
    return out;
  }

  counters.escalations.fetch_add(1, std::memory_order_relaxed);
  const Clock::time_point t0 = Clock::now();
  escalate_into(d, syndrome, out, nullptr, budget_ms);
  counters.escalation_wall_ns.fetch_add(elapsed_ns(t0, Clock::now()), std::memory_order_relaxed);
  return out;
}

// Bytes of row i that lie inside `flat`: all n of them for a well-formed batch.
std::span<const uint8_t> row_of(std::span<const uint8_t> flat, size_t i, size_t n) {
  if (n == 0 || i > flat.size() / n) return {};
  const size_t begin = i * n;
  return flat.subspan(begin, std::min(n, flat.size() - begin));
}

}  // namespace

core::Result<EscalationKind> parse_escalation(std::optional<std::string_view> name) {
  if (!name || *name == "blossom") return EscalationKind::kBlossom;
  if (*name == "bposd") return EscalationKind::kBpOsd;
  return core::invalid_input(core::fmt(kMsgUnknownEscalation, *name));
}

core::Result<CascadeDecoder> build_cascade(const core::CheckList& checks, std::optional<uint64_t> n_qubits,
                                           const std::optional<std::vector<double>>& edge_weights,
                                           std::optional<uint64_t> max_accept_weight, EscalationKind kind,
                                           double error_rate) {
  CascadeDecoder d;
  d.max_accept_weight = max_accept_weight;
  if (kind == EscalationKind::kBlossom) {
    d.prefilter = build_prefilter(checks, n_qubits, edge_weights ? &*edge_weights : nullptr);
    core::Result<matching::BlossomDecoder> blossom = matching::build_blossom(checks, n_qubits, edge_weights);
    if (!blossom) return blossom.take_error();
    d.n_qubits = blossom->n_qubits;
    d.n_checks = blossom->n_checks;
    d.escalation = std::move(blossom).value();
  } else {
    d.prefilter = build_prefilter(checks, n_qubits, nullptr);
    core::Result<algebraic::BpOsdDecoder> bp =
        algebraic::build_bp_osd(checks, n_qubits, error_rate, algebraic::BpMethod::kExact, 0);
    if (!bp) return bp.take_error();
    d.n_qubits = bp->n_qubits;
    d.n_checks = bp->n_checks;
    d.escalation = std::move(bp).value();
  }
  return d;
}

core::Result<CascadeDecoder> build_cascade_blossom(const core::CheckList& checks, std::optional<uint64_t> n_qubits,
                                                   const std::optional<std::vector<double>>& edge_weights,
                                                   std::optional<uint64_t> max_accept_weight) {
  return build_cascade(checks, n_qubits, edge_weights, max_accept_weight, EscalationKind::kBlossom,
                       kCascadeDefaultErrorRate);
}

bool cascade_prefilter(const CascadeDecoder& d, std::span<const uint8_t> syndrome, std::span<uint8_t> out,
                       std::span<uint8_t> parity, uf::UfScratch& scratch) {
  if (!d.prefilter) return false;
  std::vector<uint8_t> low_bits;
  syndrome = core::low_bit_syndrome(syndrome, low_bits);
  const core::DecodingGraph& g = *d.prefilter;
  if (out.size() < g.n_qubits || parity.size() < g.n_checks) return false;
  const std::span<uint8_t> c = out.first(g.n_qubits);
  if (syndrome.empty()) {
    std::fill(c.begin(), c.end(), uint8_t{0});
    return true;
  }
  const size_t n_defects = count_ones(syndrome);
  if (n_defects == 0) {
    std::fill(c.begin(), c.end(), uint8_t{0});
    return true;
  }
  // A syndrome of another length can never pass the faithfulness test below.
  if (syndrome.size() != g.n_checks) return false;

  uf::decode_grow_and_peel(g, syndrome, scratch, c);

  // Faithfulness: the correction's syndrome over the graph must equal the syndrome's bits. The
  // boundary node has no parity.
  const std::span<uint8_t> p = parity.first(g.n_checks);
  std::fill(p.begin(), p.end(), uint8_t{0});
  const uint8_t* cq = c.data();
  for (const core::Edge& e : g.edges) {
    if (!cq[e.qubit]) continue;
    if (e.u < g.n_checks) p[e.u] ^= 1;
    if (e.v < g.n_checks) p[e.v] ^= 1;
  }
  if (std::memcmp(p.data(), syndrome.data(), g.n_checks) != 0) return false;

  // A light correction is trusted; a heavy one for few defects is likely a wrong guess.
  const uint64_t weight = count_ones(c);
  const uint64_t threshold =
      d.max_accept_weight ? *d.max_accept_weight : std::max<uint64_t>(3 * static_cast<uint64_t>(n_defects), 4);
  return weight <= threshold;
}

std::vector<uint8_t> cascade_decode(const CascadeDecoder& d, std::span<const uint8_t> syndrome) {
  return decode_one(d, syndrome, std::nullopt);
}

std::vector<uint8_t> cascade_decode_timed(const CascadeDecoder& d, std::span<const uint8_t> syndrome,
                                          double max_latency_ms) {
  return decode_one(d, syndrome, max_latency_ms);
}

core::Result<std::vector<uint8_t>> cascade_batch_decode(const CascadeDecoder& d, std::span<const uint8_t> syndromes,
                                                        size_t batch, std::optional<double> max_latency_ms) {
  if (batch == 0) return std::vector<uint8_t>{};
  const size_t nq = d.n_qubits;
  const size_t nc = d.n_checks;

  // Zero-filled once: all-zero rows are then skipped without a write.
  std::vector<uint8_t> out;
  const unsigned __int128 out_bytes = static_cast<unsigned __int128>(batch) * nq;
  if (out_bytes > out.max_size()) return core::resource_error(core::fmt(kMsgCascadeBatchTooLarge, batch, out_bytes));
  try {
    out.assign(static_cast<size_t>(out_bytes), 0);
  } catch (const std::bad_alloc&) {
    return core::resource_error(core::fmt(kMsgCascadeBatchTooLarge, batch, out_bytes));
  }
  uint8_t* const base = out.data();

  // Phase 1: the pre-filter on every row, in parallel, straight into the output rows.
  std::vector<size_t> escalated;
  std::mutex escalated_mutex;
  std::atomic<uint64_t> zero_shots{0};
  std::atomic<uint64_t> prefilter_ns{0};
  std::atomic<bool> failed{false};
  core::parallel_rows(batch, kCascadePrefilterMinTask, [&](size_t begin, size_t end) {
    try {
      uf::UfScratch scratch;
      std::vector<uint8_t> parity(nc, 0);
      uint64_t zeros = 0;
      uint64_t ns = 0;
      for (size_t i = begin; i < end; ++i) {
        const std::span<const uint8_t> row = row_of(syndromes, i, nc);
        if (!any_nonzero(row)) {
          ++zeros;
          continue;
        }
        const Clock::time_point t0 = Clock::now();
        const bool accepted = cascade_prefilter(d, row, {base + i * nq, nq}, parity, scratch);
        ns += elapsed_ns(t0, Clock::now());
        if (!accepted) {
          const std::lock_guard<std::mutex> lock(escalated_mutex);
          escalated.push_back(i);
        }
      }
      zero_shots.fetch_add(zeros, std::memory_order_relaxed);
      prefilter_ns.fetch_add(ns, std::memory_order_relaxed);
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
    }
  });
  // A task that failed (out of memory) left the escalation list incomplete.
  if (failed.load()) return core::resource_error(kMsgEscalationMutexPoisoned);

  // Phase 2: every declined row is overwritten in full by the escalation decoder, so the order
  // in which the workers listed them does not matter. Each task works on its own BP-OSD
  // workspace over the shared read-only decoder.
  const Clock::time_point t_escalation = Clock::now();
  const size_t n_escalated = escalated.size();
  const bool bp_osd = std::holds_alternative<algebraic::BpOsdDecoder>(d.escalation);
  auto escalate_rows = [&](size_t begin, size_t end, algebraic::BpWorkspace* ws) {
    for (size_t k = begin; k < end; ++k) {
      const size_t i = escalated[k];
      escalate_into(d, row_of(syndromes, i, nc), {base + i * nq, nq}, ws, max_latency_ms);
    }
  };
  if (n_escalated >= kParallelEscalationMin) {
    const size_t min_task = bp_osd ? algebraic::kBpOsdBatchMinTask : kBlossomEscalationMinTask;
    core::parallel_rows(n_escalated, min_task, [&](size_t begin, size_t end) {
      try {
        if (bp_osd) {
          algebraic::BpWorkspace ws;
          escalate_rows(begin, end, &ws);
        } else {
          escalate_rows(begin, end, nullptr);
        }
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
      }
    });
  } else if (n_escalated > 0) {
    try {
      if (bp_osd) {
        algebraic::ThreadWorkspaceLease lease;
        escalate_rows(0, n_escalated, &lease.get());
      } else {
        escalate_rows(0, n_escalated, nullptr);
      }
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
    }
  }
  if (failed.load()) return core::resource_error(kMsgEscalationMutexPoisoned);
  // Nothing ran in the escalation decoder when nothing was escalated (its "clone" is free).
  const uint64_t escalation_ns = n_escalated == 0 ? 0 : elapsed_ns(t_escalation, Clock::now());

  // Counters change only once the whole batch has succeeded.
  CascadeCounters& counters = *d.counters;
  counters.prefilter_wall_ns.fetch_add(prefilter_ns.load(), std::memory_order_relaxed);
  counters.escalation_wall_ns.fetch_add(escalation_ns, std::memory_order_relaxed);
  counters.prefilter_hits.fetch_add(batch - n_escalated - zero_shots.load(), std::memory_order_relaxed);
  counters.escalations.fetch_add(n_escalated, std::memory_order_relaxed);
  return out;
}

double cascade_prefilter_hit_rate(const CascadeDecoder& d) {
  const auto hits = static_cast<double>(d.counters->prefilter_hits.load(std::memory_order_relaxed));
  const auto total = hits + static_cast<double>(d.counters->escalations.load(std::memory_order_relaxed));
  return total == 0.0 ? 0.0 : hits / total;
}

}  // namespace sylvix::composite
