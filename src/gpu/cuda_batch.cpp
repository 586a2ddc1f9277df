/*
 * Decodes batches of syndromes with a union-find kernel on a CUDA device and falls back to the CPU
 * decoder built on the same decoding graph. build_cuda_batch_decoder validates the checks, opens
 * the device, builds the graph, compiles and loads the kernel and uploads the edge arrays, keeping
 * the graph as the CPU twin. cuda_batch_decode checks sizes, then either decodes on the CPU (small
 * work, or a degraded decoder not yet due for a probe) or calls cuda_gpu_attempt. That call grows
 * the shared device workspace under its lock and runs one or two streams. GPU failures update the
 * failure counters and are answered with the CPU result.
 */
#include "gpu/cuda_batch.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <span>
#include <string>

#include "core/format.h"
#include "gpu/kernel_source.h"
#include "unionfind/batch.h"
#include "unionfind/uf_core.h"

namespace sylvix::gpu {
namespace {

using core::fmt;

// Largest value a u32 kernel parameter can hold; counts above it are refused before anything
// reaches the device.
constexpr uint64_t kU32Limit = 0xFFFFFFFFull;

// Keeps the message but changes the kind, so graph-building and weight errors come out of the
// builder as resource errors like the rest.
core::Error as_resource(core::Error e) {
  e.kind = core::ErrorKind::kResource;
  return e;
}

constexpr auto mul = checked_mul;

// Zeroing capacity after the frees makes the next ensure_capacity allocate again. This runs both
// on a half-built fresh workspace and on the live one.
void free_workspace(const DriverApi& api, GpuWorkspace& ws) {
  for (CUdeviceptr* p : {&ws.syndromes, &ws.corrections, &ws.scratch_u32, &ws.scratch_u8, &ws.scratch_f32}) {
    free_device(api, *p);
  }
  ws.capacity = 0;
}

// Byte size of each workspace buffer for one batch, and their sum, which is compared against free
// VRAM.
struct Sizes {
  uint64_t syndromes, corrections, u32_bytes, u8_bytes, f32_bytes, total;
};

// Every product and the final sum are overflow-checked. Example: b = 1000 shots with n_checks = 24
// and n_qubits = 49 needs 24000 syndrome bytes and 49000 correction bytes. The u32 scratch costs 4
// bytes per word. The f32 scratch exists only when weighted, with one float per edge and at least
// one per shot.
core::Result<Sizes> workspace_sizes(const CudaBatchDecoder& d, uint64_t b) {
  const auto fail = [](const char* m) { return core::resource_error(m); };
  Sizes s{};
  auto syn = mul(b, d.n_checks);
  if (!syn) return fail("CUDA syndrome workspace size overflow");
  auto corr = mul(b, d.n_qubits);
  if (!corr) return fail("CUDA correction workspace size overflow");
  auto words = mul(b, scratch_u32_per_shot(d.n_nodes, d.n_edges));
  auto u32b = words ? mul(*words, 4) : std::nullopt;
  if (!u32b || *u32b > (uint64_t{1} << 62)) return fail("CUDA u32 scratch size overflow");
  auto u8b = mul(b, scratch_u8_per_shot(d.n_nodes, d.n_edges));
  if (!u8b) return fail("CUDA u8 scratch size overflow");
  uint64_t f32b = 0;
  if (d.weighted) {
    auto floats = mul(b, std::max<uint64_t>(d.n_edges, 1));
    auto bytes = floats ? mul(*floats, 4) : std::nullopt;
    if (!bytes || *bytes > (uint64_t{1} << 62)) return fail("CUDA f32 scratch size overflow");
    f32b = *bytes;
  }
  uint64_t total = 0;
  for (uint64_t part : {*syn, *corr, *u32b, *u8b, f32b}) {
    if (__builtin_add_overflow(total, part, &total)) return fail("Total CUDA workspace bytes overflow");
  }
  s = {*syn, *corr, *u32b, *u8b, f32b, total};
  return s;
}

core::Status ensure_capacity(CudaBatchDecoder& d, uint64_t b) {
  const DriverApi& api = *d.driver;
  GpuWorkspace& ws = d.workspace;
  // Capacity never shrinks, so a smaller batch reuses larger buffers. A weighted decoder also
  // needs its f32 buffer, so a workspace without one is rebuilt.
  if (b <= ws.capacity && (!d.weighted || ws.scratch_f32 != 0)) return core::Status::success();
  auto sizes = workspace_sizes(d, b);
  if (!sizes) return sizes.error();
  size_t free_bytes = 0, total_bytes = 0;
  // Checking free memory first turns an oversized batch into one clear error instead of a partial
  // allocation.
  if (core::Status s = check(api, api.cuMemGetInfo_v2(&free_bytes, &total_bytes), "cuMemGetInfo"); !s) return s;
  if (free_bytes < sizes->total) {
    return core::resource_error(
        fmt("Insufficient VRAM for CUDA workspace: needed {} bytes, available {} bytes", sizes->total, free_bytes));
  }
  // New buffers go into a separate workspace, so the old one stays usable until every allocation
  // succeeds; a failure frees only the new buffers.
  GpuWorkspace fresh;
  struct Slot {
    const char* name;
    uint64_t bytes;
    CUdeviceptr* ptr;
  };
  std::vector<Slot> slots = {{"syndromes", sizes->syndromes, &fresh.syndromes},
                             {"corrections", sizes->corrections, &fresh.corrections},
                             {"scratch_u32", sizes->u32_bytes, &fresh.scratch_u32},
                             {"scratch_u8", sizes->u8_bytes, &fresh.scratch_u8}};
  if (d.weighted) slots.push_back({"scratch_f32", sizes->f32_bytes, &fresh.scratch_f32});
  for (const Slot& slot : slots) {
    auto p = alloc_device_or_managed(api, slot.bytes, slot.name);
    if (!p) {
      free_workspace(api, fresh);
      return p.take_error();
    }
    *slot.ptr = *p;
  }
  // The old buffers are released only after the replacement is complete, and capacity is then set
  // to the batch just sized.
  free_workspace(api, ws);
  ws = fresh;
  ws.capacity = b;
  return core::Status::success();
}

// Device pointers of one launch: the shots [first, first + count).
struct Launch {
  CUdeviceptr syndromes, corrections, scratch_u32, scratch_u8, scratch_f32;
  uint32_t count;
};

// Each pointer advances by first times its per-shot stride. Example: first = 500 with n_checks =
// 24 puts the syndrome slice 12000 bytes in. The u32 scratch stride is multiplied by 4 bytes per
// word. The count fits u32 because cuda_batch_decode refuses larger batches.
Launch launch_slice(const CudaBatchDecoder& d, uint64_t first, uint64_t count) {
  const GpuWorkspace& ws = d.workspace;
  Launch l{};
  l.syndromes = ws.syndromes + first * d.n_checks;
  l.corrections = ws.corrections + first * d.n_qubits;
  l.scratch_u32 = ws.scratch_u32 + first * scratch_u32_per_shot(d.n_nodes, d.n_edges) * 4;
  l.scratch_u8 = ws.scratch_u8 + first * scratch_u8_per_shot(d.n_nodes, d.n_edges);
  l.scratch_f32 = d.weighted ? ws.scratch_f32 + first * std::max<uint64_t>(d.n_edges, 1) * 4 : 0;
  l.count = static_cast<uint32_t>(count);
  return l;
}

// cuLaunchKernel reads the params array by position, so this order must match the kernel's
// parameter list. The sizes are copied into locals because the array holds their addresses. One
// thread per shot: count is rounded up to whole blocks of kThreadsPerBlock.
CUresult launch(const CudaBatchDecoder& d, Launch l, CUstream stream) {
  CUdeviceptr edge_a = d.edge_a, edge_b = d.edge_b, edge_q = d.edge_q, edge_len = d.weighted ? d.edge_len : 0;
  uint32_t n_qubits = d.n_qubits, n_checks = d.n_checks, n_nodes = d.n_nodes, n_edges = d.n_edges;
  void* params[] = {&l.syndromes, &edge_a,   &edge_b,  &edge_q,  &l.corrections, &l.scratch_u32, &l.scratch_u8,
                    &n_qubits,    &n_checks, &n_nodes, &n_edges, &l.count,       &edge_len,      &l.scratch_f32};
  const auto blocks = static_cast<unsigned>((uint64_t{l.count} + kThreadsPerBlock - 1) / kThreadsPerBlock);
  return d.driver->cuLaunchKernel(d.kernel, blocks, 1, 1, kThreadsPerBlock, 1, 1, 0, stream, params, nullptr);
}

// Two halves on two streams, so that one half's copies overlap the other's kernel.
core::Status run_two_streams(const CudaBatchDecoder& d, CUstream streams[2], const uint8_t* syn, uint8_t* out,
                             uint64_t b) {
  const DriverApi& api = *d.driver;
  // The first half gets floor(b / 2) shots and the second the rest. For example, b = 7 gives shots
  // [0, 3) on stream 0 and [3, 7) on stream 1.
  const uint64_t h0 = b / 2;
  const uint64_t first[2] = {0, h0};
  const uint64_t count[2] = {h0, b - h0};
  bool live[2] = {true, true};
  // On any failure, each stream still marked live is destroyed before the status is returned.
  auto fail = [&](core::Status s) {
    for (int k = 0; k < 2; ++k) {
      if (live[k]) api.cuStreamDestroy(streams[k]);
    }
    return s;
  };
  // Each stream queues copy-in, kernel and copy-out in that order, so its own steps run in
  // sequence while the two halves proceed independently.
  for (int k = 0; k < 2; ++k) {
    const Launch l = launch_slice(d, first[k], count[k]);
    const std::string tag = fmt("(stream{})", k);
    if (core::Status s = check(api, api.cuMemcpyHtoDAsync_v2(l.syndromes, syn + first[k] * d.n_checks,
                                                             count[k] * d.n_checks, streams[k]),
                               "cuMemcpyHtoDAsync" + tag);
        !s) {
      return fail(s);
    }
    if (core::Status s = check(api, launch(d, l, streams[k]), "cuLaunchKernel" + tag); !s) return fail(s);
    if (core::Status s = check(api, api.cuMemcpyDtoHAsync_v2(out + first[k] * d.n_qubits, l.corrections,
                                                             count[k] * d.n_qubits, streams[k]),
                               "cuMemcpyDtoHAsync" + tag);
        !s) {
      return fail(s);
    }
  }
  // The output buffer is complete only after both streams have finished.
  for (int k = 0; k < 2; ++k) {
    if (core::Status s = check(api, api.cuStreamSynchronize(streams[k]), fmt("cuStreamSynchronize(stream{})", k)); !s) {
      return fail(s);
    }
  }
  for (int k = 0; k < 2; ++k) {
    // The flag is cleared before the destroy, so a failing destroy is not repeated by fail.
    live[k] = false;
    if (core::Status s = check(api, api.cuStreamDestroy(streams[k]), fmt("cuStreamDestroy(stream{})", k)); !s) {
      return fail(s);
    }
  }
  return core::Status::success();
}

// Uses the default stream and blocking copies. The context synchronize after the launch reports
// kernel errors under its own name before the corrections are copied back.
core::Status run_one_stream(const CudaBatchDecoder& d, const uint8_t* syn, uint8_t* out, uint64_t b) {
  const DriverApi& api = *d.driver;
  const Launch l = launch_slice(d, 0, b);
  if (core::Status s = check(api, api.cuMemcpyHtoD_v2(l.syndromes, syn, b * d.n_checks), "cuMemcpyHtoD(syndromes)");
      !s) {
    return s;
  }
  if (core::Status s = check(api, launch(d, l, nullptr), "cuLaunchKernel"); !s) return s;
  if (core::Status s = check(api, api.cuCtxSynchronize(), "cuCtxSynchronize"); !s) return s;
  return check(api, api.cuMemcpyDtoH_v2(out, l.corrections, b * d.n_qubits), "cuMemcpyDtoH(corrections)");
}

std::vector<uint8_t> cpu_decode(const CudaBatchDecoder& d, const uint8_t* syn, uint64_t b) {
  // Zero-filled output of n_qubits bytes per shot, decoded on the CPU twin graph.
  std::vector<uint8_t> out(b * d.n_qubits, 0);
  uf::parallel_batch_decode(d.cpu, syn, d.n_checks, b, out.data(), 1);
  return out;
}

// Failures are classified by searching the error message text.
bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

}  // namespace

CudaBatchDecoder::~CudaBatchDecoder() {
  // A decoder whose driver never loaded holds nothing on the device. Otherwise its context is made
  // current so the frees target it, and the context itself is destroyed last.
  if (!driver) return;
  const DriverApi& api = *driver;
  if (context.context) api.cuCtxSetCurrent(context.context);
  free_workspace(api, workspace);
  for (CUdeviceptr* p : {&edge_a, &edge_b, &edge_q, &edge_len}) {
    if (*p) api.cuMemFree_v2(*p);
    *p = 0;
  }
  if (module) api.cuModuleUnload(module);
  module = nullptr;
  destroy_context(api, context);
}

core::Result<std::unique_ptr<CudaBatchDecoder>> build_cuda_batch_decoder(
    const core::CheckList& checks, std::optional<uint64_t> n_qubits, const std::optional<std::vector<double>>& weights,
    uint64_t device_ordinal) {
  using core::resource_error;
  // Input is validated before the driver is loaded, so bad checks fail without touching any
  // device.
  if (checks.n_checks() == 0) return resource_error("check_to_qubits must be non-empty");
  uint64_t max_index = 0;
  for (size_t c = 0; c < checks.n_checks(); ++c) {
    if (checks.check(c).empty()) return resource_error("CUDA stabilizer checks must be non-empty");
  }
  if (checks.n_checks() > kU32Limit) return resource_error("CUDA check count exceeds u32 kernel limit");
  for (uint32_t q : checks.qubits) max_index = std::max<uint64_t>(max_index, q);
  if (n_qubits) {
    if (*n_qubits == 0) return resource_error("n_qubits must be positive");
    if (max_index >= *n_qubits) return resource_error(fmt("qubit index {} is outside n_qubits={}", max_index, *n_qubits));
    if (*n_qubits > kU32Limit) return resource_error("CUDA qubit count exceeds u32 kernel limit");
  }

  auto driver = load_driver();
  if (!driver) return driver.take_error();
  auto dec = std::make_unique<CudaBatchDecoder>();
  dec->driver = std::move(*driver);
  const DriverApi& api = *dec->driver;
  auto ctx = open_device(api, device_ordinal);
  if (!ctx) return ctx.take_error();
  // After this point an early return drops the unique_ptr, and the destructor frees the module,
  // buffers and context built so far.
  dec->context = std::move(*ctx);  // from here on the decoder's destructor releases what is built

  // The narrowing to u32 cannot truncate because larger n_qubits values were refused above.
  // kReject makes any qubit in more than two checks an error.
  auto graph = core::build_decoding_graph(checks, n_qubits ? std::optional<uint32_t>(static_cast<uint32_t>(*n_qubits))
                                                           : std::nullopt,
                                          core::HyperedgePolicy::kReject);
  if (!graph) return as_resource(graph.take_error());
  if (weights) {
    if (core::Status s = uf::set_growth_weights(*graph, *weights); !s) return as_resource(s.error());
  }

  // Fills in the device's compute capability, which the PTX compilation below targets.
  if (core::Status s = query_device(api, dec->context); !s) return s.error();
  {
    auto nvrtc = load_nvrtc();
    if (!nvrtc) return nvrtc.take_error();
    auto ptx = compile_ptx(**nvrtc, kKernelSource, dec->context.major, dec->context.minor);
    if (!ptx) return ptx.take_error();
    if (core::Status s = check(api, api.cuModuleLoadDataEx(&dec->module, ptx->data(), 0, nullptr, nullptr),
                               "cuModuleLoadDataEx");
        !s) {
      // Nulled so the destructor does not unload a module that never loaded.
      dec->module = nullptr;
      return s.error();
    }
  }
  if (core::Status s =
          check(api, api.cuModuleGetFunction(&dec->kernel, dec->module, "uf_decode_batch_cuda"), "cuModuleGetFunction");
      !s) {
    return s.error();
  }

  const core::DecodingGraph& g = *graph;
  const size_t m = g.edges.size();
  dec->n_qubits = g.n_qubits;
  dec->n_checks = g.n_checks;
  dec->n_nodes = g.n_nodes;
  dec->n_edges = static_cast<uint32_t>(m);
  dec->weighted = g.growth_lengths.has_value();

  // A weighted graph goes up sorted by (growth length, edge index): the order in which the CPU
  // decoder's spanning forest takes its edges. Growth itself does not depend on edge order.
  std::vector<uint32_t> order(m);
  for (size_t e = 0; e < m; ++e) order[e] = static_cast<uint32_t>(e);
  // Comparing the float bit patterns as u32 orders non-negative lengths by value. stable_sort
  // keeps increasing edge index among equal lengths.
  if (dec->weighted) {
    const std::vector<float>& len = *g.growth_lengths;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      return std::bit_cast<uint32_t>(len[x]) < std::bit_cast<uint32_t>(len[y]);
    });
  }
  // Each edge is split into parallel arrays in the sorted order: its two endpoints, its qubit for
  // writing corrections, and, when weighted, its length.
  std::vector<uint32_t> ea(m), eb(m), eq(m);
  std::vector<float> el(dec->weighted ? m : 0);
  for (size_t i = 0; i < m; ++i) {
    const core::Edge& e = g.edges[order[i]];
    ea[i] = e.u;
    eb[i] = e.v;
    eq[i] = e.qubit;
    if (dec->weighted) el[i] = (*g.growth_lengths)[order[i]];
  }
  struct Upload {
    const char* name;
    std::span<const uint32_t> u32;
    CUdeviceptr* dst;
  };
  // Each uploaded pointer is stored in the decoder at once, so a later failed upload leaves the
  // earlier ones for the destructor.
  for (const Upload& u : {Upload{"edge_a", ea, &dec->edge_a}, Upload{"edge_b", eb, &dec->edge_b},
                          Upload{"edge_q", eq, &dec->edge_q}}) {
    auto p = upload(api, u.name, u.u32);
    if (!p) return p.take_error();
    *u.dst = *p;
  }
  if (dec->weighted) {
    auto p = upload(api, "edge_len", std::span<const float>(el));
    if (!p) return p.take_error();
    dec->edge_len = *p;
  }
  // The CPU twin is the same graph: same checks, n_qubits, policy and weights.
  dec->cpu = std::move(*graph);
  return dec;
}

core::Result<std::vector<uint8_t>> cuda_gpu_attempt(CudaBatchDecoder& d, const uint8_t* syn, uint64_t b) {
  const DriverApi& api = *d.driver;
  if (!mul(b, d.n_qubits)) return core::resource_error("CUDA correction buffer size overflow");
  // The output is sized before the lock. The lock is then held for the whole run, so the shared
  // workspace is not reallocated during another thread's launch.
  std::vector<uint8_t> out(b * d.n_qubits, 0);
  if (core::Status s = check(api, api.cuCtxSetCurrent(d.context.context), "cuCtxSetCurrent"); !s) return s.error();
  WorkspaceLock lock(d.workspace_mutex);
  if (lock.poisoned()) return core::resource_error("CUDA workspace lock poisoned");
  if (core::Status s = ensure_capacity(d, b); !s) return s.error();
  // Two streams are used only for large batches. If either stream cannot be created, the first is
  // destroyed and the batch runs on one stream.
  if (b >= kTwoStreamMinBatch) {
    CUstream streams[2] = {nullptr, nullptr};
    if (api.cuStreamCreate(&streams[0], 0) == kCudaSuccess) {
      if (api.cuStreamCreate(&streams[1], 0) == kCudaSuccess) {
        if (core::Status s = run_two_streams(d, streams, syn, out.data(), b); !s) return s.error();
        return out;
      }
      api.cuStreamDestroy(streams[0]);
    }
  }
  if (core::Status s = run_one_stream(d, syn, out.data(), b); !s) return s.error();
  return out;
}

core::Result<std::vector<uint8_t>> cuda_batch_decode(CudaBatchDecoder& d, const uint8_t* syn, uint64_t batch,
                                                     uint64_t n_elements) {
  // The launch count is a u32, and the syndrome buffer must hold exactly batch × n_checks bytes.
  // An empty batch returns before any device work.
  if (batch > kU32Limit) return core::resource_error("CUDA batch size exceeds u32 kernel limit");
  const auto bytes = mul(batch, d.n_checks);
  if (!bytes) return core::resource_error("CUDA syndrome buffer size overflow");
  if (*bytes != n_elements) return core::resource_error(fmt("Expected {} syndrome bytes, got {}", *bytes, n_elements));
  if (batch == 0) return std::vector<uint8_t>();

  // A degraded decoder decodes on the CPU until a probe is due. A successful probe records
  // recovery; a failed one only adds to total_failures.
  if (d.degraded.load()) {
    if (!probe_due(d)) return cpu_decode(d, syn, batch);
    auto gpu = cuda_gpu_attempt(d, syn, batch);
    if (gpu) {
      record_recovery(d);
      return gpu;
    }
    d.total_failures.fetch_add(1);
    return cpu_decode(d, syn, batch);
  }

  // Since batch and n_qubits are both at most 2^32 − 1, their product fits in u64. The GPU is
  // tried only for batches of at least kGpuMinBatch whose graph has enough edges or enough
  // qubit-shots.
  const bool big = d.n_edges >= kGpuMinEdges || batch * std::max<uint64_t>(d.n_qubits, 1) >= kGpuMinQubitShots;
  if (batch < kGpuMinBatch || !big) return cpu_decode(d, syn, batch);

  auto gpu = cuda_gpu_attempt(d, syn, batch);
  if (gpu) {
    // Any GPU success clears the run of consecutive failures.
    d.consecutive_failures.store(0);
    return gpu;
  }
  const std::string& message = gpu.error().message;
  // Out-of-memory is tested first: a message naming both is an out-of-memory failure.
  const bool oom = contains(message, "CUDA_ERROR_OUT_OF_MEMORY") || contains(message, "out of memory");
  // An unavailable device degrades the decoder at once by setting the failure count straight to
  // the threshold, not one step at a time.
  if (!oom && (contains(message, "CUDA_ERROR_DEVICE_UNAVAILABLE") || contains(message, "device unavailable"))) {
    d.degraded.store(true);
    d.consecutive_failures.store(kDegradeAfterFailures);
    d.total_failures.fetch_add(1);
    return cpu_decode(d, syn, batch);
  }
  // After out-of-memory the workspace is freed under its lock, with the context current. Its
  // capacity becomes 0, so the next attempt allocates afresh at the size it needs.
  if (oom) {
    d.driver->cuCtxSetCurrent(d.context.context);
    WorkspaceLock lock(d.workspace_mutex);
    free_workspace(*d.driver, d.workspace);
  }
  // Every failure other than an unavailable device, including out-of-memory, goes through
  // record_failure before the CPU answers.
  record_failure(d);
  return cpu_decode(d, syn, batch);
}

// Clears the failure state kept for the GPU fallback logic.
void cuda_batch_reset(CudaBatchDecoder& d) { reset_failures(d); }

}  // namespace sylvix::gpu
