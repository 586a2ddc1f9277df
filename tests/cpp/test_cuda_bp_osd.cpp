// CUDABpOsdDecoder's native operations through the tests' driver: the kernel (compiled by the real
// NVRTC, run on the host) against a plain host run of the same algorithm shot by shot, beliefs
// included; workspace sizing, growth and the managed fallback; the processor fallback, degradation,
// probing, recovery and reset under injected failures; construction steps and their messages.
#include "gpu/cuda_bp_osd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "algebraic/bp_osd.h"
#include "core/format.h"
#include "gpu/cuda_batch.h"
#include "test_codes.h"
#include "test_driver_control.h"

namespace sylvix::gpu {
namespace {

using testing::Bytes;
using testing::Nested;
using testing::TestDriverFixture;

// ---- The kernel's algorithm, written plainly ----------------------------------------------------
// Edges numbered check-major; each qubit's edges in check order; the GF(2) system as byte rows.

struct Reference {
  Bytes correction;
  std::vector<float> beliefs;
};

// Runs min-sum belief propagation for a fixed 20 iterations and then OSD-0. Qubits are ordered
// least reliable first and the residual system is solved over GF(2), flipping each pivot qubit
// whose row ends at 1. It returns the corrected hard decision and the final beliefs, so both can
// be compared with the kernel's output byte for byte.
Reference reference_decode(const core::CheckList& checks, uint32_t nq, float prior, const uint8_t* s) {
  const size_t nc = checks.n_checks();
  std::vector<std::vector<size_t>> qubit_edges(nq);
  std::vector<std::pair<size_t, size_t>> check_range(nc);
  // Check-major numbering: checks {0,1},{1,2} give edges 0=(c0,q0), 1=(c0,q1), 2=(c1,q1),
  // 3=(c1,q2), so check_range is {[0,2),[2,4)} and qubit 1 owns edges {1,2}. A qubit listed twice
  // in one check gets two edges there.
  size_t e = 0;
  for (size_t c = 0; c < nc; ++c) {
    check_range[c].first = e;
    for (uint32_t q : checks.check(c)) qubit_edges[q].push_back(e++);
    check_range[c].second = e;
  }
  // Check-to-qubit messages start at zero, so the first qubit pass sends the bare prior on every
  // edge.
  std::vector<float> to_check(e, 0.0f), to_qubit(e, 0.0f), b(nq, prior);
  // There is no early stop once the syndrome is met; the same count of 20 appears among the launch
  // parameters checked below.
  for (int it = 0; it < 20; ++it) {
    for (uint32_t q = 0; q < nq; ++q) {
      for (size_t edge : qubit_edges[q]) {
        // Extrinsic sum: the prior plus every incoming check message except the one on this edge.
        float v = prior;
        for (size_t other : qubit_edges[q]) {
          if (other != edge) v += to_qubit[other];
        }
        to_check[edge] = v;
      }
    }
    for (size_t c = 0; c < nc; ++c) {
      for (size_t edge = check_range[c].first; edge < check_range[c].second; ++edge) {
        // Only the low bit of the syndrome byte is read, so bytes 2 and 3 act as 0 and 1. The
        // magnitude starts at 1e20f, so a weight-one check, which has no other edge, sends exactly
        // ±1e20f.
        float sign = (s[c] & 1) ? -1.0f : 1.0f;
        float mag = 1e20f;
        for (size_t other = check_range[c].first; other < check_range[c].second; ++other) {
          if (other == edge) continue;
          if (to_check[other] < 0.0f) sign = -sign;
          mag = std::min(mag, std::fabs(to_check[other]));
        }
        to_qubit[edge] = sign * mag;
      }
    }
    for (uint32_t q = 0; q < nq; ++q) {
      // Unlike the edge messages, the belief sums every incoming message, with none left out.
      float v = prior;
      for (size_t edge : qubit_edges[q]) v += to_qubit[edge];
      b[q] = v;
    }
  }
  std::vector<uint32_t> order(nq);
  std::iota(order.begin(), order.end(), 0u);
  // stable_sort keeps index order among equal |belief|. At prior 0, for example, every belief is 0
  // and the columns are taken in index order. Matching the kernel bit for bit depends on this tie
  // rule.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return std::fabs(b[x]) < std::fabs(b[y]); });
  Bytes x(nq);
  for (uint32_t q = 0; q < nq; ++q) x[q] = b[q] < 0.0f ? 1 : 0;
  // Each row is one check augmented with its residual bit, s XOR (H·x) over the hard decision.
  // Elimination therefore solves for the flips that repair x. A qubit listed twice toggles both
  // its column and r twice, which cancels it.
  std::vector<Bytes> rows(nc, Bytes(nq + 1, 0));
  for (size_t c = 0; c < nc; ++c) {
    uint8_t r = s[c] & 1;
    for (uint32_t q : checks.check(c)) {
      rows[c][q] ^= 1;
      r ^= x[q];
    }
    rows[c][nq] = r;
  }
  std::vector<uint32_t> pivot_column;
  // Each column, taken in reliability order, becomes a pivot if some row at or below p has a 1
  // there. Columns without one are skipped, and the scan stops once every row has a pivot. Rows
  // above and below are both cleared, so each pivot row keeps the only 1 among the pivot columns.
  for (uint32_t q : order) {
    const size_t p = pivot_column.size();
    if (p == nc) break;
    size_t hit = p;
    while (hit < nc && !rows[hit][q]) ++hit;
    if (hit == nc) continue;
    std::swap(rows[hit], rows[p]);
    for (size_t i = 0; i < nc; ++i) {
      if (i == p || !rows[i][q]) continue;
      for (size_t k = 0; k <= nq; ++k) rows[i][k] ^= rows[p][k];
    }
    pivot_column.push_back(q);
  }
  // Pivot qubits take their row's right-hand side and non-pivot qubits stay 0. Rows left without a
  // pivot may keep a 1 when the syndrome is not reachable; they are ignored, and the result then
  // fails the parity check.
  for (size_t p = 0; p < pivot_column.size(); ++p) {
    if (rows[p][nq]) x[pivot_column[p]] ^= 1;
  }
  return {x, b};
}

// Device memory of the tests' driver is host memory.
template <class T>
const T* host_view(CUdeviceptr p) {
  // The round trip through uintptr_t only works because this driver hands out host addresses.
  return reinterpret_cast<const T*>(static_cast<uintptr_t>(p));
}

// Each shot draws an independent Bernoulli(p) error over nq qubits and appends its syndrome,
// n_checks bytes per shot. The output depends only on the seed.
Bytes random_error_syndromes(const core::CheckList& checks, uint32_t nq, size_t shots, double p, uint32_t seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution flip(p);
  Bytes out;
  for (size_t i = 0; i < shots; ++i) {
    Bytes error(nq);
    for (auto& v : error) v = flip(rng) ? 1 : 0;
    const Bytes syn = testing::parity(checks, error);
    out.insert(out.end(), syn.begin(), syn.end());
  }
  return out;
}

core::CheckList qldpc(uint32_t n, uint32_t degree) { return core::generate_biconnected_qldpc_checks(n, degree)->checks; }
core::CheckList colour(uint32_t d) { return core::generate_triangular_color_code_4_8_8_checks(d)->checks; }

class CudaBpOsd : public TestDriverFixture {
 protected:
  void SetUp() override {
    TestDriverFixture::SetUp();
    if (HasFatalFailure()) return;
    SYLVIX_REQUIRE_NVRTC();
  }

  // Device ordinal 0. A failed build records a non-fatal failure and returns nullptr, so callers
  // follow it with ASSERT_TRUE(d).
  static std::unique_ptr<CudaBpOsdDecoder> build(const core::CheckList& checks, double p = 0.05,
                                                 std::optional<uint64_t> n_qubits = std::nullopt) {
    auto r = build_cuda_bp_osd_decoder(checks, n_qubits, p, 0);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::move(*r) : nullptr;
  }

  // Goes through the batch entry, which the failure-policy tests show answering from the processor
  // when the GPU path fails. On error it returns an empty buffer.
  static Bytes decode(CudaBpOsdDecoder& d, const Bytes& syn, size_t shots) {
    auto r = cuda_bp_osd_batch_decode(d, syn.data(), shots, syn.size());
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : Bytes();
  }

  // The processor path's answer, from a decoder of its own: exact rule, OSD-0, shot by shot.
  static Bytes processor(const core::CheckList& checks, double p, const Bytes& syn, size_t shots) {
    // Each shot is given its own n_checks-byte slice of the concatenated syndromes.
    auto cpu = algebraic::build_bp_osd(checks, std::nullopt, p, algebraic::BpMethod::kExact, 0);
    EXPECT_TRUE(cpu.ok());
    Bytes out;
    for (size_t i = 0; i < shots; ++i) {
      const Bytes x = algebraic::bp_osd_decode(*cpu, std::span<const uint8_t>(syn.data() + i * cpu->n_checks, cpu->n_checks));
      out.insert(out.end(), x.begin(), x.end());
    }
    return out;
  }

  int launches() const { return control().launch_count(); }
};

// ---- The kernel --------------------------------------------------------------------------------

TEST_F(CudaBpOsd, KernelEqualsPlainHostRunShotByShot) {
  struct Code {
    const char* name;
    core::CheckList checks;
  };
  const Code codes[] = {
      {"colour d=5", colour(5)},
      {"colour d=7", colour(7)},
      {"qldpc 40/3", qldpc(40, 3)},
      {"qldpc 61/4", qldpc(61, 4)},
      {"planar d=5", testing::rotated_planar_z(5)},
      // A weight-1 check and a qubit listed twice in one check (it cancels there).
      {"odd entries", core::CheckList::from_nested(Nested{{0}, {0, 1, 2}, {2, 3, 3, 4}, {4, 5}, {1, 5, 6}})},
  };
  // The seed moves on for every code and rate pair, so no two runs share their random syndromes.
  uint32_t seed = 1;
  for (const Code& code : codes) {
    const uint32_t nq = static_cast<uint32_t>(core::given_or_inferred_n_qubits(code.checks, std::nullopt));
    const size_t nc = code.checks.n_checks();
    for (double p : {0.01, 0.06, 0.15}) {
      auto d = build(code.checks, p);
      ASSERT_TRUE(d);
      const size_t shots = 150;  // two blocks
      Bytes syn = random_error_syndromes(code.checks, nq, shots - 10, p, seed++);
      // Ten arbitrary syndromes too, some outside the column space; bytes other than 0 and 1.
      std::mt19937 rng(seed);
      // rng() % 4 gives bytes 0 to 3. The decoders must read only the low bit for the reference to
      // agree.
      for (size_t i = 0; i < 10 * nc; ++i) syn.push_back(static_cast<uint8_t>(rng() % 4));
      control().reset();
      auto gpu = cuda_bp_osd_gpu_decode(*d, syn.data(), syn.size(), shots);
      ASSERT_TRUE(gpu.ok()) << gpu.error().message;
      ASSERT_EQ(gpu->size(), shots * nq);
      // The beliefs buffer holds every shot's beliefs after the call, nq floats per shot in shot
      // order.
      const float* beliefs = host_view<float>(d->workspace.beliefs);
      for (size_t i = 0; i < shots; ++i) {
        const Reference want = reference_decode(code.checks, nq, d->llr_prior, syn.data() + i * nc);
        const Bytes got(gpu->begin() + i * nq, gpu->begin() + (i + 1) * nq);
        ASSERT_EQ(got, want.correction) << code.name << " p=" << p << " shot " << i;
        // memcmp demands bitwise equality, so the kernel must sum messages in the same order as
        // the reference.
        ASSERT_EQ(0, std::memcmp(beliefs + i * nq, want.beliefs.data(), nq * sizeof(float)))
            << code.name << " p=" << p << " shot " << i;
        // Only the 140 shots drawn from real errors are certain to be reachable, so only they are
        // checked for parity.
        if (i < shots - 10) {
          const Bytes s(syn.begin() + i * nc, syn.begin() + (i + 1) * nc);
          ASSERT_EQ(testing::parity(code.checks, got), s) << code.name << " shot " << i;
        }
      }
    }
  }
}

// Block size is 128, so grid = ceil(shots/128): 1→1, 128→1, 129→2, 300→3. The parameters read back
// must be n_qubits, n_checks, n_c2q, n_q2c, 20 iterations and the shot count. Each decode
// synchronizes the context once and creates no stream.
TEST_F(CudaBpOsd, LaunchGeometryAndParameters) {
  const core::CheckList code = qldpc(40, 3);
  auto d = build(code);
  ASSERT_TRUE(d);
  const uint32_t nq = d->n_qubits;
  for (size_t shots : {1, 128, 129, 300}) {
    control().reset();
    const Bytes syn = random_error_syndromes(code, nq, shots, 0.05, 3);
    ASSERT_TRUE(cuda_bp_osd_gpu_decode(*d, syn.data(), syn.size(), shots).ok());
    ASSERT_EQ(control().launch_count(), 1);
    unsigned grid = 0, block = 0, params[16] = {};
    int def = 0;
    const int n = control().launch(0, &grid, &block, &def, params, 16);
    EXPECT_EQ(grid, (shots + 127) / 128);
    EXPECT_EQ(block, 128u);
    EXPECT_EQ(def, 1);
    EXPECT_EQ(std::vector<unsigned>(params, params + n),
              (std::vector<unsigned>{nq, d->n_checks, d->n_c2q, d->n_q2c, 20, static_cast<unsigned>(shots)}));
    EXPECT_EQ(control().calls("cuCtxSynchronize"), 1u);
    EXPECT_EQ(control().calls("cuStreamCreate"), 0u);
  }
}

// One check of two qubits, zero syndrome: each qubit hears only the other one's prior, so the
// beliefs settle at twice the prior whatever the number of iterations.
TEST_F(CudaBpOsd, MessagesToACheckLeaveItsOwnMessageOut) {
  // Each qubit has one edge, so it sends the bare prior l. The check forwards the other's l with
  // sign + (l > 0 at p = 0.1), giving a belief of l + l in every iteration.
  auto d = build(core::CheckList::from_nested(Nested{{0, 1}}), 0.1);
  ASSERT_TRUE(d);
  const Bytes syn = {0};
  auto r = cuda_bp_osd_gpu_decode(*d, syn.data(), 1, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Bytes{0, 0}));
  const float l = d->llr_prior;
  EXPECT_EQ(host_view<float>(d->workspace.beliefs)[0], l + l);
  EXPECT_EQ(host_view<float>(d->workspace.beliefs)[1], l + l);
  EXPECT_EQ(host_view<float>(d->workspace.msg_c2q)[0], l);
}

// Edges: check 0 gives e0=(c0,q0), check 1 gives e1=(c0… c1,q0) and e2=(c1,q1), three per shot. In
// shot 0, q0 gets -1e20 and its message to check 1 turns negative. With syndrome 0, check 1 then
// sends q1 a hugely negative value, so both qubits flip and both checks are satisfied.
TEST_F(CudaBpOsd, WeightOneCheckSendsTheCap) {
  auto d = build(core::CheckList::from_nested(Nested{{0}, {0, 1}}));
  ASSERT_TRUE(d);
  const Bytes syn = {1, 0, 0, 0};
  auto r = cuda_bp_osd_gpu_decode(*d, syn.data(), 4, 2);
  ASSERT_TRUE(r.ok());
  const float* m = host_view<float>(d->workspace.msg_c2q);
  EXPECT_EQ(m[0], -1e20f);      // shot 0, fired
  EXPECT_EQ(m[3 + 0], 1e20f);   // shot 1: three edges per shot
  EXPECT_EQ(*r, (Bytes{1, 1, 0, 0}));
}

// The prior is log((1-p)/p) with p clamped to [1e-10, 1-1e-10]. Zero and negative rates take the
// low clamp, 1 and +inf take the high clamp, and NaN is read as 0.1.
TEST_F(CudaBpOsd, PriorFromTheErrorRate) {
  struct Case {
    double rate;
    float prior;
  };
  const Case cases[] = {
      {0.5, 0.0f},
      {0.1, static_cast<float>(std::log(0.9 / 0.1))},
      {0.0, static_cast<float>(std::log((1.0 - 1e-10) / 1e-10))},
      {-3.0, static_cast<float>(std::log((1.0 - 1e-10) / 1e-10))},
      {1.0, static_cast<float>(std::log(1e-10 / 0.9999999999))},
      {INFINITY, static_cast<float>(std::log(1e-10 / 0.9999999999))},
      {NAN, static_cast<float>(std::log(0.9 / 0.1))},  // as the processor decoder reads NaN
  };
  for (const Case& c : cases) EXPECT_EQ(bp_osd_llr_prior(c.rate), c.prior) << c.rate;
  // At 0.5 nothing moves: every belief stays 0 and the hard decision is all zero.
  const core::CheckList code = colour(5);
  auto d = build(code, 0.5);
  ASSERT_TRUE(d);
  const uint32_t nq = d->n_qubits;
  const Bytes zero(d->n_checks, 0);
  // At prior 0 the hard decision is all zero. OSD then takes columns in index order, and the zero
  // syndrome gives the zero correction.
  auto r = cuda_bp_osd_gpu_decode(*d, zero.data(), zero.size(), 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Bytes(nq, 0));
  const Bytes syn = random_error_syndromes(code, nq, 1, 0.1, 8);
  r = cuda_bp_osd_gpu_decode(*d, syn.data(), syn.size(), 1);
  ASSERT_TRUE(r.ok());
  // The syndrome comes from a real error, so OSD can always satisfy it even though the beliefs
  // carry no information.
  EXPECT_EQ(testing::parity(code, *r), syn);
  for (uint32_t q = 0; q < nq; ++q) EXPECT_EQ(host_view<float>(d->workspace.beliefs)[q], 0.0f);
  // The processor twin of a decoder built with +inf reads the clamped rate, not 0.1.
  auto hi = build(code, INFINITY);
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->cpu.error_rate, 0.9999999999);
  auto nan = build(code, NAN);
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->cpu.error_rate, 0.1);
}

// For checks {2,0},{0,1,1,2}: c2q lists the checks' qubits one after another. q2c lists, per
// qubit, the check of each of its edges: q0 {0,1}, q1 {1,1}, q2 {0,1}. c2q_pos gives each check
// edge's place in its qubit's list; for example, edge (c1,q2) is q2's second, so 1. q2c_pos gives
// each qubit entry's place in its check; q2 is at 0 in c0 and at 3 in c1.
TEST_F(CudaBpOsd, CodeArraysAsUploaded) {
  auto d = build(core::CheckList::from_nested(Nested{{2, 0}, {0, 1, 1, 2}}));
  ASSERT_TRUE(d);
  struct Array {
    CUdeviceptr ptr;
    std::vector<uint32_t> want;
  };
  const Array arrays[] = {
      {d->c2q, {2, 0, 0, 1, 1, 2}},    {d->c2q_offsets, {0, 2, 6}}, {d->q2c, {0, 1, 1, 1, 0, 1}},
      {d->q2c_offsets, {0, 2, 4, 6}},  {d->c2q_pos, {0, 0, 1, 0, 1, 1}},
      {d->q2c_pos, {1, 0, 1, 2, 0, 3}},
  };
  for (const Array& a : arrays) {
    const uint32_t* p = host_view<uint32_t>(a.ptr);
    EXPECT_EQ(std::vector<uint32_t>(p, p + a.want.size()), a.want);
    // Each code array is allocated to its exact size, four bytes per entry.
    EXPECT_EQ(control().allocation_size(a.ptr), a.want.size() * 4);
  }
  // Qubit 1 twice in check 1 cancels there.
  const uint8_t* h = host_view<uint8_t>(d->h_col);
  // h_col is laid out check by check, one byte per qubit: row 0 is {1,0,1}, and row 1 is {1,0,1}
  // with qubit 1 cancelled.
  EXPECT_EQ(Bytes(h, h + 6), (Bytes{1, 0, 1, 1, 0, 1}));
  EXPECT_EQ((std::vector<uint32_t>{d->n_qubits, d->n_checks, d->n_c2q, d->n_q2c}),
            (std::vector<uint32_t>{3, 2, 6, 6}));
}

// ---- Workspace ---------------------------------------------------------------------------------

TEST_F(CudaBpOsd, WorkspaceSizedPerShotGrownAndReused) {
  const core::CheckList code = colour(5);
  auto d = build(code);
  ASSERT_TRUE(d);
  // w = (nq+32)/32 is ceil((nq+1)/32): the 32-bit words needed for an augmented row of nq bits
  // plus the syndrome bit.
  const uint64_t nq = d->n_qubits, nc = d->n_checks, ec = d->n_c2q, eq = d->n_q2c, w = (nq + 32) / 32;
  const unsigned long long arrays = control().live("allocations");
  // Seven allocations: the uploaded code arrays.
  EXPECT_EQ(arrays, 7u);
  const Bytes syn = random_error_syndromes(code, d->n_qubits, 40, 0.05, 4);
  control().reset();
  ASSERT_TRUE(cuda_bp_osd_gpu_decode(*d, syn.data(), 20 * nc, 20).ok());
  // Eight workspace buffers, each sized for capacity × per-shot bytes.
  EXPECT_EQ(control().calls("cuMemAlloc_v2"), 8u);
  EXPECT_EQ(d->workspace.capacity, 20u);
  const BpOsdWorkspace& ws = d->workspace;
  const std::vector<std::pair<CUdeviceptr, uint64_t>> sizes = {
      {ws.syndromes, nc},  {ws.corrections, nq}, {ws.beliefs, 4 * nq}, {ws.msg_c2q, 4 * ec},
      {ws.msg_q2c, 4 * eq}, {ws.sorted, 4 * nq},  {ws.residual, nc},   {ws.osd_ws, 4 * w * nc}};
  for (const auto& [ptr, per_shot] : sizes) EXPECT_EQ(control().allocation_size(ptr), 20 * per_shot);
  ASSERT_TRUE(cuda_bp_osd_gpu_decode(*d, syn.data(), 5 * nc, 5).ok());
  EXPECT_EQ(control().calls("cuMemAlloc_v2"), 8u);  // no allocation once it suffices
  EXPECT_EQ(d->workspace.capacity, 20u);
  ASSERT_TRUE(cuda_bp_osd_gpu_decode(*d, syn.data(), 40 * nc, 40).ok());
  // Growing frees all eight old buffers and allocates eight new ones, so the live count rises by
  // eight only once.
  EXPECT_EQ(control().calls("cuMemAlloc_v2"), 16u);
  EXPECT_EQ(control().calls("cuMemFree_v2"), 8u);
  EXPECT_EQ(control().live("allocations"), arrays + 8);
  EXPECT_EQ(d->workspace.capacity, 40u);
  // Sizing never queries free device memory.
  EXPECT_EQ(control().calls("cuMemGetInfo_v2"), 0u);
  d.reset();
  EXPECT_EQ(control().live_total(), 0u);
}

TEST_F(CudaBpOsd, ManagedFallbackAndAllocationFailure) {
  const core::CheckList code = qldpc(40, 3);
  auto d = build(code);
  ASSERT_TRUE(d);
  const uint32_t nq = d->n_qubits;
  const Bytes syn = random_error_syndromes(code, nq, 12, 0.05, 5);
  // inject takes the entry, the result code, how many calls to skip and how many to fail (-1
  // meaning every later call). Here code 2 hits only the fourth allocation.
  control().inject("cuMemAlloc_v2", 2, 3, 1);  // the fourth buffer goes to managed memory
  auto r = cuda_bp_osd_gpu_decode(*d, syn.data(), 10 * d->n_checks, 10);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(control().calls("cuMemAllocManaged"), 1u);
  for (size_t i = 0; i < 10; ++i) {
    const Bytes got(r->begin() + i * nq, r->begin() + (i + 1) * nq);
    // Managed memory must give the same answers as device memory.
    EXPECT_EQ(got, reference_decode(code, nq, d->llr_prior, syn.data() + i * d->n_checks).correction);
  }
  // Both allocators refuse the fifth buffer: what this attempt allocated goes, the old stays.
  const unsigned long long live = control().live("allocations");
  // The fifth workspace buffer is msg_q2c, after syndromes, corrections, beliefs and msg_c2q.
  // Failing it and every managed allocation makes the growth fail partway.
  control().inject("cuMemAlloc_v2", 2, 4, -1);
  control().inject("cuMemAllocManaged", 1, 0, -1);
  r = cuda_bp_osd_gpu_decode(*d, syn.data(), syn.size(), 12);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "cuMemAlloc(bp_msg_q2c) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
  EXPECT_EQ(control().live("allocations"), live);
  // The previous capacity of 10 is kept, so the old buffers are still usable.
  EXPECT_EQ(d->workspace.capacity, 10u);
}

// ---- Failure policy ----------------------------------------------------------------------------

TEST_F(CudaBpOsd, EveryGpuStepFailingGivesItsMessageAndTheProcessorAnswer) {
  const core::CheckList code = colour(5);
  struct Case {
    const char* entry;
    const char* message;
  };
  const Case cases[] = {
      {"cuCtxSetCurrent", "cuCtxSetCurrent failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
      {"cuMemAlloc_v2", "cuMemAlloc(bp_syndromes) failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
      {"cuMemcpyHtoD_v2", "cuMemcpyHtoD(bp_syndromes) failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
      {"cuLaunchKernel", "CUDA kernel launch failed"},
      {"cuCtxSynchronize", "CUDA synchronization failed"},
      {"cuMemcpyDtoH_v2", "CUDA memcpy D2H failed"},
  };
  const auto nq = static_cast<uint32_t>(core::given_or_inferred_n_qubits(code, std::nullopt));
  const Bytes syn = random_error_syndromes(code, nq, 6, 0.1, 6);
  // Built at the same default rate of 0.05 as build(), so the fallback must match exactly even
  // though the syndromes were drawn at 0.1.
  const Bytes want = processor(code, 0.05, syn, 6);
  for (const Case& c : cases) {
    auto d = build(code);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->n_qubits, nq);
    control().reset();
    control().inject(c.entry, 719, 0, -1);
    // Managed allocation must fail too; otherwise the fallback would rescue the allocation.
    if (std::string(c.entry) == "cuMemAlloc_v2") control().inject("cuMemAllocManaged", 2, 0, -1);
    auto r = cuda_bp_osd_gpu_decode(*d, syn.data(), syn.size(), 6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(decode(*d, syn, 6), want) << c.entry;
    // Only the batch call is counted: after the direct failure and the batch fallback, exactly one
    // failure is recorded.
    EXPECT_EQ(d->consecutive_failures.load(), 1u) << c.entry;
    EXPECT_EQ(d->total_failures.load(), 1u) << c.entry;
    EXPECT_FALSE(d->degraded.load());
    control().reset();  // before the decoder goes: its release needs a working driver
    d.reset();
    EXPECT_EQ(control().live_total(), 0u) << c.entry;
  }
}

TEST_F(CudaBpOsd, DegradesAfterThreeFailuresProbesEveryTenthCallAndRecovers) {
  const core::CheckList code = qldpc(40, 3);
  auto d = build(code, 0.05);
  ASSERT_TRUE(d);
  const Bytes syn = random_error_syndromes(code, d->n_qubits, 8, 0.05, 7);
  const Bytes cpu = processor(code, 0.05, syn, 8);
  auto gpu_ok = cuda_bp_osd_gpu_decode(*d, syn.data(), syn.size(), 8);
  ASSERT_TRUE(gpu_ok.ok());
  const Bytes gpu = *gpu_ok;
  control().reset();
  EXPECT_EQ(decode(*d, syn, 8), gpu);
  EXPECT_EQ(launches(), 1);
  // Code 719 on every launch makes each batch call fall back and count one more consecutive
  // failure. The third one sets degraded.
  control().inject("cuLaunchKernel", 719, 0, -1);
  for (uint64_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(decode(*d, syn, 8), cpu);
    EXPECT_EQ(d->consecutive_failures.load(), i);
    EXPECT_EQ(d->total_failures.load(), i);
    EXPECT_EQ(d->degraded.load(), i == 3);
  }
  // Degraded: nine calls on the processor, the tenth probes (and fails: only the total moves).
  control().reset();
  control().inject("cuLaunchKernel", 719, 0, -1);
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(decode(*d, syn, 8), cpu);
  // While degraded, the nine calls before a probe never touch the context.
  EXPECT_EQ(control().calls("cuCtxSetCurrent"), 0u);
  EXPECT_EQ(decode(*d, syn, 8), cpu);
  EXPECT_EQ(control().calls("cuLaunchKernel"), 1u);
  EXPECT_EQ(d->total_failures.load(), 4u);
  // A failed probe adds to the total but leaves the consecutive count at 3 and the decoder
  // degraded.
  EXPECT_EQ(d->consecutive_failures.load(), 3u);
  EXPECT_TRUE(d->degraded.load());
  // The next probe succeeds: the GPU answers again, one recovery.
  control().reset();
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(decode(*d, syn, 8), cpu);
  EXPECT_EQ(launches(), 0);
  EXPECT_EQ(decode(*d, syn, 8), gpu);
  EXPECT_EQ(launches(), 1);
  EXPECT_FALSE(d->degraded.load());
  EXPECT_EQ(d->gpu_recoveries.load(), 1u);
  EXPECT_EQ(d->consecutive_failures.load(), 0u);
  // A successful probe also clears the probe counter, so the next call goes straight to the GPU.
  EXPECT_EQ(d->probe_counter.load(), 0u);
  EXPECT_EQ(d->total_failures.load(), 4u);
  EXPECT_EQ(decode(*d, syn, 8), gpu);
  EXPECT_EQ(launches(), 2);
  // A success clears the consecutive count; reset clears the rest but not the recoveries.
  control().inject("cuCtxSynchronize", 719, 0, 2);
  EXPECT_EQ(decode(*d, syn, 8), cpu);
  EXPECT_EQ(decode(*d, syn, 8), cpu);
  EXPECT_EQ(d->consecutive_failures.load(), 2u);
  EXPECT_EQ(decode(*d, syn, 8), gpu);
  EXPECT_EQ(d->consecutive_failures.load(), 0u);
  // Setting these by hand shows that cuda_bp_osd_reset clears the degraded state and every counter
  // except gpu_recoveries.
  d->degraded.store(true);
  d->probe_counter.store(4);
  cuda_bp_osd_reset(*d);
  EXPECT_FALSE(d->degraded.load());
  EXPECT_EQ(d->consecutive_failures.load() + d->total_failures.load() + d->probe_counter.load(), 0u);
  EXPECT_EQ(d->gpu_recoveries.load(), 1u);
}

TEST_F(CudaBpOsd, EmptyBatchAndSizeChecks) {
  auto d = build(colour(5));
  ASSERT_TRUE(d);
  d->degraded.store(true);
  control().reset();
  // The empty batch is answered before any degraded-mode bookkeeping, so the probe counter stays
  // at 0.
  auto empty = cuda_bp_osd_batch_decode(*d, nullptr, 0, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(control().calls("cuCtxSetCurrent"), 0u);  // no GPU work, no probe counted
  EXPECT_EQ(d->probe_counter.load(), 0u);
  const uint32_t nc = d->n_checks;
  Bytes syn(3 * nc);
  auto r = cuda_bp_osd_batch_decode(*d, syn.data(), 3, 3 * nc - 1);
  ASSERT_FALSE(r.ok());
  // Syndrome length mismatches are reported as resource errors, with the expected byte count shots
  // × n_checks.
  EXPECT_EQ(r.error().message, core::fmt("Expected {} syndrome bytes, got {}", 3 * nc, 3 * nc - 1));
  EXPECT_EQ(r.error().kind, core::ErrorKind::kResource);
  r = cuda_bp_osd_gpu_decode(*d, syn.data(), 3 * nc + 1, 3);
  EXPECT_EQ(r.error().message, core::fmt("Expected {} syndrome bytes, got {}", 3 * nc, 3 * nc + 1));
  // 2^32 shots is one past the u32 limit. This check is met before the byte count, which would
  // also mismatch here, and before the context is made current.
  r = cuda_bp_osd_gpu_decode(*d, nullptr, 0, 4294967296ull);
  EXPECT_EQ(r.error().message, "CUDA batch size exceeds u32 kernel limit");
  EXPECT_EQ(control().calls("cuCtxSetCurrent"), 0u);
}

TEST_F(CudaBpOsd, PoisonedWorkspaceIsRefusedAndLeftToTheDriver) {
  const core::CheckList code = colour(5);
  auto d = build(code);
  ASSERT_TRUE(d);
  const Bytes syn = random_error_syndromes(code, d->n_qubits, 4, 0.05, 9);
  ASSERT_TRUE(cuda_bp_osd_gpu_decode(*d, syn.data(), syn.size(), 4).ok());
  // Once the lock is poisoned, the GPU path refuses, while the batch entry still answers from the
  // processor.
  d->workspace_mutex.poisoned = true;
  auto r = cuda_bp_osd_gpu_decode(*d, syn.data(), syn.size(), 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "workspace lock poisoned: a previous holder failed while holding it");
  EXPECT_EQ(decode(*d, syn, 4), processor(code, 0.05, syn, 4));
  d.reset();
  // The decoder's release leaves the workspace buffers behind but frees its module and context.
  // release_all then clears them so the fixture's checks start clean.
  EXPECT_EQ(control().live("allocations"), 8u);  // the workspace only
  EXPECT_EQ(control().live("modules") + control().live("contexts"), 0u);
  control().release_all();
}

// ---- Construction ------------------------------------------------------------------------------

TEST_F(CudaBpOsd, ConstructionStepsFailWithTheirMessagesAndReleaseEverything) {
  const std::string oom = "failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)";
  const std::string inval = "failed: CUDA_ERROR_INVALID_VALUE (invalid argument)";
  struct Case {
    const char* entry;
    long long skip;
    int code;
    std::string message;
  };
  // The skip counts name the code arrays in allocation order: c2q, c2q_offsets, q2c, q2c_offsets,
  // h_col, c2q_pos, q2c_pos. The copies follow the same order, so skip 4 is h_col and skip 6 is
  // q2c_pos.
  const Case cases[] = {
      {"cuInit", 0, 3, "cuInit failed: CUDA_ERROR_NOT_INITIALIZED (initialization error)"},
      {"cuDeviceGet", 0, 101, "CUDA device unavailable"},
      {"cuCtxCreate_v2", 0, 2, "CUDA context creation failed"},
      {"cuModuleLoadDataEx", 0, 218, "CUDA module load failed"},
      {"cuModuleGetFunction", 0, 500, "CUDA function lookup failed"},
      {"cuMemAlloc_v2", 0, 2, "cuMemAlloc(c2q) " + oom},
      {"cuMemAlloc_v2", 1, 2, "cuMemAlloc(c2q_offsets) " + oom},
      {"cuMemAlloc_v2", 2, 2, "cuMemAlloc(q2c) " + oom},
      {"cuMemAlloc_v2", 3, 2, "cuMemAlloc(q2c_offsets) " + oom},
      {"cuMemAlloc_v2", 4, 2, "cuMemAlloc(h_col) " + oom},
      {"cuMemAlloc_v2", 5, 2, "cuMemAlloc(c2q_pos) " + oom},
      {"cuMemAlloc_v2", 6, 2, "cuMemAlloc(q2c_pos) " + oom},
      {"cuMemcpyHtoD_v2", 0, 1, "cuMemcpyHtoD(c2q) " + inval},
      {"cuMemcpyHtoD_v2", 4, 1, "cuMemcpyHtoD(h_col) " + inval},
      {"cuMemcpyHtoD_v2", 6, 1, "cuMemcpyHtoD(q2c_pos) " + inval},
      // An unchecked capability query leaves (0, 0), which the compiler refuses.
      {"cuDeviceComputeCapability", 0, 1, "nvrtcCompileProgram failed: "},
  };
  for (const Case& c : cases) {
    control().reset();
    control().inject(c.entry, c.code, c.skip, -1);
    auto r = build_cuda_bp_osd_decoder(colour(5), std::nullopt, 0.05, 0);
    ASSERT_FALSE(r.ok()) << c.message;
    if (std::string(c.entry) == "cuDeviceComputeCapability") {
      // Only the prefix is checked, since the compiler log that follows comes from the real NVRTC.
      EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(r.error().kind, core::ErrorKind::kResource);
    // Whichever step fails, construction must release everything it had already made.
    EXPECT_EQ(control().live_total(), 0u) << c.message;
  }
  control().reset();
  // A missing ordinal gives the same message as a failing cuDeviceGet, without a cuDeviceGetCount
  // call.
  auto r = build_cuda_bp_osd_decoder(colour(5), std::nullopt, 0.05, 1);  // one device: ordinal 1 is not there
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "CUDA device unavailable");
  EXPECT_EQ(control().calls("cuDeviceGetCount"), 0u);
  EXPECT_EQ(control().live_total(), 0u);
}

TEST_F(CudaBpOsd, ProcessorDecoderMessagesEndConstruction) {
  const uint32_t kMax = 0xFFFFFFFFu;
  struct Case {
    Nested checks;
    std::optional<uint64_t> n_qubits;
    const char* message;
  };
  // Each message comes from the processor decoder's own checks. u32::MAX is refused even when no
  // n_qubits is given, and an explicit n_qubits bounds every index.
  const Case cases[] = {
      {{}, std::nullopt, "check_to_qubits must be non-empty"},
      {{{0, 1}, {}}, std::nullopt, "All checks must be non-empty"},
      {{{0, kMax}}, std::nullopt, "qubit index u32::MAX is reserved"},
      {{{0, 5}, {2}}, 5, "qubit index 5 >= n_qubits 5 (largest allowed index is 4)"},
      {{{0}}, 0, "qubit index 0 >= n_qubits 0 (largest allowed index is 0)"},
  };
  for (const Case& c : cases) {
    control().reset();
    auto r = build_cuda_bp_osd_decoder(core::CheckList::from_nested(c.checks), c.n_qubits, 0.05, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, core::ErrorKind::kResource);
    // Checks are validated only after the function lookup, so every device resource made before
    // that must still be released.
    EXPECT_EQ(control().calls("cuModuleGetFunction"), 1u);  // after the device and kernel steps
    EXPECT_EQ(control().live_total(), 0u);
  }
  // n_qubits given larger than the indices: the extra qubits are in no check.
  auto d = build(core::CheckList::from_nested(Nested{{0, 1}}), 0.05, 4);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->n_qubits, 4u);
  const Bytes syn = {1};
  auto r = cuda_bp_osd_gpu_decode(*d, syn.data(), 1, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(testing::parity(core::CheckList::from_nested(Nested{{0, 1}}), *r), syn);
  // Qubits 2 and 3 are in no check: their belief stays at the positive prior and their columns
  // have no 1 to pivot on, so they stay 0.
  EXPECT_EQ((Bytes(r->begin() + 2, r->end())), (Bytes{0, 0}));
}

TEST_F(CudaBpOsd, DeviceFieldsAndOneCompilationForBothDecoders) {
  control().set_device(1, "Test GPU", 7, 5);
  // The union-find decoder compiles the shared kernel text first.
  auto uf = build_cuda_batch_decoder(testing::rotated_planar_z(3), std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(uf.ok());
  const uint64_t compiled = ptx_compilations();
  auto d = build(colour(5));
  ASSERT_TRUE(d);
  EXPECT_EQ(ptx_compilations(), compiled);  // the same text: a cache hit
  EXPECT_EQ(d->context.major, 7);
  EXPECT_EQ(d->context.minor, 5);
  // The PTX target is major×10+minor of the device set above.
  EXPECT_EQ(control().ptx_target(), 75);
  // One context per decoder; they are not shared.
  EXPECT_EQ(control().live("contexts"), 2u);
  d.reset();
  uf->reset();
  EXPECT_EQ(control().live_total(), 0u);
}

}  // namespace
}  // namespace sylvix::gpu
