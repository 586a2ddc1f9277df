// Gauss-Jordan elimination over GF(2) on bit-packed rows.
#include "algebraic/gf2.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sylvix::algebraic {
namespace {

inline constexpr uint64_t kUnassigned = ~uint64_t{0};
inline constexpr size_t kBlockRows = 256;

size_t words_per_row(uint32_t n_qubits) { return (static_cast<size_t>(n_qubits) + 1 + 63) / 64; }

// dst ^= src over len words, two words per vector operation whatever the optimisation level.
inline void xor_words(uint64_t* __restrict dst, const uint64_t* __restrict src, size_t len) {
  using Pair = uint64_t __attribute__((vector_size(16)));
  size_t k = 0;
  for (; k + 2 <= len; k += 2) {
    Pair a;
    Pair b;
    std::memcpy(&a, dst + k, sizeof a);
    std::memcpy(&b, src + k, sizeof b);
    a ^= b;
    std::memcpy(dst + k, &a, sizeof a);
  }
  if (k < len) dst[k] ^= src[k];
}

// Sizes only grow, so a call refills the prefix it uses and allocates nothing once grown.
template <class T>
T* grow_and_fill(std::vector<T>& v, size_t n, T value) {
  if (v.size() < n) v.resize(n);
  std::fill_n(v.data(), n, value);
  return v.data();
}

// Builds the augmented rows: column bits flipped per listed qubit (repeats cancel, indices
// >= n_qubits skipped), syndrome bit at n_qubits. `col` maps a qubit to its column.
template <class ColOf>
void build_rows(const core::CheckList& checks, uint32_t n_qubits, std::span<const uint8_t> syndrome, size_t n_rows,
                size_t w, uint64_t* m, ColOf col) {
  const size_t syn_word = n_qubits / 64;
  const uint64_t syn_mask = uint64_t{1} << (n_qubits % 64);
  for (size_t r = 0; r < n_rows; ++r) {
    uint64_t* row = m + r * w;
    for (uint32_t q : checks.check(r)) {
      if (q >= n_qubits) continue;
      const uint64_t c = col(q);
      row[c / 64] ^= uint64_t{1} << (c % 64);
    }
    if (syndrome[r] & 1u) row[syn_word] |= syn_mask;
  }
}

// Reduces the rows to reduced row-echelon form, recording the pivot row of every pivot column
// (pivot_row must hold -1 for every column on entry). Returns false when a zero row carries a
// syndrome bit, i.e. the system has no solution.
bool eliminate(uint64_t* __restrict m, size_t n_rows, size_t w, uint32_t n_cols, int64_t* pivot_row) {
  size_t t = 0;
  for (uint32_t c = 0; c < n_cols && t < n_rows; ++c) {
    const size_t cw = c / 64;
    const uint64_t mask = uint64_t{1} << (c % 64);
    size_t p = t;
    while (p < n_rows && !(m[p * w + cw] & mask)) ++p;
    if (p == n_rows) continue;  // free column
    uint64_t* __restrict pivot = m + t * w;
    if (p != t) std::swap_ranges(pivot, pivot + w, m + p * w);
    // The pivot row is zero in every column before c (earlier pivots were cleared from it and
    // earlier free columns are zero in all rows from their t onward), so words before cw stay.
    // Rows with bit c set are collected branch-free a block at a time: on dense matrices the
    // test is a coin flip, and mispredicting it cost more than the XORs themselves.
    const uint64_t* __restrict src = pivot + cw;
    const size_t len = w - cw;
    const unsigned shift = c % 64;
    for (size_t start = 0; start < n_rows; start += kBlockRows) {
      const size_t end = std::min(n_rows, start + kBlockRows);
      uint32_t hits[kBlockRows];
      size_t n_hits = 0;
      for (size_t j = start; j < end; ++j) {
        hits[n_hits] = static_cast<uint32_t>(j - start);
        n_hits += ((m[j * w + cw] >> shift) & 1u) & static_cast<size_t>(j != t);
      }
      for (size_t h = 0; h < n_hits; ++h) xor_words(m + (start + hits[h]) * w + cw, src, len);
    }
    pivot_row[c] = static_cast<int64_t>(t);
    ++t;
  }
  const size_t syn_word = n_cols / 64;
  const uint64_t syn_mask = uint64_t{1} << (n_cols % 64);
  for (size_t r = t; r < n_rows; ++r) {
    if (m[r * w + syn_word] & syn_mask) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> gf2_solve(const core::CheckList& checks, uint32_t n_qubits,
                                              std::span<const uint8_t> syndrome) {
  const size_t n_rows = checks.n_checks();
  if (syndrome.size() < n_rows) return std::nullopt;
  // Fallback paths call this once per shot; per-thread scratch keeps them allocation-free.
  thread_local Gf2Workspace ws;
  const size_t w = words_per_row(n_qubits);
  uint64_t* m = grow_and_fill<uint64_t>(ws.words, n_rows * w, 0);
  int64_t* pivot_row = grow_and_fill<int64_t>(ws.pivot_row, n_qubits, -1);
  build_rows(checks, n_qubits, syndrome, n_rows, w, m, [](uint32_t q) { return uint64_t{q}; });
  if (!eliminate(m, n_rows, w, n_qubits, pivot_row)) return std::nullopt;

  std::vector<uint8_t> x(n_qubits, 0);
  const size_t syn_word = n_qubits / 64;
  const unsigned syn_shift = n_qubits % 64;
  for (uint32_t c = 0; c < n_qubits; ++c) {
    const int64_t r = pivot_row[c];
    if (r >= 0) x[c] = static_cast<uint8_t>((m[static_cast<size_t>(r) * w + syn_word] >> syn_shift) & 1u);
  }
  return x;
}

bool gf2_solve_ordered(const core::CheckList& checks, uint32_t n_qubits, std::span<const uint8_t> syndrome,
                       size_t n_rows, std::span<const uint32_t> order, std::span<const uint8_t> seed,
                       Gf2Workspace& workspace, std::span<uint8_t> output) {
  if (n_rows > checks.n_checks() || syndrome.size() < n_rows || order.size() != n_qubits ||
      seed.size() < n_qubits || output.size() < n_qubits) {
    return false;
  }
  uint64_t* col_of = grow_and_fill(workspace.col_of_qubit, n_qubits, kUnassigned);
  for (size_t k = 0; k < n_qubits; ++k) {
    const uint32_t q = order[k];
    if (q >= n_qubits || col_of[q] != kUnassigned) return false;  // not a permutation
    col_of[q] = k;
  }

  const size_t w = words_per_row(n_qubits);
  // One extra row after the matrix holds the values of the free columns.
  uint64_t* m = grow_and_fill<uint64_t>(workspace.words, (n_rows + 1) * w, 0);
  int64_t* pivot_row = grow_and_fill<int64_t>(workspace.pivot_row, n_qubits, -1);
  uint8_t* value = grow_and_fill<uint8_t>(workspace.solution, n_qubits, 0);
  build_rows(checks, n_qubits, syndrome, n_rows, w, m, [col_of](uint32_t q) { return col_of[q]; });
  if (!eliminate(m, n_rows, w, n_qubits, pivot_row)) return false;

  uint64_t* free_values = m + n_rows * w;
  for (uint32_t k = 0; k < n_qubits; ++k) {
    if (pivot_row[k] < 0 && (seed[order[k]] & 1u)) {
      value[k] = 1;
      free_values[k / 64] |= uint64_t{1} << (k % 64);
    }
  }
  // A pivot row is zero at every other pivot column, so its parity against the free values
  // (which hold no syndrome bit) is exactly what the free columns contribute.
  const size_t syn_word = n_qubits / 64;
  const unsigned syn_shift = n_qubits % 64;
  for (uint32_t k = 0; k < n_qubits; ++k) {
    const int64_t r = pivot_row[k];
    if (r < 0) continue;
    const uint64_t* row = m + static_cast<size_t>(r) * w;
    unsigned parity = static_cast<unsigned>((row[syn_word] >> syn_shift) & 1u);
    for (size_t i = 0; i < w; ++i) parity ^= static_cast<unsigned>(std::popcount(row[i] & free_values[i])) & 1u;
    value[k] = static_cast<uint8_t>(parity);
  }
  for (uint32_t k = 0; k < n_qubits; ++k) output[order[k]] = value[k];
  return true;
}

void gf2_free_column_dependents(const Gf2Workspace& workspace, uint32_t n_qubits, std::span<const uint32_t> order,
                                uint32_t free_position, std::vector<uint32_t>& out) {
  // The matrix is in reduced row-echelon form: a pivot's value is its row's syndrome bit plus the
  // row's bits at the free columns times their values.
  const size_t w = words_per_row(n_qubits);
  const uint64_t mask = uint64_t{1} << (free_position % 64);
  const size_t word = free_position / 64;
  for (uint32_t k = 0; k < n_qubits; ++k) {
    const int64_t r = workspace.pivot_row[k];
    if (r >= 0 && (workspace.words[static_cast<size_t>(r) * w + word] & mask)) out.push_back(order[k]);
  }
}

}  // namespace sylvix::algebraic
