// Solving H x = s over GF(2) with bit-packed dense rows (64-bit words, bit j of a row in
// word j / 64 at position j % 64; bit n_qubits is the augmented syndrome column).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/utils.h"

namespace sylvix::algebraic {

// Reusable working memory for gf2_solve_ordered: grows to the largest system seen, never shrinks,
// carries nothing between calls.
struct Gf2Workspace {
  std::vector<uint64_t> words;       // (n_rows + 1) * words_per_row: the matrix and the free values
  std::vector<uint64_t> col_of_qubit;
  std::vector<int64_t> pivot_row;    // per column, -1 for none
  std::vector<uint8_t> solution;     // per column
};

// Any solution with free variables 0, or nullopt when the syndrome is outside the column space.
// `syndrome` must hold at least checks.n_checks() bytes; bit 0 of each byte is read.
std::optional<std::vector<uint8_t>> gf2_solve(const core::CheckList& checks, uint32_t n_qubits,
                                              std::span<const uint8_t> syndrome);

// Solution whose pivots follow `order` (column k is qubit order[k], a permutation of
// 0..n_qubits-1) and whose free variables take seed[qubit] & 1. Uses the first n_rows checks.
// On success writes output[q] for every qubit and returns true; on failure writes nothing.
// Returns false without touching anything else when the inputs are too short or order is not a permutation.
bool gf2_solve_ordered(const core::CheckList& checks, uint32_t n_qubits, std::span<const uint8_t> syndrome,
                       size_t n_rows, std::span<const uint32_t> order, std::span<const uint8_t> seed,
                       Gf2Workspace& workspace, std::span<uint8_t> output);

// After a successful gf2_solve_ordered on `workspace`: the qubits of the pivot columns whose
// values flip when the value of the free column at order position `free_position` flips (the
// solution stays the unique one for the other free values), appended to `out`.
void gf2_free_column_dependents(const Gf2Workspace& workspace, uint32_t n_qubits, std::span<const uint32_t> order,
                                uint32_t free_position, std::vector<uint32_t>& out);

}  // namespace sylvix::algebraic
