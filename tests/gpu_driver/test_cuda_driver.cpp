// A CUDA driver for the tests, loaded through SYLVIX_CUDA_DRIVER_LIBRARY in place of libcuda.
// It exports the driver entry points the GPU runtime looks up, with their C signatures:
// - device memory is host memory (256-byte aligned), handed out as CUdeviceptr; copies check
//   that both ends lie inside live allocations;
// - streams run their work in order at once;
// - cuModuleLoadDataEx takes PTX text and records the kernel names it declares (".entry") and its
//   target; cuModuleGetFunction returns the same kernel compiled for the host (every kernel file
//   is included below after a thin prelude), and cuLaunchKernel unpacks the parameter array by
//   that kernel's signature and runs every thread of the grid in turn;
// - driver calls that need a context fail without a current one, and every call fails before
//   cuInit, as a real driver's do.
// A small control API (sylvix_test_driver_*) sets the device, injects failures into any entry
// point, and reads call counters, live objects and a log of launches.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// ---- Host prelude of the kernel files ----------------------------------------------------------

namespace {
// Holds a 3-D launch coordinate; all three components start at zero.
struct SxDim3 {
  unsigned x = 0, y = 0, z = 0;
};
// Kernel bodies read these as globals; cuLaunchKernel sets them before each simulated thread. They
// are thread_local, so launches made from different host threads keep separate coordinates.
thread_local SxDim3 blockIdx, blockDim, threadIdx, gridDim;
// Round-to-nearest device intrinsics become plain host float arithmetic, so the included kernels
// compile unchanged.
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fmul_rn(float a, float b) { return a * b; }
}  // namespace
#define __global__
#define __device__

#include "gpu/kernel_includes.h"

#undef __global__
#undef __device__

// ---- Driver state ---------------------------------------------------------------------------------

#define SYLVIX_EXPORT extern "C" __attribute__((visibility("default")))

using CUresult = int;
using CUdevice = int;
using CUdeviceptr = unsigned long long;
// Context and stream handles are only addresses. A handle counts as valid while its pointer sits
// in the matching State set.
struct CUctx_st {};
struct CUstream_st {};
using CUcontext = CUctx_st*;
using CUstream = CUstream_st*;
// Never defined: a CUfunction holds the address of an entry in kKernels, set by
// cuModuleGetFunction and checked by address in cuLaunchKernel.
struct CUfunc_st;
using CUfunction = CUfunc_st*;
using CUjit_option = int;

namespace {

// These values match the codes of the same name in kErrors, so cuGetErrorName and cuGetErrorString
// can describe anything this driver returns.
constexpr CUresult kSuccess = 0;
constexpr CUresult kInvalidValue = 1;
constexpr CUresult kOutOfMemory = 2;
constexpr CUresult kNotInitialized = 3;
constexpr CUresult kInvalidDevice = 101;
constexpr CUresult kInvalidImage = 200;
constexpr CUresult kInvalidContext = 201;
constexpr CUresult kInvalidPtx = 218;
constexpr CUresult kInvalidHandle = 400;
constexpr CUresult kNotFound = 500;

struct ErrorText {
  CUresult code;
  const char* name;
  const char* text;
};
// Lookup table for the two error-text entry points. Codes 46, 100 and 719 are never produced by
// the checks here, but a test can inject them and still get their names and texts.
constexpr ErrorText kErrors[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {46, "CUDA_ERROR_DEVICE_UNAVAILABLE", "CUDA-capable device(s) is/are busy or unavailable"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {200, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {218, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
};

// One list expands into both Entry and kEntryNames, so kEntryNames[k_cuInit] is "cuInit". A new
// entry point added here gets a counter, an injection slot and a control-API name together.
#define SYLVIX_ENTRIES(X)                                                                                        \
  X(cuInit) X(cuDeviceGetCount) X(cuDeviceGet) X(cuDeviceGetName) X(cuDeviceComputeCapability) X(cuCtxCreate_v2) \
  X(cuCtxDestroy_v2) X(cuCtxSetCurrent) X(cuCtxSynchronize) X(cuModuleLoadDataEx) X(cuModuleUnload)             \
  X(cuModuleGetFunction) X(cuMemAlloc_v2) X(cuMemFree_v2) X(cuMemcpyHtoD_v2) X(cuMemcpyDtoH_v2) X(cuLaunchKernel) \
  X(cuMemGetInfo_v2) X(cuStreamCreate) X(cuStreamDestroy) X(cuStreamSynchronize) X(cuMemcpyHtoDAsync_v2)          \
  X(cuMemcpyDtoHAsync_v2) X(cuMemAllocManaged) X(cuMemHostAlloc) X(cuMemFreeHost) X(cuGetErrorName)              \
  X(cuGetErrorString)

// Indexes State::calls and State::inject; kEntryCount sizes both arrays.
enum Entry {
#define SYLVIX_ENUM(name) k_##name,
  SYLVIX_ENTRIES(SYLVIX_ENUM)
#undef SYLVIX_ENUM
      kEntryCount
};
// Same order as Entry; entry_index searches it to turn a control-API name into an index.
constexpr const char* kEntryNames[] = {
#define SYLVIX_NAME(name) #name,
    SYLVIX_ENTRIES(SYLVIX_NAME)
#undef SYLVIX_NAME
};

// Entry point `e` succeeds `skip` more times, then returns `code` `times` times (forever when negative).
struct Injection {
  CUresult code = 0;
  long long skip = 0;
  // Zero means no injection is armed. A negative count is never decremented, so the failure
  // repeats for good.
  long long times = 0;
};

// Parsed form of a loaded PTX image. names lists its ".entry" kernels, and target is the number
// after "sm_", or 0 when there is no target line.
struct Module {
  std::vector<std::string> names;
  int target = 0;
};

// One cuLaunchKernel call as the control API reports it: total blocks, threads per block, and the
// arguments of exact type unsigned in declaration order.
struct LaunchRecord {
  unsigned grid = 0, block = 0;
  bool default_stream = true;
  std::vector<unsigned> u32_params;
};

// All driver-wide data, guarded by mu. Only the current context lives outside it, per thread.
struct State {
  std::mutex mu;
  // Counts every call to each entry point, including calls that fail on an injection or a
  // precondition.
  uint64_t calls[kEntryCount] = {};
  Injection inject[kEntryCount];
  int device_count = 1;
  std::string name = "Sylvix Test Device";
  int major = 8, minor = 6;
  size_t free_bytes = size_t{8} << 30, total_bytes = size_t{8} << 30;
  bool initialized = false;
  // Keyed by base address so in_allocation can find the containing block with upper_bound. The
  // value is the requested size, not the 256-byte rounded size.
  std::map<uintptr_t, size_t> allocations;  // base -> bytes
  std::set<CUctx_st*> contexts;
  std::set<Module*> modules;
  std::set<CUstream_st*> streams;
  std::set<void*> host_allocations;
  // Set by each successful cuModuleLoadDataEx and read by sylvix_test_driver_ptx_target.
  int last_ptx_target = 0;
  std::vector<LaunchRecord> launches;
};

// A function-local static, built on first use and shared by every entry point and control call.
State& state() {
  static State s;
  return s;
}

// Each host thread has its own current context, so setting one on one thread does not affect
// another.
thread_local CUctx_st* current_context = nullptr;

// What an entry point needs before it may proceed: nothing, a prior cuInit, or cuInit plus a live
// current context.
enum class Needs { kNothing, kInit, kContext };

// Counts the call, applies an injected failure, then the driver's own preconditions.
CUresult enter(Entry e, Needs needs) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // The count goes up before any check, so even calls that are refused show in
  // sylvix_test_driver_calls.
  ++s.calls[e];
  Injection& inj = s.inject[e];
  // Example: skip 2, times 1. Calls one and two go on to the normal checks, call three returns
  // code and drops times to 0, and call four is normal again.
  if (inj.times != 0) {
    if (inj.skip > 0) {
      --inj.skip;
    } else {
      if (inj.times > 0) --inj.times;
      return inj.code;
    }
  }
  // Injections are applied before this check, so an injected code can be returned even before
  // cuInit.
  if (needs != Needs::kNothing && !s.initialized) return kNotInitialized;
  // A context destroyed on another thread is still caught here, because membership in contexts is
  // checked, not just a non-null pointer.
  if (needs == Needs::kContext && (current_context == nullptr || !s.contexts.count(current_context))) {
    return kInvalidContext;
  }
  return kSuccess;
}

// Whether [p, p + n) lies in one live allocation (callers hold the lock).
bool in_allocation(const State& s, uintptr_t p, size_t n) {
  // upper_bound finds the first base above p; stepping back one gives the last base at or below p,
  // which is the only block that can contain it.
  auto it = s.allocations.upper_bound(p);
  if (it == s.allocations.begin()) return false;
  --it;
  // Example: base 0x1000 of 100 bytes. p = 0x1010 with n = 84 gives offset 16 and 84 <= 84, so it
  // passes; n = 85 fails. The subtraction form avoids overflow in p + n.
  return p >= it->first && p - it->first <= it->second && n <= it->second - (p - it->first);
}

// A null stream is the default stream and always valid. Any other stream must have been created
// and not yet destroyed.
bool valid_stream(const State& s, CUstream st) { return st == nullptr || s.streams.count(st) != 0; }

CUresult allocate(CUdeviceptr* out, size_t bytes) {
  if (!out || bytes == 0) return kInvalidValue;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Compares against the configured free figure, so sylvix_test_driver_set_memory can make large
  // requests fail with out of memory.
  if (bytes > s.free_bytes) return kOutOfMemory;
  // aligned_alloc needs a size that is a multiple of the alignment. For example, 1 byte becomes
  // 256 and 300 bytes become 512.
  const size_t rounded = (bytes + 255) / 256 * 256;
  // For a byte count near the top of size_t, bytes + 255 wraps to a small value, and that shows up
  // here as rounded < bytes.
  if (rounded < bytes) return kOutOfMemory;
  void* p = std::aligned_alloc(256, rounded);
  if (!p) return kOutOfMemory;
  // The requested size is recorded, so copies and kernel pointers are checked against what the
  // caller asked for, not the padding.
  s.allocations[reinterpret_cast<uintptr_t>(p)] = bytes;
  *out = reinterpret_cast<uintptr_t>(p);
  return kSuccess;
}

CUresult copy(void* dst, const void* src, size_t n, bool dst_device, CUstream stream) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // A bad stream is refused even for a zero-byte copy.
  if (!valid_stream(s, stream)) return kInvalidHandle;
  // A zero-length copy succeeds without looking at either pointer.
  if (n == 0) return kSuccess;
  if (!dst || !src) return kInvalidValue;
  // Only the device side is checked against allocations; the host side is whatever memory the
  // caller passes.
  const auto dev = reinterpret_cast<uintptr_t>(dst_device ? dst : src);
  if (!in_allocation(s, dev, n)) return kInvalidValue;
  std::memcpy(dst, src, n);
  return kSuccess;
}

// ---- Kernels run on the host ------------------------------------------------------------------------

template <class T>
T read_param(void* p) {
  T v;
  // memcpy reads each argument from its parameter slot without needing that slot to be aligned for
  // T.
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The primary template is only declared; the specialization below takes apart a function pointer's
// type to get its argument list A....
template <auto F>
struct HostKernel;

template <class... A, void (*F)(A...)>
struct HostKernel<F> {
  // Each params[I] points to the storage of argument I, as in cuLaunchKernel's kernelParams. The
  // kernel is called with those values in order.
  static void run(void** p) { run_impl(p, std::index_sequence_for<A...>{}); }
  template <size_t... I>
  static void run_impl(void** p, std::index_sequence<I...>) {
    F(read_param<A>(p[I])...);
  }
  // Every non-null pointer argument must point into a live allocation.
  static bool pointers_valid(const State& s, void** p) { return valid_impl(s, p, std::index_sequence_for<A...>{}); }
  template <size_t... I>
  static bool valid_impl(const State& s, void** p, std::index_sequence<I...>) {
    auto one = [&](auto tag, void* slot) {
      using T = typename decltype(tag)::type;
      if constexpr (std::is_pointer_v<T>) {
        const auto v = reinterpret_cast<uintptr_t>(read_param<T>(slot));
        // Only one byte is checked, so a pointer must land inside a live block; a pointer one past
        // the end is refused. Null pointer arguments are allowed.
        return v == 0 || in_allocation(s, v, 1);
      } else {
        return true;
      }
    };
    // The fold stops at the first invalid pointer argument; a kernel with no pointer arguments is
    // always valid.
    return (one(std::type_identity<A>{}, p[I]) && ...);
  }
  static void u32_params(void** p, std::vector<unsigned>& out) { u32_impl(p, out, std::index_sequence_for<A...>{}); }
  template <size_t... I>
  static void u32_impl(void** p, std::vector<unsigned>& out, std::index_sequence<I...>) {
    auto one = [&](auto tag, void* slot) {
      using T = typename decltype(tag)::type;
      // Only the exact type unsigned is recorded; int, size_t and pointers are skipped. For
      // (float*, unsigned, int, unsigned), two values are logged.
      if constexpr (std::is_same_v<T, unsigned>) out.push_back(read_param<T>(slot));
    };
    (one(std::type_identity<A>{}, p[I]), ...);
  }
};

// Type-erased view of one HostKernel instantiation, so launches can dispatch by table entry rather
// than by template.
struct KernelEntry {
  const char* name;
  void (*run)(void**);
  bool (*pointers_valid)(const State&, void**);
  void (*u32_params)(void**, std::vector<unsigned>&);
};

// SYLVIX_FOR_EACH_KERNEL, from the included kernel header, expands to one entry per kernel name.
// The entries' addresses serve as CUfunction handles.
const KernelEntry kKernels[] = {
#define SYLVIX_KERNEL(name) \
  KernelEntry{#name, &HostKernel<&name>::run, &HostKernel<&name>::pointers_valid, &HostKernel<&name>::u32_params},
    SYLVIX_FOR_EACH_KERNEL(SYLVIX_KERNEL)
#undef SYLVIX_KERNEL
};

// Linear search by exact name. It returns nullptr when no host kernel has that name.
const KernelEntry* kernel_named(const std::string& name) {
  for (const KernelEntry& k : kKernels) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// ".entry NAME(" declarations and the ".target sm_XY" line of a PTX text.
Module parse_ptx(const char* text) {
  Module m;
  const std::string ptx(text);
  // The next search starts at at + 1, so each ".entry " occurrence is seen once, including ones
  // inside comments or strings of the PTX.
  for (size_t at = ptx.find(".entry "); at != std::string::npos; at = ptx.find(".entry ", at + 1)) {
    size_t b = at + 7;
    while (b < ptx.size() && ptx[b] == ' ') ++b;
    size_t e = b;
    while (e < ptx.size() && (std::isalnum(static_cast<unsigned char>(ptx[e])) || ptx[e] == '_')) ++e;
    // An entry that has no identifier characters after it is skipped. A name ends at the first
    // character that is not alphanumeric or '_', such as '('.
    if (e > b) m.names.push_back(ptx.substr(b, e - b));
  }
  // atoi reads the leading digits after "sm_", so ".target sm_86" gives 86 and "sm_90a" gives 90.
  // A missing line leaves 0.
  if (size_t t = ptx.find(".target sm_"); t != std::string::npos) m.target = std::atoi(ptx.c_str() + t + 11);
  return m;
}

}  // namespace

// ---- Driver entry points -----------------------------------------------------------------------------

SYLVIX_EXPORT CUresult cuInit(unsigned flags) {
  // Only enter's bookkeeping can fail before initialization; any nonzero flag is refused
  // afterwards.
  if (CUresult r = enter(k_cuInit, Needs::kNothing)) return r;
  if (flags != 0) return kInvalidValue;
  // cuInit can be called repeatedly; it just sets the flag again.
  std::lock_guard<std::mutex> lock(state().mu);
  state().initialized = true;
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuDeviceGetCount(int* count) {
  if (CUresult r = enter(k_cuDeviceGetCount, Needs::kInit)) return r;
  if (!count) return kInvalidValue;
  *count = state().device_count;
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuDeviceGet(CUdevice* dev, int ordinal) {
  if (CUresult r = enter(k_cuDeviceGet, Needs::kInit)) return r;
  if (!dev) return kInvalidValue;
  if (ordinal < 0 || ordinal >= state().device_count) return kInvalidDevice;
  *dev = ordinal;
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
  if (CUresult r = enter(k_cuDeviceGetName, Needs::kInit)) return r;
  if (!name || len <= 0) return kInvalidValue;
  if (dev < 0 || dev >= state().device_count) return kInvalidDevice;
  const std::string& n = state().name;
  // Copies at most len - 1 bytes and always writes a NUL. With len 5 and the default name, "Sylv"
  // is returned.
  const size_t k = std::min(n.size(), static_cast<size_t>(len - 1));
  std::memcpy(name, n.data(), k);
  name[k] = '\0';
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
  if (CUresult r = enter(k_cuDeviceComputeCapability, Needs::kInit)) return r;
  if (!major || !minor) return kInvalidValue;
  if (dev < 0 || dev >= state().device_count) return kInvalidDevice;
  *major = state().major;
  *minor = state().minor;
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuCtxCreate_v2(CUcontext* ctx, unsigned flags, CUdevice dev) {
  if (CUresult r = enter(k_cuCtxCreate_v2, Needs::kInit)) return r;
  if (!ctx || flags != 0) return kInvalidValue;
  if (dev < 0 || dev >= state().device_count) return kInvalidDevice;
  // The context is created unlocked, then registered under the lock, because enter has already
  // released mu.
  auto* c = new CUctx_st();
  std::lock_guard<std::mutex> lock(state().mu);
  state().contexts.insert(c);
  current_context = c;  // a new context is made current, as cuCtxCreate does
  *ctx = c;
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuCtxDestroy_v2(CUcontext ctx) {
  if (CUresult r = enter(k_cuCtxDestroy_v2, Needs::kInit)) return r;
  std::lock_guard<std::mutex> lock(state().mu);
  if (!state().contexts.erase(ctx)) return kInvalidContext;
  // Only the calling thread's current context is cleared; other threads holding it are caught
  // later by the membership check in enter.
  if (current_context == ctx) current_context = nullptr;
  delete ctx;
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuCtxSetCurrent(CUcontext ctx) {
  if (CUresult r = enter(k_cuCtxSetCurrent, Needs::kInit)) return r;
  std::lock_guard<std::mutex> lock(state().mu);
  // A null context is accepted and unbinds the thread, so Needs::kContext calls then fail with
  // kInvalidContext.
  if (ctx && !state().contexts.count(ctx)) return kInvalidContext;
  current_context = ctx;
  return kSuccess;
}

// Work already runs to completion inside each call, so synchronizing only checks the
// preconditions.
SYLVIX_EXPORT CUresult cuCtxSynchronize() { return enter(k_cuCtxSynchronize, Needs::kContext); }

SYLVIX_EXPORT CUresult cuModuleLoadDataEx(void** module, const void* image, unsigned n_options, CUjit_option* options,
                                          void** values) {
  if (CUresult r = enter(k_cuModuleLoadDataEx, Needs::kContext)) return r;
  // Options are not interpreted; they only need to be present when n_options is nonzero. image is
  // read as NUL-terminated PTX text.
  if (!module || !image || (n_options > 0 && (!options || !values))) return kInvalidValue;
  Module parsed = parse_ptx(static_cast<const char*>(image));
  // The entry-name check comes first, so text with no kernels gives kInvalidImage even if its
  // target is also wrong.
  if (parsed.names.empty()) return kInvalidImage;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // A driver compiles PTX for its device's architecture or an older one.
  if (parsed.target == 0 || parsed.target > s.major * 10 + s.minor) return kInvalidPtx;
  s.last_ptx_target = parsed.target;
  // The module is owned by State::modules until cuModuleUnload or sylvix_test_driver_release_all
  // deletes it.
  auto* m = new Module(std::move(parsed));
  s.modules.insert(m);
  *module = m;
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuModuleUnload(void* module) {
  if (CUresult r = enter(k_cuModuleUnload, Needs::kContext)) return r;
  auto* m = static_cast<Module*>(module);
  std::lock_guard<std::mutex> lock(state().mu);
  if (!state().modules.erase(m)) return kInvalidHandle;
  delete m;
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuModuleGetFunction(CUfunction* fn, void* module, const char* name) {
  if (CUresult r = enter(k_cuModuleGetFunction, Needs::kContext)) return r;
  if (!fn || !name) return kInvalidValue;
  auto* m = static_cast<Module*>(module);
  std::lock_guard<std::mutex> lock(state().mu);
  if (!state().modules.count(m)) return kInvalidHandle;
  bool declared = false;
  // A name counts only if the PTX declared it and a host kernel of that name exists; either
  // missing gives kNotFound.
  for (const std::string& n : m->names) declared = declared || n == name;
  const KernelEntry* k = kernel_named(name);
  if (!declared || !k) return kNotFound;
  *fn = reinterpret_cast<CUfunction>(const_cast<KernelEntry*>(k));
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* p, size_t bytes) {
  if (CUresult r = enter(k_cuMemAlloc_v2, Needs::kContext)) return r;
  return allocate(p, bytes);
}

SYLVIX_EXPORT CUresult cuMemAllocManaged(CUdeviceptr* p, size_t bytes, unsigned flags) {
  if (CUresult r = enter(k_cuMemAllocManaged, Needs::kContext)) return r;
  // Only flag values 1 and 2 are accepted. Managed memory then comes from the same pool as
  // cuMemAlloc and is freed with cuMemFree.
  if (flags != 1 && flags != 2) return kInvalidValue;
  return allocate(p, bytes);
}

SYLVIX_EXPORT CUresult cuMemFree_v2(CUdeviceptr p) {
  if (CUresult r = enter(k_cuMemFree_v2, Needs::kContext)) return r;
  std::lock_guard<std::mutex> lock(state().mu);
  // Only an exact base address is accepted; a pointer into the middle of a block or a repeated
  // free is refused with kInvalidValue.
  if (!state().allocations.erase(static_cast<uintptr_t>(p))) return kInvalidValue;
  std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(p)));
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, size_t n) {
  if (CUresult r = enter(k_cuMemcpyHtoD_v2, Needs::kContext)) return r;
  // The blocking copies share the default-stream path; the async ones below differ only in passing
  // a stream to be validated.
  return copy(reinterpret_cast<void*>(static_cast<uintptr_t>(dst)), src, n, true, nullptr);
}

SYLVIX_EXPORT CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t n) {
  if (CUresult r = enter(k_cuMemcpyDtoH_v2, Needs::kContext)) return r;
  return copy(dst, reinterpret_cast<const void*>(static_cast<uintptr_t>(src)), n, false, nullptr);
}

SYLVIX_EXPORT CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, size_t n, CUstream stream) {
  if (CUresult r = enter(k_cuMemcpyHtoDAsync_v2, Needs::kContext)) return r;
  return copy(reinterpret_cast<void*>(static_cast<uintptr_t>(dst)), src, n, true, stream);
}

SYLVIX_EXPORT CUresult cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, size_t n, CUstream stream) {
  if (CUresult r = enter(k_cuMemcpyDtoHAsync_v2, Needs::kContext)) return r;
  return copy(dst, reinterpret_cast<const void*>(static_cast<uintptr_t>(src)), n, false, stream);
}

SYLVIX_EXPORT CUresult cuLaunchKernel(CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                                      unsigned bz, unsigned shared_bytes, CUstream stream, void** params,
                                      void** extra) {
  if (CUresult r = enter(k_cuLaunchKernel, Needs::kContext)) return r;
  // The handle is checked by address against kKernels before anything is read through it, so an
  // arbitrary pointer is refused.
  const auto* k = reinterpret_cast<const KernelEntry*>(f);
  bool known = false;
  for (const KernelEntry& e : kKernels) known = known || &e == k;
  if (!known) return kInvalidHandle;
  // The product is taken in 64 bits so large block sizes cannot wrap below 1024. Dynamic shared
  // memory and the extra argument path are refused.
  if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0 || uint64_t{bx} * by * bz > 1024 ||
      shared_bytes != 0 || !params || extra) {
    return kInvalidValue;
  }
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!valid_stream(s, stream)) return kInvalidHandle;
    // Pointer arguments are checked before the launch is logged, so a refused launch leaves no
    // record.
    if (!k->pointers_valid(s, params)) return kInvalidValue;
    LaunchRecord rec;
    rec.grid = gx * gy * gz;
    rec.block = bx * by * bz;
    rec.default_stream = stream == nullptr;
    // The record is pushed under the lock, so sylvix_test_driver_launch can read it while another
    // thread is launching.
    k->u32_params(params, rec.u32_params);
    s.launches.push_back(std::move(rec));
  }
  // Set after the lock is released; kernel bodies run without holding mu.
  gridDim = {gx, gy, gz};
  blockDim = {bx, by, bz};
  // Blocks run with x varying fastest, then y, then z, and all threads of one block finish before
  // the next block starts. A 2x1x1 grid of 4 threads calls the kernel 8 times.
  for (unsigned z = 0; z < gz; ++z)
    for (unsigned y = 0; y < gy; ++y)
      for (unsigned x = 0; x < gx; ++x) {
        blockIdx = {x, y, z};
        for (unsigned tz = 0; tz < bz; ++tz)
          for (unsigned ty = 0; ty < by; ++ty)
            for (unsigned tx = 0; tx < bx; ++tx) {
              threadIdx = {tx, ty, tz};
              // The same params array is passed to each thread; each call reads its own copies of
              // the argument values.
              k->run(params);
            }
      }
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes) {
  if (CUresult r = enter(k_cuMemGetInfo_v2, Needs::kContext)) return r;
  if (!free_bytes || !total_bytes) return kInvalidValue;
  std::lock_guard<std::mutex> lock(state().mu);
  *free_bytes = state().free_bytes;
  *total_bytes = state().total_bytes;
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuStreamCreate(CUstream* stream, unsigned flags) {
  if (CUresult r = enter(k_cuStreamCreate, Needs::kContext)) return r;
  // Flags 0 and 1 are accepted; the stream itself has no behaviour beyond being a registered
  // handle.
  if (!stream || flags > 1) return kInvalidValue;
  auto* s = new CUstream_st();
  std::lock_guard<std::mutex> lock(state().mu);
  state().streams.insert(s);
  *stream = s;
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuStreamDestroy(CUstream stream) {
  if (CUresult r = enter(k_cuStreamDestroy, Needs::kContext)) return r;
  std::lock_guard<std::mutex> lock(state().mu);
  // Unlike valid_stream, a null stream is refused here, since the default stream cannot be
  // destroyed.
  if (!stream || !state().streams.erase(stream)) return kInvalidHandle;
  delete stream;
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuStreamSynchronize(CUstream stream) {
  if (CUresult r = enter(k_cuStreamSynchronize, Needs::kContext)) return r;
  std::lock_guard<std::mutex> lock(state().mu);
  // Validates the handle only, because queued work has already run.
  return valid_stream(state(), stream) ? kSuccess : kInvalidHandle;
}

SYLVIX_EXPORT CUresult cuMemHostAlloc(void** p, size_t bytes, unsigned) {
  if (CUresult r = enter(k_cuMemHostAlloc, Needs::kContext)) return r;
  if (!p || bytes == 0) return kInvalidValue;
  // The flags argument is ignored. Pinned memory is plain malloc memory, tracked separately from
  // device allocations so cuMemFreeHost only takes these pointers.
  void* m = std::malloc(bytes);
  if (!m) return kOutOfMemory;
  std::lock_guard<std::mutex> lock(state().mu);
  state().host_allocations.insert(m);
  *p = m;
  return kSuccess;
}

SYLVIX_EXPORT CUresult cuMemFreeHost(void* p) {
  if (CUresult r = enter(k_cuMemFreeHost, Needs::kContext)) return r;
  std::lock_guard<std::mutex> lock(state().mu);
  if (!state().host_allocations.erase(p)) return kInvalidValue;
  std::free(p);
  return kSuccess;
}

// As the real driver: unknown codes are refused with CUDA_ERROR_INVALID_VALUE and no text.
SYLVIX_EXPORT CUresult cuGetErrorName(CUresult code, const char** text) {
  // The output is nulled before any check, so callers see null text on an injected failure or an
  // unknown code.
  if (text) *text = nullptr;
  if (CUresult r = enter(k_cuGetErrorName, Needs::kNothing)) return r;
  if (!text) return kInvalidValue;
  for (const ErrorText& e : kErrors) {
    if (e.code == code) {
      *text = e.name;
      return kSuccess;
    }
  }
  return kInvalidValue;
}

SYLVIX_EXPORT CUresult cuGetErrorString(CUresult code, const char** text) {
  if (text) *text = nullptr;
  if (CUresult r = enter(k_cuGetErrorString, Needs::kNothing)) return r;
  if (!text) return kInvalidValue;
  for (const ErrorText& e : kErrors) {
    if (e.code == code) {
      *text = e.text;
      return kSuccess;
    }
  }
  return kInvalidValue;
}

// ---- Control API ---------------------------------------------------------------------------------------

// Back to one device "Sylvix Test Device" 8.6 with 8 GiB free, no injections, zero counters and
// an empty launch log (live objects stay).
SYLVIX_EXPORT void sylvix_test_driver_reset() {
  // Resets counters, injections, device settings and the launch log, but keeps live handles;
  // sylvix_test_driver_release_all frees those. The initialized flag is not reset.
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  for (uint64_t& c : s.calls) c = 0;
  for (Injection& i : s.inject) i = Injection{};
  s.device_count = 1;
  s.name = "Sylvix Test Device";
  s.major = 8;
  s.minor = 6;
  s.free_bytes = s.total_bytes = size_t{8} << 30;
  s.last_ptx_target = 0;
  s.launches.clear();
}

// Frees every live object (test isolation after a driver refused a release on purpose).
SYLVIX_EXPORT void sylvix_test_driver_release_all() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Device and host blocks are freed with std::free, matching aligned_alloc and malloc.
  for (auto& [p, n] : s.allocations) std::free(reinterpret_cast<void*>(p));
  s.allocations.clear();
  for (CUctx_st* c : s.contexts) delete c;
  s.contexts.clear();
  for (Module* m : s.modules) delete m;
  s.modules.clear();
  for (CUstream_st* st : s.streams) delete st;
  s.streams.clear();
  for (void* p : s.host_allocations) std::free(p);
  s.host_allocations.clear();
  // Only the calling thread's current context is cleared; other threads keep a stale pointer,
  // which enter then refuses because contexts is empty.
  current_context = nullptr;
}

// `name` is taken as bytes up to its NUL (it may be invalid UTF-8).
SYLVIX_EXPORT void sylvix_test_driver_set_device(int count, const char* name, int major, int minor) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // A count of 0 makes every device ordinal invalid for cuDeviceGet, cuDeviceGetName,
  // cuDeviceComputeCapability and cuCtxCreate.
  s.device_count = count;
  if (name) s.name = name;
  s.major = major;
  s.minor = minor;
}

SYLVIX_EXPORT void sylvix_test_driver_set_memory(unsigned long long free_bytes, unsigned long long total_bytes) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // free_bytes bounds single allocations in allocate and is reported by cuMemGetInfo.
  s.free_bytes = static_cast<size_t>(free_bytes);
  s.total_bytes = static_cast<size_t>(total_bytes);
}

static int entry_index(const char* name) {
  for (int i = 0; i < kEntryCount; ++i) {
    // A null name never matches, so it gives -1.
    if (name && std::strcmp(name, kEntryNames[i]) == 0) return i;
  }
  return -1;
}

// Entry point `name` succeeds `skip` more calls, then returns `code` for `times` calls (forever
// when negative; 0 clears). Returns -1 for an unknown name.
SYLVIX_EXPORT int sylvix_test_driver_inject(const char* name, int code, long long skip, long long times) {
  const int i = entry_index(name);
  if (i < 0) return -1;
  std::lock_guard<std::mutex> lock(state().mu);
  // A new injection replaces any earlier one for that entry point, including its remaining skip
  // count.
  state().inject[i] = Injection{code, skip, times};
  return 0;
}

// Calls of entry point `name` since the last reset (all ones for an unknown name).
SYLVIX_EXPORT unsigned long long sylvix_test_driver_calls(const char* name) {
  const int i = entry_index(name);
  // All ones marks an unknown name, so it cannot be mistaken for a real count of zero.
  if (i < 0) return ~0ull;
  std::lock_guard<std::mutex> lock(state().mu);
  return state().calls[i];
}

// Live "allocations", "contexts", "modules", "streams" or "host_allocations".
SYLVIX_EXPORT unsigned long long sylvix_test_driver_live(const char* what) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // A null or unrecognised category returns all ones.
  const std::string w = what ? what : "";
  if (w == "allocations") return s.allocations.size();
  if (w == "contexts") return s.contexts.size();
  if (w == "modules") return s.modules.size();
  if (w == "streams") return s.streams.size();
  if (w == "host_allocations") return s.host_allocations.size();
  return ~0ull;
}

// Bytes of the live allocation that starts at `p`, 0 for none.
SYLVIX_EXPORT unsigned long long sylvix_test_driver_allocation_size(unsigned long long p) {
  std::lock_guard<std::mutex> lock(state().mu);
  // Looks up an exact base only; an address inside a block returns 0.
  auto it = state().allocations.find(static_cast<uintptr_t>(p));
  return it == state().allocations.end() ? 0 : it->second;
}

// sm target (e.g. 86) of the last module loaded since the reset, 0 if none.
SYLVIX_EXPORT int sylvix_test_driver_ptx_target() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().last_ptx_target;
}

SYLVIX_EXPORT int sylvix_test_driver_launch_count() {
  std::lock_guard<std::mutex> lock(state().mu);
  return static_cast<int>(state().launches.size());
}

// Launch `i` since the reset: grid blocks, threads per block, whether it ran on the default
// stream, and its unsigned-int arguments in order (at most `max_params` written; the count of
// them is returned, -1 for no such launch).
SYLVIX_EXPORT int sylvix_test_driver_launch(int i, unsigned* grid, unsigned* block, int* default_stream,
                                            unsigned* params, int max_params) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // An index past the end, or a negative one, returns -1 and leaves the outputs untouched.
  if (i < 0 || static_cast<size_t>(i) >= s.launches.size()) return -1;
  const LaunchRecord& r = s.launches[static_cast<size_t>(i)];
  if (grid) *grid = r.grid;
  if (block) *block = r.block;
  if (default_stream) *default_stream = r.default_stream ? 1 : 0;
  // At most max_params values are copied, but the full count is returned, so a caller can find the
  // count first with max_params 0.
  for (int k = 0; k < max_params && static_cast<size_t>(k) < r.u32_params.size(); ++k) params[k] = r.u32_params[k];
  return static_cast<int>(r.u32_params.size());
}
