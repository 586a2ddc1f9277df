/*
 * Tests the neural predecoder: untrained outputs, length and size errors, which training calls
 * change nothing, how the learning rate is clamped, and whether training fits four fixed samples.
 * A last test sets the weights by hand and checks that a sigmoid output stays strictly above zero
 * at the low end.
 */
#include "neural/neural_predecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sylvix::neural {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes the value without checking, so every network built through this helper must be a valid
// size; nullopt hidden sizes are left to the factory to fill in.
NeuralPredecoder net(uint64_t ni, uint64_t no, std::optional<uint64_t> h1, std::optional<uint64_t> h2) {
  return std::move(make_neural_predecoder(ni, no, h1, h2)).value();
}

// Four samples of a 6-bit syndrome and a 4-bit correction.
const Bytes kSyn = {1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0};
// Sample s is bytes [6s, 6s+6) of kSyn and bytes [4s, 4s+4) of kCor; the training test slices both
// buffers at these strides.
const Bytes kCor = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0};

TEST(NeuralPredecoder, ConstructionAndUntrainedOutputs) {
  const NeuralPredecoder a = net(10, 6, std::nullopt, std::nullopt);
  // With both hidden sizes left out the factory uses 8 for each, so this build equals the explicit
  // (10, 6, 8, 8) one.
  EXPECT_EQ(a.n_hidden1, 8u);
  EXPECT_EQ(a.n_hidden2, 8u);
  EXPECT_EQ(a, net(10, 6, 8, 8));
  // An untrained network gives 0.5 for every output, and decoding turns 0.5 into 1, not 0.
  EXPECT_EQ(neural_predict(a, Bytes(10, 0)).value(), std::vector<double>(6, 0.5));
  EXPECT_EQ(neural_decode(a, Bytes(10, 0)).value(), Bytes(6, 1));
  EXPECT_EQ(neural_predict(a, Bytes(11, 0)).error().message, "Syndrome length 11 != n_input 10");
  // 2^40 inputs feeding 4 hidden units is already far past the 67108864-weight cap, so the size is
  // refused with a message.
  EXPECT_EQ(make_neural_predecoder(uint64_t{1} << 40, 2, 4, 4).error().message,
            "NeuralPredecoder(1099511627776, 2, 4, 4) would hold more than 67108864 weights");
}

TEST(NeuralPredecoder, TrainingRulesAndRateClamp) {
  const NeuralPredecoder fresh = net(6, 4, 5, 5);
  // Calls that train nothing.
  struct NoOp {
    Bytes syn, cor;
    uint64_t epochs;
  };
  // Zero epochs, a syndrome buffer one byte short of whole samples, a correction buffer one byte
  // short, and an empty syndrome each return ok yet leave the network equal to fresh.
  const NoOp noops[] = {{kSyn, kCor, 0}, {Bytes(kSyn.begin(), kSyn.end() - 1), kCor, 3},
                        {kSyn, Bytes(kCor.begin(), kCor.end() - 1), 3}, {Bytes{}, kCor, 3}};
  for (const NoOp& c : noops) {
    NeuralPredecoder n = fresh;
    ASSERT_TRUE(neural_train(n, c.syn, c.cor, c.epochs, 0.1).ok());
    EXPECT_EQ(n, fresh);
  }
  auto trained = [&](double lr, uint64_t epochs = 20) {
    NeuralPredecoder n = fresh;
    EXPECT_TRUE(neural_train(n, kSyn, kCor, epochs, lr).ok());
    return n;
  };
  // The rate is clamped: 5.0 trains exactly like 1.0 and 0.0 exactly like 1e-8, so each pair lands
  // on the same rate.
  EXPECT_EQ(trained(5.0), trained(1.0));
  EXPECT_EQ(trained(0.0), trained(1e-8));
  EXPECT_NE(trained(0.1), fresh);
  // Training fits the samples.
  const NeuralPredecoder fit = trained(0.05, 2000);
  for (size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(neural_decode(fit, Bytes(kSyn.begin() + s * 6, kSyn.begin() + s * 6 + 6)).value(),
              Bytes(kCor.begin() + s * 4, kCor.begin() + s * 4 + 4));
  }
  NeuralPredecoder n = fresh;
  // A NaN rate is refused rather than clamped, and the network is left as it was.
  EXPECT_EQ(neural_train(n, kSyn, kCor, 3, std::numeric_limits<double>::quiet_NaN()).error().message,
            "learning_rate must be a number, got NaN");
  EXPECT_EQ(n, fresh);
}

TEST(NeuralPredecoder, OutputsNeverReachZero) {
  NeuralPredecoder n = net(2, 1, 1, 1);
  // Zero input weights and bias 50, passed on through w2 = 1, carry 50 into the output, and w3 =
  // -1 negates it. The expected value is the float sigmoid of -50, written as e^-50 / (e^-50 + 1)
  // (about 2e-22), which is above zero.
  n.w1 = {0.0f, 0.0f};
  n.b1 = {50.0f};
  n.w2 = {1.0f};
  n.w3 = {-1.0f};
  const double low = neural_predict(n, Bytes{0, 0}).value()[0];
  EXPECT_GT(low, 0.0);
  EXPECT_EQ(low, static_cast<double>(std::exp(-50.0f) / (std::exp(-50.0f) + 1.0f)));
  n.w3 = {1.0f};
  // With w3 = +1 the float sigmoid of 50 rounds to exactly 1.0, so only the low end is kept off
  // its bound.
  EXPECT_EQ(neural_predict(n, Bytes{0, 0}).value()[0], 1.0);
}

}  // namespace
}  // namespace sylvix::neural
