// The pieces of the graph predecoder: the wyrand generator that initialises every network of the
// library deterministically, dense single-precision matrices stored row by row, the
// message-passing layer and the edge readout.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sylvix::neural {

// wyrand: a 64-bit state advanced by a constant, mixed through one 128-bit product.
struct Wyrand {
  uint64_t state = 0;
  uint64_t next() {
    state += 0x2d358dccaa6c78a5ull;
    const uint64_t x = state ^ 0x8bb84b93962eacc9ull;
    const unsigned __int128 t = static_cast<unsigned __int128>(x) * state;
    return (static_cast<uint64_t>(t >> 64) ^ static_cast<uint64_t>(t)) >> 1;
  }
  // u in [0, 1) formed in single precision (a draw that rounds up to 1 is drawn again).
  float unit_f32() {
    for (;;) {
      const float u = static_cast<float>(next()) * 0x1p-63f;
      if (u < 1.0f) return u;
    }
  }
  // u in [0, 1) formed in double precision.
  double unit_f64() {
    for (;;) {
      const double u = static_cast<double>(next()) * 0x1p-63;
      if (u < 1.0) return u;
    }
  }
};

// Fills rows x fan_in weights, row by row: sqrt(2 / fan_in) x (2u - 1), all in single precision.
void fill_he_uniform_f32(Wyrand& rng, std::span<float> w, uint64_t fan_in);

// A message-passing layer: messages from [neighbour ; edge] and an update from [own ; mean message].
struct MessageLayer {
  uint64_t out = 0;   // h
  uint64_t in = 0;    // node width entering the layer
  uint64_t edge = 0;  // edge width
  std::vector<float> w_message;  // out x (in + edge)
  std::vector<float> b_message;  // out
  std::vector<float> w_update;   // out x (in + out)
  std::vector<float> b_update;   // out
  bool operator==(const MessageLayer&) const = default;
};

// Per edge: [source ; target ; edge] -> hidden ReLU -> one value.
struct EdgeReadout {
  uint64_t in = 0;      // 2h + e
  uint64_t hidden = 0;  // h
  uint64_t out = 1;
  std::vector<float> w1;  // hidden x in
  std::vector<float> b1;  // hidden
  std::vector<float> w2;  // 1 x hidden
  std::vector<float> b2;  // 1
  bool operator==(const EdgeReadout&) const = default;
};

MessageLayer make_message_layer(uint64_t in, uint64_t edge, uint64_t hidden);
EdgeReadout make_edge_readout(uint64_t hidden, uint64_t edge);

}  // namespace sylvix::neural
