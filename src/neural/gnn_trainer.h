// Training the graph predecoder on synthetic data: error patterns from a fixed arithmetic
// generator, their syndromes, targets from the exact blossom decoder's corrections or from BP
// marginals, and six restarts from the same weights at halving learning rates, keeping the best.
#pragma once

#include <cstdint>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "core/utils.h"
#include "neural/gnn_graph.h"
#include "neural/gnn_predecoder.h"

namespace sylvix::neural {

struct GnnTrainer {
  core::CheckList check_to_qubits;
  uint64_t n_qubits = 0;
  double error_rate = 0.0;
};

// Graphs and one target per edge of each.
struct GnnDataset {
  std::vector<DetectorGraph> graphs;
  std::vector<std::vector<double>> targets;
};

// Qubit q of sample s is in error when error_rate > ((9301 s + 49297 q) mod 233280) / 233280.
bool sample_error(double error_rate, uint64_t sample, uint64_t qubit);

inline constexpr const char* kMsgTrainerIndex = "check {} lists qubit {} >= n_qubits {}";
inline constexpr const char* kMsgTrainerBp = "invalid BP-OSD input in generate_dataset_bp_marginals: {}";

// Datasets. A check listing a qubit at or above n_qubits is refused before generating. `cancel`
// is polled once per sample; a cancelled generation returns what it has.
core::Result<GnnDataset> blossom_dataset(const GnnTrainer& trainer, uint64_t n_samples,
                                         const core::Cancel* cancel = nullptr);
core::Result<GnnDataset> bp_dataset(const GnnTrainer& trainer, uint64_t n_samples, uint32_t max_bp_iter,
                                    const core::Cancel* cancel = nullptr);

// The best of the untrained network and six candidates trained from it at learning rates
// max(lr, 1e-6) / 2^k; leaves the network equal to the best with its own learning rate, and
// returns the best mean squared error. The candidates train in parallel on the worker pool;
// `cancel` is polled on the calling thread only. A candidate that diverges loses; when `cancel`
// fires the candidates in progress are dropped and the best finished one is kept.
core::Result<double> train_with_restarts(GnnPredecoder& gnn, const GnnDataset& data, uint64_t n_epochs,
                                         const core::Cancel* cancel = nullptr);

core::Result<double> trainer_train(const GnnTrainer& trainer, GnnPredecoder& gnn, uint64_t n_samples,
                                   uint64_t n_epochs, const core::Cancel* cancel = nullptr);
core::Result<double> trainer_train_bp(const GnnTrainer& trainer, GnnPredecoder& gnn, uint64_t n_samples,
                                      uint64_t n_epochs, uint32_t max_bp_iter, const core::Cancel* cancel = nullptr);
core::Result<uint64_t> trainer_generate_dataset(const GnnTrainer& trainer, uint64_t n_samples,
                                                const core::Cancel* cancel = nullptr);

}  // namespace sylvix::neural
