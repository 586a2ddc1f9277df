// BP-OSD batch decoding of any parity-check code on an NVIDIA GPU, one thread per shot: fixed
// min-sum iterations in single precision, then OSD of order 0. A processor BP-OSD decoder of the
// same code (exact rule, OSD-0) answers after GPU failures and while the GPU is marked degraded;
// a degraded decoder probes the GPU again on every tenth call. The two paths may differ.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "algebraic/bp_osd.h"
#include "core/result.h"
#include "core/utils.h"
#include "gpu/cuda_runtime.h"
#include "gpu/decoder_support.h"

namespace sylvix::gpu {

inline constexpr uint32_t kBpOsdGpuIterations = 20;

inline constexpr const char* kMsgBpOsdDeviceUnavailable = "CUDA device unavailable";
inline constexpr const char* kMsgBpOsdContextFailed = "CUDA context creation failed";
inline constexpr const char* kMsgBpOsdModuleLoadFailed = "CUDA module load failed";
inline constexpr const char* kMsgBpOsdFunctionLookupFailed = "CUDA function lookup failed";
inline constexpr const char* kMsgBpOsdLaunchFailed = "CUDA kernel launch failed";
inline constexpr const char* kMsgBpOsdSyncFailed = "CUDA synchronization failed";
inline constexpr const char* kMsgBpOsdCopyBackFailed = "CUDA memcpy D2H failed";
inline constexpr const char* kMsgBpOsdSyndromeBytes = "Expected {} syndrome bytes, got {}";
inline constexpr const char* kMsgBpOsdLockPoisoned = "workspace lock poisoned: {}";
// Sizes the kernel's 32-bit parameters or the host cannot hold.
inline constexpr const char* kMsgBpOsdCodeTooLarge = "CUDA code size exceeds u32 kernel limit";
inline constexpr const char* kMsgBpOsdMatrixTooLarge = "CUDA parity-check matrix of {} checks x {} qubits is too large";
inline constexpr const char* kMsgBpOsdBatchTooLarge = "CUDA batch size exceeds u32 kernel limit";
inline constexpr const char* kMsgBpOsdCorrectionOverflow = "CUDA correction buffer size overflow";
inline constexpr const char* kMsgBpOsdWorkspaceOverflow = "CUDA workspace size overflow for {} shots";

// The eight per-batch buffers, each sized for `capacity` shots; grown, never shrunk.
struct BpOsdWorkspace {
  uint64_t capacity = 0;
  CUdeviceptr syndromes = 0, corrections = 0, beliefs = 0, msg_c2q = 0, msg_q2c = 0, sorted = 0, residual = 0,
              osd_ws = 0;
};

struct CudaBpOsdDecoder : FailureCounters {
  DriverHandle driver;  // first member: released after everything that calls into it
  DeviceContext context;
  CUmodule module = nullptr;
  CUfunction kernel = nullptr;
  uint32_t n_qubits = 0, n_checks = 0;
  uint32_t n_c2q = 0, n_q2c = 0;  // check and qubit degree totals
  float llr_prior = 0.0f;
  // Read-only code structure, uploaded once.
  CUdeviceptr c2q = 0, c2q_offsets = 0, q2c = 0, q2c_offsets = 0, h_col = 0, c2q_pos = 0, q2c_pos = 0;
  algebraic::BpOsdDecoder cpu;  // the processor path

  WorkspaceMutex workspace_mutex;
  BpOsdWorkspace workspace;

  CudaBpOsdDecoder() = default;
  CudaBpOsdDecoder(const CudaBpOsdDecoder&) = delete;
  CudaBpOsdDecoder& operator=(const CudaBpOsdDecoder&) = delete;
  // Makes the context current, frees the code arrays and (unless its lock is poisoned) the
  // workspace, unloads the module and destroys the context.
  ~CudaBpOsdDecoder();
};

// Host arrays of the code as the kernel reads them.
struct BpOsdCodeArrays {
  std::vector<uint32_t> c2q, c2q_offsets, q2c, q2c_offsets, c2q_pos, q2c_pos;
  std::vector<uint8_t> h_col;  // n_checks x n_qubits: 1 where a check lists a qubit an odd number of times
};
core::Result<BpOsdCodeArrays> bp_osd_code_arrays(const algebraic::BpOsdDecoder& code);

// ln((1 - p) / p) rounded to single precision, p clamped to [1e-10, 0.9999999999]; NaN reads as
// 0.1, as the processor decoder reads it.
float bp_osd_llr_prior(double error_rate);

// Device, kernel, processor decoder, code upload. Every failure is a resource error and leaves
// nothing allocated.
core::Result<std::unique_ptr<CudaBpOsdDecoder>> build_cuda_bp_osd_decoder(const core::CheckList& checks,
                                                                        std::optional<uint64_t> n_qubits,
                                                                        double error_rate, uint64_t device_ordinal);

// Bytes of one shot's slice of each workspace buffer, in buffer order.
std::vector<uint64_t> bp_osd_workspace_shot_bytes(const CudaBpOsdDecoder& d);

// One GPU run of `batch` shots (`length` syndrome bytes in all) without the failure policy.
core::Result<std::vector<uint8_t>> cuda_bp_osd_gpu_decode(CudaBpOsdDecoder& d, const uint8_t* syndromes,
                                                          uint64_t length, uint64_t batch);

// `batch` rows of n_checks bytes into batch x n_qubits correction bytes: the GPU, or the
// processor decoder after a failure and while degraded. Fails only on sizes.
core::Result<std::vector<uint8_t>> cuda_bp_osd_batch_decode(CudaBpOsdDecoder& d, const uint8_t* syndromes,
                                                            uint64_t batch, uint64_t length);

// Clears the failure counters, the degraded mark and the probe counter (recoveries stay).
void cuda_bp_osd_reset(CudaBpOsdDecoder& d);

}  // namespace sylvix::gpu
