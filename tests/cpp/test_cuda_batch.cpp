// CUDABatchDecoder's native operations through the tests' driver: the kernel (compiled by the
// real NVRTC, run on the host) against the CPU Union-Find decoder shot by shot, the path choice,
// the two-stream split, workspace growth, the failure policy and the construction messages.
#include "gpu/cuda_batch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/format.h"
#include "test_codes.h"
#include "test_driver_control.h"
#include "unionfind/uf_core.h"

namespace sylvix::gpu {
namespace {

using testing::Bytes;
using testing::TestDriverFixture;

// Each test reaches a decoder through build, decode or cpu. control() lets it inject driver
// failures, set the reported memory and count calls or live objects.
class CudaBatch : public TestDriverFixture {
 protected:
  void SetUp() override {
    TestDriverFixture::SetUp();
    // A fatal failure in the base setup returns before the NVRTC requirement is checked, and
    // googletest then skips the test body.
    if (HasFatalFailure()) return;
    // Runs only after the base fixture's setup has succeeded.
    SYLVIX_REQUIRE_NVRTC();
  }

  // Builds on device 0. build_cuda_batch_decoder takes n_qubits before weights, so the optional
  // arguments are passed in swapped order. A failed build records a non-fatal failure with its
  // message and yields nullptr, which callers stop on with ASSERT_TRUE.
  static std::unique_ptr<CudaBatchDecoder> build(const core::CheckList& checks,
                                                 std::optional<std::vector<double>> weights = std::nullopt,
                                                 std::optional<uint64_t> n_qubits = std::nullopt) {
    auto r = build_cuda_batch_decoder(checks, n_qubits, weights, 0);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::move(*r) : nullptr;
  }

  // Syndromes of random errors of rate p, one row per shot.
  static Bytes random_syndromes(const core::CheckList& checks, uint32_t n_qubits, size_t shots, double p,
                                uint32_t seed) {
    // The fixed seed makes each case draw the same errors on every run. The output holds one row
    // of n_checks bytes per shot, shot after shot, which is the layout both decode paths read.
    std::mt19937 rng(seed);
    std::bernoulli_distribution flip(p);
    Bytes out;
    for (size_t s = 0; s < shots; ++s) {
      Bytes error(n_qubits);
      for (auto& b : error) b = flip(rng) ? 1 : 0;
      const Bytes syn = testing::parity(checks, error);
      out.insert(out.end(), syn.begin(), syn.end());
    }
    return out;
  }

  // The reference answer: each shot's row is decoded by the decoder's own CPU Union-Find graph
  // into its n_qubits-byte slice of the output. One scratch is reused across all shots.
  static Bytes cpu(const CudaBatchDecoder& d, const Bytes& syn, size_t shots) {
    Bytes out(shots * d.n_qubits);
    uf::UfScratch scratch;
    for (size_t i = 0; i < shots; ++i) {
      uf::decode_verified(d.cpu, std::span<const uint8_t>(syn.data() + i * d.n_checks, d.n_checks), scratch,
                          std::span<uint8_t>(out.data() + i * d.n_qubits, d.n_qubits));
    }
    return out;
  }

  // Goes through the public entry, which picks the CPU or the GPU and falls back on failure.
  // syn.size() is passed as the byte count that the entry checks against shots × n_checks.
  static Bytes decode(CudaBatchDecoder& d, const Bytes& syn, size_t shots) {
    auto r = cuda_batch_decode(d, syn.data(), shots, syn.size());
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : Bytes();
  }

  int launches() const { return control().launch_count(); }
};

// A weight per qubit in [0, 3): zeros, ties and a spread of ratios.
std::vector<double> varied_weights(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<double> w(n);
  for (auto& x : w) {
    // k takes one of eight values. k = 0 gives 0.0, k = 1 gives exactly 1.0, and k = 2 to 7 give a
    // uniform draw in [0.05, 3.0). So about a quarter of the qubits carry zeros or ties.
    const uint32_t k = rng() % 8;
    x = k == 0 ? 0.0 : k == 1 ? 1.0 : std::uniform_real_distribution<double>(0.05, 3.0)(rng);
  }
  return w;
}

TEST_F(CudaBatch, KernelEqualsCpuShotByShot) {
  struct Code {
    const char* name;
    core::CheckList checks;
  };
  const Code codes[] = {
      {"planar d=5", testing::rotated_planar_z(5)},
      {"planar d=9", testing::rotated_planar_z(9)},
      {"planar d=13", testing::rotated_planar_z(13)},
      {"chain 12", core::CheckList::from_nested(testing::chain_checks(12))},
      {"ring 11", core::CheckList::from_nested(testing::ring_checks(11))},
      {"grid 4x5", core::CheckList::from_nested(testing::grid_checks(4, 5))},
  };
  // seed rises once per syndrome batch and also seeds the weights, so every code, weighting and
  // rate sees different data.
  uint32_t seed = 1;
  for (const Code& code : codes) {
    for (bool weighted : {false, true}) {
      // No n_qubits is given, so the count is inferred from the checks, for example 25 for planar
      // d=5.
      const uint32_t nq = core::given_or_inferred_n_qubits(code.checks, std::nullopt);
      auto d = build(code.checks, weighted ? std::optional(varied_weights(nq, seed)) : std::nullopt);
      ASSERT_TRUE(d);
      for (double p : {0.01, 0.05, 0.12, 0.3}) {
        // 300 shots: two streams of 150 each; the rates run from sparse defects to dense ones.
        const size_t shots = 300;
        const Bytes syn = random_syndromes(code.checks, nq, shots, p, seed++);
        control().reset();
        // cuda_gpu_attempt runs the kernel even where cuda_batch_decode would stay on the CPU. 300
        // shots on d=5 is far below that entry's threshold, yet two launches follow.
        auto gpu = cuda_gpu_attempt(*d, syn.data(), shots);
        ASSERT_TRUE(gpu.ok()) << gpu.error().message;
        EXPECT_EQ(control().launch_count(), 2);
        const Bytes want = cpu(*d, syn, shots);
        for (size_t i = 0; i < shots; ++i) {
          // Compares slice by slice so that a failure names the first bad shot and its code,
          // weighting and rate.
          ASSERT_TRUE(std::equal(want.begin() + i * nq, want.begin() + (i + 1) * nq, gpu->begin() + i * nq))
              << code.name << (weighted ? " weighted" : "") << " p=" << p << " shot " << i;
        }
      }
    }
  }
}

TEST_F(CudaBatch, SyndromeBytesReadByTheirLowestBit) {
  const core::CheckList code = testing::rotated_planar_z(5);
  auto d = build(code);
  ASSERT_TRUE(d);
  Bytes syn = random_syndromes(code, 25, 20, 0.1, 7);
  Bytes marked = syn;
  // Bit 0 of every byte is kept and higher bits are added: every third byte ORs in 2, the rest ORs
  // in 0xFE. So 0 becomes 0x02 or 0xFE, and 1 becomes 0x03 or 0xFF. Both batches must decode
  // alike, and the clean one must match the CPU.
  for (size_t i = 0; i < marked.size(); ++i) marked[i] = static_cast<uint8_t>(marked[i] | (i % 3 == 0 ? 2 : 0xFE));
  auto a = cuda_gpu_attempt(*d, syn.data(), 20);
  auto b = cuda_gpu_attempt(*d, marked.data(), 20);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, cpu(*d, syn, 20));
}

TEST_F(CudaBatch, PathChoice) {
  // 529 qubits, one edge each: at least 500 edges.
  const core::CheckList big = testing::rotated_planar_z(23);
  // A code this large takes the GPU from 8 shots on.
  auto d = build(big);
  ASSERT_TRUE(d);
  ASSERT_GE(d->n_edges, 500u);
  const Bytes syn7 = random_syndromes(big, 529, 7, 0.05, 3);
  EXPECT_EQ(decode(*d, syn7, 7), cpu(*d, syn7, 7));
  // Building launches nothing, so the count covers only this decode.
  EXPECT_EQ(launches(), 0);  // fewer than 8 shots: CPU
  const Bytes syn8 = random_syndromes(big, 529, 8, 0.05, 4);
  EXPECT_EQ(decode(*d, syn8, 8), cpu(*d, syn8, 8));
  // 8 shots launch once, since 8 is below the 128-shot two-stream split.
  EXPECT_EQ(launches(), 1);

  // 25 qubits, 25 edges: the GPU from batch × n_qubits ≥ 200000, i.e. 8000 shots.
  const core::CheckList small = testing::rotated_planar_z(5);
  // For this code the threshold is batch × n_qubits: 7999 × 25 = 199975 stays on the CPU, and 8000
  // × 25 = 200000 goes to the GPU.
  auto s = build(small);
  ASSERT_TRUE(s);
  control().reset();
  const Bytes syn_a = random_syndromes(small, 25, 7999, 0.05, 5);
  EXPECT_EQ(decode(*s, syn_a, 7999), cpu(*s, syn_a, 7999));
  EXPECT_EQ(launches(), 0);
  const Bytes syn_b = random_syndromes(small, 25, 8000, 0.05, 6);
  EXPECT_EQ(decode(*s, syn_b, 8000), cpu(*s, syn_b, 8000));
  // 8000 shots split evenly over two streams.
  EXPECT_EQ(control().launch_sizes(), (std::vector<unsigned>{4000, 4000}));
}

TEST_F(CudaBatch, TwoStreamSplit) {
  const core::CheckList code = testing::rotated_planar_z(23);
  auto d = build(code);
  ASSERT_TRUE(d);
  struct Case {
    size_t shots;
    std::vector<unsigned> sizes;
    std::vector<int> default_stream;
  };
  // From 128 shots the batch splits over two created streams, the first taking shots / 2 rounded
  // down, so 129 gives 64 and 65. Below 128 it is one launch on the default stream, flagged 1.
  const Case cases[] = {
      {129, {64, 65}, {0, 0}}, {128, {64, 64}, {0, 0}}, {127, {127}, {1}}, {8, {8}, {1}}, {300, {150, 150}, {0, 0}},
  };
  for (const Case& c : cases) {
    control().reset();
    const Bytes syn = random_syndromes(code, 529, c.shots, 0.03, static_cast<uint32_t>(c.shots));
    EXPECT_EQ(decode(*d, syn, c.shots), cpu(*d, syn, c.shots)) << c.shots;
    std::vector<int> def;
    EXPECT_EQ(control().launch_sizes(&def), c.sizes) << c.shots;
    EXPECT_EQ(def, c.default_stream) << c.shots;
    // Two-stream runs create and destroy both streams and skip the context synchronise. One-stream
    // runs synchronise the context once. Neither leaves a stream alive.
    EXPECT_EQ(control().live("streams"), 0u);
    const bool two = c.sizes.size() == 2;
    EXPECT_EQ(control().calls("cuStreamCreate"), two ? 2u : 0u);
    EXPECT_EQ(control().calls("cuStreamDestroy"), two ? 2u : 0u);
    EXPECT_EQ(control().calls("cuCtxSynchronize"), two ? 0u : 1u);
  }
  // A stream that cannot be created: one stream, and the first one is destroyed again.
  for (long long skip : {0LL, 1LL}) {
    control().reset();
    // cuStreamCreate fails once with code 2 after skip successful calls. skip 0 fails the first
    // stream; skip 1 fails the second, after the first was made. Either way the batch runs as one
    // 200-shot launch and nothing stays alive. consecutive_failures stays 0, so this fallback is
    // not counted as a GPU failure.
    control().inject("cuStreamCreate", 2, skip, 1);
    const Bytes syn = random_syndromes(code, 529, 200, 0.03, 9);
    EXPECT_EQ(decode(*d, syn, 200), cpu(*d, syn, 200));
    EXPECT_EQ(control().launch_sizes(), (std::vector<unsigned>{200}));
    EXPECT_EQ(control().live("streams"), 0u);
    EXPECT_EQ(d->consecutive_failures.load(), 0u);
  }
}

TEST_F(CudaBatch, WorkspaceGrowsToTheLargestBatchAndIsReused) {
  const core::CheckList code = testing::rotated_planar_z(23);
  for (bool weighted : {false, true}) {
    auto d = build(code, weighted ? std::optional(varied_weights(529, 2)) : std::nullopt);
    ASSERT_TRUE(d);
    // These are the device buffers the build keeps for the edge data: 3 unweighted, 4 weighted.
    // The workspace adds 4 or 5 more.
    const unsigned long long edges = control().live("allocations");
    EXPECT_EQ(edges, weighted ? 4u : 3u);
    const size_t buffers = weighted ? 5 : 4;
    const Bytes syn = random_syndromes(code, 529, 200, 0.04, 11);
    // Resetting after the build means the calls below count only the attempts.
    control().reset();
    ASSERT_TRUE(cuda_gpu_attempt(*d, syn.data(), 100).ok());
    EXPECT_EQ(control().calls("cuMemAlloc_v2"), buffers);
    EXPECT_EQ(d->workspace.capacity, 100u);
    ASSERT_TRUE(cuda_gpu_attempt(*d, syn.data(), 50).ok());
    EXPECT_EQ(control().calls("cuMemAlloc_v2"), buffers);  // no allocation once it suffices
    // Memory is queried only when the workspace grows, so there is one query over the first two
    // attempts.
    EXPECT_EQ(control().calls("cuMemGetInfo_v2"), 1u);
    ASSERT_TRUE(cuda_gpu_attempt(*d, syn.data(), 200).ok());
    // 200 shots outgrow the capacity of 100. A full new set is allocated and the old set freed, so
    // one workspace stays alive besides the edge buffers.
    EXPECT_EQ(control().calls("cuMemAlloc_v2"), 2 * buffers);
    EXPECT_EQ(control().calls("cuMemFree_v2"), buffers);
    EXPECT_EQ(control().live("allocations"), edges + buffers);
    EXPECT_EQ(d->workspace.capacity, 200u);
  }
  // d lives inside each loop pass, so both decoders have already been destroyed here.
  EXPECT_EQ(control().live_total(), 0u);  // dropped decoders release everything
}

TEST_F(CudaBatch, WorkspaceSizingAndAllocationFallback) {
  const core::CheckList code = testing::rotated_planar_z(5);  // N = 13, E = 25
  auto d = build(code, varied_weights(25, 3));
  ASSERT_TRUE(d);
  const Bytes syn = random_syndromes(code, 25, 10, 0.1, 12);
  // 10 × (12 + 25 + (6·13 + 1 + 4·25)·4 + 5·13 + 25 + 25·4) bytes.
  const uint64_t need = 10 * (12 + 25 + (6 * 13 + 1 + 4 * 25) * 4 + (5 * 13 + 25) + 25 * 4);
  // With N = 13 and E = 25, each shot needs 12 + 25 + 179·4 + 90 + 100 = 943 bytes, so 10 shots
  // need 9430. The first value is what the message reports as available, one byte short of that.
  control().set_memory(need - 1, need);
  auto r = cuda_gpu_attempt(*d, syn.data(), 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, core::fmt("Insufficient VRAM for CUDA workspace: needed {} bytes, available {} bytes",
                                         need, need - 1));
  control().set_memory(need, need);
  // The second buffer falls back to managed memory.
  control().inject("cuMemAlloc_v2", 2, 1, 1);
  // The second device allocation fails once with code 2. The attempt still succeeds and matches
  // the CPU, with one managed allocation taking its place.
  r = cuda_gpu_attempt(*d, syn.data(), 10);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, cpu(*d, syn, 10));
  EXPECT_EQ(control().calls("cuMemAllocManaged"), 1u);
  // Both allocators refuse the third buffer: what this attempt allocated is freed, the old stays.
  const unsigned long long live = control().live("allocations");
  control().set_memory(1ull << 30, 1ull << 30);
  // Device allocation fails from the third call on, and managed allocation fails always. 11 shots
  // exceed the capacity of 10, so the workspace must grow. Memory is set large so that the VRAM
  // check passes and only the allocators fail.
  control().inject("cuMemAlloc_v2", 2, 2, -1);
  control().inject("cuMemAllocManaged", 1, 0, -1);
  r = cuda_gpu_attempt(*d, syn.data(), 11);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "cuMemAlloc(scratch_u32) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
  // The failed growth frees only the buffers it had just made. The live count and the 10-shot
  // capacity stay as before.
  EXPECT_EQ(control().live("allocations"), live);
  EXPECT_EQ(d->workspace.capacity, 10u);
}

// Every driver call of a decode failing in turn: the caller always gets the CPU answer and the
// counters move; nothing leaks.
TEST_F(CudaBatch, InjectedFailuresNeverReachTheCaller) {
  const core::CheckList code = testing::rotated_planar_z(23);
  const char* entries[] = {"cuCtxSetCurrent", "cuMemGetInfo_v2", "cuMemAlloc_v2", "cuMemcpyHtoDAsync_v2",
                           "cuLaunchKernel", "cuMemcpyDtoHAsync_v2", "cuStreamSynchronize", "cuStreamDestroy",
                           "cuMemcpyHtoD_v2", "cuCtxSynchronize", "cuMemcpyDtoH_v2"};
  const unsigned long long live_before = control().live_total();
  for (const char* entry : entries) {
    // 60 shots run on one stream and 140 on two. Between them, the stream calls and
    // cuCtxSynchronize are each reached by one of the sizes.
    for (size_t shots : {60, 140}) {
      auto d = build(code);
      ASSERT_TRUE(d);
      control().reset();
      control().inject(entry, 719, 0, -1);
      // Refusing managed memory as well makes the allocation fail outright instead of falling
      // back.
      if (std::string(entry) == "cuMemAlloc_v2") control().inject("cuMemAllocManaged", 719, 0, -1);
      const Bytes syn = random_syndromes(code, 529, shots, 0.05, 13);
      auto r = cuda_batch_decode(*d, syn.data(), shots, syn.size());
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, cpu(*d, syn, shots)) << entry;
      // An entry that the chosen path never calls leaves both counters at 0. An entry that is
      // called fails exactly one decode, which counts once in each counter.
      const bool called = control().calls(entry) > 0;
      EXPECT_EQ(d->total_failures.load(), called ? 1u : 0u) << entry << " " << shots;
      EXPECT_EQ(d->consecutive_failures.load(), called ? 1u : 0u) << entry << " " << shots;
      // A stream the driver refuses to destroy stays with the driver.
      const bool refused_destroy = std::string(entry) == "cuStreamDestroy";
      if (!refused_destroy) {
        EXPECT_EQ(control().live("streams"), 0u) << entry;
      }
      control().reset();  // before the decoder goes: its release needs a working driver
    }
    if (std::string(entry) == "cuStreamDestroy") {
      control().release_all();  // the streams it refused to destroy
    }
    // With both of its decoders destroyed, each entry must leave the driver as it found it.
    EXPECT_EQ(control().live_total(), live_before) << entry;
  }
}

TEST_F(CudaBatch, DegradesAfterThreeFailuresAndProbesEveryTenthCall) {
  const core::CheckList code = testing::rotated_planar_z(23);
  auto d = build(code);
  ASSERT_TRUE(d);
  const Bytes syn = random_syndromes(code, 529, 16, 0.05, 14);
  const Bytes want = cpu(*d, syn, 16);
  // Both allocators fail every call with code 2, so each attempt fails before a workspace exists
  // and capacity stays 0.
  control().inject("cuMemAlloc_v2", 2, 0, -1);
  control().inject("cuMemAllocManaged", 2, 0, -1);
  for (uint64_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(decode(*d, syn, 16), want);
    EXPECT_EQ(d->consecutive_failures.load(), i);
    EXPECT_EQ(d->workspace.capacity, 0u);
  }
  // Three consecutive failures mark the decoder degraded.
  EXPECT_TRUE(d->degraded.load());
  // A failing probe on call 10 of the degraded period.
  const uint64_t allocs = control().calls("cuMemAlloc_v2");
  // Calls 1 to 9 of the degraded period skip the GPU entirely, so no allocation is tried.
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(decode(*d, syn, 16), want);
  EXPECT_EQ(control().calls("cuMemAlloc_v2"), allocs);
  // Call 10 is a probe: it tries to allocate and fails again. total_failures reaches 4 and the
  // decoder stays degraded.
  EXPECT_EQ(decode(*d, syn, 16), want);
  EXPECT_GT(control().calls("cuMemAlloc_v2"), allocs);
  EXPECT_EQ(d->total_failures.load(), 4u);
  EXPECT_TRUE(d->degraded.load());
  // The next probe succeeds: healthy again, one recovery.
  control().reset();
  // With the injections cleared, the next probe, again on the tenth call, succeeds.
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(decode(*d, syn, 16), want);
  EXPECT_EQ(launches(), 0);
  EXPECT_EQ(decode(*d, syn, 16), want);
  EXPECT_EQ(launches(), 1);
  EXPECT_FALSE(d->degraded.load());
  EXPECT_EQ(d->gpu_recoveries.load(), 1u);
  EXPECT_EQ(d->consecutive_failures.load(), 0u);
  // A successful probe also clears the probe counter along with the failure streak.
  EXPECT_EQ(d->probe_counter.load(), 0u);
  // Healthy: every large call goes to the GPU; a small one stays on the CPU.
  EXPECT_EQ(decode(*d, syn, 16), want);
  EXPECT_EQ(launches(), 2);
  // The probe ignores the batch size: a degraded decoder tries even 1 shot on call 10.
  cuda_batch_reset(*d);
  d->degraded.store(true);
  control().reset();
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(decode(*d, Bytes(syn.begin(), syn.begin() + d->n_checks), 1), Bytes(want.begin(), want.begin() + d->n_qubits));
  EXPECT_EQ(launches(), 1);
}

TEST_F(CudaBatch, FailureClassification) {
  const core::CheckList code = testing::rotated_planar_z(23);
  const Bytes syn = random_syndromes(code, 529, 16, 0.05, 15);
  struct Case {
    const char* entry;
    int code;
    bool degraded;
    uint64_t consecutive;
    bool workspace_freed;
  };
  // Each case first grows the workspace to 16 with one good attempt, then fails a single kernel
  // launch with the given code. Code 46 sets the streak straight to 3 and degrades. Code 2 frees
  // the workspace. Any other code counts one failure and keeps the workspace.
  const Case cases[] = {
      {"cuLaunchKernel", 46, true, 3, false},   // device unavailable: degraded at once
      {"cuLaunchKernel", 2, false, 1, true},    // out of memory: workspace freed
      {"cuLaunchKernel", 719, false, 1, false}, // anything else
  };
  for (const Case& c : cases) {
    auto d = build(code);
    ASSERT_TRUE(d);
    ASSERT_TRUE(cuda_gpu_attempt(*d, syn.data(), 16).ok());
    ASSERT_EQ(d->workspace.capacity, 16u);
    control().inject(c.entry, c.code, 0, 1);
    EXPECT_EQ(decode(*d, syn, 16), cpu(*d, syn, 16));
    EXPECT_EQ(d->degraded.load(), c.degraded) << c.code;
    EXPECT_EQ(d->consecutive_failures.load(), c.consecutive) << c.code;
    EXPECT_EQ(d->total_failures.load(), 1u) << c.code;
    EXPECT_EQ(d->workspace.capacity == 0, c.workspace_freed) << c.code;
    if (c.workspace_freed) {
      // Once the workspace is freed, only the three edge buffers of an unweighted build remain.
      EXPECT_EQ(control().live("allocations"), 3u);
    }
    // reset: counters and the mark go, recoveries stay.
    d->gpu_recoveries.store(5);
    cuda_batch_reset(*d);
    EXPECT_FALSE(d->degraded.load());
    EXPECT_EQ(d->consecutive_failures.load() + d->total_failures.load() + d->probe_counter.load(), 0u);
    EXPECT_EQ(d->gpu_recoveries.load(), 5u);
    control().reset();
  }
}

TEST_F(CudaBatch, SizeChecks) {
  auto d = build(testing::rotated_planar_z(5));
  ASSERT_TRUE(d);
  control().reset();
  // Planar d=5 has 12 checks, so 3 shots need 36 bytes. 35 bytes are refused with kind kResource.
  Bytes syn(12 * 3);
  EXPECT_EQ(cuda_batch_decode(*d, syn.data(), 3, 35).error().message, "Expected 36 syndrome bytes, got 35");
  EXPECT_EQ(cuda_batch_decode(*d, syn.data(), 3, 35).error().kind, core::ErrorKind::kResource);
  // 2^32 shots exceed the u32 limit. This check runs before the byte count is compared, since a
  // byte count of 0 would otherwise give the byte-count message.
  EXPECT_EQ(cuda_batch_decode(*d, nullptr, 4294967296ull, 0).error().message,
            "CUDA batch size exceeds u32 kernel limit");
  // Zero shots succeed with an empty result and never touch the driver.
  auto empty = cuda_batch_decode(*d, nullptr, 0, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(control().calls("cuCtxSetCurrent"), 0u);  // no GPU work for an empty batch
}

TEST_F(CudaBatch, ConstructionMessages) {
  using Nested = testing::Nested;
  struct Case {
    Nested checks;
    std::optional<uint64_t> n_qubits;
    std::optional<std::vector<double>> weights;
    const char* message;
  };
  // Weights of length 1 fail against the 2 qubits inferred from the largest index, 1. In the
  // null-message case, qubit 1 sits in three checks, a hyperedge the graph rejects. That message
  // is checked by its prefix only, with rfind at position 0.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, "check_to_qubits must be non-empty"},
      {{{0, 1}, {}}, std::nullopt, std::nullopt, "CUDA stabilizer checks must be non-empty"},
      {{{0, 1}}, 0, std::nullopt, "n_qubits must be positive"},
      {{{0, 7}}, 5, std::nullopt, "qubit index 7 is outside n_qubits=5"},
      {{{0, 1}}, 4294967296ull, std::nullopt, "CUDA qubit count exceeds u32 kernel limit"},
      {{{0, 1}, {1, 2}, {1, 3}}, std::nullopt, std::nullopt, nullptr},  // the graph's hyperedge message
      {{{0, 1}}, std::nullopt, std::vector<double>{1.0}, "qubit_weights length 1 != n_qubits 2"},
      {{{0, 1}}, std::nullopt, std::vector<double>{1.0, NAN}, "qubit_weights[1] is NaN \xE2\x80\x94 weights must be finite"},
  };
  for (const Case& c : cases) {
    auto r = build_cuda_batch_decoder(core::CheckList::from_nested(c.checks), c.n_qubits, c.weights, 0);
    ASSERT_FALSE(r.ok());
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    } else {
      EXPECT_EQ(r.error().message.rfind("UnionFindDecoder / FastUnionFindDecoder only support", 0), 0u);
    }
    EXPECT_EQ(r.error().kind, core::ErrorKind::kResource);
    // A failed construction leaves nothing alive in the driver.
    EXPECT_EQ(control().live_total(), 0u);
  }
  // The default driver reports one device, so device_id 1 is out of range.
  auto r = build_cuda_batch_decoder(testing::rotated_planar_z(3), std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "CUDA device_id 1 out of range (found 1 devices)");
}

// Each build step failing in turn: its message, and nothing left alive in the driver.
TEST_F(CudaBatch, BuildStepFailuresReleaseEverything) {
  struct Case {
    const char* entry;
    long long skip;
    int code;
    const char* message;
  };
  // skip picks which call of the entry fails. The first, second and fourth cuMemAlloc_v2 calls
  // name edge_a, edge_b and edge_len. The third cuMemcpyHtoD_v2 call names edge_q.
  const Case cases[] = {
      {"cuInit", 0, 3, "cuInit failed: CUDA_ERROR_NOT_INITIALIZED (initialization error)"},
      {"cuCtxCreate_v2", 0, 2, "cuCtxCreate failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
      {"cuDeviceGetName", 0, 1, "cuDeviceGetName failed: CUDA_ERROR_INVALID_VALUE (invalid argument)"},
      {"cuDeviceComputeCapability", 0, 101,
       "cuDeviceComputeCapability failed: CUDA_ERROR_INVALID_DEVICE (invalid device ordinal)"},
      {"cuModuleLoadDataEx", 0, 218, "cuModuleLoadDataEx failed: CUDA_ERROR_INVALID_PTX (a PTX JIT compilation failed)"},
      {"cuModuleGetFunction", 0, 500, "cuModuleGetFunction failed: CUDA_ERROR_NOT_FOUND (named symbol not found)"},
      {"cuMemAlloc_v2", 0, 2, "cuMemAlloc(edge_a) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
      {"cuMemAlloc_v2", 1, 2, "cuMemAlloc(edge_b) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
      {"cuMemcpyHtoD_v2", 2, 1, "cuMemcpyHtoD(edge_q) failed: CUDA_ERROR_INVALID_VALUE (invalid argument)"},
      {"cuMemAlloc_v2", 3, 2, "cuMemAlloc(edge_len) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
  };
  for (const Case& c : cases) {
    control().reset();
    control().inject(c.entry, c.code, c.skip, -1);
    // Every case builds the same planar d=3 decoder with nine unit weights, so the call sequence
    // up to the failing step is the same in each.
    auto r = build_cuda_batch_decoder(testing::rotated_planar_z(3), std::nullopt, std::vector<double>(9, 1.0), 0);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(control().live_total(), 0u) << c.message;
  }
}

TEST_F(CudaBatch, DeviceFieldsAndCompiledOnce) {
  // The driver reports the name Test GPU and compute capability 7.5.
  control().set_device(1, "Test GPU", 7, 5);
  auto a = build(testing::rotated_planar_z(3));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->context.name, "Test GPU");
  EXPECT_EQ(a->context.major, 7);
  EXPECT_EQ(a->context.minor, 5);
  // The PTX target is major × 10 + minor, so 7 and 5 give 75.
  EXPECT_EQ(control().ptx_target(), 75);  // compiled for the device's capability
  const uint64_t compiled = ptx_compilations();
  auto b = build(testing::rotated_planar_z(5), varied_weights(25, 1));
  ASSERT_TRUE(b);
  // The compilation count does not move, so the second build reuses the compiled PTX.
  EXPECT_EQ(ptx_compilations(), compiled);  // the second decoder hits the cache
  // Each decoder still loads its own module and creates its own context.
  EXPECT_EQ(control().live("modules"), 2u);
  EXPECT_EQ(control().live("contexts"), 2u);
  // Dropping both decoders releases every driver object they held.
  a.reset();
  b.reset();
  EXPECT_EQ(control().live_total(), 0u);
}

}  // namespace
}  // namespace sylvix::gpu
