/*
 * Runs and trains the graph predecoder. A forward pass narrows the node and edge features to
 * float, then runs each message layer: two messages per edge, one from each endpoint, a mean over
 * each node's adjacency and a ReLU update. The edge readout then maps its pre-activation to a
 * clamped softplus weight per edge. backward reads the caches the forward pass left in
 * GnnWorkspace and steps the weights in place, edge by edge and node by node, so later steps
 * already see earlier ones. Weights are saved and loaded as safetensors in one fixed tensor order.
 */
#include "neural/gnn_predecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/format.h"
#include "core/thread_lease.h"
#include "neural/safetensors.h"

namespace sylvix::neural {

namespace {

using core::fmt;

// Element-wise clamp of a back-propagated value; NaN becomes 0.
inline float clamp_grad(float x) {
  // std::clamp returns a NaN unchanged, so NaN has to be handled before the clamp.
  if (std::isnan(x)) return 0.0f;
  return std::clamp(x, -kGradClamp, kGradClamp);
}

// A dense matrix copied column by column, rows padded to a multiple of 4: wt[k * stride + r] = W[r][k].
void transpose_into(const std::vector<float>& w, uint64_t rows, uint64_t cols, TransposedMatrix& t) {
  t.rows = rows;
  // The stride is rounded up to whole 4-lane groups, for example 10 rows give stride 12. The
  // padding rows stay zero, so affine_rows can always load full groups.
  t.stride = (rows + 3) / 4 * 4;
  t.wt.assign(cols * t.stride, 0.0f);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t k = 0; k < cols; ++k) t.wt[k * t.stride + r] = w[r * cols + k];
  }
}

using F4 = float __attribute__((vector_size(16)));

inline F4 load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// V x 4 consecutive rows of out = W . [x0 ; x1] + b. Each lane holds one row's running sum and
// takes the products in index order, so every row's result is the same to the bit as a plain
// loop over k; the lanes and the V independent vectors hide the adds' latency.
template <int V>
inline void affine_rows(const float* __restrict wt, uint64_t stride, const float* __restrict b, uint64_t r0,
                        uint64_t rows, const float* __restrict x0, uint64_t n0, const float* __restrict x1,
                        uint64_t n1, float* __restrict out) {
  F4 acc[V] = {};
  const float* col = wt + r0;
  // Each input index moves one column further, and x1's columns follow x0's, so W's column order
  // is [x0 ; x1].
  for (uint64_t k = 0; k < n0; ++k, col += stride) {
    const F4 x = {x0[k], x0[k], x0[k], x0[k]};
    for (int i = 0; i < V; ++i) acc[i] += load4(col + 4 * i) * x;
  }
  for (uint64_t k = 0; k < n1; ++k, col += stride) {
    const F4 x = {x1[k], x1[k], x1[k], x1[k]};
    for (int i = 0; i < V; ++i) acc[i] += load4(col + 4 * i) * x;
  }
  for (int i = 0; i < V; ++i) {
    for (int j = 0; j < 4; ++j) {
      const uint64_t r = r0 + 4 * i + j;
      // Padding lanes are computed but never stored.
      if (r < rows) out[r] = acc[i][j] + b[r];
    }
  }
}

// out[r] = W[r] . [x0 ; x1] + b[r] for every row, the dot product summed in index order.
void affine(const TransposedMatrix& t, const float* __restrict b, const float* __restrict x0, uint64_t n0,
            const float* __restrict x1, uint64_t n1, float* __restrict out) {
  uint64_t r = 0;
  // Blocks of 16 rows come first, then the leftover stride, which is 0, 4, 8 or 12. For example
  // rows 10 with stride 12 skip the loop and take case 3, which writes rows 0 to 9.
  for (; r + 16 <= t.stride; r += 16) affine_rows<4>(t.wt.data(), t.stride, b, r, t.rows, x0, n0, x1, n1, out);
  switch ((t.stride - r) / 4) {
    case 3: affine_rows<3>(t.wt.data(), t.stride, b, r, t.rows, x0, n0, x1, n1, out); break;
    case 2: affine_rows<2>(t.wt.data(), t.stride, b, r, t.rows, x0, n0, x1, n1, out); break;
    case 1: affine_rows<1>(t.wt.data(), t.stride, b, r, t.rows, x0, n0, x1, n1, out); break;
    default: break;
  }
}

// out[k] = sum_r W[r][k] d[r] for k < n_out (the first n_out columns), rows in order. The inner
// loop runs over independent k, so it vectorises without changing any sum's order.
void transposed(const float* __restrict w, uint64_t rows, uint64_t cols, const float* __restrict d,
                float* __restrict out, uint64_t n_out) {
  // n_out can be less than cols. backward uses this to leave out the gradient of the edge-feature
  // columns.
  std::fill_n(out, n_out, 0.0f);
  for (uint64_t r = 0; r < rows; ++r) {
    const float* row = w + r * cols;
    const float dr = d[r];
    for (uint64_t k = 0; k < n_out; ++k) out[k] += row[k] * dr;
  }
}

// row -= lr (lam row + dr x), element by element: it vectorises exactly, and x never aliases the row.
inline void decay_step(float* __restrict row, const float* __restrict x, uint64_t n, float dr, float lr, float lam) {
  // The L2 decay and the gradient are applied together, both from the row's value before this
  // step.
  for (uint64_t k = 0; k < n; ++k) row[k] -= lr * (lam * row[k] + dr * x[k]);
}

// W -= lr (lam W + d x^T) with x = [x0 ; x1]; b -= lr d.
void sgd_outer(float* w, float* b, uint64_t rows, const float* d, const float* x0, uint64_t n0, const float* x1,
               uint64_t n1, float lr, float lam) {
  // A row is laid out as [x0 part ; x1 part]. With n1 = 0, x1 may be null.
  const uint64_t cols = n0 + n1;
  for (uint64_t r = 0; r < rows; ++r) {
    float* row = w + r * cols;
    const float dr = d[r];
    decay_step(row, x0, n0, dr, lr, lam);
    decay_step(row + n0, x1, n1, dr, lr, lam);
    b[r] -= lr * dr;
  }
}

double softplus_weight(float z) {
  const double x = z;
  double w;
  // Above 40, log(1 + e^x) equals x to double precision, and below -40 it equals e^x. Only the
  // middle range needs the full formula.
  if (x > 40.0) {
    w = x;
  } else if (x < -40.0) {
    w = std::exp(x);
  } else {
    w = std::log(1.0 + std::exp(x));
  }
  // A NaN pre-activation carries no prediction: it gets the neutral weight 1.
  if (std::isnan(w)) return 1.0;
  // The clamp comes after the NaN test because it would pass a NaN through.
  return std::clamp(w, kMinEdgeWeight, kMaxEdgeWeight);
}

double sigmoid(double z) {
  // Each branch calls exp only on a non-positive argument, so a large |z| cannot overflow to
  // infinity.
  if (z >= 0.0) return 1.0 / (1.0 + std::exp(-z));
  const double e = std::exp(z);
  return e / (1.0 + e);
}

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Checks every tensor of every layer and the readout. gnn_train calls it once per epoch.
bool weights_finite(const GnnPredecoder& gnn) {
  for (const MessageLayer& l : gnn.layers) {
    if (!all_finite(l.w_message) || !all_finite(l.b_message) || !all_finite(l.w_update) || !all_finite(l.b_update)) {
      return false;
    }
  }
  const EdgeReadout& r = gnn.edge_readout;
  return all_finite(r.w1) && all_finite(r.b1) && all_finite(r.w2) && all_finite(r.b2);
}

// One graph's backward pass and SGD step, from the caches of its forward pass.
void backward(GnnPredecoder& gnn, const DetectorGraph& graph, std::span<const double> targets, GnnWorkspace& ws) {
  const uint64_t n = graph.n_nodes, m = graph.n_edges, e_dim = gnn.edge_feat_dim;
  // The rates are narrowed to float because every weight step runs in single precision.
  const float lr = static_cast<float>(gnn.learning_rate);
  const float lam = static_cast<float>(gnn.l2_lambda);
  EdgeReadout& ro = gnn.edge_readout;
  const uint64_t h = ro.hidden;
  // These are the last layer's node outputs, the embeddings the readout read.
  const std::vector<float>& emb = ws.h.back();

  // Output gradient of the mean squared error through the softplus, in double precision.
  ws.g.resize(m);
  for (uint64_t e = 0; e < m; ++e) {
    // Targets are clamped to the range the predictions can take. A NaN target passes through, and
    // the NaN gradient it gives is set to 0 two lines below.
    const double t = std::isnan(targets[e]) ? targets[e] : std::clamp(targets[e], kMinEdgeWeight, kMaxEdgeWeight);
    const double z = ws.z[e];
    double g = 0.0;
    // For z >= 100 the gradient is left at 0.
    if (z < 100.0) {
      // d/dz of the mean of (w - t)^2 over m edges, with softplus' = sigmoid; the weight clamp is
      // not differentiated. For example m = 4, w = 2, t = 1, z = 0 gives 2/4 x 1 x 0.5 = 0.25.
      g = (2.0 / static_cast<double>(m)) * (ws.weight[e] - t) * sigmoid(z);
      g = std::isnan(g) ? 0.0 : std::clamp(g, -1.0, 1.0);
    }
    ws.g[e] = g;
  }

  // Readout, edge by edge.
  ws.dh.assign(n * h, 0.0f);
  ws.vec_a.resize(h);      // d_a1, then d_z1
  ws.vec_b.resize(2 * h);  // d_x (the edge part is dropped, so never formed)
  for (uint64_t e = 0; e < m; ++e) {
    const float gf = static_cast<float>(ws.g[e]);
    const float* a1 = ws.a1.data() + e * h;
    const uint64_t s = graph.edge_src[e], d = graph.edge_dst[e];
    // d_a1 is taken from w2 before this edge's step on w2. Earlier edges have already moved w2
    // away from the weights the forward pass used.
    for (uint64_t j = 0; j < h; ++j) ws.vec_a[j] = clamp_grad(ro.w2[j] * gf);
    sgd_outer(ro.w2.data(), ro.b2.data(), 1, &gf, a1, h, nullptr, 0, lr, lam);
    // ReLU derivative from the cached activation: lanes that were clipped to 0 pass no gradient.
    for (uint64_t j = 0; j < h; ++j) ws.vec_a[j] = clamp_grad(ws.vec_a[j] * (a1[j] > 0.0f ? 1.0f : 0.0f));
    // Only the first 2h columns are formed, the gradients of h[src] and h[dst]; edge features are
    // inputs, not parameters.
    transposed(ro.w1.data(), h, ro.in, ws.vec_a.data(), ws.vec_b.data(), 2 * h);
    for (float& x : ws.vec_b) x = clamp_grad(x);
    // x = [h[src] ; h[dst] ; f[e]]
    const float* hs = emb.data() + s * h;
    const float* hd = emb.data() + d * h;
    const float* fe = ws.f.data() + e * e_dim;
    // Same as sgd_outer, but over three separate input pieces, because [h[src] ; h[dst] ; f[e]] is
    // never stored in one block.
    for (uint64_t r = 0; r < h; ++r) {
      float* row = ro.w1.data() + r * ro.in;
      const float dr = ws.vec_a[r];
      decay_step(row, hs, h, dr, lr, lam);
      decay_step(row + h, hd, h, dr, lr, lam);
      decay_step(row + 2 * h, fe, e_dim, dr, lr, lam);
      ro.b1[r] -= lr * dr;
    }
    // For a self-loop s == d, so the node gets both halves.
    for (uint64_t k = 0; k < h; ++k) {
      ws.dh[s * h + k] += ws.vec_b[k];
      ws.dh[d * h + k] += ws.vec_b[h + k];
    }
  }

  // Layers, last to first.
  for (size_t li = gnn.layers.size(); li-- > 0;) {
    MessageLayer& layer = gnn.layers[li];
    const uint64_t in = layer.in, out = layer.out;
    // For layer 0 dh_below is sized 0 and nothing is written to it.
    const bool below = li > 0;  // the gradient below layer 0 has no use
    const std::vector<float>& hin = ws.h[li];
    const std::vector<float>& agg = ws.agg[li];
    const std::vector<float>& mask = ws.mask[li];
    const std::vector<float>& msg = ws.msg[li];
    (void)msg;
    ws.dh_below.assign(below ? n * in : 0, 0.0f);
    ws.d_a.resize(n * out);
    ws.vec_a.resize(out);
    ws.vec_b.resize(in + out);
    for (uint64_t v = 0; v < n; ++v) {
      // The gradient passes through the forward pass's ReLU mask.
      for (uint64_t r = 0; r < out; ++r) ws.vec_a[r] = clamp_grad(ws.dh[v * out + r] * mask[v * out + r]);
      // The input gradient over [hin ; agg] is formed before w_update is stepped.
      transposed(layer.w_update.data(), out, in + out, ws.vec_a.data(), ws.vec_b.data(), in + out);
      for (float& x : ws.vec_b) x = clamp_grad(x);
      sgd_outer(layer.w_update.data(), layer.b_update.data(), out, ws.vec_a.data(), hin.data() + v * in, in,
                agg.data() + v * out, out, lr, lam);
      // The first in values go to the layer's input embedding, the last out values to its mean
      // aggregate.
      if (below) std::copy_n(ws.vec_b.data(), in, ws.dh_below.data() + v * in);
      std::copy_n(ws.vec_b.data() + in, out, ws.d_a.data() + v * out);
    }
    // One gradient slot per message, 2e from the source side and 2e+1 from the target side, the
    // same layout as the forward pass's msg.
    ws.dm.assign(2 * m * out, 0.0f);
    ws.dm_used.assign(2 * m, 0);
    for (uint64_t v = 0; v < n; ++v) {
      const uint64_t k = graph.degree(v);
      // A node with no edges had a zero aggregate in the forward pass and has nothing to pass
      // back.
      if (k == 0) continue;
      const float kf = static_cast<float>(k);
      for (uint64_t i = graph.adj_offset[v]; i < graph.adj_offset[v + 1]; ++i) {
        const uint64_t u = graph.adj_node[i], e = graph.adj_edge[i];
        // This is the same slot choice as the forward pass, so each gradient reaches the message
        // that node v averaged. A self-loop's two entries both land on 2e.
        const uint64_t idx = u == graph.edge_src[e] ? 2 * e : 2 * e + 1;
        float* dm = ws.dm.data() + idx * out;
        // The mean's gradient is spread evenly: with k = 3 each incoming message gets a third of
        // d_a.
        for (uint64_t r = 0; r < out; ++r) dm[r] += ws.d_a[v * out + r] / kf;
        ws.dm_used[idx] = 1;
      }
    }
    // The message input gradient is only needed for the node part.
    ws.vec_b.resize(in);
    for (uint64_t idx = 0; idx < 2 * m; ++idx) {
      if (!ws.dm_used[idx]) continue;
      const uint64_t e = idx / 2;
      // Slot 2e was built from the source's embedding, slot 2e+1 from the target's.
      const uint64_t source = idx % 2 == 0 ? graph.edge_src[e] : graph.edge_dst[e];
      const float* dm = ws.dm.data() + idx * out;
      if (below) {
        // The input gradient is read before w_message is stepped.
        transposed(layer.w_message.data(), out, in + e_dim, dm, ws.vec_b.data(), in);
        for (float& x : ws.vec_b) x = clamp_grad(x);
      }
      sgd_outer(layer.w_message.data(), layer.b_message.data(), out, dm, hin.data() + source * in, in,
                ws.f.data() + e * e_dim, e_dim, lr, lam);
      if (below) {
        for (uint64_t k = 0; k < in; ++k) ws.dh_below[source * in + k] += ws.vec_b[k];
      }
    }
    // dh now holds the gradient of this layer's input, which is the layer below's output. The old
    // buffer is reassigned on the next pass.
    std::swap(ws.dh, ws.dh_below);
  }
}

}  // namespace

core::Result<GnnPredecoder> make_gnn(uint64_t node_feat_dim, uint64_t edge_feat_dim, uint64_t hidden,
                                     uint64_t n_layers) {
  using U = unsigned __int128;
  // Sizes are computed in 128 bits so that huge widths cannot wrap before the bound check. For
  // example h 64, in0 10, e 8, two layers: 6016 + 12928 + 8833 readout = 27777 parameters.
  const U h = hidden, in0 = node_feat_dim, e = edge_feat_dim;
  const U first = h * (in0 + e) + h * (in0 + h) + 2 * h;
  const U rest = h * (h + e) + h * (h + h) + 2 * h;
  const U readout = h * (2 * h + e) + 2 * h + 1;
  const U total = (n_layers == 0 ? U{0} : first + (U{n_layers} - 1) * rest) + readout;
  // n_layers is bounded on its own too, because with hidden 0 the total can stay small while the
  // loop still pushes every layer.
  if (total > kMaxGnnParameters || n_layers > kMaxGnnParameters) {
    return core::invalid_input(fmt(kMsgGnnTooLarge, node_feat_dim, edge_feat_dim, hidden, n_layers, kMaxGnnParameters));
  }
  GnnPredecoder gnn;
  gnn.node_feat_dim = node_feat_dim;
  gnn.edge_feat_dim = edge_feat_dim;
  gnn.hidden_size = hidden;
  for (uint64_t l = 0; l < n_layers; ++l) {
    // The first layer reads the graph's node width, and every later layer reads hidden.
    gnn.layers.push_back(make_message_layer(l == 0 ? node_feat_dim : hidden, edge_feat_dim, hidden));
  }
  gnn.edge_readout = make_edge_readout(hidden, edge_feat_dim);
  return gnn;
}

core::Status gnn_check_graph(const GnnPredecoder& gnn, const DetectorGraph& graph) {
  // The widths are compared only when nodes or edges exist, so an empty graph passes any network.
  if (graph.n_nodes > 0 && graph.node_dim != gnn.node_feat_dim) {
    return core::invalid_input(fmt(kMsgGnnNodeDim, graph.node_dim, gnn.node_feat_dim));
  }
  if (graph.n_edges > 0 && kEdgeFeatureDim != gnn.edge_feat_dim) {
    return core::invalid_input(fmt(kMsgGnnEdgeDim, kEdgeFeatureDim, gnn.edge_feat_dim));
  }
  // With no layers the readout reads the raw node features as embeddings of width hidden, so the
  // two widths have to match.
  if (gnn.layers.empty() && gnn.node_feat_dim != gnn.hidden_size && graph.n_edges > 0) {
    return core::invalid_input(fmt(kMsgGnnNoLayers, gnn.node_feat_dim, gnn.hidden_size));
  }
  for (uint64_t i = 0; i < graph.node_features.size(); ++i) {
    // Finiteness is tested after narrowing to float. A double beyond float range fails, and the
    // error reports node and slot.
    if (!std::isfinite(static_cast<float>(graph.node_features[i]))) {
      return core::invalid_input(fmt(kMsgGnnNodeNotFinite, i / graph.node_dim, i % graph.node_dim));
    }
  }
  for (uint64_t i = 0; i < graph.edge_features.size(); ++i) {
    if (!std::isfinite(static_cast<float>(graph.edge_features[i]))) {
      return core::invalid_input(fmt(kMsgGnnEdgeNotFinite, i / kEdgeFeatureDim, i % kEdgeFeatureDim));
    }
  }
  return core::Status::success();
}

// Expects a graph that passed gnn_check_graph. Every cache backward reads (h, agg, mask, f, a1, z,
// weight) is rebuilt here.
void gnn_forward_checked(const GnnPredecoder& gnn, const DetectorGraph& graph, GnnWorkspace& ws) {
  const uint64_t n = graph.n_nodes, m = graph.n_edges, e_dim = gnn.edge_feat_dim;
  const size_t n_layers = gnn.layers.size();
  ws.h.resize(n_layers + 1);
  ws.msg.resize(n_layers);
  ws.agg.resize(n_layers);
  ws.mask.resize(n_layers);
  ws.t_message.resize(n_layers);
  ws.t_update.resize(n_layers);
  ws.h[0].resize(n * gnn.node_feat_dim);
  for (size_t i = 0; i < ws.h[0].size(); ++i) ws.h[0][i] = static_cast<float>(graph.node_features[i]);
  ws.f.resize(m * e_dim);
  for (size_t i = 0; i < ws.f.size(); ++i) ws.f[i] = static_cast<float>(graph.edge_features[i]);

  for (size_t li = 0; li < n_layers; ++li) {
    const MessageLayer& layer = gnn.layers[li];
    const uint64_t in = layer.in, out = layer.out;
    const float* hin = ws.h[li].data();
    std::vector<float>& msg = ws.msg[li];
    msg.resize(2 * m * out);
    // The weights stay fixed through a forward pass: one column-major copy serves every row.
    TransposedMatrix& wm = ws.t_message[li];
    TransposedMatrix& wu = ws.t_update[li];
    transpose_into(layer.w_message, out, in + e_dim, wm);
    transpose_into(layer.w_update, out, in + out, wu);
    // Both messages of an edge share its features. Slot 2e is built from the source's embedding,
    // slot 2e+1 from the target's.
    for (uint64_t e = 0; e < m; ++e) {
      const float* fe = ws.f.data() + e * e_dim;
      affine(wm, layer.b_message.data(), hin + graph.edge_src[e] * in, in, fe, e_dim, msg.data() + 2 * e * out);
      affine(wm, layer.b_message.data(), hin + graph.edge_dst[e] * in, in, fe, e_dim, msg.data() + (2 * e + 1) * out);
    }
    std::vector<float>& agg = ws.agg[li];
    agg.assign(n * out, 0.0f);
    // Mean over adjacency entries. A self-loop counts twice, and a node with no edges keeps a zero
    // aggregate.
    for (uint64_t v = 0; v < n; ++v) {
      const uint64_t k = graph.degree(v);
      if (k == 0) continue;
      float* a = agg.data() + v * out;
      for (uint64_t i = graph.adj_offset[v]; i < graph.adj_offset[v + 1]; ++i) {
        const uint64_t u = graph.adj_node[i], e = graph.adj_edge[i];
        // v takes the message built from neighbour u's side of the edge.
        const float* src = msg.data() + (u == graph.edge_src[e] ? 2 * e : 2 * e + 1) * out;
        for (uint64_t r = 0; r < out; ++r) a[r] += src[r];
      }
      const float kf = static_cast<float>(k);
      for (uint64_t r = 0; r < out; ++r) a[r] /= kf;
    }
    std::vector<float>& hout = ws.h[li + 1];
    std::vector<float>& mask = ws.mask[li];
    hout.resize(n * out);
    mask.resize(n * out);
    for (uint64_t v = 0; v < n; ++v) {
      float* pre = hout.data() + v * out;
      affine(wu, layer.b_update.data(), hin + v * in, in, agg.data() + v * out, out, pre);
      for (uint64_t r = 0; r < out; ++r) {
        // The comparison is false for NaN, so a NaN pre-activation becomes 0 with mask 0.
        const bool pos = pre[r] > 0.0f;
        mask[v * out + r] = pos ? 1.0f : 0.0f;
        if (!pos) pre[r] = 0.0f;
      }
    }
  }

  const EdgeReadout& ro = gnn.edge_readout;
  const uint64_t h = ro.hidden;
  const float* emb = ws.h[n_layers].data();
  ws.a1.resize(m * h);
  ws.z.resize(m);
  ws.weight.resize(m);
  ws.vec_a.resize(2 * h);
  // The readout weights are transposed again on every call, since training changes them between
  // passes.
  transpose_into(ro.w1, h, ro.in, ws.t_readout1);
  transpose_into(ro.w2, 1, h, ws.t_readout2);
  for (uint64_t e = 0; e < m; ++e) {
    // [h[src] ; h[dst]] gathered, then the edge vector as the second part.
    std::copy_n(emb + graph.edge_src[e] * h, h, ws.vec_a.data());
    std::copy_n(emb + graph.edge_dst[e] * h, h, ws.vec_a.data() + h);
    float* a1 = ws.a1.data() + e * h;
    affine(ws.t_readout1, ro.b1.data(), ws.vec_a.data(), 2 * h, ws.f.data() + e * e_dim, e_dim, a1);
    for (uint64_t r = 0; r < h; ++r) {
      // Written as !(a1 > 0) so that NaN is also set to 0.
      if (!(a1[r] > 0.0f)) a1[r] = 0.0f;
    }
    float z;
    affine(ws.t_readout2, ro.b2.data(), a1, h, nullptr, 0, &z);
    ws.z[e] = z;
    ws.weight[e] = softplus_weight(z);
  }
}

core::Result<std::vector<double>> gnn_forward(const GnnPredecoder& gnn, const DetectorGraph& graph) {
  // Checks the graph, then runs the forward pass in a workspace leased for this thread, and copies
  // the weights out.
  if (core::Status s = gnn_check_graph(gnn, graph); !s.ok()) return s.error();
  core::ThreadLease<GnnWorkspace> ws;
  gnn_forward_checked(gnn, graph, *ws);
  return std::vector<double>(ws->weight.begin(), ws->weight.end());
}

core::Result<std::pair<std::vector<double>, std::vector<double>>> gnn_predict_with_node_probs(
    const GnnPredecoder& gnn, const DetectorGraph& graph) {
  auto weights = gnn_forward(gnn, graph);
  if (!weights.ok()) return weights.take_error();
  // Each edge adds to both endpoints, so a self-loop counts twice at its node.
  std::vector<double> sum(graph.n_nodes, 0.0), count(graph.n_nodes, 0.0);
  for (uint64_t e = 0; e < graph.n_edges; ++e) {
    for (uint64_t v : {graph.edge_src[e], graph.edge_dst[e]}) {
      sum[v] += (*weights)[e];
      count[v] += 1.0;
    }
  }
  std::vector<double> probs(graph.n_nodes);
  for (uint64_t v = 0; v < graph.n_nodes; ++v) {
    const double mean = count[v] > 0.0 ? sum[v] / count[v] : sum[v];
    // This is sigmoid(mean - 1): mean 1 gives 0.5, and a node with no edges (mean 0) gives about
    // 0.269.
    probs[v] = 1.0 / (std::exp(1.0 - mean) + 1.0);
  }
  return std::pair(std::move(weights).value(), std::move(probs));
}

core::Result<double> gnn_mse(const GnnPredecoder& gnn, std::span<const DetectorGraph> graphs,
                             std::span<const std::vector<double>> targets) {
  core::ThreadLease<GnnWorkspace> ws;
  double sum = 0.0;
  uint64_t total = 0;
  // Pairs up graphs and targets only as far as the shorter span. Within a graph only the first
  // min(targets, edges) weights are compared. Targets are not checked for NaN here.
  for (size_t i = 0; i < graphs.size() && i < targets.size(); ++i) {
    if (core::Status s = gnn_check_graph(gnn, graphs[i]); !s.ok()) return s.error();
    gnn_forward_checked(gnn, graphs[i], *ws);
    const uint64_t m = std::min<uint64_t>(targets[i].size(), ws->weight.size());
    for (uint64_t e = 0; e < m; ++e) {
      const double d = ws->weight[e] - targets[i][e];
      sum += d * d;
    }
    total += m;
  }
  // Nothing compared gives 0 rather than a division by zero.
  return total == 0 ? 0.0 : sum / static_cast<double>(total);
}

core::Result<TrainEnd> gnn_train(GnnPredecoder& gnn, std::span<const DetectorGraph> graphs,
                                 std::span<const std::vector<double>> targets, uint64_t n_epochs,
                                 const core::Cancel* cancel) {
  if (graphs.size() != targets.size()) {
    return core::invalid_input(fmt(kMsgGnnTargetsCount, graphs.size(), targets.size()));
  }
  // The rates are tested after narrowing to float, the precision the steps use.
  if (!std::isfinite(static_cast<float>(gnn.learning_rate))) {
    return core::invalid_input(fmt(kMsgGnnRateNotFinite, "learning_rate", gnn.learning_rate));
  }
  if (!std::isfinite(static_cast<float>(gnn.l2_lambda))) {
    return core::invalid_input(fmt(kMsgGnnRateNotFinite, "l2_lambda", gnn.l2_lambda));
  }
  for (size_t i = 0; i < graphs.size(); ++i) {
    // A graph whose target count differs from its edge count is skipped, both here and in
    // training.
    if (targets[i].size() != graphs[i].n_edges) continue;
    if (core::Status s = gnn_check_graph(gnn, graphs[i]); !s.ok()) return s.error();
    for (size_t e = 0; e < targets[i].size(); ++e) {
      if (std::isnan(targets[i][e])) return core::invalid_input(fmt(kMsgGnnTargetNaN, e, i));
    }
  }
  core::ThreadLease<GnnWorkspace> ws;
  for (uint64_t epoch = 0; epoch < n_epochs; ++epoch) {
    // Cancellation is checked only between epochs, so when n_epochs >= 1 the first epoch always
    // runs.
    if (epoch > 0 && cancel && cancel->requested()) return TrainEnd::kCancelled;
    // A snapshot at the start of each epoch. Divergence restores only that epoch's starting
    // weights, and earlier epochs' progress is kept.
    ws->saved_layers = gnn.layers;
    ws->saved_readout = gnn.edge_readout;
    for (size_t i = 0; i < graphs.size(); ++i) {
      if (targets[i].size() != graphs[i].n_edges) continue;
      gnn_forward_checked(gnn, graphs[i], *ws);
      backward(gnn, graphs[i], targets[i], *ws);
    }
    // Finiteness is checked once per epoch, after all of that epoch's graphs.
    if (!weights_finite(gnn)) {
      gnn.layers = ws->saved_layers;
      gnn.edge_readout = ws->saved_readout;
      return core::invalid_input(fmt(kMsgGnnDiverged, epoch));
    }
  }
  return TrainEnd::kCompleted;
}

// ---- Weights file -----------------------------------------------------------------------------

namespace {

template <class Vec>
struct NamedTensor {
  std::string name;
  std::vector<uint64_t> shape;
  Vec* values;
};

std::vector<uint64_t> matrix_shape(uint64_t rows, uint64_t cols) {
  // A matrix with any zero dimension is recorded as 0 x 0.
  if (rows == 0 || cols == 0) return {0, 0};
  return {rows, cols};
}

// The file's tensors in their fixed order, bound to the network's storage.
template <class G>
auto tensor_table(G& gnn) {
  using Vec = std::conditional_t<std::is_const_v<G>, const std::vector<float>, std::vector<float>>;
  std::vector<NamedTensor<Vec>> t;
  for (size_t i = 0; i < gnn.layers.size(); ++i) {
    auto& l = gnn.layers[i];
    const std::string p = fmt("layers.{}.", i);
    t.push_back({p + "w_message", matrix_shape(l.out, l.in + l.edge), &l.w_message});
    t.push_back({p + "b_message", {l.out}, &l.b_message});
    t.push_back({p + "w_update", matrix_shape(l.out, l.in + l.out), &l.w_update});
    t.push_back({p + "b_update", {l.out}, &l.b_update});
  }
  auto& r = gnn.edge_readout;
  t.push_back({"edge_readout.w1", matrix_shape(r.hidden, r.in), &r.w1});
  t.push_back({"edge_readout.b1", {r.hidden}, &r.b1});
  t.push_back({"edge_readout.w2", matrix_shape(1, r.hidden), &r.w2});
  t.push_back({"edge_readout.b2", {1}, &r.b2});
  return t;
}

}  // namespace

core::Status gnn_save(const GnnPredecoder& gnn, const std::string& path) {
  const auto table = tensor_table(gnn);
  std::vector<TensorOut> out;
  out.reserve(table.size());
  // Tensors are written in the table's order.
  for (const auto& t : table) out.push_back({t.name, t.shape, *t.values});
  return write_safetensors(path, out);
}

// Shapes come from gnn's current layers, so the network has to be built with matching widths
// first. The first pass checks every tensor and only the second pass writes, so any failure leaves
// gnn unchanged.
core::Status gnn_load(GnnPredecoder& gnn, const std::string& path) {
  auto file = read_safetensors(path);
  if (!file.ok()) return file.take_error();
  const auto table = tensor_table(gnn);
  std::vector<std::span<const uint8_t>> data(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& t = table[i];
    auto it = file->tensors.find(t.name);
    if (it == file->tensors.end()) return core::resource_error(fmt(kMsgGnnTensorNotFound, t.name));
    const TensorInfo& info = it->second;
    if (info.dtype != "F64") return core::resource_error(fmt(kMsgGnnDtype, t.name, "F64", info.dtype));
    if (info.shape != t.shape) {
      return core::resource_error(fmt(kMsgGnnShape, t.name, core::Shape(t.shape), core::Shape(info.shape)));
    }
    // The data's offset from the start of the file has to be a multiple of 8. For example, an
    // offset of 1004 is rejected.
    if ((file->data_start + info.begin) % alignof(double) != 0) {
      return core::resource_error(fmt(kMsgDeserialize, fmt("misaligned data of tensor '{}': it starts at byte {} of the file, not a multiple of 8",
                                                           t.name, file->data_start + info.begin)));
    }
    data[i] = file->data(info);
    // The byte count has to match the element count: a 64 x 18 w_message needs 1152 x 8 = 9216
    // bytes.
    if (data[i].size() != t.values->size() * sizeof(double)) {
      return core::resource_error(fmt(kMsgGnnShape, t.name, core::Shape(t.shape), core::Shape(info.shape)));
    }
    for (size_t k = 0; k < t.values->size(); ++k) {
      double v;
      std::memcpy(&v, data[i].data() + k * sizeof v, sizeof v);
      // Values are narrowed before the finiteness test, so a double outside float range is
      // rejected.
      if (!std::isfinite(static_cast<float>(v))) return core::resource_error(fmt(kMsgGnnValue, t.name, k));
    }
  }
  for (size_t i = 0; i < table.size(); ++i) {
    std::vector<float>& values = *table[i].values;
    for (size_t k = 0; k < values.size(); ++k) {
      double v;
      std::memcpy(&v, data[i].data() + k * sizeof v, sizeof v);
      values[k] = static_cast<float>(v);
    }
  }
  return core::Status::success();
}

}  // namespace sylvix::neural
