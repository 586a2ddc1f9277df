#include "neural/gnn_trainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "test_codes.h"

namespace sylvix::neural {
namespace {

using core::CheckList;

GnnTrainer chain_trainer(double p) { return {CheckList::from_nested(sylvix::testing::chain_checks(8)), 8, p}; }

GnnPredecoder small_gnn() { return std::move(make_gnn(10, 8, 6, 2)).value(); }

TEST(GnnTrainerData, GeneratorAndTargets) {
  EXPECT_TRUE(sample_error(1e-12, 0, 0));  // u = 0
  EXPECT_FALSE(sample_error(9301.0 / 233280.0, 1, 0));
  EXPECT_TRUE(sample_error(std::nextafter(9301.0 / 233280.0, 1.0), 1, 0));
  EXPECT_FALSE(sample_error(std::nan(""), 0, 0));

  EXPECT_EQ(trainer_generate_dataset(chain_trainer(0.1), 5).value(), 5u);
  EXPECT_EQ(trainer_generate_dataset(chain_trainer(0.1), 0).value(), 0u);

  // No errors: zero syndromes and zero targets.
  auto quiet = blossom_dataset(chain_trainer(0.0), 3);
  ASSERT_TRUE(quiet.ok());
  for (const auto& t : quiet->targets) EXPECT_EQ(t, std::vector<double>(t.size(), 0.0));

  // At rate 0.04 sample 0 flips qubit 0 only (u = 0; the smallest other u of the chain's qubits
  // is 13205/233280, qubit 5's): the first check fires, the blossom decoder corrects qubit 0 through
  // the boundary, so the edge of qubit 1 (sharing check 0 with qubit 0) gets 0.25 and the rest 0.
  auto one = blossom_dataset(chain_trainer(0.04), 1);
  ASSERT_TRUE(one.ok());
  const std::vector<double> expected = {0.25, 0.0, 0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(one->targets[0], expected);
  EXPECT_EQ(one->graphs[0].node(0)[3], 1.0);

  // BP marginals are probabilities of the edge's qubit.
  auto bp = bp_dataset(chain_trainer(0.1), 2, 20);
  ASSERT_TRUE(bp.ok());
  for (const auto& t : bp->targets) {
    for (double x : t) EXPECT_TRUE(x > 0.0 && x < 1.0);
  }
}

TEST(GnnTrainerData, RefusesCodesItCannotSample) {
  const GnnTrainer beyond{CheckList::from_nested({{0, 1}, {1, 9}}), 4, 0.1};
  EXPECT_EQ(blossom_dataset(beyond, 1).error().message, "check 1 lists qubit 9 >= n_qubits 4");
  GnnPredecoder g = small_gnn();
  EXPECT_EQ(trainer_train_bp(beyond, g, 2, 1, 5).error().message, "check 1 lists qubit 9 >= n_qubits 4");
  const GnnTrainer empty_check{CheckList::from_nested({{0, 1}, {}}), 2, 0.1};
  EXPECT_EQ(bp_dataset(empty_check, 1, 5).error().message,
            "invalid BP-OSD input in generate_dataset_bp_marginals: All checks must be non-empty");
}

TEST(GnnTrainerTrain, RestartsAreReproducibleAndKeepSettings) {
  const GnnTrainer t = chain_trainer(0.15);
  GnnPredecoder a = small_gnn(), b = small_gnn();
  a.learning_rate = b.learning_rate = 0.05;
  const double la = trainer_train(t, a, 12, 3).value();
  const double lb = trainer_train(t, b, 12, 3).value();
  EXPECT_EQ(la, lb);
  EXPECT_EQ(a.layers, b.layers);
  EXPECT_EQ(a.learning_rate, 0.05);
  EXPECT_EQ(a.l2_lambda, 1e-5);
  const GnnPredecoder fresh = small_gnn();
  const double untrained = gnn_mse(fresh, blossom_dataset(t, 12)->graphs, blossom_dataset(t, 12)->targets).value();
  EXPECT_LE(la, untrained);

  // No samples: 0 and no change; no epochs: the untrained loss and no change.
  GnnPredecoder c = small_gnn();
  EXPECT_EQ(trainer_train(t, c, 0, 5).value(), 0.0);
  EXPECT_EQ(c.layers, fresh.layers);
  EXPECT_EQ(trainer_train(t, c, 12, 0).value(), untrained);
  EXPECT_EQ(c.layers, fresh.layers);

  // A predecoder for another node width is refused before anything changes.
  GnnPredecoder wide = std::move(make_gnn(13, 8, 6, 1)).value();
  const GnnPredecoder wide_before = wide;
  EXPECT_EQ(trainer_train(t, wide, 3, 1).error().message, "graph node vectors hold 10 values, the predecoder expects 13");
  EXPECT_EQ(wide.layers, wide_before.layers);

  // A learning rate that makes every candidate diverge leaves the untrained network.
  GnnPredecoder wild = small_gnn();
  wild.learning_rate = 1e30;
  EXPECT_EQ(trainer_train(t, wild, 12, 2).value(), untrained);
  EXPECT_EQ(wild.layers, fresh.layers);
  EXPECT_EQ(wild.learning_rate, 1e30);
}

// The candidates train side by side; the result must be the one of training them one after
// another and keeping the first strictly better loss.
TEST(GnnTrainerTrain, RestartsEqualTrainingTheCandidatesInOrder) {
  const GnnTrainer t = chain_trainer(0.15);
  const auto data = blossom_dataset(t, 16).value();
  for (double lr : {0.05, 0.4, 1e-9}) {
    GnnPredecoder start = small_gnn();
    start.learning_rate = lr;
    GnnPredecoder best = start;
    double best_loss = gnn_mse(start, data.graphs, data.targets).value();
    for (int k = 0; k < 6; ++k) {
      GnnPredecoder c = start;
      c.learning_rate = std::max(lr, 1e-6) / static_cast<double>(1 << k);
      if (!gnn_train(c, data.graphs, data.targets, 3).ok()) continue;
      const double loss = gnn_mse(c, data.graphs, data.targets).value();
      if (std::isfinite(loss) && loss < best_loss) best = c, best_loss = loss;
    }
    GnnPredecoder g = start;
    EXPECT_EQ(train_with_restarts(g, data, 3).value(), best_loss) << lr;
    EXPECT_EQ(g.layers, best.layers) << lr;
    EXPECT_EQ(g.edge_readout, best.edge_readout) << lr;
    EXPECT_EQ(g.learning_rate, lr);
  }
}

TEST(GnnTrainerTrain, CancelKeepsTheBestWholeCandidate) {
  const GnnTrainer t = chain_trainer(0.15);
  int polls = 0;
  // Polls: 12 during generation, then at the calling thread's epoch boundaries: the 14th stops
  // every candidate before it finishes.
  core::Cancel cancel{[](void* ctx) { return ++*static_cast<int*>(ctx) > 13; }, &polls};
  GnnPredecoder g = small_gnn();
  g.learning_rate = 0.02;
  auto r = trainer_train(t, g, 12, 3, &cancel);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(g.learning_rate, 0.02);
  const GnnPredecoder fresh = small_gnn();
  // Whatever was kept is the start or a whole candidate, never a half-trained one: its loss is
  // the one returned.
  auto data = blossom_dataset(t, 12);
  EXPECT_EQ(gnn_mse(g, data->graphs, data->targets).value(), *r);
  (void)fresh;
}

}  // namespace
}  // namespace sylvix::neural
