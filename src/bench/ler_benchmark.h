// Logical error rates under code-capacity noise: a fixed table of nine scenarios, each decoded by
// the trained hybrid decoder and by the exact blossom decoder on the same seeded error patterns.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/progress.h"
#include "core/result.h"
#include "core/utils.h"

namespace sylvix::bench {

enum class CodeKind : uint8_t { kRotatedSurface, kToric, kUnrotatedSurface, kSteane };

struct LerScenario {
  std::string_view name;
  double phys_error;
  uint32_t distance;
  CodeKind kind;
  uint32_t shots;
};

// The nine scenarios, in report order.
std::span<const LerScenario> ler_scenarios();

struct BenchmarkCode {
  core::CheckList checks;
  uint32_t n_qubits = 0;
  std::vector<uint8_t> logical_mask;  // one byte per qubit, 1 on one logical operator
};

// distance >= 2 for the surface and toric layouts (the Steane code ignores it).
BenchmarkCode benchmark_code(CodeKind kind, uint32_t distance);

struct LerResult {
  std::string name;
  uint32_t distance = 0;
  double phys_error = 0.0;
  uint64_t shots = 0;
  double sylvix_ler = 0.0;
  double blossom_ler = 0.0;
  uint64_t sylvix_errors = 0;
  uint64_t blossom_errors = 0;
  std::string noise_model = "code_capacity";
};

// The fixed key of the scenario generator.
extern const std::array<uint32_t, 8> kScenarioKey;

// Threshold of the Bernoulli test for 0 < p < 1: p x 2^64 truncated.
uint64_t bernoulli_threshold(double p);

// Odd overlap of (error XOR correction) with the mask, over the shortest of the three lengths.
bool logical_failure(std::span<const uint8_t> error, std::span<const uint8_t> correction,
                     std::span<const uint8_t> mask, uint64_t n_qubits);

// One scenario: decoders built (and the hybrid trained when p > 0), shots drawn afresh from the
// generator's start. `progress` is told (index, shots done, shots) every so many shots.
core::Result<LerResult> ler_run_scenario(const LerScenario& scenario, uint64_t index, const Progress& progress = {});
// The nine, in order.
core::Result<std::vector<LerResult>> ler_run_all(const Progress& progress = {});

std::string ler_json(std::span<const LerResult> results);

}  // namespace sylvix::bench
