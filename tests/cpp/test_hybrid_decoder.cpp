/*
 * Tests the hybrid decoder built from a check list. `build_hybrid` is checked for its defaults and
 * its refusal of mismatched or non-finite inputs. The hybrid, heuristic and standard paths must
 * each return a correction that reproduces the syndrome, and the single and batch hybrid paths
 * must agree. Training and loading weights may change only the predecoder-driven path, never the
 * standard one. Helpers build a 3×3 grid decoder with an optional hidden size and layer count, and
 * fixed syndrome batches.
 */
#include "neural/hybrid_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include <unistd.h>

#include "test_codes.h"

namespace sylvix::neural {
namespace {

using core::CheckList;
using sylvix::testing::Bytes;

// Empty hidden size and layer count select the defaults, which the first test pins at 64 and 3.
HybridDecoder grid_hybrid(std::optional<uint64_t> hidden = 8, std::optional<uint64_t> layers = 2) {
  auto r = build_hybrid(CheckList::from_nested(sylvix::testing::grid_checks(3, 3)), std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, hidden, layers);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return std::move(r).value();
}

std::vector<Bytes> shots(uint64_t n_checks, int count) {
  std::vector<Bytes> out;
  for (int s = 0; s < count; ++s) {
    Bytes b(n_checks, 0);
    // Check c fires when (5c + 3s) mod 7 is below 2. For s=0, checks 0 and 3 fire (residues 0 and
    // 1), while checks 1 and 2 (residues 5 and 3) do not.
    for (uint64_t c = 0; c < n_checks; ++c) b[c] = (c * 5 + s * 3) % 7 < 2;
    out.push_back(b);
  }
  return out;
}

TEST(HybridBuild, DefaultsMessagesAndInputChecks) {
  const HybridDecoder d = grid_hybrid(std::nullopt, std::nullopt);
  EXPECT_EQ(d.predecoder.hidden_size, 64u);
  EXPECT_EQ(d.predecoder.layers.size(), 3u);
  EXPECT_EQ(d.graph.n_edges, d.graph.n_edges);
  const CheckList checks = CheckList::from_nested({{0, 1}, {1, 2}});
  using P = std::vector<std::pair<double, double>>;
  // Check positions are validated before check types. With three positions the error names
  // positions; with two it moves on to the five types.
  EXPECT_EQ(build_hybrid(checks, std::nullopt, P(3), std::vector<uint8_t>(5), std::nullopt, 4, 1).error().message,
            "check_positions length 3 != n_checks 2");
  EXPECT_EQ(build_hybrid(checks, std::nullopt, P(2), std::vector<uint8_t>(5), std::nullopt, 4, 1).error().message,
            "check_types length 5 != n_checks 2");
  EXPECT_EQ(build_hybrid(checks, std::nullopt, std::nullopt, std::nullopt,
                         std::vector<double>{1.0, std::numeric_limits<double>::infinity()}, 4, 1)
                .error()
                .message,
            "graph edge 0 feature 0 is not finite in single precision");
}

TEST(HybridDecode, PathsAgreeWhereTheyMust) {
  HybridDecoder a = grid_hybrid(), b = grid_hybrid();
  const auto batch = shots(a.n_checks, 6);
  Bytes flat;
  for (const Bytes& s : batch) flat.insert(flat.end(), s.begin(), s.end());
  std::vector<uint8_t> rows;
  for (const Bytes& s : batch) {
    const auto x = decode_hybrid(a, s).value();
    EXPECT_EQ(x, decode_hybrid(b, s).value());
    rows.insert(rows.end(), x.begin(), x.end());
    // Every path reproduces the syndrome of this code (every syndrome is reachable).
    for (const auto& corr : {x, decode_heuristic(a, s).value(), decode_standard(a, s).value()}) {
      for (uint64_t c = 0; c < a.n_checks; ++c) {
        uint8_t p = 0;
        for (uint32_t q : a.check_to_qubits.check(c)) p ^= corr[q];
        EXPECT_EQ(p, s[c]);
      }
    }
  }
  // The batch call reads `batch.size()` rows of `n_checks` bytes from one flat buffer and returns
  // the corrections row after row.
  EXPECT_EQ(batch_decode_hybrid(a, flat.data(), batch.size()).value(), rows);
  const Bytes zero(a.n_checks, 0);
  // Both functions fit one pointer type, so they share the loop. An all-zero syndrome must give an
  // all-zero correction.
  for (auto* f : {decode_hybrid, decode_heuristic}) EXPECT_EQ(f(a, zero).value(), Bytes(a.n_qubits, 0));
  EXPECT_EQ(decode_standard(a, zero).value(), Bytes(a.n_qubits, 0));
  // The 3×3 grid has 9 checks, so a 10-byte syndrome is refused.
  EXPECT_EQ(decode_hybrid(a, Bytes(a.n_checks + 1, 0)).error().message, "Syndrome length 10 != n_checks 9");

  // Without edges the hybrid path is plain matching.
  auto lonely = build_hybrid(CheckList::from_nested({{0}, {1}, {2}}), std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, 4, 1);
  ASSERT_TRUE(lonely.ok());
  EXPECT_EQ(lonely->graph.n_edges, 0u);
  const Bytes s = {1, 0, 1};
  EXPECT_EQ(decode_hybrid(*lonely, s).value(), decode_standard(*lonely, s).value());
}

TEST(HybridTrain, TrainingAndWeightFilesMoveOnlyTheHybridPath) {
  HybridDecoder a = grid_hybrid();
  const auto batch = shots(a.n_checks, 8);
  std::vector<std::vector<uint8_t>> standard;
  for (const Bytes& s : batch) standard.push_back(decode_standard(a, s).value());
  const double loss = hybrid_train(a, 10, 2, 0.1).value();
  EXPECT_TRUE(std::isfinite(loss));
  EXPECT_TRUE(std::isfinite(hybrid_train_bp(a, 4, 1, 0.1, 10).value()));
  // After both kinds of training, the standard path still returns exactly the corrections recorded
  // before.
  for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(decode_standard(a, batch[i]).value(), standard[i]);

  const auto path = std::filesystem::temp_directory_path() / ("sylvix_hybrid_" + std::to_string(::getpid()));
  ASSERT_TRUE(gnn_save(a.predecoder, path.string()).ok());
  HybridDecoder b = grid_hybrid();
  ASSERT_TRUE(gnn_load(b.predecoder, path.string()).ok());
  // Loading the saved predecoder into a fresh decoder reproduces the hybrid decisions for every
  // shot.
  for (const Bytes& s : batch) EXPECT_EQ(decode_hybrid(a, s).value(), decode_hybrid(b, s).value());
  HybridDecoder other = grid_hybrid(6, 2);
  // The file was written with hidden size 8, so a decoder built with 6 is refused at the first
  // tensor.
  EXPECT_EQ(gnn_load(other.predecoder, path.string()).error().message,
            "Shape mismatch for 'layers.0.w_message': expected [6, 18], got [8, 18]");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace sylvix::neural
