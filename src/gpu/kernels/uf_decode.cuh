// Union-Find decoding of a batch, one thread per shot: the grow-and-peel of the CPU decoder
// (unionfind/uf_core) written without lists or stamps, so that every shot's state fits in fixed
// per-shot slices of three scratch buffers. The result equals the CPU decoder's shot by shot:
// - clusters: full scans of the edges; the frontier and candidate lists of the CPU decoder only
//   skip edges that cannot grow, and union order does not change which nodes end up together;
// - weighted growth: the same single-precision expressions and saturation tolerance, the sums
//   rounded without fused multiply-add;
// - forest: the fully grown edges, in edge order (the host uploads a weighted graph's edges sorted
//   by (growth length, edge index), which is the CPU decoder's Kruskal order), breadth-first from
//   the boundary first and then from every node in increasing order.
//
// Per-shot slices (N = n_nodes, E = n_edges):
//   scratch_u32: parent[N] off[N+1] cursor[N] adj_to[2E] adj_q[2E] tparent[N] tqubit[N] order[N]
//   scratch_u8:  rank[N] parity[N] has_boundary[N] node_parity[N] visited[N] support[E]
//   scratch_f32: growth[E] (weighted decoders)
namespace sx_uf {

constexpr float kSaturationTolerance = 2e-6f;

__device__ inline sx_u32 root_of(const sx_u32* parent, sx_u32 x) {
  while (parent[x] != x) x = parent[x];
  return x;
}

// Path halving, as the CPU decoder's spanning-forest pass does.
__device__ inline sx_u32 find_halving(sx_u32* parent, sx_u32 x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

__device__ inline sx_u32 odd_root(const sx_u8* parity, const sx_u8* boundary, sx_u32 root) {
  return (parity[root] == 1 && boundary[root] == 0) ? 1u : 0u;
}

__device__ inline bool any_odd(const sx_u32* parent, const sx_u8* parity, const sx_u8* boundary, sx_u32 n_checks) {
  for (sx_u32 c = 0; c < n_checks; ++c) {
    if (odd_root(parity, boundary, root_of(parent, c))) return true;
  }
  return false;
}

// Union by rank; on equal ranks rb goes under ra.
__device__ inline void unite(sx_u32* parent, sx_u8* rank, sx_u8* parity, sx_u8* boundary, sx_u32 a, sx_u32 b) {
  sx_u32 ra = root_of(parent, a);
  sx_u32 rb = root_of(parent, b);
  if (ra == rb) return;
  sx_u32 r = ra;
  sx_u32 absorbed = rb;
  if (rank[ra] < rank[rb]) {
    r = rb;
    absorbed = ra;
  } else if (rank[ra] == rank[rb]) {
    rank[ra] = (sx_u8)(rank[ra] + 1);
  }
  parent[absorbed] = r;
  parity[r] = (sx_u8)(parity[ra] ^ parity[rb]);
  boundary[r] = (sx_u8)(boundary[ra] | boundary[rb]);
}

__device__ inline sx_u32 active_ends(const sx_u32* parent, const sx_u8* parity, const sx_u8* boundary, sx_u32 a,
                                     sx_u32 b) {
  return odd_root(parity, boundary, root_of(parent, a)) + odd_root(parity, boundary, root_of(parent, b));
}

}  // namespace sx_uf

extern "C" __global__ void uf_decode_batch_cuda(const sx_u8* syndromes, const sx_u32* edge_a, const sx_u32* edge_b,
                                                const sx_u32* edge_q, sx_u8* corrections, sx_u32* scratch_u32,
                                                sx_u8* scratch_u8, sx_u32 n_qubits, sx_u32 n_checks, sx_u32 n_nodes,
                                                sx_u32 n_edges, sx_u32 batch_size, const float* edge_len,
                                                float* scratch_f32) {
  const sx_u64 shot = (sx_u64)blockIdx.x * (sx_u64)blockDim.x + (sx_u64)threadIdx.x;
  if (shot >= batch_size) return;
  const sx_u64 N = n_nodes;
  const sx_u64 E = n_edges;
  const sx_u8* syn = syndromes + shot * n_checks;
  sx_u8* corr = corrections + shot * n_qubits;
  sx_u32* w = scratch_u32 + shot * (6 * N + 1 + 4 * E);
  sx_u32* parent = w;
  sx_u32* off = parent + N;
  sx_u32* cursor = off + N + 1;
  sx_u32* adj_to = cursor + N;
  sx_u32* adj_q = adj_to + 2 * E;
  sx_u32* tparent = adj_q + 2 * E;
  sx_u32* tqubit = tparent + N;
  sx_u32* order = tqubit + N;
  sx_u8* b = scratch_u8 + shot * (5 * N + E);
  sx_u8* rank = b;
  sx_u8* parity = rank + N;
  sx_u8* boundary = parity + N;
  sx_u8* node_parity = boundary + N;
  sx_u8* visited = node_parity + N;
  sx_u8* support = visited + N;
  const sx_u32 bnode = n_checks;

  for (sx_u32 n = 0; n < n_nodes; ++n) {
    parent[n] = n;
    rank[n] = 0;
    parity[n] = 0;
    boundary[n] = 0;
  }
  boundary[bnode] = 1;
  for (sx_u32 c = 0; c < n_checks; ++c) parity[c] = (sx_u8)(syn[c] & 1u);
  for (sx_u32 e = 0; e < n_edges; ++e) support[e] = 0;
  for (sx_u32 q = 0; q < n_qubits; ++q) corr[q] = 0;

  if (edge_len == nullptr) {
    // Half-edge growth: an edge gains one half per odd cluster at its ends, unions once full.
    const sx_u64 max_rounds = N + 2;
    for (sx_u64 round = 0; round < max_rounds; ++round) {
      if (!sx_uf::any_odd(parent, parity, boundary, n_checks)) break;
      bool grew = false;
      for (sx_u32 e = 0; e < n_edges; ++e) {
        if (support[e] >= 2) continue;
        const sx_u32 inc = sx_uf::active_ends(parent, parity, boundary, edge_a[e], edge_b[e]);
        if (inc == 0) continue;
        const sx_u32 s = support[e] + inc;
        support[e] = (sx_u8)(s < 2 ? s : 2);
        grew = true;
      }
      if (!grew) break;
      for (sx_u32 e = 0; e < n_edges; ++e) {
        if (support[e] >= 2) sx_uf::unite(parent, rank, parity, boundary, edge_a[e], edge_b[e]);
      }
    }
  } else {
    // Continuous growth: every round advances by the time until the next edge saturates.
    float* growth = scratch_f32 + shot * (E > 0 ? E : 1);
    for (sx_u32 e = 0; e < n_edges; ++e) growth[e] = 0.0f;
    const sx_u64 max_rounds = E + N + 2;
    for (sx_u64 round = 0; round < max_rounds; ++round) {
      if (!sx_uf::any_odd(parent, parity, boundary, n_checks)) break;
      float dt = kSxFloatMax;
      bool any_rate = false;
      for (sx_u32 e = 0; e < n_edges; ++e) {
        if (growth[e] >= edge_len[e] - sx_uf::kSaturationTolerance) continue;
        const sx_u32 k = sx_uf::active_ends(parent, parity, boundary, edge_a[e], edge_b[e]);
        if (k == 0) continue;
        any_rate = true;
        float t = __fmul_rn(edge_len[e] - growth[e], k == 2 ? 0.5f : 1.0f);
        if (t < 0.0f) t = 0.0f;
        if (t < dt) dt = t;
      }
      if (!any_rate) break;
      for (sx_u32 e = 0; e < n_edges; ++e) {
        if (growth[e] >= edge_len[e] - sx_uf::kSaturationTolerance) continue;
        const sx_u32 k = sx_uf::active_ends(parent, parity, boundary, edge_a[e], edge_b[e]);
        if (k == 0) continue;
        const float after = __fadd_rn(growth[e], __fmul_rn(dt, (float)k));
        growth[e] = after >= edge_len[e] - sx_uf::kSaturationTolerance ? edge_len[e] : after;
      }
      for (sx_u32 e = 0; e < n_edges; ++e) {
        if (growth[e] == edge_len[e]) sx_uf::unite(parent, rank, parity, boundary, edge_a[e], edge_b[e]);
      }
    }
    // Spanning forest of the saturated edges in edge order (Kruskal by length on the sorted upload);
    // kept edges are marked full so that the peeling below reads one rule for both growths.
    for (sx_u32 n = 0; n < n_nodes; ++n) tparent[n] = n;
    for (sx_u32 e = 0; e < n_edges; ++e) {
      if (growth[e] != edge_len[e]) continue;
      const sx_u32 ra = sx_uf::find_halving(tparent, edge_a[e]);
      const sx_u32 rb = sx_uf::find_halving(tparent, edge_b[e]);
      if (ra == rb) continue;
      tparent[ra] = rb;
      support[e] = 2;
    }
  }

  // Adjacency of the full edges, in edge order.
  for (sx_u32 n = 0; n <= n_nodes; ++n) off[n] = 0;
  for (sx_u32 e = 0; e < n_edges; ++e) {
    if (support[e] < 2) continue;
    off[edge_a[e] + 1] += 1;
    off[edge_b[e] + 1] += 1;
  }
  for (sx_u32 n = 0; n < n_nodes; ++n) {
    off[n + 1] += off[n];
    cursor[n] = off[n];
  }
  for (sx_u32 e = 0; e < n_edges; ++e) {
    if (support[e] < 2) continue;
    const sx_u32 a = edge_a[e];
    const sx_u32 bb = edge_b[e];
    adj_to[cursor[a]] = bb;
    adj_q[cursor[a]] = edge_q[e];
    cursor[a] += 1;
    adj_to[cursor[bb]] = a;
    adj_q[cursor[bb]] = edge_q[e];
    cursor[bb] += 1;
  }

  // Breadth-first forest: the boundary's tree first, then every unvisited node in order.
  for (sx_u32 n = 0; n < n_nodes; ++n) {
    visited[n] = 0;
    node_parity[n] = 0;
    tparent[n] = n;
    tqubit[n] = kSxNone;
  }
  for (sx_u32 c = 0; c < n_checks; ++c) node_parity[c] = (sx_u8)(syn[c] & 1u);
  sx_u32 n_order = 0;
  for (sx_u32 i = 0; i <= n_nodes; ++i) {
    const sx_u32 root = i == 0 ? bnode : i - 1;
    if (visited[root]) continue;
    visited[root] = 1;
    sx_u32 head = n_order;
    order[n_order++] = root;
    while (head < n_order) {
      const sx_u32 x = order[head++];
      for (sx_u32 j = off[x]; j < off[x + 1]; ++j) {
        const sx_u32 y = adj_to[j];
        if (visited[y]) continue;
        visited[y] = 1;
        tparent[y] = x;
        tqubit[y] = adj_q[j];
        order[n_order++] = y;
      }
    }
  }

  // Peel leaf-first: a defect at a non-root moves to its parent across the tree edge's qubit.
  for (sx_u32 i = n_order; i-- > 0;) {
    const sx_u32 v = order[i];
    const sx_u32 p = tparent[v];
    if (p == v || node_parity[v] == 0) continue;
    const sx_u32 q = tqubit[v];
    if (q < n_qubits) corr[q] = (sx_u8)(corr[q] ^ 1u);
    node_parity[p] = (sx_u8)(node_parity[p] ^ 1u);
    node_parity[v] = 0;
  }
}
