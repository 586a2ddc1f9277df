// The GPU runtime: the CUDA driver and NVRTC opened with dlopen (never linked), their entry
// points looked up once per load, result codes turned into messages, device and context
// opening, PTX compilation with a process-wide cache, buffer upload and the availability test.
//
// Libraries opened, in order until one opens:
//   driver  libcuda.so.1, libcuda.so
//   NVRTC   libnvrtc.so, libnvrtc.so.13, .12, .11, then the same names under /usr/local/cuda/lib64,
//           /usr/local/cuda/lib and /usr/local/cuda/targets/x86_64-linux/lib
// Test hooks: SYLVIX_CUDA_DRIVER_LIBRARY (resp. SYLVIX_CUDA_NVRTC_LIBRARY), when set to a non-empty
// path, is opened instead of the driver (resp. NVRTC) names above. The tests point the driver hook
// at a driver of their own that runs kernels on the host.
//
// Device selection: SYLVIX_CUDA_DEVICE_ID (see parse_device_ordinal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sylvix::gpu {

// The driver's and compiler's C types, declared here so that no CUDA header is needed to build.
using CUresult = int;
using CUdevice = int;
using CUdeviceptr = unsigned long long;
using CUcontext = struct CUctx_st*;
using CUmodule = struct CUmod_st*;
using CUfunction = struct CUfunc_st*;
using CUstream = struct CUstream_st*;
using CUjit_option = int;
using nvrtcResult = int;
using nvrtcProgram = struct _nvrtcProgram*;

inline constexpr CUresult kCudaSuccess = 0;
inline constexpr unsigned kMemAttachGlobal = 1;

// One function pointer per driver entry point, in lookup order. Immutable once loaded; shared by
// every user through shared_ptr (atomic count), the last one closes the library.
struct DriverApi {
  void* handle = nullptr;
  CUresult (*cuInit)(unsigned) = nullptr;
  CUresult (*cuDeviceGetCount)(int*) = nullptr;
  CUresult (*cuDeviceGet)(CUdevice*, int) = nullptr;
  CUresult (*cuDeviceGetName)(char*, int, CUdevice) = nullptr;
  CUresult (*cuDeviceComputeCapability)(int*, int*, CUdevice) = nullptr;
  CUresult (*cuCtxCreate_v2)(CUcontext*, unsigned, CUdevice) = nullptr;
  CUresult (*cuCtxDestroy_v2)(CUcontext) = nullptr;
  CUresult (*cuCtxSetCurrent)(CUcontext) = nullptr;
  CUresult (*cuCtxSynchronize)() = nullptr;
  CUresult (*cuModuleLoadDataEx)(CUmodule*, const void*, unsigned, CUjit_option*, void**) = nullptr;
  CUresult (*cuModuleUnload)(CUmodule) = nullptr;
  CUresult (*cuModuleGetFunction)(CUfunction*, CUmodule, const char*) = nullptr;
  CUresult (*cuMemAlloc_v2)(CUdeviceptr*, size_t) = nullptr;
  CUresult (*cuMemFree_v2)(CUdeviceptr) = nullptr;
  CUresult (*cuMemcpyHtoD_v2)(CUdeviceptr, const void*, size_t) = nullptr;
  CUresult (*cuMemcpyDtoH_v2)(void*, CUdeviceptr, size_t) = nullptr;
  CUresult (*cuLaunchKernel)(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, CUstream,
                             void**, void**) = nullptr;
  CUresult (*cuMemGetInfo_v2)(size_t*, size_t*) = nullptr;
  CUresult (*cuStreamCreate)(CUstream*, unsigned) = nullptr;
  CUresult (*cuStreamDestroy)(CUstream) = nullptr;
  CUresult (*cuStreamSynchronize)(CUstream) = nullptr;
  CUresult (*cuMemcpyHtoDAsync_v2)(CUdeviceptr, const void*, size_t, CUstream) = nullptr;
  CUresult (*cuMemcpyDtoHAsync_v2)(void*, CUdeviceptr, size_t, CUstream) = nullptr;
  CUresult (*cuMemAllocManaged)(CUdeviceptr*, size_t, unsigned) = nullptr;
  CUresult (*cuMemHostAlloc)(void**, size_t, unsigned) = nullptr;
  CUresult (*cuMemFreeHost)(void*) = nullptr;
  CUresult (*cuGetErrorName)(CUresult, const char**) = nullptr;
  CUresult (*cuGetErrorString)(CUresult, const char**) = nullptr;

  DriverApi() = default;
  DriverApi(const DriverApi&) = delete;
  DriverApi& operator=(const DriverApi&) = delete;
  ~DriverApi();
};

struct NvrtcApi {
  void* handle = nullptr;
  nvrtcResult (*nvrtcCreateProgram)(nvrtcProgram*, const char*, const char*, int, const char* const*,
                                    const char* const*) = nullptr;
  nvrtcResult (*nvrtcCompileProgram)(nvrtcProgram, int, const char* const*) = nullptr;
  nvrtcResult (*nvrtcGetPTXSize)(nvrtcProgram, size_t*) = nullptr;
  nvrtcResult (*nvrtcGetPTX)(nvrtcProgram, char*) = nullptr;
  nvrtcResult (*nvrtcGetProgramLogSize)(nvrtcProgram, size_t*) = nullptr;
  nvrtcResult (*nvrtcGetProgramLog)(nvrtcProgram, char*) = nullptr;
  nvrtcResult (*nvrtcDestroyProgram)(nvrtcProgram*) = nullptr;
  const char* (*nvrtcGetErrorString)(nvrtcResult) = nullptr;

  NvrtcApi() = default;
  NvrtcApi(const NvrtcApi&) = delete;
  NvrtcApi& operator=(const NvrtcApi&) = delete;
  ~NvrtcApi();
};

using DriverHandle = std::shared_ptr<const DriverApi>;
using NvrtcHandle = std::shared_ptr<const NvrtcApi>;

inline constexpr const char* kMsgDriverNotFound = "CUDA driver library not found: {}";
inline constexpr const char* kMsgNvrtcNotFound = "NVRTC library not found: {}";
inline constexpr const char* kMsgMissingSymbol = "GPU runtime symbol {}: {}";
inline constexpr const char* kMsgCallFailed = "{} failed: {}";
inline constexpr const char* kMsgNoDevice = "No CUDA device found";
inline constexpr const char* kMsgOrdinalRange = "CUDA device_id {} out of range (found {} devices)";
inline constexpr const char* kMsgCacheLockPoisoned = "PTX cache lock poisoned: {}";
inline constexpr const char* kMsgSourceNul = "CUDA source contains NUL: {}";
inline constexpr const char* kMsgCompileFailed = "nvrtcCompileProgram failed: {}{}";

// Library loaders; the failure messages carry the loader's own text.
core::Result<DriverHandle> load_driver();
core::Result<NvrtcHandle> load_nvrtc();

// "{context} failed: {name} ({description})" for a non-zero code.
core::Status check(const DriverApi& api, CUresult code, std::string_view context);
std::string nvrtc_message(const NvrtcApi& api, nvrtcResult code);

// An unsigned decimal with an optional leading '+'; anything else (empty, a lone sign, another
// character, more than 64 bits) selects device 0.
uint64_t parse_device_ordinal(std::string_view text);
// SYLVIX_CUDA_DEVICE_ID through parse_device_ordinal; unset selects 0.
uint64_t device_ordinal_from_env();

struct DeviceContext {
  uint64_t ordinal = 0;
  CUdevice device = 0;
  CUcontext context = nullptr;
  std::string name;
  int major = 0;
  int minor = 0;
};

// cuInit, count, range, cuDeviceGet, cuCtxCreate, cuCtxSetCurrent; the context is destroyed again
// when the last step fails.
core::Result<DeviceContext> open_device(const DriverApi& api, uint64_t ordinal);
// Fills name and compute capability.
core::Status query_device(const DriverApi& api, DeviceContext& ctx);
void destroy_context(const DriverApi& api, DeviceContext& ctx);

// 64-bit FNV-1a of the source text: the PTX cache key with the compute capability.
uint64_t fnv1a64(std::string_view text);

// PTX for `source` at compute_{major}{minor}, from the process-wide cache or compiled (and cached).
// The bytes are NVRTC's, including its terminating NUL.
core::Result<std::vector<char>> compile_ptx(const NvrtcApi& api, std::string_view source, int major, int minor);
// Compilations the cache has run in this process (hits excluded).
uint64_t ptx_compilations();

// max(bytes, 1) bytes of device memory holding `bytes`; nothing is left allocated on failure.
core::Result<CUdeviceptr> upload(const DriverApi& api, std::string_view name, const void* data, size_t bytes);
template <class T>
core::Result<CUdeviceptr> upload(const DriverApi& api, std::string_view name, std::span<const T> values) {
  return upload(api, name, values.data(), values.size_bytes());
}

// Driver and compiler load, cuInit succeeds and at least one device is there. Never fails.
bool cuda_available();

}  // namespace sylvix::gpu
