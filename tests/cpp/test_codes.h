// Small codes and syndrome helpers shared by the decoder tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/utils.h"

namespace sylvix::testing {

using Bytes = std::vector<uint8_t>;
using Nested = std::vector<std::vector<uint32_t>>;

// Checks (i, i + 1): n qubits, n - 1 checks, both end qubits on the boundary.
inline Nested chain_checks(uint32_t n) {
  Nested c;
  for (uint32_t i = 0; i + 1 < n; ++i) c.push_back({i, i + 1});
  return c;
}

// Checks (i, i + 1 mod n): no boundary.
inline Nested ring_checks(uint32_t n) {
  Nested c;
  for (uint32_t i = 0; i < n; ++i) c.push_back({i, (i + 1) % n});
  return c;
}

// rows x cols grid of checks; a qubit on every edge between neighbours and one boundary qubit at
// both ends of each row, so every qubit touches one or two checks and every syndrome is reachable.
inline Nested grid_checks(uint32_t rows, uint32_t cols) {
  Nested c(rows * cols);
  uint32_t q = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    c[r * cols].push_back(q++);
    for (uint32_t j = 0; j + 1 < cols; ++j) {
      c[r * cols + j].push_back(q);
      c[r * cols + j + 1].push_back(q++);
    }
    c[r * cols + cols - 1].push_back(q++);
  }
  for (uint32_t r = 0; r + 1 < rows; ++r) {
    for (uint32_t j = 0; j < cols; ++j) {
      c[r * cols + j].push_back(q);
      c[(r + 1) * cols + j].push_back(q++);
    }
  }
  return c;
}

// Z checks of the rotated planar code of distance d; qubit (r, c) is r * d + c. Every qubit
// touches at most two of them; qubits on the top and bottom rows touch the boundary.
inline core::CheckList rotated_planar_z(uint32_t d) {
  core::CheckList checks;
  const int n = static_cast<int>(d);
  for (int r = -1; r < n; ++r) {
    for (int c = -1; c < n; ++c) {
      if ((((r + c) % 2) + 2) % 2 != 0) continue;
      const bool bulk = r >= 0 && r < n - 1 && c >= 0 && c < n - 1;
      const bool side = (c == -1 || c == n - 1) && r >= 0 && r < n - 1;
      if (!bulk && !side) continue;
      std::vector<uint32_t> q;
      for (int dr = 0; dr < 2; ++dr)
        for (int dc = 0; dc < 2; ++dc) {
          const int rr = r + dr, cc = c + dc;
          if (rr >= 0 && rr < n && cc >= 0 && cc < n) q.push_back(static_cast<uint32_t>(rr * n + cc));
        }
      checks.push_check(std::span<const uint32_t>(q));
    }
  }
  return checks;
}

// The syndrome of x (bit 0 of every byte; qubits beyond x count as 0).
inline Bytes parity(const core::CheckList& checks, const Bytes& x) {
  Bytes s(checks.n_checks(), 0);
  for (size_t c = 0; c < checks.n_checks(); ++c) {
    for (uint32_t q : checks.check(c)) s[c] ^= static_cast<uint8_t>(q < x.size() && (x[q] & 1u));
  }
  return s;
}

// Whether a residual error with zero syndrome on rotated_planar_z(d) is a logical operator: its
// boundary qubits lie on the top and bottom rows, so a logical runs down a column and crosses
// row 0 an odd number of times, while every stabiliser crosses it evenly.
inline bool flips_logical(uint32_t d, std::span<const uint8_t> residual) {
  uint8_t crossing = 0;
  for (uint32_t c = 0; c < d; ++c) crossing ^= residual[c] & 1u;
  return crossing != 0;
}

// Calls fn(error) for every error of weight 1 .. max_weight on n qubits (one byte per qubit).
template <class Fn>
void for_each_error_up_to(size_t n, size_t max_weight, Fn&& fn) {
  Bytes error(n, 0);
  // Depth-first over increasing qubit positions: every subset of size <= max_weight once.
  auto extend = [&](auto&& self, size_t from, size_t weight) -> void {
    for (size_t q = from; q < n; ++q) {
      error[q] = 1;
      fn(static_cast<const Bytes&>(error));
      if (weight + 1 < max_weight) self(self, q + 1, weight + 1);
      error[q] = 0;
    }
  };
  extend(extend, 0, 0);
}

inline Bytes parity(const Nested& checks, const Bytes& x) { return parity(core::CheckList::from_nested(checks), x); }

// Decodes every error of weight up to (d - 1) / 2 on rotated_planar_z(d) with decode(syndrome)
// -> correction and counts the ones not corrected: a syndrome left over, or a logical operator
// completed. A decoder that reaches the code distance leaves none.
template <class Decode>
size_t uncorrected_within_distance(uint32_t d, Decode&& decode) {
  const core::CheckList code = rotated_planar_z(d);
  const size_t n = size_t{d} * d;
  size_t failures = 0;
  for_each_error_up_to(n, (d - 1) / 2, [&](const Bytes& error) {
    const Bytes s = parity(code, error);
    Bytes residual = decode(s);
    if (residual.size() != n || parity(code, residual) != s) {
      ++failures;
      return;
    }
    for (size_t q = 0; q < n; ++q) residual[q] ^= error[q];
    failures += flips_logical(d, residual) ? 1 : 0;
  });
  return failures;
}

// The low n bits of mask, one byte each.
inline Bytes bits(uint64_t mask, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((mask >> i) & 1);
  return b;
}

}  // namespace sylvix::testing
