// Times gf2_solve and gf2_solve_ordered on random dense solvable systems.
//   bench_gf2 [--quick] [--json PATH]
// --quick runs one solve per size; --json writes the table rows as a JSON array.
// Every returned solution is checked against its syndrome; a wrong one makes the exit status 1.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "algebraic/gf2.h"

namespace {

using sylvix::algebraic::Gf2Workspace;
using sylvix::algebraic::gf2_solve;
using sylvix::algebraic::gf2_solve_ordered;
using sylvix::core::CheckList;
using Clock = std::chrono::steady_clock;

// Each size seeds its own generator with kSeed + n, so a size draws the same matrix and instances
// whichever sizes run before it.
constexpr uint64_t kSeed = 0x5EED6F2ull;
// Instances are cycled as i % kInstances, so both timed loops see the same syndromes in the same
// order.
constexpr size_t kInstances = 8;        // syndromes (and orders, seeds) cycled through per size
constexpr double kBudgetSeconds = 0.5;  // per operation and size, so about 1 s per size
// Caps the count for fast sizes: a first solve of 5 us gives 0.5e6 / 5 = 100000 solves, which is
// clamped to 20000.
constexpr size_t kMaxSolves = 20000;

// One solvable syndrome, plus a shuffled permutation of the n qubits and n random bits, all passed
// to gf2_solve_ordered; gf2_solve uses only the syndrome.
struct Instance {
  std::vector<uint8_t> syndrome;
  std::vector<uint32_t> order;
  std::vector<uint8_t> seed;
};

struct Row {
  uint32_t n_qubits = 0;
  size_t n_rows = 0;
  size_t solves = 0;
  double solve_us = 0;
  double ordered_us = 0;
  // Set from run_size's ok, so it is false in any row where one solution failed its check.
  bool verified = false;
};

// Multiplies the check matrix by x over GF(2): bit r is the XOR of x over the qubits of check r.
// It builds solvable syndromes and also checks every returned solution.
std::vector<uint8_t> syndrome_of(const CheckList& checks, std::span<const uint8_t> x) {
  std::vector<uint8_t> s(checks.n_checks(), 0);
  for (size_t r = 0; r < checks.n_checks(); ++r) {
    for (uint32_t q : checks.check(r)) s[r] ^= x[q];
  }
  return s;
}

double elapsed_us(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Runs one size; returns false if a solution failed to reproduce its syndrome.
bool run_size(uint32_t n, bool quick, Row& row) {
  std::mt19937_64 rng(kSeed + n);
  // Half as many rows as qubits, e.g. n = 100 gives 50 checks of about 50 entries each.
  const size_t n_rows = n / 2;
  CheckList checks;
  std::vector<uint32_t> entries;
  for (size_t r = 0; r < n_rows; ++r) {
    entries.clear();
    for (uint32_t q = 0; q < n; ++q) {
      // One random bit per (row, qubit), so each qubit enters each check with probability 1/2.
      if (rng() & 1u) entries.push_back(q);
    }
    checks.push_check(std::span<const uint32_t>(entries));
  }
  std::vector<Instance> instances(kInstances);
  for (auto& inst : instances) {
    std::vector<uint8_t> x(n);
    for (auto& b : x) b = rng() & 1u;
    // The syndrome comes from a random x, so the system is solvable whatever the rank of the
    // random matrix.
    inst.syndrome = syndrome_of(checks, x);
    inst.order.resize(n);
    std::iota(inst.order.begin(), inst.order.end(), 0u);
    std::shuffle(inst.order.begin(), inst.order.end(), rng);
    inst.seed.resize(n);
    for (auto& b : inst.seed) b = rng() & 1u;
  }

  // Warm up the per-thread and caller workspaces, and size the run from the first timing.
  Gf2Workspace ws;
  std::vector<uint8_t> out(n);
  const auto t0 = Clock::now();
  (void)gf2_solve(checks, n, instances[0].syndrome);
  const auto t1 = Clock::now();
  (void)gf2_solve_ordered(checks, n, instances[0].syndrome, n_rows, instances[0].order, instances[0].seed, ws, out);
  // The 0.01 us floor keeps the division finite. The one gf2_solve timing also sizes the ordered
  // loop, and quick mode forces a single solve.
  const double first_us = std::max(elapsed_us(t0, t1), 0.01);
  size_t solves = quick ? 1 : static_cast<size_t>(kBudgetSeconds * 1e6 / first_us);
  solves = std::clamp<size_t>(solves, 1, kMaxSolves);

  bool ok = true;
  double solve_total = 0;
  double ordered_total = 0;
  for (size_t i = 0; i < solves; ++i) {
    const Instance& inst = instances[i % kInstances];
    const auto a = Clock::now();
    const auto x = gf2_solve(checks, n, inst.syndrome);
    const auto b = Clock::now();
    solve_total += elapsed_us(a, b);
    // Checking runs outside the timed interval. Any solution that reproduces the syndrome passes;
    // a nullopt fails.
    if (!x || syndrome_of(checks, *x) != inst.syndrome) ok = false;
  }
  for (size_t i = 0; i < solves; ++i) {
    const Instance& inst = instances[i % kInstances];
    const auto a = Clock::now();
    // ws and out are reused across calls, so this loop times the solve without per-call allocation
    // of the output.
    const bool solved = gf2_solve_ordered(checks, n, inst.syndrome, n_rows, inst.order, inst.seed, ws, out);
    const auto b = Clock::now();
    ordered_total += elapsed_us(a, b);
    if (!solved || syndrome_of(checks, out) != inst.syndrome) ok = false;
  }
  // Times are means per solve over the same count for both functions.
  row = {n, n_rows, solves, solve_total / static_cast<double>(solves), ordered_total / static_cast<double>(solves), ok};
  return ok;
}

int usage(const char* prog) {
  std::fprintf(stderr, "usage: %s [--quick] [--json PATH]\n", prog);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string json_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }

  std::vector<Row> rows;
  bool all_ok = true;
  std::printf("GF(2) solve, random dense systems (entry probability 1/2, solvable syndromes)\n");
  std::printf("%8s %6s %7s %18s %26s\n", "n_qubits", "rows", "solves", "gf2_solve us/solve",
              "gf2_solve_ordered us/solve");
  for (uint32_t n : {100u, 500u, 2000u}) {
    Row row;
    // A failing size does not stop the run; the remaining sizes still run and the exit status is
    // decided at the end.
    const bool ok = run_size(n, quick, row);
    all_ok = all_ok && ok;
    rows.push_back(row);
    std::printf("%8u %6zu %7zu %18.2f %26.2f%s\n", row.n_qubits, row.n_rows, row.solves, row.solve_us,
                row.ordered_us, ok ? "" : "  WRONG SOLUTION");
    std::fflush(stdout);
  }

  if (!json_path.empty()) {
    nlohmann::ordered_json report = nlohmann::ordered_json::array();
    for (const Row& r : rows) {
      report.push_back({{"n_qubits", r.n_qubits},
                        {"n_rows", r.n_rows},
                        {"solves", r.solves},
                        {"gf2_solve_us_per_solve", r.solve_us},
                        {"gf2_solve_ordered_us_per_solve", r.ordered_us},
                        {"solutions_verified", r.verified}});
    }
    std::ofstream file(json_path);
    file << report.dump(2) << '\n';
    // Stream state is tested after the dump, so both a failed open and a failed write are
    // reported.
    if (!file) {
      std::fprintf(stderr, "cannot write %s\n", json_path.c_str());
      return 1;
    }
  }
  // The JSON is written before this test, so a failing run still leaves its rows, marked
  // unverified.
  if (!all_ok) {
    std::fprintf(stderr, "a returned solution does not reproduce its syndrome\n");
    return 1;
  }
  return 0;
}
