/*
 * Loads the CUDA driver and NVRTC at run time with dlopen and binds each needed entry point by
 * name into their function-pointer tables. It also wraps the driver calls the decoders use: error
 * text, device selection, context setup and teardown, and buffer upload. compile_ptx turns kernel
 * source into PTX for one compute capability. It keeps the result in a process-wide cache keyed by
 * source hash and capability, behind a mutex marked poisoned if an exception leaves while it is
 * held. Text from the driver or compiler passes through a lossy UTF-8 filter before it reaches an
 * error or a device name.
 */
#include "gpu/cuda_runtime.h"

#include <dlfcn.h>

#include <cstdlib>
#include <span>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "core/format.h"

namespace sylvix::gpu {
namespace {

using core::fmt;

std::string dl_error_text() {
  // dlerror returns null when no error is pending, hence the fallback text.
  const char* e = dlerror();
  return e ? std::string(e) : std::string("unknown loader error");
}

const char* env_path(const char* name) {
  // A variable that is set but empty counts as unset.
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Opens the first name that loads; the error is the loader's text for the first name tried,
// which names the library a user would install.
void* open_first(std::span<const std::string> names, int flags, std::string& error) {
  for (const std::string& name : names) {
    // Clears any stale error, so the text read after a failed dlopen belongs to this attempt.
    dlerror();
    // Symbols are resolved when first called and are not made visible to libraries loaded later.
    if (void* h = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL | flags)) return h;
    if (error.empty()) error = dl_error_text();
  }
  return nullptr;
}

template <class Fn>
bool bind(void* handle, const char* name, Fn& slot, std::string& error) {
  // dlerror is cleared first, so the message on a null result describes this lookup.
  dlerror();
  void* p = dlsym(handle, name);
  if (!p) {
    error = fmt(kMsgMissingSymbol, name, dl_error_text());
    return false;
  }
  // The slot is written only on success; on failure the error names the missing symbol.
  slot = reinterpret_cast<Fn>(p);
  return true;
}

std::vector<std::string> driver_names() {
  // An override replaces the whole search list, with no fallback to the standard names.
  if (const char* hook = env_path("SYLVIX_CUDA_DRIVER_LIBRARY")) return {hook};
  return {"libcuda.so.1", "libcuda.so"};
}

std::vector<std::string> nvrtc_names() {
  if (const char* hook = env_path("SYLVIX_CUDA_NVRTC_LIBRARY")) return {hook};
  const char* bases[] = {"libnvrtc.so", "libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11"};
  const char* dirs[] = {"", "/usr/local/cuda/lib64/", "/usr/local/cuda/lib/", "/usr/local/cuda/targets/x86_64-linux/lib/"};
  std::vector<std::string> names;
  // Directories form the outer loop, so every library name is tried on the loader's search path
  // before the fixed directories: 16 candidates in all.
  for (const char* dir : dirs) {
    for (const char* base : bases) names.push_back(std::string(dir) + base);
  }
  return names;
}

// The cache mutex reports a holder that left by an exception (an allocation failing under the
// lock) instead of serving a map it may have left half-updated.
struct PtxCache {
  std::mutex mutex;
  bool poisoned = false;
  std::map<std::tuple<uint64_t, int, int>, std::vector<char>> entries;
  // Counts only compiles added to the cache; cache hits leave it unchanged.
  uint64_t compilations = 0;
};

PtxCache& ptx_cache() {
  static PtxCache* cache = new PtxCache();  // never destroyed: used until the process ends
  return *cache;
}

class CacheLock {
 public:
  // Records how many exceptions were in flight when the lock was taken.
  explicit CacheLock(PtxCache& c) : cache_(c), lock_(c.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~CacheLock() {
    // A higher count at destruction means an exception is leaving the locked scope (0 at lock, 1
    // now), so the cache is marked poisoned for good.
    if (std::uncaught_exceptions() > exceptions_) cache_.poisoned = true;
  }
  bool poisoned() const { return cache_.poisoned; }

 private:
  PtxCache& cache_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

constexpr const char* kPoisonText = "a previous holder failed while holding it";

// A compiler announcing more output than this is broken; its size is not used for a buffer.
constexpr size_t kMaxCompilerOutput = size_t{1} << 30;

// Driver names and compiler logs are shown to Python as str: invalid UTF-8 becomes U+FFFD, one
// replacement per maximal invalid prefix.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    // Lead bytes by the UTF-8 standard; 0x80–0xC1 and 0xF5–0xFF leave len at 0 and are invalid on
    // their own.
    if (b0 < 0x80) len = 1;
    else if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      // The narrowed second-byte ranges reject overlong forms after 0xE0 and 0xF0, surrogates
      // after 0xED, and code points above U+10FFFF after 0xF4.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // ok counts the bytes accepted so far, the lead byte included.
    size_t ok = len == 0 ? 0 : 1;
    for (; ok < len && i + ok < in.size(); ++ok) {
      const auto b = static_cast<unsigned char>(in[i + ok]);
      if (b < (ok == 1 ? lo : 0x80u) || b > (ok == 1 ? hi : 0xBFu)) break;
    }
    if (len != 0 && ok == len) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // One replacement for the maximal invalid prefix. E2 82 at the end of input gives one U+FFFD
      // and skips 2 bytes; a lone 0x80 skips 1.
      out += "\xEF\xBF\xBD";
      i += ok == 0 ? 1 : ok;
    }
  }
  return out;
}

}  // namespace

DriverApi::~DriverApi() {
  // The library is closed with its table, including when a symbol failed to bind.
  if (handle) dlclose(handle);
}

NvrtcApi::~NvrtcApi() {
  if (handle) dlclose(handle);
}

core::Result<DriverHandle> load_driver() {
  std::string error;
  const std::vector<std::string> names = driver_names();
  // No extra flags: the driver can be unloaded once the last handle goes.
  void* h = open_first(names, 0, error);
  if (!h) return core::resource_error(fmt(kMsgDriverNotFound, error));
  auto api = std::make_shared<DriverApi>();
  api->handle = h;  // closed by the destructor, also when a symbol is missing
  DriverApi& a = *api;
  // The && chain stops at the first missing symbol, and error then names that symbol.
  const bool ok = bind(h, "cuInit", a.cuInit, error) && bind(h, "cuDeviceGetCount", a.cuDeviceGetCount, error) &&
                  bind(h, "cuDeviceGet", a.cuDeviceGet, error) &&
                  bind(h, "cuDeviceGetName", a.cuDeviceGetName, error) &&
                  bind(h, "cuDeviceComputeCapability", a.cuDeviceComputeCapability, error) &&
                  bind(h, "cuCtxCreate_v2", a.cuCtxCreate_v2, error) &&
                  bind(h, "cuCtxDestroy_v2", a.cuCtxDestroy_v2, error) &&
                  bind(h, "cuCtxSetCurrent", a.cuCtxSetCurrent, error) &&
                  bind(h, "cuCtxSynchronize", a.cuCtxSynchronize, error) &&
                  bind(h, "cuModuleLoadDataEx", a.cuModuleLoadDataEx, error) &&
                  bind(h, "cuModuleUnload", a.cuModuleUnload, error) &&
                  bind(h, "cuModuleGetFunction", a.cuModuleGetFunction, error) &&
                  bind(h, "cuMemAlloc_v2", a.cuMemAlloc_v2, error) && bind(h, "cuMemFree_v2", a.cuMemFree_v2, error) &&
                  bind(h, "cuMemcpyHtoD_v2", a.cuMemcpyHtoD_v2, error) &&
                  bind(h, "cuMemcpyDtoH_v2", a.cuMemcpyDtoH_v2, error) &&
                  bind(h, "cuLaunchKernel", a.cuLaunchKernel, error) &&
                  bind(h, "cuMemGetInfo_v2", a.cuMemGetInfo_v2, error) &&
                  bind(h, "cuStreamCreate", a.cuStreamCreate, error) &&
                  bind(h, "cuStreamDestroy", a.cuStreamDestroy, error) &&
                  bind(h, "cuStreamSynchronize", a.cuStreamSynchronize, error) &&
                  bind(h, "cuMemcpyHtoDAsync_v2", a.cuMemcpyHtoDAsync_v2, error) &&
                  bind(h, "cuMemcpyDtoHAsync_v2", a.cuMemcpyDtoHAsync_v2, error) &&
                  bind(h, "cuMemAllocManaged", a.cuMemAllocManaged, error) &&
                  bind(h, "cuMemHostAlloc", a.cuMemHostAlloc, error) &&
                  bind(h, "cuMemFreeHost", a.cuMemFreeHost, error) &&
                  bind(h, "cuGetErrorName", a.cuGetErrorName, error) &&
                  bind(h, "cuGetErrorString", a.cuGetErrorString, error);
  if (!ok) return core::resource_error(std::move(error));
  return DriverHandle(std::move(api));
}

core::Result<NvrtcHandle> load_nvrtc() {
  std::string error;
  const std::vector<std::string> names = nvrtc_names();
  // NVRTC keeps process-wide allocations it never frees, so unloading it would only leak them
  // and make the next compile load it again: its handle is closed, its mapping stays.
  void* h = open_first(names, RTLD_NODELETE, error);
  if (!h) return core::resource_error(fmt(kMsgNvrtcNotFound, error));
  auto api = std::make_shared<NvrtcApi>();
  api->handle = h;
  NvrtcApi& a = *api;
  const bool ok = bind(h, "nvrtcCreateProgram", a.nvrtcCreateProgram, error) &&
                  bind(h, "nvrtcCompileProgram", a.nvrtcCompileProgram, error) &&
                  bind(h, "nvrtcGetPTXSize", a.nvrtcGetPTXSize, error) && bind(h, "nvrtcGetPTX", a.nvrtcGetPTX, error) &&
                  bind(h, "nvrtcGetProgramLogSize", a.nvrtcGetProgramLogSize, error) &&
                  bind(h, "nvrtcGetProgramLog", a.nvrtcGetProgramLog, error) &&
                  bind(h, "nvrtcDestroyProgram", a.nvrtcDestroyProgram, error) &&
                  bind(h, "nvrtcGetErrorString", a.nvrtcGetErrorString, error);
  if (!ok) return core::resource_error(std::move(error));
  return NvrtcHandle(std::move(api));
}

// The fallback name shows the raw code, e.g. CUresult(2). The driver's name and description
// replace it only if the lookup is bound, succeeds and returns non-empty text.
core::Status check(const DriverApi& api, CUresult code, std::string_view context) {
  if (code == kCudaSuccess) return core::Status::success();
  std::string name = fmt("CUresult({})", code);
  std::string description = "no driver error string";
  const char* text = nullptr;
  if (api.cuGetErrorName && api.cuGetErrorName(code, &text) == kCudaSuccess && text && *text) name = text;
  text = nullptr;
  if (api.cuGetErrorString && api.cuGetErrorString(code, &text) == kCudaSuccess && text && *text) description = text;
  return core::resource_error(fmt(kMsgCallFailed, context, fmt("{} ({})", name, description)));
}

std::string nvrtc_message(const NvrtcApi& api, nvrtcResult code) {
  // Falls back to the numeric code when the lookup is unbound or returns empty text.
  const char* text = api.nvrtcGetErrorString ? api.nvrtcGetErrorString(code) : nullptr;
  if (text && *text) return text;
  return fmt("nvrtcResult({})", code);
}

uint64_t parse_device_ordinal(std::string_view text) {
  // One leading '+' is allowed. Any other character, an empty string or overflow gives 0: "+2" is
  // 2, "-1" is 0, "2^64" written out in digits is 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    const auto digit = static_cast<uint64_t>(ch - '0');
    // Rejects a digit that would push value × 10 + digit past UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t device_ordinal_from_env() {
  const char* v = std::getenv("SYLVIX_CUDA_DEVICE_ID");
  // An unset variable selects device 0.
  return v ? parse_device_ordinal(v) : 0;
}

core::Result<DeviceContext> open_device(const DriverApi& api, uint64_t ordinal) {
  if (core::Status s = check(api, api.cuInit(0), "cuInit"); !s) return s.error();
  int count = 0;
  if (core::Status s = check(api, api.cuDeviceGetCount(&count), "cuDeviceGetCount"); !s) return s.error();
  if (count < 1) return core::resource_error(kMsgNoDevice);
  // The range check keeps the later int cast exact, since ordinal < count ≤ INT_MAX.
  if (ordinal >= static_cast<uint64_t>(count)) return core::resource_error(fmt(kMsgOrdinalRange, ordinal, count));
  DeviceContext ctx;
  ctx.ordinal = ordinal;
  if (core::Status s = check(api, api.cuDeviceGet(&ctx.device, static_cast<int>(ordinal)), "cuDeviceGet"); !s) {
    return s.error();
  }
  if (core::Status s = check(api, api.cuCtxCreate_v2(&ctx.context, 0, ctx.device), "cuCtxCreate"); !s) {
    return s.error();
  }
  if (core::Status s = check(api, api.cuCtxSetCurrent(ctx.context), "cuCtxSetCurrent"); !s) {
    // The context was created, so it is destroyed before the error returns; earlier failures
    // created nothing.
    destroy_context(api, ctx);
    return s.error();
  }
  return ctx;
}

core::Status query_device(const DriverApi& api, DeviceContext& ctx) {
  char name[256] = {};
  // strnlen: the text ends at the first NUL or at the end of the buffer, whatever the driver wrote.
  if (core::Status s = check(api, api.cuDeviceGetName(name, static_cast<int>(sizeof name), ctx.device), "cuDeviceGetName"); !s) return s;
  ctx.name.assign(name, strnlen(name, sizeof name));
  // Replaces invalid UTF-8 in the name before it is used as text.
  ctx.name = utf8_lossy(ctx.name);
  int major = 0, minor = 0;
  if (core::Status s = check(api, api.cuDeviceComputeCapability(&major, &minor, ctx.device), "cuDeviceComputeCapability");
      !s) {
    return s;
  }
  ctx.major = major;
  ctx.minor = minor;
  return core::Status::success();
}

void destroy_context(const DriverApi& api, DeviceContext& ctx) {
  if (!ctx.context) return;
  api.cuCtxDestroy_v2(ctx.context);
  // Nulled so a second call does nothing.
  ctx.context = nullptr;
}

uint64_t fnv1a64(std::string_view text) {
  // 64-bit FNV-1a over the source bytes, used as the cache key together with the capability.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char ch : text) {
    h ^= ch;
    h *= 0x100000001b3ull;
  }
  return h;
}

core::Result<std::vector<char>> compile_ptx(const NvrtcApi& api, std::string_view source, int major, int minor) {
  PtxCache& cache = ptx_cache();
  const auto key = std::make_tuple(fnv1a64(source), major, minor);
  {
    // The lock covers only the lookup, so other threads are not blocked during a compile. Two
    // threads that miss at once both compile; the later store replaces the first and both are
    // counted.
    CacheLock lock(cache);
    if (lock.poisoned()) return core::resource_error(fmt(kMsgCacheLockPoisoned, kPoisonText));
    if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
  }
  // A NUL would cut the source when it is passed as a C string, so it is refused with its offset.
  if (size_t pos = source.find('\0'); pos != std::string_view::npos) {
    return core::resource_error(fmt(kMsgSourceNul, fmt("NUL byte at offset {}", pos)));
  }
  const std::string text(source);
  const std::string arch = fmt("--gpu-architecture=compute_{}{}", major, minor);
  const char* options[] = {arch.c_str(), "--std=c++17"};
  auto failed = [&](const char* call, nvrtcResult code) {
    return core::resource_error(fmt(kMsgCallFailed, call, nvrtc_message(api, code)));
  };

  nvrtcProgram prog = nullptr;
  // The program name shown in compiler diagnostics.
  if (nvrtcResult r = api.nvrtcCreateProgram(&prog, text.c_str(), "sylvix_cuda_kernels", 0, nullptr, nullptr);
      r != 0) {
    return failed("nvrtcCreateProgram", r);
  }
  if (nvrtcResult r = api.nvrtcCompileProgram(prog, 2, options); r != 0) {
    std::string log;
    size_t log_size = 0;
    // A size of at least 2 means at least one character plus the NUL; larger announced sizes are
    // ignored.
    if (api.nvrtcGetProgramLogSize(prog, &log_size) == 0 && log_size >= 2 && log_size <= kMaxCompilerOutput) {
      // The log is read into one byte more than announced, so a log without its NUL still ends.
      std::vector<char> buf(log_size + 1, '\0');
      if (api.nvrtcGetProgramLog(prog, buf.data()) == 0) log = utf8_lossy(std::string(buf.data(), strnlen(buf.data(), log_size)));
    }
    // The program is destroyed on every failure path after its creation.
    api.nvrtcDestroyProgram(&prog);
    return core::resource_error(fmt(kMsgCompileFailed, nvrtc_message(api, r), log.empty() ? std::string() : "\n" + log));
  }
  size_t ptx_size = 0;
  if (nvrtcResult r = api.nvrtcGetPTXSize(prog, &ptx_size); r != 0) {
    api.nvrtcDestroyProgram(&prog);
    return failed("nvrtcGetPTXSize", r);
  }
  if (ptx_size > kMaxCompilerOutput) {
    api.nvrtcDestroyProgram(&prog);
    return core::resource_error(fmt(kMsgCallFailed, "nvrtcGetPTXSize", fmt("implausible PTX size {}", ptx_size)));
  }
  // The size includes NVRTC's NUL; one more zero byte keeps the text terminated whatever it wrote.
  std::vector<char> ptx(ptx_size + 1, '\0');
  if (nvrtcResult r = api.nvrtcGetPTX(prog, ptx.data()); r != 0) {
    api.nvrtcDestroyProgram(&prog);
    return failed("nvrtcGetPTX", r);
  }
  // Drops the extra byte; if NVRTC's last byte is not a NUL (or the PTX is empty), one NUL is
  // appended so the module loader gets a terminated string.
  ptx.resize(ptx_size);
  if (ptx.empty() || ptx.back() != '\0') ptx.push_back('\0');
  if (nvrtcResult r = api.nvrtcDestroyProgram(&prog); r != 0) return failed("nvrtcDestroyProgram", r);

  CacheLock lock(cache);
  if (lock.poisoned()) return core::resource_error(fmt(kMsgCacheLockPoisoned, kPoisonText));
  // The cache keeps its own copy; the caller gets another.
  cache.entries[key] = ptx;
  ++cache.compilations;
  return ptx;
}

uint64_t ptx_compilations() {
  PtxCache& cache = ptx_cache();
  // Plain lock: a read of the counter does not check the poisoned mark.
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.compilations;
}

core::Result<CUdeviceptr> upload(const DriverApi& api, std::string_view name, const void* data, size_t bytes) {
  CUdeviceptr ptr = 0;
  // Zero-length arrays still get a one-byte allocation, so every array has a real device address
  // to pass and free.
  if (core::Status s = check(api, api.cuMemAlloc_v2(&ptr, bytes > 0 ? bytes : 1), fmt("cuMemAlloc({})", name)); !s) {
    return s.error();
  }
  if (bytes > 0) {
    if (core::Status s = check(api, api.cuMemcpyHtoD_v2(ptr, data, bytes), fmt("cuMemcpyHtoD({})", name)); !s) {
      // The allocation is freed when the copy fails, so a failed upload leaves nothing allocated.
      api.cuMemFree_v2(ptr);
      return s.error();
    }
  }
  return ptr;
}

bool cuda_available() {
  // Both libraries must load and a device must exist. The handles are released when this returns,
  // and no context is created.
  auto driver = load_driver();
  if (!driver) return false;
  auto nvrtc = load_nvrtc();
  if (!nvrtc) return false;
  const DriverApi& api = **driver;
  if (api.cuInit(0) != kCudaSuccess) return false;
  int count = 0;
  return api.cuDeviceGetCount(&count) == kCudaSuccess && count > 0;
}

}  // namespace sylvix::gpu
