#include "neural/gnn_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_codes.h"

namespace sylvix::neural {
namespace {

using core::CheckList;
using sylvix::testing::Bytes;
using sylvix::testing::Nested;

DetectorGraph build(const Nested& checks, const Bytes& syndrome,
                    const std::optional<std::vector<double>>& base = std::nullopt,
                    std::optional<uint64_t> n_qubits = std::nullopt) {
  return build_detector_graph(CheckList::from_nested(checks), syndrome, std::nullopt, std::nullopt, base, n_qubits);
}

std::vector<double> node(const DetectorGraph& g, uint64_t v) {
  auto s = g.node(v);
  return {s.begin(), s.end()};
}

TEST(DetectorGraphBuild, ChainHasTheHandComputedFeatures) {
  // Qubits 0 and 3 touch one check each (boundaries at checks 0 and 2); qubits 1, 2 make two edges.
  const DetectorGraph g = build({{0, 1}, {1, 2}, {2, 3}}, {1, 0, 1});
  ASSERT_EQ(g.n_nodes, 3u);
  ASSERT_EQ(g.n_edges, 2u);
  EXPECT_EQ(g.edge_src, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(g.edge_dst, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(g.edge_qubit_id, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(node(g, 0), (std::vector<double>{0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 0.5, 1.0, 0.0}));
  EXPECT_EQ(node(g, 1), (std::vector<double>{1.0 / 3.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 1.0, 1.0}));
  EXPECT_EQ(std::vector<double>(g.edge(0).begin(), g.edge(0).end()),
            (std::vector<double>{1.0, 1.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0}));
}

TEST(DetectorGraphBuild, EdgeCases) {
  // No checks at all.
  const DetectorGraph empty = build({}, {});
  EXPECT_EQ(empty.n_nodes, 0u);
  EXPECT_EQ(empty.n_edges, 0u);

  // A qubit in three checks: (a, b), (a, c), (b, c), all with its id; no boundary anywhere, so
  // every distance is the number of checks and slot 9 is 1.
  const DetectorGraph tri = build({{5}, {5}, {5}}, {0, 0, 0});
  EXPECT_EQ(tri.edge_src, (std::vector<uint64_t>{0, 0, 1}));
  EXPECT_EQ(tri.edge_dst, (std::vector<uint64_t>{1, 2, 2}));
  EXPECT_EQ(tri.edge_qubit_id, (std::vector<uint32_t>{5, 5, 5}));
  for (uint64_t v = 0; v < 3; ++v) {
    EXPECT_EQ(tri.node(v)[6], 0.0);
    EXPECT_EQ(tri.node(v)[9], 1.0);
  }

  // A check listing a qubit twice: a self-loop at distance 0 with both same-coordinate flags,
  // listed twice in its node's adjacency.
  const DetectorGraph loop = build({{0, 0}, {1}}, {0, 0});
  ASSERT_EQ(loop.n_edges, 1u);
  EXPECT_EQ(loop.edge_src[0], 0u);
  EXPECT_EQ(loop.edge_dst[0], 0u);
  EXPECT_EQ(loop.degree(0), 2u);
  EXPECT_EQ(loop.edge(0)[1], 0.0);
  EXPECT_EQ(loop.edge(0)[2], 1.0);
  EXPECT_EQ(loop.edge(0)[3], 1.0);

  // n_qubits below the largest index: qubit 2 makes neither an edge nor a boundary mark.
  const DetectorGraph cut = build({{0, 2}, {0, 2}}, {0, 0}, std::nullopt, 1);
  EXPECT_EQ(cut.n_edges, 1u);
  EXPECT_EQ(cut.node(0)[6], 0.0);
  const DetectorGraph full = build({{0, 2}, {0, 2}}, {0, 0});
  EXPECT_EQ(full.n_edges, 2u);

  // Base weights shorter than the qubits: the others weigh 1.
  const DetectorGraph weighted = build({{0, 1}, {1, 2}, {2, 3}}, {0, 0, 0}, std::vector<double>{9.0, 0.25});
  EXPECT_EQ(weighted.edge(0)[0], 0.25);
  EXPECT_EQ(weighted.edge(1)[0], 1.0);
}

TEST(DetectorGraphBuild, PositionsTypesAndScales) {
  const std::vector<std::pair<double, double>> pos = {{0.0, 0.0}, {4.0, 0.0}, {4.0, 2.0}, {-2.0, 8.0}};
  const DetectorGraph g = build_detector_graph(CheckList::from_nested({{0, 1}, {1, 2}, {2, 3}, {3}}), Bytes{0, 0, 0, 0},
                                               pos, std::vector<uint8_t>{0, 1, 2, 0}, std::nullopt, std::nullopt);
  EXPECT_EQ(g.node(1)[0], 1.0);
  EXPECT_EQ(g.node(3)[0], -0.5);  // negative coordinates stay negative
  EXPECT_EQ(g.node(3)[1], 1.0);
  EXPECT_EQ((std::vector<double>{g.node(0)[4], g.node(0)[5], g.node(1)[4], g.node(1)[5]}),
            (std::vector<double>{0.0, 1.0, 1.0, 0.0}));
  // Edges (0,1) distance 4 (same y), (1,2) distance 2 (same x), (2,3) distance 12: over 12.
  EXPECT_DOUBLE_EQ(g.edge(0)[1], 4.0 / 12.0);
  EXPECT_EQ(g.edge(0)[2], 1.0);
  EXPECT_EQ(g.edge(1)[3], 1.0);
  EXPECT_EQ(g.edge(2)[1], 1.0);
}

TEST(DetectorGraphUpdate, EqualsAFreshBuildAndChecksTheLength) {
  const Nested checks = sylvix::testing::grid_checks(3, 4);
  const Bytes first(12, 0);
  Bytes second(12, 0);
  second[1] = second[5] = second[11] = 1;
  second[6] = 2;  // copied into slot 3, not a defect
  DetectorGraph g = build(checks, first);
  enrich_features(g, std::nullopt);
  const DetectorGraph fresh = [&] {
    DetectorGraph f = build(checks, second);
    enrich_features(f, std::nullopt);
    return f;
  }();
  ASSERT_TRUE(update_syndrome_checked(g, second).ok());
  EXPECT_EQ(g.node_features, fresh.node_features);
  EXPECT_EQ(g.node(6)[3], 2.0);

  const auto before = g.node_features;
  const core::Status bad = update_syndrome_checked(g, Bytes(13, 1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "syndrome length 13 != n_nodes 12");
  EXPECT_EQ(g.node_features, before);
}

TEST(DetectorGraphBuild, ValidationMessagesInOrder) {
  struct Case {
    size_t syn;
    std::optional<size_t> pos, types;
    const char* message;
  };
  const Case cases[] = {
      {2, 5, 5, "syndrome length 2 != n_checks 3"},
      {3, 5, 5, "check_positions length 5 != n_checks 3"},
      {3, 3, 4, "check_types length 4 != n_checks 3"},
  };
  for (const Case& c : cases) {
    const core::Status s = validate_graph_input(3, c.syn, c.pos, c.types);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.message);
  }
  EXPECT_TRUE(validate_graph_input(3, 3, std::nullopt, 3).ok());
}

TEST(DetectorGraphEnrich, SpreadsFollowTheirDefinitions) {
  // Star around check 0 (neighbour degrees 1, 1, 2) plus the edge (3, 4).
  DetectorGraph star = build({{0, 1, 2}, {0}, {1}, {2, 3}, {3}}, Bytes(5, 0));
  enrich_features(star, std::nullopt);
  ASSERT_EQ(star.node_dim, 13u);
  const double spread = std::sqrt(2.0 / 9.0) / (2.0 * 8.0 / 5.0);
  EXPECT_DOUBLE_EQ(star.node(0)[11], spread);
  EXPECT_EQ(star.node(0)[10], 0.0);

  // Prior-weight spread: a = prior(source node) x base weight, coefficient of variation per node.
  DetectorGraph chain = build({{0, 1}, {1, 2}, {2, 3}}, Bytes(3, 0), std::vector<double>{1.0, 2.0, 4.0, 1.0});
  enrich_features(chain, std::vector<double>{0.5});
  EXPECT_DOUBLE_EQ(chain.node(1)[12], 1.5 / 2.5);  // a = 1 (0.5 x 2) and 4 (1 x 4)
  EXPECT_EQ(chain.node(0)[12], 0.0);
  // A second enrichment appends three more slots.
  enrich_features(chain, std::nullopt);
  EXPECT_EQ(chain.node_dim, 16u);
  EXPECT_EQ(chain.node_features.size(), 3u * 16u);
}

}  // namespace
}  // namespace sylvix::neural
