// The GPU runtime: library loading, result-code messages, device ordinal, device opening,
// PTX compilation with its cache (real NVRTC and a scripted one), upload, availability.
#include "gpu/cuda_runtime.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "gpu/kernel_source.h"
#include "test_driver_control.h"

namespace sylvix::gpu {
namespace {

using testing::TestDriverFixture;

// Accepted input is digits with at most one leading '+'. Leading zeros are allowed ("007" is 7).
// Anything else, including whitespace, a '-', empty text or a value past UINT64_MAX, gives 0.
TEST(CudaRuntime, DeviceOrdinalParse) {
  struct Case {
    const char* text;
    uint64_t ordinal;
  };
  const Case cases[] = {
      {"", 0},      {"abc", 0},  {"-1", 0},  {"+", 0},     {"-", 0},   {"+2", 2},
      {"2", 2},     {"007", 7},  {"1a", 0},  {" 1", 0},    {"1 ", 0},  {"++1", 0},
      {"+-1", 0},   {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_device_ordinal(c.text), c.ordinal) << "'" << c.text << "'";
}

// An unset variable and an unparsable one both fall back to ordinal 0.
TEST(CudaRuntime, DeviceOrdinalFromEnvironment) {
  unsetenv("SYLVIX_CUDA_DEVICE_ID");
  EXPECT_EQ(device_ordinal_from_env(), 0u);
  setenv("SYLVIX_CUDA_DEVICE_ID", "+2", 1);
  EXPECT_EQ(device_ordinal_from_env(), 2u);
  setenv("SYLVIX_CUDA_DEVICE_ID", "abc", 1);
  EXPECT_EQ(device_ordinal_from_env(), 0u);
  unsetenv("SYLVIX_CUDA_DEVICE_ID");
}

TEST(CudaRuntime, Fnv1aOfKnownTexts) {
  // The empty text hashes to the 64-bit FNV offset basis.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

// Scripted driver error texts: code 7 has both, code 8 an empty name, every other code none.
CUresult fake_error_name(CUresult code, const char** text) {
  if (code == 7) *text = "CUDA_ERROR_SEVEN";
  else if (code == 8) *text = "";
  else return 1;
  return 0;
}
CUresult fake_error_string(CUresult code, const char** text) {
  if (code == 7 || code == 8) *text = "seven happened";
  else return 1;
  return 0;
}

// Format: "<call> failed: <name> (<text>)". An empty or missing name becomes CUresult(n), and a
// missing text becomes "no driver error string". Negative codes print signed.
TEST(CudaRuntime, ResultCodeMessages) {
  DriverApi api;
  api.cuGetErrorName = fake_error_name;
  api.cuGetErrorString = fake_error_string;
  EXPECT_TRUE(check(api, 0, "cuInit").ok());
  EXPECT_EQ(check(api, 7, "cuCtxCreate").error().message, "cuCtxCreate failed: CUDA_ERROR_SEVEN (seven happened)");
  EXPECT_EQ(check(api, 8, "cuCtxCreate").error().message, "cuCtxCreate failed: CUresult(8) (seven happened)");
  EXPECT_EQ(check(api, 999, "cuInit").error().message, "cuInit failed: CUresult(999) (no driver error string)");
  EXPECT_EQ(check(api, -3, "cuInit").error().message, "cuInit failed: CUresult(-3) (no driver error string)");
  EXPECT_EQ(check(api, 7, "cuInit").error().kind, core::ErrorKind::kResource);
}

// Code 6 has a name, code 5 an empty one, and every other code null.
const char* fake_nvrtc_text(nvrtcResult code) { return code == 6 ? "NVRTC_ERROR_COMPILATION" : code == 5 ? "" : nullptr; }

TEST(CudaRuntime, CompilerMessages) {
  NvrtcApi api;
  api.nvrtcGetErrorString = fake_nvrtc_text;
  // Both a null text and an empty one fall back to nvrtcResult(n).
  EXPECT_EQ(nvrtc_message(api, 6), "NVRTC_ERROR_COMPILATION");
  EXPECT_EQ(nvrtc_message(api, 5), "nvrtcResult(5)");
  EXPECT_EQ(nvrtc_message(api, 9), "nvrtcResult(9)");
}

// ---- A scripted compiler: every step's result and the log are set per test ----

struct FakeNvrtc {
  // Each of these results is what the matching scripted step returns, 0 meaning success.
  nvrtcResult create = 0, compile = 0, log_size_result = 0, log_result = 0, ptx_size_result = 0, ptx_result = 0,
              destroy = 0;
  std::string log;       // written without its NUL
  size_t log_size = 0;   // announced size
  // The default PTX is small text with a .target line, enough for the code that reads it.
  std::string ptx = ".version 8.0\n.target sm_86\n.visible .entry k(\n)\n";
  // Replaces the announced PTX size when nonzero.
  size_t ptx_size_override = 0;
  int compiles = 0, destroys = 0;
  std::vector<std::string> options;
  std::string program_name;
  // Stays -1 until create runs, so a test can tell whether it was called.
  int headers = -1;
};
// The scripted functions are plain function pointers with no context, so they share this one
// global; fill_fake resets it.
FakeNvrtc fake;

nvrtcResult f_create(nvrtcProgram* p, const char*, const char* name, int n_headers, const char* const*,
                     const char* const*) {
  *p = reinterpret_cast<nvrtcProgram>(&fake);
  fake.program_name = name;
  fake.headers = n_headers;
  return fake.create;
}
nvrtcResult f_compile(nvrtcProgram, int n, const char* const* opts) {
  ++fake.compiles;
  fake.options.assign(opts, opts + n);
  return fake.compile;
}
nvrtcResult f_ptx_size(nvrtcProgram, size_t* n) {
  *n = fake.ptx_size_override ? fake.ptx_size_override : fake.ptx.size() + 1;
  return fake.ptx_size_result;
}
nvrtcResult f_ptx(nvrtcProgram, char* out) {
  std::memcpy(out, fake.ptx.c_str(), fake.ptx.size() + 1);
  return fake.ptx_result;
}
nvrtcResult f_log_size(nvrtcProgram, size_t* n) {
  *n = fake.log_size;
  return fake.log_size_result;
}
nvrtcResult f_log(nvrtcProgram, char* out) {
  // Copies at most the announced size and adds no NUL, so a log announced at exactly its own
  // length arrives unterminated.
  std::memcpy(out, fake.log.data(), std::min(fake.log.size(), fake.log_size));
  return fake.log_result;
}
nvrtcResult f_destroy(nvrtcProgram*) {
  ++fake.destroys;
  return fake.destroy;
}

void fill_fake(NvrtcApi& api) {
  fake = FakeNvrtc{};
  api.nvrtcCreateProgram = f_create;
  api.nvrtcCompileProgram = f_compile;
  api.nvrtcGetPTXSize = f_ptx_size;
  api.nvrtcGetPTX = f_ptx;
  api.nvrtcGetProgramLogSize = f_log_size;
  api.nvrtcGetProgramLog = f_log;
  api.nvrtcDestroyProgram = f_destroy;
  api.nvrtcGetErrorString = fake_nvrtc_text;
}

// The cache is keyed by source text and capability. The same pair returns the first PTX even after
// fake.ptx changes, while a new capability or one added space compiles again.
TEST(CudaRuntime, CompileInputsAndCache) {
  NvrtcApi api;
  fill_fake(api);
  const std::string source = "// cache key test A\n";
  const uint64_t before = ptx_compilations();
  auto ptx = compile_ptx(api, source, 8, 6);
  ASSERT_TRUE(ptx.ok()) << ptx.error().message;
  EXPECT_EQ(std::string(ptx->data()), fake.ptx);
  EXPECT_EQ(fake.options, (std::vector<std::string>{"--gpu-architecture=compute_86", "--std=c++17"}));
  EXPECT_EQ(fake.program_name, "sylvix_cuda_kernels");
  EXPECT_EQ(fake.headers, 0);
  EXPECT_EQ(fake.destroys, 1);
  // Same key: served from the cache; another capability or text compiles again.
  fake.ptx = "changed";
  EXPECT_EQ(std::string(compile_ptx(api, source, 8, 6)->data()), ".version 8.0\n.target sm_86\n.visible .entry k(\n)\n");
  EXPECT_EQ(fake.compiles, 1);
  EXPECT_EQ(std::string(compile_ptx(api, source, 9, 0)->data()), "changed");
  EXPECT_EQ(fake.options[0], "--gpu-architecture=compute_90");
  EXPECT_EQ(std::string(compile_ptx(api, source + " ", 8, 6)->data()), "changed");
  EXPECT_EQ(fake.compiles, 3);
  EXPECT_EQ(ptx_compilations() - before, 3u);
}

// Each case compiles a distinct text, so no cache hit can hide a failure.
TEST(CudaRuntime, CompileFailures) {
  struct Case {
    const char* what;
    void (*setup)();
    const char* message;
  };
  const Case cases[] = {
      {"create", [] { fake.create = 5; }, "nvrtcCreateProgram failed: nvrtcResult(5)"},
      {"compile with log", [] {
         fake.compile = 6;
         fake.log = "line 1: error\n";
         // A compile log is appended after a newline only when its size and text can both be read.
         fake.log_size = fake.log.size() + 1;
       }, "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION\nline 1: error\n"},
      {"log of one byte", [] {
         fake.compile = 6;
         fake.log = "x";
         // An announced size of 1 holds only the terminator, so no log is appended.
         fake.log_size = 1;
       }, "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION"},
      {"log size fails", [] {
         fake.compile = 6;
         fake.log = "hidden";
         fake.log_size = 7;
         fake.log_size_result = 3;
       }, "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION"},
      {"log read fails", [] {
         fake.compile = 6;
         fake.log = "hidden";
         fake.log_size = 7;
         fake.log_result = 3;
       }, "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION"},
      // A corrupt log: no NUL in the announced size, invalid UTF-8, text past the announced size.
      {"corrupt log", [] {
         fake.compile = 6;
         fake.log = "bad \xff\xfe byte\xe2\x82 end and more";
         // The log is cut at the 17 announced bytes. Each stray byte becomes a replacement
         // character, and the cut-off multibyte sequence becomes one.
         fake.log_size = 17;
       }, "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION\nbad \xEF\xBF\xBD\xEF\xBF\xBD byte\xEF\xBF\xBD end"},
      {"log with early NUL", [] {
         fake.compile = 6;
         fake.log = std::string("ab\0cd", 5);
         fake.log_size = 5;
       }, "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION\nab"},
      {"unknown compile code", [] { fake.compile = 42; }, "nvrtcCompileProgram failed: nvrtcResult(42)"},
      {"ptx size", [] { fake.ptx_size_result = 9; }, "nvrtcGetPTXSize failed: nvrtcResult(9)"},
      {"ptx", [] { fake.ptx_result = 9; }, "nvrtcGetPTX failed: nvrtcResult(9)"},
      {"absurd ptx size", [] { fake.ptx_size_override = SIZE_MAX; },
       "nvrtcGetPTXSize failed: implausible PTX size 18446744073709551615"},
      {"absurd log size", [] {
         fake.compile = 6;
         fake.log = "x";
         // An implausible log size drops the log instead of failing differently.
         fake.log_size = SIZE_MAX;
       }, "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION"},
      {"destroy", [] { fake.destroy = 9; }, "nvrtcDestroyProgram failed: nvrtcResult(9)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    NvrtcApi api;
    fill_fake(api);
    c.setup();
    const uint64_t before = ptx_compilations();
    auto r = compile_ptx(api, "// failure case " + std::to_string(n++), 7, 5);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    EXPECT_EQ(r.error().kind, core::ErrorKind::kResource);
    // A failure never reaches the compilation count or the cache.
    EXPECT_EQ(ptx_compilations(), before) << c.what;  // nothing cached
    if (fake.create == 0) {
      EXPECT_GE(fake.destroys, 1) << c.what;  // the program is destroyed on every path
    }
  }
}

TEST(CudaRuntime, SourceWithNulIsRefusedBeforeCompiling) {
  NvrtcApi api;
  fill_fake(api);
  auto r = compile_ptx(api, std::string_view("abc\0def", 7), 8, 6);
  ASSERT_FALSE(r.ok());
  // The NUL is found before any compiler call, and its offset is reported.
  EXPECT_EQ(r.error().message, "CUDA source contains NUL: NUL byte at offset 3");
  EXPECT_EQ(fake.compiles, 0);
}

// ---- Loading ----

TEST(CudaRuntime, MissingLibrariesAreMessages) {
  // These environment variables override the library names. The checks use rfind(prefix, 0) == 0
  // as a starts-with test.
  setenv("SYLVIX_CUDA_DRIVER_LIBRARY", "/nonexistent/libcuda-test.so", 1);
  auto d = load_driver();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message.rfind("CUDA driver library not found: /nonexistent/libcuda-test.so", 0), 0u)
      << d.error().message;
  EXPECT_FALSE(cuda_available());
  setenv("SYLVIX_CUDA_NVRTC_LIBRARY", "/nonexistent/libnvrtc-test.so", 1);
  auto n = load_nvrtc();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message.rfind("NVRTC library not found: /nonexistent/libnvrtc-test.so", 0), 0u);
  // A library without the entry points: the first one missing is named with the loader's text.
  setenv("SYLVIX_CUDA_DRIVER_LIBRARY", "libc.so.6", 1);
  d = load_driver();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message.rfind("GPU runtime symbol cuInit: ", 0), 0u) << d.error().message;
  EXPECT_NE(d.error().message.find("undefined symbol: cuInit"), std::string::npos);
  setenv("SYLVIX_CUDA_NVRTC_LIBRARY", "libc.so.6", 1);
  n = load_nvrtc();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message.rfind("GPU runtime symbol nvrtcCreateProgram: ", 0), 0u);
  unsetenv("SYLVIX_CUDA_DRIVER_LIBRARY");
  unsetenv("SYLVIX_CUDA_NVRTC_LIBRARY");
  // Without the hook the driver names are tried; no machine of this project has a driver.
  if (void* h = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL)) {
    dlclose(h);
  } else {
    d = load_driver();
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message.rfind("CUDA driver library not found: libcuda.so.1", 0), 0u) << d.error().message;
  }
}

class CudaRuntimeDriver : public TestDriverFixture {};

TEST_F(CudaRuntimeDriver, AvailabilityFollowsDriverCompilerAndDevices) {
  SYLVIX_REQUIRE_NVRTC();
  EXPECT_TRUE(cuda_available());
  // Zero devices makes the GPU unavailable even with a working driver and compiler.
  control().set_device(0, "none", 8, 6);
  EXPECT_FALSE(cuda_available());
  control().reset();
  control().inject("cuInit", 100, 0, -1);
  EXPECT_FALSE(cuda_available());
  control().reset();
  control().inject("cuDeviceGetCount", 1, 0, -1);
  EXPECT_FALSE(cuda_available());
  control().reset();
  setenv("SYLVIX_CUDA_NVRTC_LIBRARY", "/nonexistent/libnvrtc-test.so", 1);
  EXPECT_FALSE(cuda_available());
  // Probing availability must leave nothing allocated in the driver.
  EXPECT_EQ(control().live_total(), 0u);
}

TEST_F(CudaRuntimeDriver, OpenDeviceSteps) {
  auto driver = load_driver();
  ASSERT_TRUE(driver.ok()) << driver.error().message;
  const DriverApi& api = **driver;
  struct Case {
    const char* entry;
    int code;
    bool names_fail;
    uint64_t ordinal;
    int devices;
    const char* message;
  };
  const Case cases[] = {
      {"cuInit", 999, false, 0, 1, "cuInit failed: CUresult(999) (no driver error string)"},
      {"cuInit", 3, true, 0, 1, "cuInit failed: CUresult(3) (no driver error string)"},
      {"cuInit", 3, false, 0, 1, "cuInit failed: CUDA_ERROR_NOT_INITIALIZED (initialization error)"},
      {"cuDeviceGetCount", 3, false, 0, 1, "cuDeviceGetCount failed: CUDA_ERROR_NOT_INITIALIZED (initialization error)"},
      {nullptr, 0, false, 0, 0, "No CUDA device found"},
      {nullptr, 0, false, 1, 1, "CUDA device_id 1 out of range (found 1 devices)"},
      {nullptr, 0, false, 5, 2, "CUDA device_id 5 out of range (found 2 devices)"},
      {"cuDeviceGet", 101, false, 0, 1, "cuDeviceGet failed: CUDA_ERROR_INVALID_DEVICE (invalid device ordinal)"},
      {"cuCtxCreate_v2", 2, false, 0, 1, "cuCtxCreate failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
      {"cuCtxSetCurrent", 201, false, 0, 1, "cuCtxSetCurrent failed: CUDA_ERROR_INVALID_CONTEXT (invalid device context)"},
  };
  for (const Case& c : cases) {
    control().reset();
    control().set_device(c.devices, "dev", 8, 6);
    if (c.entry) control().inject(c.entry, c.code, 0, -1);
    if (c.names_fail) {
      // With name lookups failing too, the code falls back to its number, as in the first cuInit
      // case.
      control().inject("cuGetErrorName", 1, 0, -1);
      control().inject("cuGetErrorString", 1, 0, -1);
    }
    auto ctx = open_device(api, c.ordinal);
    ASSERT_FALSE(ctx.ok()) << c.message;
    EXPECT_EQ(ctx.error().message, c.message);
    EXPECT_EQ(control().live("contexts"), 0u) << c.message;  // a created context is destroyed again
  }
  control().reset();
  // Three devices, opening the third. The test driver's device handle equals the ordinal.
  control().set_device(3, "third", 9, 0);
  auto ctx = open_device(api, 2);
  ASSERT_TRUE(ctx.ok()) << ctx.error().message;
  EXPECT_EQ(ctx->ordinal, 2u);
  EXPECT_EQ(ctx->device, 2);
  // The name and capability are filled only by query_device.
  ASSERT_TRUE(query_device(api, *ctx).ok());
  EXPECT_EQ(ctx->name, "third");
  EXPECT_EQ(ctx->major, 9);
  EXPECT_EQ(ctx->minor, 0);
  destroy_context(api, *ctx);
  EXPECT_EQ(control().live("contexts"), 0u);
}

TEST_F(CudaRuntimeDriver, DeviceQueries) {
  auto driver = load_driver();
  ASSERT_TRUE(driver.ok());
  const DriverApi& api = **driver;
  // Invalid UTF-8 bytes in the device name are each replaced.
  control().set_device(1, "GPU \xff\xc3(x)", 7, 5);  // invalid UTF-8 is replaced
  auto ctx = open_device(api, 0);
  ASSERT_TRUE(ctx.ok());
  ASSERT_TRUE(query_device(api, *ctx).ok());
  EXPECT_EQ(ctx->name, "GPU \xEF\xBF\xBD\xEF\xBF\xBD(x)");
  EXPECT_EQ(ctx->major * 10 + ctx->minor, 75);
  control().set_device(1, std::string(300, 'n').c_str(), 7, 5);  // longer than the buffer
  ASSERT_TRUE(query_device(api, *ctx).ok());
  // The name is cut at 255 characters.
  EXPECT_EQ(ctx->name, std::string(255, 'n'));
  // Each injection fails one call, so the later queries run normally.
  control().inject("cuDeviceGetName", 1, 0, 1);
  EXPECT_EQ(query_device(api, *ctx).error().message, "cuDeviceGetName failed: CUDA_ERROR_INVALID_VALUE (invalid argument)");
  control().inject("cuDeviceComputeCapability", 101, 0, 1);
  EXPECT_EQ(query_device(api, *ctx).error().message,
            "cuDeviceComputeCapability failed: CUDA_ERROR_INVALID_DEVICE (invalid device ordinal)");
  destroy_context(api, *ctx);
}

TEST_F(CudaRuntimeDriver, UploadCopiesOrFreesAgain) {
  auto driver = load_driver();
  ASSERT_TRUE(driver.ok());
  const DriverApi& api = **driver;
  auto ctx = open_device(api, 0);
  ASSERT_TRUE(ctx.ok());
  const std::vector<uint32_t> values = {1, 2, 3, 0xFFFFFFFFu};
  auto p = upload(api, "edge_a", std::span<const uint32_t>(values));
  ASSERT_TRUE(p.ok());
  std::vector<uint32_t> back(4, 0);
  // Reading back the 16 bytes shows the upload copied every element, including 0xFFFFFFFF.
  ASSERT_EQ(api.cuMemcpyDtoH_v2(back.data(), *p, 16), 0);
  EXPECT_EQ(back, values);
  EXPECT_EQ(api.cuMemFree_v2(*p), 0);
  // Empty: one byte allocated, nothing copied.
  const uint64_t copies = control().calls("cuMemcpyHtoD_v2");
  auto e = upload(api, "edge_len", std::span<const float>());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(control().calls("cuMemcpyHtoD_v2"), copies);
  EXPECT_EQ(api.cuMemFree_v2(*e), 0);
  control().inject("cuMemAlloc_v2", 2, 0, 1);
  EXPECT_EQ(upload(api, "edge_b", std::span<const uint32_t>(values)).error().message,
            "cuMemAlloc(edge_b) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
  control().inject("cuMemcpyHtoD_v2", 1, 0, 1);
  EXPECT_EQ(upload(api, "edge_q", std::span<const uint32_t>(values)).error().message,
            "cuMemcpyHtoD(edge_q) failed: CUDA_ERROR_INVALID_VALUE (invalid argument)");
  // A failed copy frees the buffer it had allocated; with p and e freed above, nothing stays live.
  EXPECT_EQ(control().live("allocations"), 0u);
  destroy_context(api, *ctx);
}

// ---- The real compiler on the real kernel text ----

class CudaRuntimeNvrtc : public TestDriverFixture {};

TEST_F(CudaRuntimeNvrtc, KernelTextCompilesForEveryCapability) {
  SYLVIX_REQUIRE_NVRTC();
  auto nvrtc = load_nvrtc();
  ASSERT_TRUE(nvrtc.ok());
  // Every kernel the text declares must come out as a PTX entry.
  std::vector<std::string> kernels;
  // The kernel names are taken from the source text itself, so a kernel added to it is checked
  // without changing this test.
  const std::string text(kKernelSource);
  const std::regex decl(R"(extern "C" __global__ void ([A-Za-z_][A-Za-z_0-9]*))");
  for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it) kernels.push_back((*it)[1]);
  ASSERT_FALSE(kernels.empty());
  EXPECT_NE(std::find(kernels.begin(), kernels.end(), "uf_decode_batch_cuda"), kernels.end());
  for (auto [major, minor] : {std::pair{7, 5}, {8, 0}, {8, 6}, {9, 0}}) {
    auto ptx = compile_ptx(**nvrtc, kKernelSource, major, minor);
    ASSERT_TRUE(ptx.ok()) << ptx.error().message;
    const std::string p(ptx->data());
    EXPECT_NE(p.find(".target sm_" + std::to_string(major * 10 + minor)), std::string::npos);
    for (const std::string& k : kernels) EXPECT_NE(p.find(".entry " + k + "("), std::string::npos) << k;
    const uint64_t compiled = ptx_compilations();
    ASSERT_TRUE(compile_ptx(**nvrtc, kKernelSource, major, minor).ok());
    // A second compile for the same capability is served from the cache.
    EXPECT_EQ(ptx_compilations(), compiled);  // compiled once per capability
  }
}

TEST_F(CudaRuntimeNvrtc, CompilerErrorsCarryTheLog) {
  SYLVIX_REQUIRE_NVRTC();
  auto nvrtc = load_nvrtc();
  ASSERT_TRUE(nvrtc.ok());
  auto r = compile_ptx(**nvrtc, "extern \"C\" __global__ void broken() { undeclared_name = 1; }\n", 8, 6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION\n", 0), 0u)
      << r.error().message;
  // The real compiler's log must name the undeclared identifier.
  EXPECT_NE(r.error().message.find("undeclared_name"), std::string::npos);
}

}  // namespace
}  // namespace sylvix::gpu
