/*
 * Builds, runs and trains a network of three dense layers whose weights all live in one
 * NeuralPredecoder. make_neural_predecoder sizes the six arrays and fills the weights from a
 * generator seeded by the widths. neural_predict copies a syndrome into a Pass, forward fills it
 * layer by layer, and neural_decode thresholds the outputs. neural_train reuses one Pass for every
 * sample and updates the layers from the output back, so each sample's gradients see the weights
 * left by the sample before it.
 */
#include "neural/neural_predecoder.h"

#include <algorithm>
#include <cmath>

#include "core/format.h"
#include "neural/gnn_layers.h"

namespace sylvix::neural {

namespace {

using core::fmt;

// Each weight is scale * (2u - 1) for u from rng.unit_f64(), centred on zero with scale sqrt(2 /
// fan_in); a fan_in of 8 gives scale 0.5. A zero fan_in would make scale infinite, but the
// caller's vector is then empty, so no weight takes that value.
void fill_weights(Wyrand& rng, std::vector<float>& w, uint64_t fan_in) {
  const float scale = std::sqrt(2.0f / static_cast<float>(fan_in));
  for (float& x : w) x = scale * static_cast<float>(2.0 * rng.unit_f64() - 1.0);
}

// leaky_slope is the derivative of leaky: 1 for z > 0 and 0.01 otherwise, including at exactly
// zero.
inline float leaky(float z) { return z > 0.0f ? z : 0.01f * z; }
inline float leaky_slope(float z) { return z > 0.0f ? 1.0f : 0.01f; }

// z[r] = clamp(W[r] . x + b[r], -50, 50), the sum in index order from negative zero.
void layer(const std::vector<float>& w, const std::vector<float>& b, const float* x, uint64_t n_in, float* z,
           uint64_t n_out) {
  for (uint64_t r = 0; r < n_out; ++r) {
    const float* row = w.data() + r * n_in;
    float acc = -0.0f;
    for (uint64_t k = 0; k < n_in; ++k) acc += row[k] * x[k];
    // The clamp bounds every pre-activation to ±50 before the leaky layers and the sigmoid see it.
    z[r] = std::clamp(acc + b[r], -50.0f, 50.0f);
  }
}

// exp is only ever taken of a non-positive argument, so it cannot overflow, and both branches
// equal 1 / (1 + e^-z).
float sigmoid(float z) {
  if (z >= 0.0f) return 1.0f / (std::exp(-z) + 1.0f);
  const float e = std::exp(z);
  return e / (e + 1.0f);
}

// Scratch for one sample: x is the input, z1/z2 the pre-activations, a1/a2 the hidden activations
// and y the sigmoid outputs. t, d3, g2, d2 and g1 hold the target, the output error, the gradients
// reaching each hidden layer and the second layer's delta, and only training uses them.
struct Pass {
  std::vector<float> x, z1, a1, z2, a2, y, t, d3, g2, d2, g1;
};

// Expects p.x to hold n_input values. It resizes the other forward buffers so one Pass serves
// repeated calls, and it leaves z1, z2, a1 and a2 in place for backpropagation.
void forward(const NeuralPredecoder& net, Pass& p) {
  p.z1.resize(net.n_hidden1);
  p.a1.resize(net.n_hidden1);
  p.z2.resize(net.n_hidden2);
  p.a2.resize(net.n_hidden2);
  p.y.resize(net.n_output);
  layer(net.w1, net.b1, p.x.data(), net.n_input, p.z1.data(), net.n_hidden1);
  for (uint64_t i = 0; i < net.n_hidden1; ++i) p.a1[i] = leaky(p.z1[i]);
  layer(net.w2, net.b2, p.a1.data(), net.n_hidden1, p.z2.data(), net.n_hidden2);
  for (uint64_t j = 0; j < net.n_hidden2; ++j) p.a2[j] = leaky(p.z2[j]);
  layer(net.w3, net.b3, p.a2.data(), net.n_hidden2, p.y.data(), net.n_output);
  for (float& v : p.y) v = sigmoid(v);
}

bool finite(const NeuralPredecoder& n) {
  for (const std::vector<float>* v : {&n.w1, &n.b1, &n.w2, &n.b2, &n.w3, &n.b3}) {
    if (!std::all_of(v->begin(), v->end(), [](float x) { return std::isfinite(x); })) return false;
  }
  return true;
}

}  // namespace

core::Result<NeuralPredecoder> make_neural_predecoder(uint64_t n_input, uint64_t n_output,
                                                      std::optional<uint64_t> n_hidden1,
                                                      std::optional<uint64_t> n_hidden2) {
  using U = unsigned __int128;
  // The sum is taken in 128 bits so it cannot wrap; n_input 24 and n_output 12 give half = 18.
  const uint64_t half = static_cast<uint64_t>((U{n_input} + n_output) / 2);
  const uint64_t h1 = n_hidden1.value_or(half), h2 = n_hidden2.value_or(half);
  // Counts weights plus biases in 128 bits so the limit check sees the true total. Widths 24, 18,
  // 18, 12 give 432 + 324 + 216 + 18 + 18 + 12 = 1020. Once the check passes, every 64-bit product
  // below stays under 2^26.
  const U total = U{h1} * n_input + U{h2} * h1 + U{n_output} * h2 + U{h1} + h2 + n_output;
  if (total > kMaxNeuralWeights) return core::invalid_input(fmt(kMsgNeuralTooLarge, n_input, n_output, h1, h2, kMaxNeuralWeights));
  NeuralPredecoder net;
  net.n_input = n_input;
  net.n_hidden1 = h1;
  net.n_hidden2 = h2;
  net.n_output = n_output;
  net.w1.resize(h1 * n_input);
  net.w2.resize(h2 * h1);
  net.w3.resize(n_output * h2);
  net.b1.assign(h1, 0.0f);
  net.b2.assign(h2, 0.0f);
  net.b3.assign(n_output, 0.0f);
  // The seed is built from the four widths alone, so no other input influences the starting
  // weights.
  Wyrand rng{h2 ^ (n_input << 48) ^ (n_output << 32) ^ (h1 << 16) ^ 0x9e3779b97f4a7c15ull};
  fill_weights(rng, net.w1, n_input);
  fill_weights(rng, net.w2, h1);
  fill_weights(rng, net.w3, h2);
  return net;
}

core::Result<std::vector<double>> neural_predict(const NeuralPredecoder& net, std::span<const uint8_t> syndrome) {
  if (syndrome.size() != net.n_input) {
    return core::invalid_input(fmt(kMsgNeuralSyndromeLength, syndrome.size(), net.n_input));
  }
  Pass p;
  // Each syndrome byte becomes a float of its integer value.
  p.x.assign(syndrome.begin(), syndrome.end());
  forward(net, p);
  return std::vector<double>(p.y.begin(), p.y.end());
}

core::Result<std::vector<uint8_t>> neural_decode(const NeuralPredecoder& net, std::span<const uint8_t> syndrome) {
  auto y = neural_predict(net, syndrome);
  if (!y.ok()) return y.take_error();
  std::vector<uint8_t> out(y->size());
  // A probability of exactly 0.5 decodes to 1.
  for (size_t o = 0; o < out.size(); ++o) out[o] = (*y)[o] >= 0.5 ? 1 : 0;
  return out;
}

core::Status neural_train(NeuralPredecoder& net, std::span<const uint8_t> syndromes,
                          std::span<const uint8_t> corrections, uint64_t n_epochs, double learning_rate,
                          const core::Cancel* cancel) {
  // NaN has to be refused here because std::clamp below would return it unchanged.
  if (std::isnan(learning_rate)) return core::invalid_input(kMsgNeuralRateNaN);
  const uint64_t ni = net.n_input, h1 = net.n_hidden1, h2 = net.n_hidden2, no = net.n_output;
  // Zero widths or zero epochs return success without touching the network.
  if (ni == 0 || h1 == 0 || h2 == 0 || no == 0 || n_epochs == 0) return core::Status::success();
  if (syndromes.empty() || syndromes.size() % ni != 0) return core::Status::success();
  const uint64_t n = syndromes.size() / ni;
  // The product is taken in 128 bits so a huge sample count cannot wrap past the check.
  // Corrections longer than n * no are accepted, and the extra bytes are ignored.
  if (static_cast<unsigned __int128>(n) * no > corrections.size()) return core::Status::success();
  // Rates above 1, infinity included, become 1; zero, negative or tinier rates become 1e-8.
  const float eta = static_cast<float>(std::clamp(learning_rate, 1e-8, 1.0));

  Pass p;
  p.x.resize(ni);
  p.t.resize(no);
  p.d3.resize(no);
  p.g2.resize(h2);
  p.d2.resize(h2);
  p.g1.resize(h1);
  NeuralPredecoder saved;
  for (uint64_t epoch = 0; epoch < n_epochs; ++epoch) {
    // Cancellation is polled only from the second epoch on, so training always completes at least
    // one full epoch.
    if (epoch > 0 && cancel && cancel->requested()) break;
    // A snapshot is taken at the start of every epoch and restored if that epoch ends with a
    // non-finite weight.
    saved = net;
    for (uint64_t s = 0; s < n; ++s) {
      // Sample s starts at byte s*ni of syndromes and at byte s*no of corrections.
      for (uint64_t k = 0; k < ni; ++k) p.x[k] = static_cast<float>(syndromes[s * ni + k]);
      for (uint64_t o = 0; o < no; ++o) p.t[o] = static_cast<float>(corrections[s * no + o]);
      forward(net, p);
      // For sigmoid outputs under cross-entropy, y - t is the gradient with respect to the
      // pre-sigmoid output.
      for (uint64_t o = 0; o < no; ++o) p.d3[o] = p.y[o] - p.t[o];
      // The error is passed back through w3 before w3 is updated, so the hidden gradient uses the
      // weights this sample's forward pass saw.
      for (uint64_t j = 0; j < h2; ++j) {
        float acc = -0.0f;
        for (uint64_t o = 0; o < no; ++o) acc += net.w3[o * h2 + j] * p.d3[o];
        p.g2[j] = acc;
      }
      for (uint64_t o = 0; o < no; ++o) {
        const float step = p.d3[o] * eta;
        float* row = net.w3.data() + o * h2;
        for (uint64_t j = 0; j < h2; ++j) row[j] -= step * p.a2[j];
        net.b3[o] -= step;
      }
      for (uint64_t j = 0; j < h2; ++j) p.d2[j] = p.g2[j] * leaky_slope(p.z2[j]);
      // Like g2, g1 is read through w2 before the w2 update that follows.
      for (uint64_t i = 0; i < h1; ++i) {
        float acc = -0.0f;
        for (uint64_t j = 0; j < h2; ++j) acc += net.w2[j * h1 + i] * p.d2[j];
        p.g1[i] = acc;
      }
      for (uint64_t j = 0; j < h2; ++j) {
        const float step = p.d2[j] * eta;
        float* row = net.w2.data() + j * h1;
        for (uint64_t i = 0; i < h1; ++i) row[i] -= step * p.a1[i];
        net.b2[j] -= step;
      }
      for (uint64_t i = 0; i < h1; ++i) {
        const float step = p.g1[i] * leaky_slope(p.z1[i]) * eta;
        float* row = net.w1.data() + i * ni;
        for (uint64_t k = 0; k < ni; ++k) row[k] -= step * p.x[k];
        net.b1[i] -= step;
      }
    }
    // This check runs once per epoch, after all samples; the epoch in the message counts from
    // zero.
    if (!finite(net)) {
      net = std::move(saved);
      return core::invalid_input(fmt(kMsgNeuralDiverged, epoch));
    }
  }
  return core::Status::success();
}

}  // namespace sylvix::neural
