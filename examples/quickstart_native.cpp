// Native quick-start: samples bit-flip noise on small codes, solves each syndrome over GF(2)
// and reports how often the correction reproduces the syndrome, the logical error rate and the
// time per shot. GF(2) elimination returns *a* solution, not the most likely one, so its
// logical error rate is the baseline the matching and Union-Find decoders improve on.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "algebraic/gf2.h"
#include "core/utils.h"

using namespace sylvix;

namespace {

struct Row {
  std::string code;
  uint32_t n_checks, n_qubits;
  double p;
  int shots;
  double parity_ok, ler, us_per_shot;
  std::string sample;
};

// Ring and repetition codes have a single non-trivial kernel element (all ones), so a residual
// error that is not zero is a logical error.
Row run(const std::string& name, const core::GeneratedCode& code, double p, int shots, std::mt19937_64& rng) {
  std::bernoulli_distribution flip(p);
  const uint32_t n = code.n_qubits;
  const size_t m = code.checks.n_checks();
  std::vector<uint8_t> error(n), syndrome(m);
  int parity_ok = 0, logical = 0;
  double total_us = 0;
  std::string sample;
  for (int s = 0; s < shots; ++s) {
    for (auto& e : error) e = flip(rng);
    for (size_t c = 0; c < m; ++c) {
      uint8_t bit = 0;
      for (uint32_t q : code.checks.check(c)) bit ^= error[q];
      syndrome[c] = bit;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto correction = algebraic::gf2_solve(code.checks, n, syndrome);
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (!correction) continue;
    bool ok = true;
    for (size_t c = 0; c < m; ++c) {
      uint8_t bit = 0;
      for (uint32_t q : code.checks.check(c)) bit ^= (*correction)[q];
      ok = ok && bit == syndrome[c];
    }
    parity_ok += ok;
    bool residual = false;
    for (uint32_t q = 0; q < n; ++q) residual = residual || (error[q] != (*correction)[q]);
    logical += residual;
    if (s == 0) {
      for (uint8_t b : *correction) sample += static_cast<char>('0' + b);
    }
  }
  return {name, static_cast<uint32_t>(m), n, p, shots, 1.0 * parity_ok / shots, 1.0 * logical / shots,
          total_us / shots, sample};
}

}  // namespace

int main() {
  std::mt19937_64 rng(2026);
  std::vector<Row> rows;
  for (uint32_t d : {5u, 9u, 15u}) {
    rows.push_back(run("repetition d=" + std::to_string(d), core::generate_repetition_code_checks(d).value(), 0.05,
                       20000, rng));
  }
  rows.push_back(run("ring d=3 (9 qubits)", core::generate_ring_code_checks(3).value(), 0.05, 20000, rng));
  std::printf("GF(2) solve on sampled bit-flip noise\n");
  std::printf("%-22s %7s %7s %6s %7s %10s %8s %10s  %s\n", "code", "checks", "qubits", "p", "shots", "parity ok",
              "LER", "us/shot", "first correction");
  for (const Row& r : rows) {
    std::printf("%-22s %7u %7u %6.3f %7d %9.1f%% %8.4f %10.3f  %s\n", r.code.c_str(), r.n_checks, r.n_qubits, r.p,
                r.shots, 100 * r.parity_ok, r.ler, r.us_per_shot, r.sample.c_str());
  }
  return 0;
}
