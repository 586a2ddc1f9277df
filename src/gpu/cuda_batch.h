// Union-Find batch decoding on an NVIDIA GPU, one thread per shot, with a CPU Union-Find twin of
// the same code for small batches, GPU failures and while the GPU is marked degraded (a degraded
// decoder probes the GPU again on every tenth call).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/result.h"
#include "core/utils.h"
#include "gpu/cuda_runtime.h"
#include "gpu/decoder_support.h"

namespace sylvix::gpu {

// Per-batch device buffers, sized for `capacity` shots; grown, never shrunk, freed on an
// out-of-memory failure and with the decoder.
struct GpuWorkspace {
  uint64_t capacity = 0;
  CUdeviceptr syndromes = 0;
  CUdeviceptr corrections = 0;
  CUdeviceptr scratch_u32 = 0;
  CUdeviceptr scratch_u8 = 0;
  CUdeviceptr scratch_f32 = 0;
};

struct CudaBatchDecoder : FailureCounters {
  DriverHandle driver;  // first member: released after everything that calls into it
  DeviceContext context;
  CUmodule module = nullptr;
  CUfunction kernel = nullptr;
  CUdeviceptr edge_a = 0, edge_b = 0, edge_q = 0, edge_len = 0;
  uint32_t n_qubits = 0, n_checks = 0, n_nodes = 0, n_edges = 0;
  bool weighted = false;
  core::DecodingGraph cpu;  // the CPU twin

  WorkspaceMutex workspace_mutex;
  GpuWorkspace workspace;

  CudaBatchDecoder() = default;
  CudaBatchDecoder(const CudaBatchDecoder&) = delete;
  CudaBatchDecoder& operator=(const CudaBatchDecoder&) = delete;
  ~CudaBatchDecoder();  // unloads the module, frees every buffer, destroys the context
};

// Per-shot scratch words and bytes of the kernel for N nodes and E edges.
inline uint64_t scratch_u32_per_shot(uint64_t n_nodes, uint64_t n_edges) { return 6 * n_nodes + 1 + 4 * n_edges; }
inline uint64_t scratch_u8_per_shot(uint64_t n_nodes, uint64_t n_edges) { return 5 * n_nodes + n_edges; }

// Batches below this go to the CPU twin; as do those of small codes and small totals.
inline constexpr uint64_t kGpuMinBatch = 8;
inline constexpr uint64_t kGpuMinEdges = 500;
inline constexpr uint64_t kGpuMinQubitShots = 200000;
inline constexpr uint64_t kTwoStreamMinBatch = 128;

// Validation, device, graph, kernel, edge upload and CPU twin, in that order. Every failure is a
// resource error (RuntimeError) and leaves nothing allocated.
core::Result<std::unique_ptr<CudaBatchDecoder>> build_cuda_batch_decoder(
    const core::CheckList& checks, std::optional<uint64_t> n_qubits, const std::optional<std::vector<double>>& weights,
    uint64_t device_ordinal);

// `batch` rows of `width` syndrome bytes (`n_elements` in all) into batch × n_qubits correction
// bytes. Only the size checks fail; GPU failures update the counters and the CPU twin answers.
core::Result<std::vector<uint8_t>> cuda_batch_decode(CudaBatchDecoder& dec, const uint8_t* syndromes, uint64_t batch,
                                                     uint64_t n_elements);

// One GPU run of `batch` shots, without the failure policy.
core::Result<std::vector<uint8_t>> cuda_gpu_attempt(CudaBatchDecoder& dec, const uint8_t* syndromes, uint64_t batch);

// Clears the failure counters, the degraded mark and the probe counter (recoveries stay).
void cuda_batch_reset(CudaBatchDecoder& dec);

}  // namespace sylvix::gpu
