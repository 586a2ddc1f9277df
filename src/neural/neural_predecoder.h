// A small fully connected network from a syndrome straight to a correction: two leaky-ReLU
// hidden layers and sigmoid outputs, single precision, trained by per-sample gradient descent on
// the cross-entropy and decoded by thresholding at one half.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"

namespace sylvix::neural {

// Networks beyond this many weights are refused before anything is allocated.
inline constexpr uint64_t kMaxNeuralWeights = uint64_t{1} << 26;

struct NeuralPredecoder {
  std::vector<float> w1, b1;  // n_hidden1 x n_input, n_hidden1
  std::vector<float> w2, b2;  // n_hidden2 x n_hidden1, n_hidden2
  std::vector<float> w3, b3;  // n_output x n_hidden2, n_output
  uint64_t n_input = 0;
  uint64_t n_hidden1 = 0;
  uint64_t n_hidden2 = 0;
  uint64_t n_output = 0;
  bool operator==(const NeuralPredecoder&) const = default;
};

inline constexpr const char* kMsgNeuralTooLarge = "NeuralPredecoder({}, {}, {}, {}) would hold more than {} weights";
// Hidden widths absent: (n_input + n_output) / 2.
core::Result<NeuralPredecoder> make_neural_predecoder(uint64_t n_input, uint64_t n_output,
                                                      std::optional<uint64_t> n_hidden1,
                                                      std::optional<uint64_t> n_hidden2);

inline constexpr const char* kMsgNeuralSyndromeLength = "Syndrome length {} != n_input {}";
// One probability per output for a syndrome of exactly n_input bytes (refused otherwise).
core::Result<std::vector<double>> neural_predict(const NeuralPredecoder& net, std::span<const uint8_t> syndrome);
core::Result<std::vector<uint8_t>> neural_decode(const NeuralPredecoder& net, std::span<const uint8_t> syndrome);

inline constexpr const char* kMsgNeuralRateNaN = "learning_rate must be a number, got NaN";
inline constexpr const char* kMsgNeuralDiverged =
    "training diverged in epoch {}: a weight became non-finite; the weights of the epoch before were kept (lower the learning_rate)";
// Trains nothing unless every width is positive, the syndromes are a positive multiple of
// n_input bytes, the corrections cover as many samples and n_epochs > 0. `cancel` is polled
// between epochs. An epoch that makes a weight non-finite is undone and reported.
core::Status neural_train(NeuralPredecoder& net, std::span<const uint8_t> syndromes,
                          std::span<const uint8_t> corrections, uint64_t n_epochs, double learning_rate,
                          const core::Cancel* cancel = nullptr);

}  // namespace sylvix::neural
