/*
 * Builds freshly initialised layers: each maker sizes its matrices from the widths, zeroes the
 * biases and fills the weights from a wyrand generator seeded only from those widths, so equal
 * widths always give equal starting weights.
 */
#include "neural/gnn_layers.h"

#include <cmath>

namespace sylvix::neural {

void fill_he_uniform_f32(Wyrand& rng, std::span<float> w, uint64_t fan_in) {
  // For fan_in 8 the scale is sqrt(0.25) = 0.5, so every weight lies in [-0.5, 0.5).
  const float scale = std::sqrt(2.0f / static_cast<float>(fan_in));
  for (float& x : w) x = scale * (2.0f * rng.unit_f32() - 1.0f);
}

MessageLayer make_message_layer(uint64_t in, uint64_t edge, uint64_t hidden) {
  MessageLayer l;
  l.out = hidden;
  l.in = in;
  l.edge = edge;
  l.w_message.resize(hidden * (in + edge));
  l.b_message.assign(hidden, 0.0f);
  l.w_update.resize(hidden * (in + hidden));
  l.b_update.assign(hidden, 0.0f);
  Wyrand rng{(hidden ^ 0x9e3779b96e684f51ull) ^ ((in + edge) << 32)};
  fill_he_uniform_f32(rng, l.w_message, in + edge);
  // w_update continues the same stream after w_message, so the two matrices never share draws.
  fill_he_uniform_f32(rng, l.w_update, hidden + in);
  return l;
}

EdgeReadout make_edge_readout(uint64_t hidden, uint64_t edge) {
  EdgeReadout r;
  r.in = 2 * hidden + edge;
  r.hidden = hidden;
  r.out = 1;
  r.w1.resize(hidden * r.in);
  r.b1.assign(hidden, 0.0f);
  r.w2.resize(hidden);
  r.b2.assign(1, 0.0f);
  Wyrand rng{hidden ^ (r.in << 32) ^ 0x9e3779b92a2c0b9dull};
  fill_he_uniform_f32(rng, r.w1, r.in);
  fill_he_uniform_f32(rng, r.w2, hidden);
  return r;
}

}  // namespace sylvix::neural
