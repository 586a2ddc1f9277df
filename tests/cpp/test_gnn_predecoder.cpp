/*
 * Tests the GNN predecoder end to end: construction from a fixed seed, the forward pass and its
 * input checks, training, cancellation, allocation-free repeat passes, and the safetensors weights
 * file. Helpers supply a network or a test failure, a detector graph over the 3×4 grid checks, a
 * fixed 12-byte syndrome per seed, and a scratch directory per process. Each case starts from a
 * freshly made network and compares weights with `==`. That comparison only works because
 * `make_gnn` gives identical weights for identical sizes. It also relies on every refused call
 * leaving the network exactly as it was.
 */
#include "neural/gnn_predecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "alloc_counter.h"
#include "neural/safetensors.h"
#include "test_codes.h"

namespace sylvix::neural {
namespace {

using core::CheckList;
using sylvix::testing::Bytes;

// `EXPECT_TRUE` only records the failure and lets the test continue, so a refused size shows up as
// a failed expectation at the call site.
GnnPredecoder gnn_ok(uint64_t nf, uint64_t ef, uint64_t h, uint64_t layers) {
  auto r = make_gnn(nf, ef, h, layers);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// The other four optional inputs stay empty, so node and edge vectors have the base widths of 10
// and 8 that most networks here are built for.
DetectorGraph grid_graph(const Bytes& syndrome) {
  return build_detector_graph(CheckList::from_nested(sylvix::testing::grid_checks(3, 4)), syndrome, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt);
}

Bytes shot(uint32_t seed) {
  Bytes s(12, 0);
  // A bit is set when the residue is below 3, so roughly 3 of every 11 positions fire. For seed 1:
  // i=0 gives 5 (0), i=1 gives 12%11=1 (1), i=2 gives 8 (0), i=4 gives 33%11=0 (1).
  for (uint32_t i = 0; i < 12; ++i) s[i] = ((i * 7 + seed * 5) % 11) < 3;
  return s;
}

std::filesystem::path temp_dir() {
  // The process id keeps parallel test processes out of each other's files. `create_directories`
  // succeeds when the directory already exists.
  auto dir = std::filesystem::temp_directory_path() / ("sylvix_gnn_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(GnnInit, WyrandAndDeterministicWeights) {
  // The generator's first outputs from state 0, worked out by hand from its definition.
  Wyrand rng{0};
  const uint64_t s = 0x2d358dccaa6c78a5ull, x = s ^ 0x8bb84b93962eacc9ull;
  const unsigned __int128 t = static_cast<unsigned __int128>(x) * s;
  // Expected value: take the full 128-bit product of x and s, XOR its high and low 64-bit halves,
  // and shift right by one.
  EXPECT_EQ(rng.next(), (static_cast<uint64_t>(t >> 64) ^ static_cast<uint64_t>(t)) >> 1);

  // Two separate constructions with equal sizes must give equal weights, so the generator state
  // does not carry over between calls.
  const GnnPredecoder a = gnn_ok(10, 8, 16, 2), b = gnn_ok(10, 8, 16, 2);
  EXPECT_EQ(a.layers, b.layers);
  EXPECT_EQ(a.edge_readout, b.edge_readout);
  // Layer 0's message matrix has 18 columns, which is 10 node plus 8 edge values. Layer 1's update
  // matrix has 32, which is twice the hidden size of 16.
  ASSERT_EQ(a.layers[0].w_message.size(), 16u * 18u);
  ASSERT_EQ(a.layers[1].w_update.size(), 16u * 32u);
  // The initial draw is bounded by sqrt(2 / fan-in), with fan-in being the 18 columns of that
  // matrix.
  const float bound = std::sqrt(2.0f / 18.0f);
  for (float w : a.layers[0].w_message) EXPECT_LE(std::fabs(w), bound);
  EXPECT_EQ(a.learning_rate, 0.01);
  EXPECT_EQ(a.l2_lambda, 1e-5);

  // The parameter count is checked before allocation, so an absurd hidden size gives an error
  // rather than an attempt to allocate.
  const auto huge = make_gnn(10, 8, uint64_t{1} << 40, 3);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message, "GNNPredecoder(10, 8, 1099511627776, 3) would hold more than 67108864 parameters");
}

TEST(GnnForward, WeightsInRangeNodeProbabilitiesAndInputChecks) {
  const GnnPredecoder gnn = gnn_ok(10, 8, 8, 2);
  const DetectorGraph g = grid_graph(shot(1));
  auto w = gnn_forward(gnn, g);
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(w->size(), g.n_edges);
  // Edge weights come out clamped to [1e-6, 100] for any input.
  for (double x : *w) {
    EXPECT_GE(x, 1e-6);
    EXPECT_LE(x, 100.0);
  }

  // No edges: an empty list, and every node at 1 / (e + 1).
  const DetectorGraph lonely = build_detector_graph(CheckList::from_nested({{0}, {1}}), Bytes{1, 0}, std::nullopt,
                                                    std::nullopt, std::nullopt, std::nullopt);
  auto probs = gnn_predict_with_node_probs(gnn, lonely);
  ASSERT_TRUE(probs.ok());
  EXPECT_TRUE(probs->first.empty());
  // 1 / (e + 1) is about 0.26894, the same value for both nodes whether or not they fire.
  EXPECT_EQ(probs->second, (std::vector<double>(2, 1.0 / (std::exp(1.0) + 1.0))));

  struct Case {
    GnnPredecoder net;
    DetectorGraph graph;
    const char* message;
  };
  DetectorGraph enriched = g;
  // Enrichment widens node vectors to 13 values, so a network built for 10 must refuse the graph.
  enrich_features(enriched, std::nullopt);
  DetectorGraph infinite = g;
  // 1e300 is above the largest float (about 3.4e38), so the single-precision check has to catch
  // it, even though the double is finite.
  infinite.edge_features[3 * kEdgeFeatureDim] = 1e300;  // finite in double, not in single precision
  const Case cases[] = {
      {gnn, enriched, "graph node vectors hold 13 values, the predecoder expects 10"},
      {gnn_ok(10, 4, 8, 2), g, "graph edge vectors hold 8 values, the predecoder expects 4"},
      {gnn_ok(10, 8, 8, 0), g, "a predecoder without layers needs node_feat_dim == hidden_size, got 10 and 8"},
      {gnn, infinite, "graph edge 3 feature 0 is not finite in single precision"},
  };
  // Each case fails with an exact message. The widths are checked before any value is read.
  for (const Case& c : cases) {
    auto r = gnn_forward(c.net, c.graph);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  // Without layers and with matching widths the readout reads the node vectors directly.
  EXPECT_TRUE(gnn_forward(gnn_ok(10, 8, 10, 0), g).ok());
}

TEST(GnnTrain, LowersTheLossIsDeterministicAndSkipsMismatchedTargets) {
  std::vector<DetectorGraph> graphs;
  std::vector<std::vector<double>> targets;
  for (uint32_t s = 0; s < 6; ++s) {
    graphs.push_back(grid_graph(shot(s)));
    std::vector<double> t(graphs.back().n_edges);
    // Every third edge gets target 1, and the phase moves with s. For s=1, edges 2, 5, 8 and so on
    // are 1.
    for (size_t e = 0; e < t.size(); ++e) t[e] = (e + s) % 3 == 0 ? 1.0 : 0.0;
    targets.push_back(std::move(t));
  }
  GnnPredecoder a = gnn_ok(10, 8, 8, 2);
  // The loss before training is the baseline. Five epochs must strictly lower it.
  const double before = gnn_mse(a, graphs, targets).value();
  ASSERT_TRUE(gnn_train(a, graphs, targets, 5).ok());
  const double after = gnn_mse(a, graphs, targets).value();
  EXPECT_LT(after, before);

  GnnPredecoder b = gnn_ok(10, 8, 8, 2);
  ASSERT_TRUE(gnn_train(b, graphs, targets, 5).ok());
  // Training uses no hidden randomness: the same start, data and epochs give bit-identical
  // weights.
  EXPECT_EQ(a.layers, b.layers);
  EXPECT_EQ(a.edge_readout, b.edge_readout);

  // A target list of the wrong length is skipped; the others still train.
  GnnPredecoder c = gnn_ok(10, 8, 8, 2);
  auto short_targets = targets;
  // Graph 0's list is one short of its edge count. Training on all six lists must then equal
  // training on graphs 1 to 5 alone (d below), so the bad pair contributes nothing.
  short_targets[0].pop_back();
  ASSERT_TRUE(gnn_train(c, graphs, short_targets, 1).ok());
  GnnPredecoder d = gnn_ok(10, 8, 8, 2);
  ASSERT_TRUE(gnn_train(d, std::span(graphs).subspan(1), std::span(targets).subspan(1), 1).ok());
  EXPECT_EQ(c.layers, d.layers);

  // No epochs: nothing changes.
  GnnPredecoder e = gnn_ok(10, 8, 8, 2);
  ASSERT_TRUE(gnn_train(e, graphs, targets, 0).ok());
  // Construction is deterministic, so a fresh network is a valid reference for "unchanged".
  EXPECT_EQ(e.layers, gnn_ok(10, 8, 8, 2).layers);
}

TEST(GnnTrain, RefusesWhatWouldPoisonTheWeights) {
  std::vector<DetectorGraph> graphs = {grid_graph(shot(2))};
  std::vector<std::vector<double>> targets = {std::vector<double>(graphs[0].n_edges, 0.5)};
  const GnnPredecoder fresh = gnn_ok(10, 8, 8, 2);

  struct Case {
    std::function<void(GnnPredecoder&, std::vector<std::vector<double>>&)> setup;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case breaks the input in one way: a NaN target, a non-finite rate or L2 factor, a count
  // mismatch, or a rate large enough to overflow the weights in the first epoch.
  const Case cases[] = {
      {[&](auto&, auto& t) { t[0][4] = nan; }, "target 4 of graph 0 is NaN"},
      {[&](auto& g, auto&) { g.learning_rate = nan; }, "learning_rate must be finite to train, got NaN"},
      {[&](auto& g, auto&) { g.l2_lambda = -std::numeric_limits<double>::infinity(); }, "l2_lambda must be finite to train, got -inf"},
      {[&](auto&, auto& t) { t.push_back({}); }, "train needs one target list per graph, got 1 graphs and 2 target lists"},
      {[&](auto& g, auto&) { g.learning_rate = 1e38; },
       "training diverged in epoch 0: a weight became non-finite; the weights of the epoch before were kept (lower "
       "the learning_rate)"},
  };
  for (const Case& c : cases) {
    // Copies per case, so one setup's damage cannot leak into the next.
    GnnPredecoder g = fresh;
    auto t = targets;
    c.setup(g, t);
    auto r = gnn_train(g, graphs, t, 3);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    // Even the divergence case must match the fresh weights. It diverges in epoch 0, and the kept
    // "epoch before" is the untrained network.
    EXPECT_EQ(g.layers, fresh.layers);
    EXPECT_EQ(g.edge_readout, fresh.edge_readout);
  }
  // Infinite targets are clamped into the weight range and train normally.
  GnnPredecoder g = fresh;
  targets[0][0] = std::numeric_limits<double>::infinity();
  targets[0][1] = -std::numeric_limits<double>::infinity();
  ASSERT_TRUE(gnn_train(g, graphs, targets, 2).ok());
}

TEST(GnnTrain, CancelStopsBetweenEpochsWithWholeEpochs) {
  std::vector<DetectorGraph> graphs = {grid_graph(shot(3))};
  std::vector<std::vector<double>> targets = {std::vector<double>(graphs[0].n_edges, 0.25)};
  int polls = 0;
  // The callback counts its calls and asks to stop from the second one on. The run matches two
  // uninterrupted epochs (b below), so stopping only happens between epochs and never inside one.
  core::Cancel cancel{[](void* ctx) { return ++*static_cast<int*>(ctx) >= 2; }, &polls};
  GnnPredecoder a = gnn_ok(10, 8, 8, 1);
  auto r = gnn_train(a, graphs, targets, 1000, &cancel);
  ASSERT_TRUE(r.ok());
  // Cancellation is a successful outcome reported through `TrainEnd`, not an error.
  EXPECT_EQ(*r, TrainEnd::kCancelled);
  GnnPredecoder b = gnn_ok(10, 8, 8, 1);
  ASSERT_TRUE(gnn_train(b, graphs, targets, 2).ok());
  EXPECT_EQ(a.layers, b.layers);
  EXPECT_EQ(a.edge_readout, b.edge_readout);
}

TEST(GnnTrain, PassesOnSeenGraphsDoNotAllocate) {
  std::vector<DetectorGraph> graphs = {grid_graph(shot(4))};
  std::vector<std::vector<double>> targets = {std::vector<double>(graphs[0].n_edges, 1.0)};
  GnnPredecoder g = gnn_ok(10, 8, 8, 2);
  GnnWorkspace ws;
  // The first pass sizes the workspace for this graph. The three counted passes must reuse it
  // without any allocation.
  gnn_forward_checked(g, graphs[0], ws);
  const long before = sylvix::testing::allocation_count();
  for (int i = 0; i < 3; ++i) gnn_forward_checked(g, graphs[0], ws);
  EXPECT_EQ(sylvix::testing::allocation_count(), before);
}

// ---- Weights file ---------------------------------------------------------------------------

std::vector<uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty vector.
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // `trunc` makes a shorter image replace the whole of an earlier, longer file at the same path.
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file image with the given header text (padded as given) and data bytes.
std::vector<uint8_t> image(const std::string& header, size_t data_bytes) {
  // The data bytes are left zero. The length prefix is the header size in host byte order, which
  // is the little-endian length field on little-endian hosts.
  std::vector<uint8_t> b(8 + header.size() + data_bytes, 0);
  const uint64_t n = header.size();
  std::memcpy(b.data(), &n, 8);
  std::memcpy(b.data() + 8, header.data(), header.size());
  return b;
}

TEST(GnnWeightsFile, RoundTripReproducesTheNetworkExactly) {
  const auto dir = temp_dir();
  const std::string path = (dir / "w.safetensors").string();
  GnnPredecoder a = gnn_ok(10, 8, 6, 2);
  std::vector<DetectorGraph> graphs = {grid_graph(shot(5))};
  std::vector<std::vector<double>> targets = {std::vector<double>(graphs[0].n_edges, 0.75)};
  ASSERT_TRUE(gnn_train(a, graphs, targets, 3).ok());
  ASSERT_TRUE(gnn_save(a, path).ok());
  GnnPredecoder b = gnn_ok(10, 8, 6, 2);
  ASSERT_TRUE(gnn_load(b, path).ok());
  EXPECT_EQ(a.layers, b.layers);
  EXPECT_EQ(a.edge_readout, b.edge_readout);
  // Reloaded weights give bit-identical forward outputs, not just close ones.
  EXPECT_EQ(gnn_forward(a, graphs[0]).value(), gnn_forward(b, graphs[0]).value());

  auto file = read_safetensors(path);
  ASSERT_TRUE(file.ok());
  // The two-layer network is written as 12 named tensors.
  EXPECT_EQ(file->tensors.size(), 12u);
  EXPECT_EQ(file->tensors.at("layers.1.w_update").shape, (std::vector<uint64_t>{6, 12}));
  EXPECT_EQ(file->tensors.at("edge_readout.b2").shape, (std::vector<uint64_t>{1}));
  // The writer pads the header so tensor data starts on an 8-byte boundary, which the loader
  // enforces (see the misaligned case).
  EXPECT_EQ(file->data_start % 8, 0u);
  std::filesystem::remove_all(dir);
}

TEST(GnnWeightsFile, BadFilesAreRefusedAndLeaveTheNetworkUnchanged) {
  const auto dir = temp_dir();
  const auto good = dir / "good.safetensors";
  ASSERT_TRUE(gnn_save(gnn_ok(10, 8, 4, 1), good.string()).ok());
  const std::vector<uint8_t> bytes = read_all(good);
  uint64_t header_len = 0;
  // The expected messages below are computed from this header length.
  std::memcpy(&header_len, bytes.data(), 8);

  // Copies the good image and applies one edit to the copy, so every case starts from intact
  // bytes.
  auto with = [&](auto edit) {
    std::vector<uint8_t> b = bytes;
    edit(b);
    return b;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> file;
    std::string message;
  };
  // Truncated: dropping 5 bytes leaves data of size − 8 − header_len − 5 bytes. The last tensor,
  // `edge_readout.b2`, still claims the final 8 bytes of the full data, so its end offset is past
  // the data. Header_cut: 20 bytes leave 12 after the 8-byte length. Misaligned: one space added
  // after the header moves all data by one byte, to 9 + header_len. Offsets: shape [2] of F64
  // needs 16 bytes, but the offsets span 8.
  const std::vector<Case> cases = {
      {"empty", {}, "SafeTensors deserialization error: header too small: the file has 0 bytes, fewer than the 8 of the header length"},
      {"truncated", std::vector<uint8_t>(bytes.begin(), bytes.end() - 5),
       "SafeTensors deserialization error: tensor 'edge_readout.b2' of shape [1] and dtype F64 has data_offsets [" +
           std::to_string(bytes.size() - 16 - header_len) + ", " + std::to_string(bytes.size() - 8 - header_len) +
           "] in " + std::to_string(bytes.size() - 13 - header_len) + " bytes of data"},
      {"header_cut", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20),
       "SafeTensors deserialization error: invalid header length: " + std::to_string(header_len) +
           " bytes declared, 12 bytes follow the length field"},
      {"oversized", with([](auto& b) { const uint64_t n = uint64_t{1} << 62; std::memcpy(b.data(), &n, 8); }),
       "SafeTensors deserialization error: header too large: 4611686018427387904 bytes declared, at most 100000000"},
      {"not_json", image("{\"x\": ", 0), "SafeTensors deserialization error: invalid header: not a valid UTF-8 JSON text"},
      {"misaligned", with([&](auto& b) {
         // One more header byte: the same tensors, every one of them a byte off its boundary.
         b.insert(b.begin() + 8 + static_cast<std::ptrdiff_t>(header_len), ' ');
         const uint64_t n = header_len + 1;
         std::memcpy(b.data(), &n, 8);
       }),
       "SafeTensors deserialization error: misaligned data of tensor 'layers.0.w_message': it starts at byte " +
           std::to_string(9 + header_len) + " of the file, not a multiple of 8"},
      {"offsets", image("{\"x\":{\"dtype\":\"F64\",\"shape\":[2],\"data_offsets\":[0,8]}}", 8),
       "SafeTensors deserialization error: tensor 'x' of shape [2] and dtype F64 has data_offsets [0, 8] in 8 bytes of data"},
  };
  for (const Case& c : cases) {
    const auto p = dir / (c.name + ".safetensors");
    write_all(p, c.file);
    GnnPredecoder g = gnn_ok(10, 8, 4, 1);
    const GnnPredecoder before = g;
    const core::Status s = gnn_load(g, p.string());
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message, c.message) << c.name;
    // Every malformed file is reported with the same error kind, whatever the cause.
    EXPECT_EQ(s.error().kind, core::ErrorKind::kResource);
    // Loading validates the whole file before writing any weight into the network.
    EXPECT_EQ(g.layers, before.layers);
  }

  // Network-level checks: shape (another hidden size), missing tensor, dtype, value; a failed
  // load changes nothing even when earlier tensors were fine.
  struct NetCase {
    GnnPredecoder net;
    std::vector<uint8_t> file;
    std::string message;
  };
  auto f32_dtype = with([&](auto& b) {
    // The edit swaps the dtype of `edge_readout.b2` only. It replaces the first "F64" after that
    // name with text of equal length, so the header length and offsets stay valid.
    const std::string text(b.begin() + 8, b.begin() + 8 + static_cast<std::ptrdiff_t>(header_len));
    std::string edited = text;
    const size_t at = edited.find("edge_readout.b2");
    const size_t d = edited.find("F64", at);
    edited.replace(d, 3, "I64");
    std::copy(edited.begin(), edited.end(), b.begin() + 8);
  });
  auto nan_value = with([&](auto& b) {
    const double v = std::numeric_limits<double>::quiet_NaN();
    // The final 8 bytes of the file are `edge_readout.b2`'s single value.
    std::memcpy(b.data() + b.size() - 8, &v, 8);
  });
  const std::vector<NetCase> net_cases = {
      {gnn_ok(10, 8, 5, 1), bytes, "Shape mismatch for 'layers.0.w_message': expected [5, 18], got [4, 18]"},
      {gnn_ok(10, 8, 4, 2), bytes, "Tensor not found: layers.1.w_message"},
      {gnn_ok(10, 8, 4, 1), f32_dtype, "Dtype mismatch for 'edge_readout.b2': expected F64, got I64"},
      {gnn_ok(10, 8, 4, 1), nan_value,
       "Value out of range for 'edge_readout.b2': element 0 is not finite in single precision"},
  };
  for (const NetCase& c : net_cases) {
    const auto p = dir / "net.safetensors";
    write_all(p, c.file);
    GnnPredecoder g = c.net;
    const core::Status s = gnn_load(g, p.string());
    ASSERT_FALSE(s.ok()) << c.message;
    EXPECT_EQ(s.error().message, c.message);
    // The earlier tensors match in these cases, and still none of them is copied in when a later
    // one fails.
    EXPECT_EQ(g.layers, c.net.layers);
    EXPECT_EQ(g.edge_readout, c.net.edge_readout);
  }
  std::filesystem::remove_all(dir);
}

TEST(GnnWeightsFile, IoFailuresNameTheCauseAndKeepExistingFiles) {
  const auto dir = temp_dir();
  GnnPredecoder g = gnn_ok(10, 8, 4, 1);
  const core::Status missing = gnn_load(g, (dir / "absent.safetensors").string());
  ASSERT_FALSE(missing.ok());
  // The message carries the OS error text and code.
  EXPECT_EQ(missing.error().message, "IO error: cannot open '" + (dir / "absent.safetensors").string() +
                                         "': No such file or directory (os error 2)");
  EXPECT_EQ(gnn_load(g, dir.string()).error().message, "IO error: '" + dir.string() + "' is not a regular file");

  // Saving over a directory or below a regular file fails; neither is touched and no temporary
  // file is left behind.
  const auto file = dir / "keep.bin";
  write_all(file, {1, 2, 3});
  // The parent of this path is a regular file, so the temporary file the save writes first cannot
  // be created.
  const core::Status below = gnn_save(g, (file / "w.safetensors").string());
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().message.rfind("IO error: cannot create a temporary file beside", 0), 0u);
  std::filesystem::create_directory(dir / "sub");
  // The target is a directory, so the final write step fails instead.
  const core::Status over_dir = gnn_save(g, (dir / "sub").string());
  ASSERT_FALSE(over_dir.ok());
  EXPECT_EQ(over_dir.error().message.rfind("IO error: cannot write", 0), 0u);
  EXPECT_EQ(read_all(file), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
  size_t entries = 0;
  // Counts every entry in the directory, so any leftover temporary file would raise the count
  // above 2.
  for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().filename() != "" ? 1 : 0;
  EXPECT_EQ(entries, 2u);  // keep.bin and sub
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sylvix::neural
