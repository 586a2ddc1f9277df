/*
 * Builds synthetic training sets for the graph predecoder and trains it on them. For each sample
 * index s, a deterministic error is drawn over the listed qubits, XORed into one syndrome bit per
 * check, and turned into a plain detector graph. Each edge is then labelled either from the
 * blossom decoder's correction (1 for a corrected qubit, 0.25 for a qubit sharing a check with
 * one, 0 otherwise) or from BP values mapped to probabilities. train_with_restarts trains six
 * copies of the starting weights in parallel at halving learning rates and keeps the one with the
 * lowest mean squared error. The trainer_* functions chain dataset generation and restarts, and
 * listed_qubits must pass before any sampling starts.
 */
#include "neural/gnn_trainer.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "algebraic/bp_osd.h"
#include "core/format.h"
#include "core/pool.h"
#include "matching/blossom.h"

namespace sylvix::neural {

namespace {

using core::fmt;

// Training runs this many times from the same start, halving the learning rate each time.
constexpr size_t kRestarts = 6;

// A null cancel pointer means the run is never stopped.
bool cancelled(const core::Cancel* cancel) { return cancel && cancel->requested(); }

// One more than the largest listed qubit (all below n_qubits once checked).
core::Result<uint64_t> listed_qubits(const GnnTrainer& t) {
  // Example: checks {0,3} and {3,5} with n_qubits 6 give 6, while a listed 6 is refused. A check
  // list with no qubits gives 0.
  uint64_t listed = 0;
  for (uint64_t c = 0; c < t.check_to_qubits.n_checks(); ++c) {
    for (uint32_t q : t.check_to_qubits.check(c)) {
      if (q >= t.n_qubits) return core::invalid_input(fmt(kMsgTrainerIndex, c, q, t.n_qubits));
      listed = std::max<uint64_t>(listed, uint64_t{q} + 1);
    }
  }
  return listed;
}

// Error bytes of the listed qubits (the others touch no check) and the syndrome they leave.
void sample_syndrome(const GnnTrainer& t, uint64_t s, std::vector<uint8_t>& error, std::vector<uint8_t>& syndrome) {
  // The caller sets the length of error, and that length decides which qubits are sampled. Every
  // qubit a check lists lies below it, so error[q] in the parity loop stays in range.
  for (uint64_t q = 0; q < error.size(); ++q) error[q] = sample_error(t.error_rate, s, q) ? 1 : 0;
  // Reassigning zeroes every check, so the reused buffer carries nothing over from the previous
  // sample.
  syndrome.assign(t.check_to_qubits.n_checks(), 0);
  for (uint64_t c = 0; c < syndrome.size(); ++c) {
    // This is the parity of the listed errors, so a qubit listed twice in one check cancels out.
    uint8_t x = 0;
    for (uint32_t q : t.check_to_qubits.check(c)) x ^= error[q];
    syndrome[c] = x;
  }
}

DetectorGraph plain_graph(const GnnTrainer& t, const std::vector<uint8_t>& syndrome) {
  // All four optional inputs are left empty, so the graph carries only the check structure and
  // this syndrome.
  return build_detector_graph(t.check_to_qubits, syndrome, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace

bool sample_error(double error_rate, uint64_t sample, uint64_t qubit) {
  // Example: sample 1, qubit 0 gives k = 9301, so that qubit is in error when error_rate exceeds
  // 9301/233280 (about 0.04). The same (sample, qubit) pair always gives the same answer.
  const uint64_t k = (9301 * sample + 49297 * qubit) % 233280;
  return error_rate > static_cast<double>(k) / 233280.0;
}

core::Result<GnnDataset> blossom_dataset(const GnnTrainer& t, uint64_t n_samples, const core::Cancel* cancel) {
  auto listed = listed_qubits(t);
  if (!listed.ok()) return listed.take_error();
  GnnDataset data;
  // Zero samples return an empty set without building the blossom decoder.
  if (n_samples == 0) return data;
  auto blossom = matching::build_blossom(t.check_to_qubits, t.n_qubits, std::nullopt);
  if (!blossom.ok()) return blossom.take_error();
  // Neighbour sets: the qubits sharing a check with each listed qubit.
  std::vector<std::vector<uint32_t>> neighbours(*listed);
  for (uint64_t c = 0; c < t.check_to_qubits.n_checks(); ++c) {
    const auto qs = t.check_to_qubits.check(c);
    for (size_t i = 0; i < qs.size(); ++i) {
      for (size_t j = i + 1; j < qs.size(); ++j) {
        neighbours[qs[i]].push_back(qs[j]);
        neighbours[qs[j]].push_back(qs[i]);
      }
    }
  }
  // Sorting and deduplicating leaves one entry for a pair of qubits that share several checks.
  for (auto& n : neighbours) {
    std::sort(n.begin(), n.end());
    n.erase(std::unique(n.begin(), n.end()), n.end());
  }
  std::vector<uint8_t> error(*listed), syndrome;
  for (uint64_t s = 0; s < n_samples; ++s) {
    // Cancellation is checked before each sample, and the samples made so far are returned.
    if (cancelled(cancel)) break;
    sample_syndrome(t, s, error, syndrome);
    const std::vector<uint8_t> correction = matching::blossom_decode(*blossom, blossom->graph, syndrome);
    DetectorGraph graph = plain_graph(t, syndrome);
    // Qubit ids past the end of the correction count as uncorrected.
    auto corrected = [&](uint64_t q) { return q < correction.size() && correction[q] == 1; };
    std::vector<double> targets(graph.n_edges);
    // Targets start at 0. Example: if qubit 3 is corrected and shares a check with qubit 5, edges
    // on qubit 3 get 1.0 and uncorrected edges on qubit 5 get 0.25.
    for (uint64_t e = 0; e < graph.n_edges; ++e) {
      const uint32_t q = graph.edge_qubit_id[e];
      if (corrected(q)) {
        targets[e] = 1.0;
      } else if (q < t.n_qubits && q < neighbours.size() &&
                 std::any_of(neighbours[q].begin(), neighbours[q].end(), corrected)) {
        targets[e] = 0.25;
      }
    }
    data.graphs.push_back(std::move(graph));
    data.targets.push_back(std::move(targets));
  }
  return data;
}

core::Result<GnnDataset> bp_dataset(const GnnTrainer& t, uint64_t n_samples, uint32_t max_bp_iter,
                                    const core::Cancel* cancel) {
  auto listed = listed_qubits(t);
  if (!listed.ok()) return listed.take_error();
  GnnDataset data;
  if (n_samples == 0) return data;
  auto bp = algebraic::build_bp_osd(t.check_to_qubits, t.n_qubits, t.error_rate, algebraic::BpMethod::kExact, 0);
  // The BP build error is rewrapped with this function's context.
  if (!bp.ok()) return core::invalid_input(fmt(kMsgTrainerBp, bp.error().message));
  std::vector<uint8_t> error(*listed), syndrome;
  std::vector<double> p;
  for (uint64_t s = 0; s < n_samples; ++s) {
    if (cancelled(cancel)) break;
    sample_syndrome(t, s, error, syndrome);
    const std::vector<double> posterior = algebraic::bp_osd_bp_only(*bp, syndrome, max_bp_iter, cancel);
    p.assign(posterior.size(), 0.0);
    for (size_t q = 0; q < posterior.size(); ++q) {
      // A NaN posterior says nothing either way: even odds.
      const double llr = std::isnan(posterior[q]) ? 0.0 : std::clamp(posterior[q], -100.0, 100.0);
      // The value is clamped to ±100 first so that exp stays finite. Example: 0 gives 0.5, 2 gives
      // about 0.119, and -100 gives almost 1.
      p[q] = 1.0 / (std::exp(llr) + 1.0);
    }
    DetectorGraph graph = plain_graph(t, syndrome);
    std::vector<double> targets(graph.n_edges);
    for (uint64_t e = 0; e < graph.n_edges; ++e) {
      const uint32_t q = graph.edge_qubit_id[e];
      // Edges whose qubit has no posterior are labelled 0.
      targets[e] = q < t.n_qubits && q < p.size() ? p[q] : 0.0;
    }
    data.graphs.push_back(std::move(graph));
    data.targets.push_back(std::move(targets));
  }
  return data;
}

core::Result<double> train_with_restarts(GnnPredecoder& gnn, const GnnDataset& data, uint64_t n_epochs,
                                         const core::Cancel* cancel) {
  // An empty dataset returns 0 and leaves gnn untouched.
  if (data.graphs.empty()) return 0.0;
  const double r = gnn.learning_rate;
  // Every candidate copies this snapshot, and the snapshot's own loss is the bar a candidate must
  // beat.
  const GnnPredecoder start = gnn;
  auto start_loss = gnn_mse(start, data.graphs, data.targets);
  if (!start_loss.ok()) return start_loss.take_error();
  // NaN or very small rates become 1e-6. Candidate k trains at r0 / 2^k; for example, r = 0.01
  // gives 0.01, 0.005, and so on down to 0.0003125.
  const double r0 = std::isnan(r) ? 1e-6 : std::max(r, 1e-6);
  // The six candidates are independent, so they train side by side. The winner is the one a run
  // in order would keep: the lowest finite loss below the start's, the earliest of equal losses.
  std::mutex mu;
  GnnPredecoder best = start;
  double best_loss = *start_loss;
  // A value of -1 means the untrained start is still the best.
  int best_k = -1;
  core::run_jobs_polled(
      kRestarts,
      [&](size_t job, const core::Cancel& stop) {
        const int k = static_cast<int>(job);
        GnnPredecoder candidate = start;
        candidate.learning_rate = r0 / static_cast<double>(uint64_t{1} << k);
        auto end = gnn_train(candidate, data.graphs, data.targets, n_epochs, &stop);
        // gnn_train polls the job's stop token between epochs; a stopped candidate reports
        // kCancelled and is dropped here.
        if (!end.ok() || *end == TrainEnd::kCancelled) return;  // diverged, refused or stopped: it loses
        auto loss = gnn_mse(candidate, data.graphs, data.targets);
        if (!loss.ok() || !std::isfinite(*loss)) return;
        std::lock_guard<std::mutex> lock(mu);
        // An equal loss can only replace another candidate with a larger k, never the start. This
        // makes the result independent of the order in which jobs finish.
        if (*loss < best_loss || (*loss == best_loss && best_k >= 0 && k < best_k)) {
          best = std::move(candidate);
          best_loss = *loss;
          best_k = k;
        }
      },
      cancel);
  // If no candidate won, this is a copy of the start.
  gnn = std::move(best);
  // The winner carries its candidate rate, so the caller's rate is restored.
  gnn.learning_rate = r;
  return best_loss;
}

core::Result<double> trainer_train(const GnnTrainer& t, GnnPredecoder& gnn, uint64_t n_samples, uint64_t n_epochs,
                                   const core::Cancel* cancel) {
  auto data = blossom_dataset(t, n_samples, cancel);
  if (!data.ok()) return data.take_error();
  // A cancel during generation skips training, returns 0 and leaves gnn as it was.
  if (cancelled(cancel)) return 0.0;
  return train_with_restarts(gnn, *data, n_epochs, cancel);
}

core::Result<double> trainer_train_bp(const GnnTrainer& t, GnnPredecoder& gnn, uint64_t n_samples, uint64_t n_epochs,
                                      uint32_t max_bp_iter, const core::Cancel* cancel) {
  auto data = bp_dataset(t, n_samples, max_bp_iter, cancel);
  if (!data.ok()) return data.take_error();
  if (cancelled(cancel)) return 0.0;
  return train_with_restarts(gnn, *data, n_epochs, cancel);
}

core::Result<uint64_t> trainer_generate_dataset(const GnnTrainer& t, uint64_t n_samples, const core::Cancel* cancel) {
  auto data = blossom_dataset(t, n_samples, cancel);
  if (!data.ok()) return data.take_error();
  // The count can be below n_samples when generation was cancelled.
  return static_cast<uint64_t>(data->graphs.size());
}

}  // namespace sylvix::neural
