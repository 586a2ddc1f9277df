// BP-OSD decoding of a batch, one thread per shot: a fixed number of flooding min-sum iterations
// on the Tanner graph in single precision (no early stop, no scaling, magnitudes capped at 1e20),
// then ordered-statistics decoding of order 0 by Gauss-Jordan elimination on bit rows with the
// columns visited from the least reliable qubit on.
//
// Edges are (check, qubit) incidences. c2q / c2q_offsets list every check's qubits; q2c /
// q2c_offsets every qubit's checks in increasing check order; c2q_pos[j] is the slot of check-major
// edge j in its qubit's list and q2c_pos[k] the position of qubit-major edge k in its check's list,
// so that every message of the other direction is one read away.
//
// A qubit-to-check message carries the prior and the other checks' messages only: echoing a
// check's own message back to it would make every belief grow with the iteration count.
//
// Sums are taken in list order with __fadd_rn, so that a host run of this file gives the same
// floats as the device.
//
// Per-shot slices (N = n_qubits, C = n_checks, W = (N + 32) / 32 words per matrix row):
//   beliefs[N] msg_c2q[n_c2q] msg_q2c[n_q2c] sorted[N] residual[C] osd_ws[W * C]
namespace sx_bp {

constexpr float kMessageCap = 1e20f;

__device__ inline float magnitude(float x) { return x < 0.0f ? -x : x; }

}  // namespace sx_bp

extern "C" __global__ void bp_osd_decode_batch_cuda(
    const sx_u8* syndromes, const sx_u32* c2q, const sx_u32* c2q_offsets, const sx_u32* q2c,
    const sx_u32* q2c_offsets, const sx_u32* c2q_pos, const sx_u32* q2c_pos, float llr_prior, sx_u32 n_qubits,
    sx_u32 n_checks, sx_u32 n_c2q, sx_u32 n_q2c, sx_u32 iterations, sx_u8* corrections, float* beliefs,
    float* msg_c2q, float* msg_q2c, sx_u32* sorted, const sx_u8* h_col, sx_u8* residual, sx_u32* osd_ws,
    sx_u32 batch_size) {
  const sx_u64 shot = (sx_u64)blockIdx.x * (sx_u64)blockDim.x + (sx_u64)threadIdx.x;
  if (shot >= batch_size) return;
  const sx_u64 N = n_qubits;
  const sx_u64 C = n_checks;
  const sx_u64 W = (N + 32) / 32;
  const sx_u8* s = syndromes + shot * C;
  sx_u8* x = corrections + shot * N;
  float* b = beliefs + shot * N;
  float* m_cq = msg_c2q + shot * (sx_u64)n_c2q;
  float* m_qc = msg_q2c + shot * (sx_u64)n_q2c;
  sx_u32* order = sorted + shot * N;
  sx_u8* r = residual + shot * C;
  sx_u32* rows = osd_ws + shot * W * C;

  for (sx_u64 q = 0; q < N; ++q) {
    b[q] = llr_prior;
    order[q] = (sx_u32)q;
  }
  for (sx_u64 e = 0; e < n_c2q; ++e) m_cq[e] = 0.0f;
  for (sx_u64 e = 0; e < n_q2c; ++e) m_qc[e] = 0.0f;

  for (sx_u32 it = 0; it < iterations; ++it) {
    for (sx_u64 q = 0; q < N; ++q) {
      const sx_u32 first = q2c_offsets[q];
      const sx_u32 last = q2c_offsets[q + 1];
      for (sx_u32 k = first; k < last; ++k) {
        float v = llr_prior;
        for (sx_u32 j = first; j < last; ++j) {
          if (j != k) v = __fadd_rn(v, m_cq[c2q_offsets[q2c[j]] + q2c_pos[j]]);
        }
        m_qc[k] = v;
      }
    }
    for (sx_u64 c = 0; c < C; ++c) {
      const sx_u32 first = c2q_offsets[c];
      const sx_u32 last = c2q_offsets[c + 1];
      const float fired = (s[c] & 1u) ? -1.0f : 1.0f;
      for (sx_u32 k = first; k < last; ++k) {
        float sign = fired;
        float mag = sx_bp::kMessageCap;
        for (sx_u32 j = first; j < last; ++j) {
          if (j == k) continue;
          const float m = m_qc[q2c_offsets[c2q[j]] + c2q_pos[j]];
          if (!(m >= 0.0f)) sign = -sign;
          const float a = sx_bp::magnitude(m);
          if (a < mag) mag = a;
        }
        m_cq[k] = sign < 0.0f ? -mag : mag;
      }
    }
    for (sx_u64 q = 0; q < N; ++q) {
      float v = llr_prior;
      for (sx_u32 j = q2c_offsets[q]; j < q2c_offsets[q + 1]; ++j) {
        v = __fadd_rn(v, m_cq[c2q_offsets[q2c[j]] + q2c_pos[j]]);
      }
      b[q] = v;
    }
  }

  // Least reliable first; insertion sort is stable, so equal magnitudes keep increasing index.
  for (sx_u64 i = 1; i < N; ++i) {
    const sx_u32 key = order[i];
    const float a = sx_bp::magnitude(b[key]);
    sx_u64 j = i;
    while (j > 0 && sx_bp::magnitude(b[order[j - 1]]) > a) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = key;
  }

  for (sx_u64 q = 0; q < N; ++q) x[q] = b[q] < 0.0f ? 1 : 0;
  for (sx_u64 c = 0; c < C; ++c) r[c] = (sx_u8)(s[c] & 1u);
  for (sx_u64 q = 0; q < N; ++q) {
    if (!x[q]) continue;
    for (sx_u32 j = q2c_offsets[q]; j < q2c_offsets[q + 1]; ++j) r[q2c[j]] ^= 1u;
  }

  // Rows [H | r] over GF(2): bit q in word q / 32, the residual at bit N.
  for (sx_u64 c = 0; c < C; ++c) {
    sx_u32* row = rows + c * W;
    for (sx_u64 w = 0; w < W; ++w) row[w] = 0;
    const sx_u8* h = h_col + c * N;
    for (sx_u64 q = 0; q < N; ++q) {
      if (h[q]) row[q / 32] |= 1u << (q % 32);
    }
    if (r[c]) row[N / 32] |= 1u << (N % 32);
  }

  sx_u64 pivot = 0;
  for (sx_u64 i = 0; i < N && pivot < C; ++i) {
    const sx_u32 q = order[i];
    const sx_u32 word = q / 32;
    const sx_u32 bit = 1u << (q % 32);
    sx_u64 hit = pivot;
    while (hit < C && !(rows[hit * W + word] & bit)) ++hit;
    if (hit == C) continue;
    if (hit != pivot) {
      for (sx_u64 w = 0; w < W; ++w) {
        const sx_u32 t = rows[hit * W + w];
        rows[hit * W + w] = rows[pivot * W + w];
        rows[pivot * W + w] = t;
      }
    }
    for (sx_u64 other = 0; other < C; ++other) {
      if (other == pivot || !(rows[other * W + word] & bit)) continue;
      for (sx_u64 w = 0; w < W; ++w) rows[other * W + w] ^= rows[pivot * W + w];
    }
    ++pivot;
  }

  // A pivot row's first set column in the sorted order is its pivot column: earlier pivots were
  // cleared from it, and columns skipped before it were absent from every row at or below it.
  for (sx_u64 p = 0; p < pivot; ++p) {
    const sx_u32* row = rows + p * W;
    if (!(row[N / 32] & (1u << (N % 32)))) continue;
    for (sx_u64 i = 0; i < N; ++i) {
      const sx_u32 q = order[i];
      if (row[q / 32] & (1u << (q % 32))) {
        x[q] ^= 1u;
        break;
      }
    }
  }
}
