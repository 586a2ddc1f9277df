/*
 * Builds and runs the GPU BP-OSD decoder. The builder loads the driver, creates a context,
 * compiles and loads the kernel, builds the processor decoder from the checks, and uploads that
 * decoder's Tanner-graph arrays once. Each GPU run makes the context current and takes the
 * workspace lock. It grows the eight per-batch buffers if needed, copies the syndromes in,
 * launches one thread per shot, synchronizes and copies the corrections back. The batch entry
 * checks sizes first, then picks the GPU run or the processor decoder from the shared failure
 * counters; the destructor releases what the builder made.
 */
#include "gpu/cuda_bp_osd.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <span>
#include <string>

#include "core/format.h"
#include "gpu/kernel_source.h"

namespace sylvix::gpu {
namespace {

using core::fmt;
using core::resource_error;

// Largest value the kernel's 32-bit size and batch parameters can take; codes and batches above it
// are refused before any narrowing cast.
constexpr uint64_t kU32Limit = 0xFFFFFFFFull;
// Entry point looked up in the loaded module; it must match the kernel's name in the compiled
// source.
constexpr const char* kKernelName = "bp_osd_decode_batch_cuda";

// Keeps the message but relabels the kind, so a processor-decoder build failure reads like every
// other build failure here.
core::Error as_resource(core::Error e) {
  e.kind = core::ErrorKind::kResource;
  return e;
}

// Pairs a buffer's allocation name with its member, so allocation and freeing can walk all eight
// buffers in one loop.
struct Slot {
  const char* name;
  CUdeviceptr BpOsdWorkspace::*member;
};
// The order must match bp_osd_workspace_shot_bytes: the i-th per-shot size is allocated into the
// i-th slot here.
constexpr Slot kWorkspaceSlots[] = {
    {"bp_syndromes", &BpOsdWorkspace::syndromes}, {"bp_corrections", &BpOsdWorkspace::corrections},
    {"bp_beliefs", &BpOsdWorkspace::beliefs},     {"bp_msg_c2q", &BpOsdWorkspace::msg_c2q},
    {"bp_msg_q2c", &BpOsdWorkspace::msg_q2c},     {"bp_sorted", &BpOsdWorkspace::sorted},
    {"bp_residual", &BpOsdWorkspace::residual},   {"bp_osd_ws", &BpOsdWorkspace::osd_ws},
};

// Used both on a partly filled fresh workspace and on the live one; capacity 0 makes the next
// ensure_capacity allocate again.
void free_workspace(const DriverApi& api, BpOsdWorkspace& ws) {
  for (const Slot& slot : kWorkspaceSlots) free_device(api, ws.*slot.member);
  ws.capacity = 0;
}

// Grows the workspace to `b` shots: all eight new buffers or none, the old ones freed only then.
core::Status ensure_capacity(CudaBpOsdDecoder& d, uint64_t b) {
  BpOsdWorkspace& ws = d.workspace;
  // A smaller batch reuses the larger buffers, so a batch of 10 after one of 1000 allocates
  // nothing.
  if (b <= ws.capacity) return core::Status::success();
  const DriverApi& api = *d.driver;
  const std::vector<uint64_t> per_shot = bp_osd_workspace_shot_bytes(d);
  std::vector<uint64_t> sizes;
  for (uint64_t bytes : per_shot) {
    // Each per-shot size is multiplied by the shot count with an overflow check, e.g. 100 checks ×
    // 1000 shots gives 100000 syndrome bytes.
    const auto total = checked_mul(bytes, b);
    if (!total) return resource_error(fmt(kMsgBpOsdWorkspaceOverflow, b));
    sizes.push_back(*total);
  }
  // Allocating into a separate struct leaves the live buffers untouched if any of the eight
  // allocations fails.
  BpOsdWorkspace fresh;
  for (size_t i = 0; i < std::size(kWorkspaceSlots); ++i) {
    auto p = alloc_device_or_managed(api, sizes[i], kWorkspaceSlots[i].name);
    if (!p) {
      free_workspace(api, fresh);
      return p.take_error();
    }
    fresh.*kWorkspaceSlots[i].member = *p;
  }
  // The old buffers go only after all new ones exist; their contents are not carried over.
  free_workspace(api, ws);
  ws = fresh;
  ws.capacity = b;
  return core::Status::success();
}

// The kernel receives the addresses of local copies, in the order of its parameter list; the
// read-only code arrays come from the decoder and the per-batch buffers from the workspace.
CUresult launch(const CudaBpOsdDecoder& d, uint32_t batch) {
  const BpOsdWorkspace& ws = d.workspace;
  CUdeviceptr syndromes = ws.syndromes, c2q = d.c2q, c2q_offsets = d.c2q_offsets, q2c = d.q2c,
              q2c_offsets = d.q2c_offsets, c2q_pos = d.c2q_pos, q2c_pos = d.q2c_pos, corrections = ws.corrections,
              beliefs = ws.beliefs, msg_c2q = ws.msg_c2q, msg_q2c = ws.msg_q2c, sorted = ws.sorted, h_col = d.h_col,
              residual = ws.residual, osd_ws = ws.osd_ws;
  float llr_prior = d.llr_prior;
  uint32_t n_qubits = d.n_qubits, n_checks = d.n_checks, n_c2q = d.n_c2q, n_q2c = d.n_q2c,
           iterations = kBpOsdGpuIterations;
  void* params[] = {&syndromes, &c2q,      &c2q_offsets, &q2c,         &q2c_offsets, &c2q_pos,  &q2c_pos, &llr_prior,
                    &n_qubits,  &n_checks, &n_c2q,       &n_q2c,       &iterations,  &corrections, &beliefs,
                    &msg_c2q,   &msg_q2c,  &sorted,      &h_col,       &residual,    &osd_ws,   &batch};
  // Ceiling division done in 64 bits, so a batch near 2^32 cannot overflow the sum before the
  // division.
  const auto blocks = static_cast<unsigned>((uint64_t{batch} + kThreadsPerBlock - 1) / kThreadsPerBlock);
  // One-dimensional grid and blocks, no dynamic shared memory, default stream, no extra launch
  // options.
  return d.driver->cuLaunchKernel(d.kernel, blocks, 1, 1, kThreadsPerBlock, 1, 1, 0, nullptr, params, nullptr);
}

// Runs the processor decoder on the same syndrome bytes; it has no failure path of its own here.
std::vector<uint8_t> processor_decode(const CudaBpOsdDecoder& d, const uint8_t* syn, uint64_t length,
                                      uint64_t batch) {
  return algebraic::bp_osd_decode_batch_serial(d.cpu, std::span<const uint8_t>(syn, length), batch);
}

}  // namespace

CudaBpOsdDecoder::~CudaBpOsdDecoder() {
  // An empty driver means the builder failed before loading it, so there is nothing to release.
  if (!driver) return;
  const DriverApi& api = *driver;
  // The frees and the unload act on the decoder's context, so it is made current first.
  if (context.context) api.cuCtxSetCurrent(context.context);
  for (CUdeviceptr* p : {&c2q, &c2q_offsets, &q2c, &q2c_offsets, &h_col, &c2q_pos, &q2c_pos}) free_device(api, *p);
  // A poisoned workspace may hold half-installed buffers: they stay with the driver.
  if (!workspace_mutex.poisoned) free_workspace(api, workspace);
  // The module belongs to the context, so it is unloaded before the context is destroyed.
  if (module) api.cuModuleUnload(module);
  module = nullptr;
  destroy_context(api, context);
}

// p = 0.1 gives ln(0.9 / 0.1) = ln 9 ≈ 2.197; the clamp keeps p off 0 and 1, where the log would
// be infinite.
float bp_osd_llr_prior(double error_rate) {
  const double p = std::isnan(error_rate) ? algebraic::kNonFiniteErrorRate
                                          : std::clamp(error_rate, algebraic::kMinErrorRate, algebraic::kMaxErrorRate);
  return static_cast<float>(std::log((1.0 - p) / p));
}

core::Result<BpOsdCodeArrays> bp_osd_code_arrays(const algebraic::BpOsdDecoder& code) {
  const uint64_t nq = code.n_qubits;
  const uint64_t nc = code.n_checks;
  // The check matrix is stored dense, so its n_qubits × n_checks byte count is checked for
  // overflow before anything is allocated.
  const auto dense = checked_mul(nq, nc);
  const auto matrix_error = [&] { return resource_error(fmt(kMsgBpOsdMatrixTooLarge, nc, nq)); };
  if (!dense) return matrix_error();
  BpOsdCodeArrays a;
  try {
    // The processor decoder's Tanner graph is the kernel's: the same lists and cross references.
    a.c2q.assign(code.c2q().begin(), code.c2q().end());
    a.c2q_offsets.assign(code.check_offsets().begin(), code.check_offsets().end());
    a.q2c = code.q2c;
    a.q2c_offsets.assign(code.qubit_offsets.begin(), code.qubit_offsets.end());
    a.c2q_pos = code.c2q_pos;
    a.q2c_pos = code.q2c_pos;
    // A qubit listed twice in a check cancels there, as in the residual and every GF(2) solve.
    a.h_col.assign(*dense, 0);
  } catch (const std::bad_alloc&) {
    // A failed host allocation gets the same too-large message as an overflowing size.
    return matrix_error();
  }
  for (uint64_t c = 0; c < nc; ++c) {
    // Row-major by check, at c * n_qubits + q. XOR makes a qubit listed twice in one check end at
    // 1 ^ 1 = 0.
    for (uint32_t q : code.check_to_qubits.check(c)) a.h_col[c * nq + q] ^= 1u;
  }
  return a;
}

core::Result<std::unique_ptr<CudaBpOsdDecoder>> build_cuda_bp_osd_decoder(const core::CheckList& checks,
                                                                        std::optional<uint64_t> n_qubits,
                                                                        double error_rate, uint64_t device_ordinal) {
  // The first step that can fail; the decoder object is created only after the driver loads.
  auto driver = load_driver();
  if (!driver) return driver.take_error();
  auto dec = std::make_unique<CudaBpOsdDecoder>();
  dec->driver = std::move(*driver);
  const DriverApi& api = *dec->driver;  // from here on the decoder's destructor releases what is built
  if (core::Status s = check(api, api.cuInit(0), "cuInit"); !s) return s.error();
  // No count test: an ordinal beyond the devices fails in cuDeviceGet.
  dec->context.ordinal = device_ordinal;
  // The ordinal is bounded by INT_MAX before it is cast to the driver's int parameter.
  if (device_ordinal > static_cast<uint64_t>(INT_MAX) ||
      api.cuDeviceGet(&dec->context.device, static_cast<int>(device_ordinal)) != kCudaSuccess) {
    return resource_error(kMsgBpOsdDeviceUnavailable);
  }
  if (api.cuCtxCreate_v2(&dec->context.context, 0, dec->context.device) != kCudaSuccess) {
    // Reset so the destructor does not destroy a handle the failed call may have left set.
    dec->context.context = nullptr;
    return resource_error(kMsgBpOsdContextFailed);
  }
  // Unchecked: a failed query leaves (0, 0), which the compiler then refuses with its message.
  int major = 0, minor = 0;
  api.cuDeviceComputeCapability(&major, &minor, dec->context.device);
  dec->context.major = major;
  dec->context.minor = minor;
  {
    auto nvrtc = load_nvrtc();
    if (!nvrtc) return nvrtc.take_error();
    // Compiled for this device's compute capability; the process-wide cache returns earlier PTX
    // for the same source and capability.
    auto ptx = compile_ptx(**nvrtc, kKernelSource, major, minor);
    if (!ptx) return ptx.take_error();
    if (api.cuModuleLoadDataEx(&dec->module, ptx->data(), 0, nullptr, nullptr) != kCudaSuccess) {
      // Reset so the destructor does not unload a module that was never loaded.
      dec->module = nullptr;
      return resource_error(kMsgBpOsdModuleLoadFailed);
    }
  }
  if (api.cuModuleGetFunction(&dec->kernel, dec->module, kKernelName) != kCudaSuccess) {
    return resource_error(kMsgBpOsdFunctionLookupFailed);
  }

  // The processor decoder is built before the host arrays: its validation bounds every size the
  // arrays are made from. It takes the clamped rate (NaN stays NaN and becomes 0.1 there).
  const double p =
      std::isnan(error_rate) ? error_rate : std::clamp(error_rate, algebraic::kMinErrorRate, algebraic::kMaxErrorRate);
  auto cpu = algebraic::build_bp_osd(checks, n_qubits, p, algebraic::BpMethod::kExact, 0);
  if (!cpu) return as_resource(cpu.take_error());
  dec->cpu = std::move(*cpu);
  const algebraic::BpOsdDecoder& code = dec->cpu;
  // Every count later narrowed to uint32_t for the kernel is bounded here.
  if (code.n_checks > kU32Limit || code.c2q().size() > kU32Limit || code.n_qubits > kU32Limit) {
    return resource_error(kMsgBpOsdCodeTooLarge);
  }
  dec->n_qubits = static_cast<uint32_t>(code.n_qubits);
  dec->n_checks = static_cast<uint32_t>(code.n_checks);
  dec->n_c2q = static_cast<uint32_t>(code.c2q().size());
  dec->n_q2c = static_cast<uint32_t>(code.q2c.size());
  // Takes the raw rate; bp_osd_llr_prior does its own clamping and NaN mapping.
  dec->llr_prior = bp_osd_llr_prior(error_rate);

  auto arrays = bp_osd_code_arrays(code);
  if (!arrays) return arrays.take_error();
  struct Upload {
    const char* name;
    const void* data;
    size_t bytes;
    CUdeviceptr* dst;
  };
  const auto u32 = [](const std::vector<uint32_t>& v) { return v.size() * sizeof(uint32_t); };
  // h_col holds bytes, so its size is its element count; the other arrays are uint32_t, four bytes
  // per element.
  const Upload uploads[] = {
      {"c2q", arrays->c2q.data(), u32(arrays->c2q), &dec->c2q},
      {"c2q_offsets", arrays->c2q_offsets.data(), u32(arrays->c2q_offsets), &dec->c2q_offsets},
      {"q2c", arrays->q2c.data(), u32(arrays->q2c), &dec->q2c},
      {"q2c_offsets", arrays->q2c_offsets.data(), u32(arrays->q2c_offsets), &dec->q2c_offsets},
      {"h_col", arrays->h_col.data(), arrays->h_col.size(), &dec->h_col},
      {"c2q_pos", arrays->c2q_pos.data(), u32(arrays->c2q_pos), &dec->c2q_pos},
      {"q2c_pos", arrays->q2c_pos.data(), u32(arrays->q2c_pos), &dec->q2c_pos},
  };
  for (const Upload& u : uploads) {
    auto ptr = upload(api, u.name, u.data, u.bytes);
    // The decoder field is set only after a successful upload, so on failure the destructor frees
    // just the arrays already uploaded.
    if (!ptr) return ptr.take_error();
    *u.dst = *ptr;
  }
  return dec;
}

std::vector<uint64_t> bp_osd_workspace_shot_bytes(const CudaBpOsdDecoder& d) {
  const uint64_t nq = d.n_qubits, nc = d.n_checks;
  // Words for n_qubits + 1 bits: 31 qubits need 1 word, 32 qubits need 2.
  const uint64_t words = (nq + 32) / 32;
  // Per-shot bytes in slot order: syndromes and residual take one byte per check, corrections one
  // per qubit, and beliefs, sorted and both message arrays four bytes per entry. osd_ws takes one
  // row of 32-bit words per check.
  return {nc, nq, 4 * nq, 4 * uint64_t{d.n_c2q}, 4 * uint64_t{d.n_q2c}, 4 * nq, nc, 4 * words * nc};
}

core::Result<std::vector<uint8_t>> cuda_bp_osd_gpu_decode(CudaBpOsdDecoder& d, const uint8_t* syn, uint64_t length,
                                                          uint64_t batch) {
  // Batches above the 32-bit limit are refused before the launch narrows them.
  if (batch > kU32Limit) return resource_error(kMsgBpOsdBatchTooLarge);
  // Both factors fit in 32 bits, so the product cannot overflow 64.
  const uint64_t expected = batch * d.n_checks;  // both below 2^32
  if (expected != length) return resource_error(fmt(kMsgBpOsdSyndromeBytes, expected, length));
  const auto out_bytes = checked_mul(batch, d.n_qubits);
  if (!out_bytes) return resource_error(kMsgBpOsdCorrectionOverflow);
  const DriverApi& api = *d.driver;
  // The context is made current on every call, because the calling thread may not have it current.
  if (core::Status s = check(api, api.cuCtxSetCurrent(d.context.context), "cuCtxSetCurrent"); !s) return s.error();
  // Allocated before the lock: a host allocation failing under it would poison the workspace.
  std::vector<uint8_t> out(*out_bytes, 0);
  WorkspaceLock lock(d.workspace_mutex);
  // A holder that left by an exception may have left the workspace half-built, so it is not used.
  if (lock.poisoned()) return resource_error(fmt(kMsgBpOsdLockPoisoned, kPoisonedText));
  if (core::Status s = ensure_capacity(d, batch); !s) return s.error();
  if (core::Status s = check(api, api.cuMemcpyHtoD_v2(d.workspace.syndromes, syn, length), "cuMemcpyHtoD(bp_syndromes)");
      !s) {
    return s.error();
  }
  // A launch error is reported with a fixed message, not the driver's code.
  if (launch(d, static_cast<uint32_t>(batch)) != kCudaSuccess) return resource_error(kMsgBpOsdLaunchFailed);
  // Waits for the kernel, so errors raised while it runs are caught here, before the copy back.
  if (api.cuCtxSynchronize() != kCudaSuccess) return resource_error(kMsgBpOsdSyncFailed);
  if (api.cuMemcpyDtoH_v2(out.data(), d.workspace.corrections, out.size()) != kCudaSuccess) {
    return resource_error(kMsgBpOsdCopyBackFailed);
  }
  return out;
}

core::Result<std::vector<uint8_t>> cuda_bp_osd_batch_decode(CudaBpOsdDecoder& d, const uint8_t* syn, uint64_t batch,
                                                            uint64_t length) {
  const auto expected = checked_mul(batch, d.n_checks);
  // Checked with overflow detection, so a length that does not match and a product beyond 2^64 get
  // the same message.
  if (!expected || *expected != length) {
    return resource_error(fmt(kMsgBpOsdSyndromeBytes, expected ? fmt("{}", *expected) : std::string("more than 2^64"),
                              length));
  }
  // An empty batch never touches the GPU; the check above forces its length to be 0.
  if (batch == 0) return std::vector<uint8_t>();
  // Checked before choosing a path, so neither path can fail on the output size.
  if (!checked_mul(batch, d.n_qubits)) return resource_error(kMsgBpOsdCorrectionOverflow);
  if (!d.degraded.load()) {
    auto gpu = cuda_bp_osd_gpu_decode(d, syn, length, batch);
    if (gpu) {
      // A success ends the run of consecutive failures.
      d.consecutive_failures.store(0);
      return gpu;
    }
    // The failure is recorded and the same call is still answered by the processor decoder.
    record_failure(d);
    return processor_decode(d, syn, length, batch);
  }
  // While degraded, the processor decoder answers every call except those that probe_due selects.
  if (!probe_due(d)) return processor_decode(d, syn, length, batch);
  auto gpu = cuda_bp_osd_gpu_decode(d, syn, length, batch);
  if (gpu) {
    // A probe that succeeds is recorded as a recovery and its GPU result returned.
    record_recovery(d);
    return gpu;
  }
  // A failed probe only adds to the total; it does not go through record_failure.
  d.total_failures.fetch_add(1);
  return processor_decode(d, syn, length, batch);
}

void cuda_bp_osd_reset(CudaBpOsdDecoder& d) { reset_failures(d); }

}  // namespace sylvix::gpu
