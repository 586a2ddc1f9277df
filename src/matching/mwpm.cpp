// Edmonds' weighted matching in the O(n^3) primal-dual form: a maximum-weight matching over
// positive integer weights on an adjacency matrix of 2n+1 nodes (vertices 1..n, blossoms
// n+1..2n, 0 = none). Duals are kept doubled, so an edge's slack is dual[u] + dual[v] - 2w and
// every quantity stays integral.
#include "matching/mwpm.h"

#include <algorithm>
#include <limits>

namespace sylvix::matching {
namespace {

constexpr int64_t kUnbounded = (int64_t{1} << 61) - 1;
// Weights are clamped to this magnitude so that transformed weights, duals and slacks keep a wide
// margin below kUnbounded; real candidate weights (distances x 65536) are far smaller.
constexpr int64_t kWeightLimit = int64_t{1} << 52;
// Least slack recorded for a node without a candidate edge; above any real slack.
constexpr int64_t kNoSlack = std::numeric_limits<int64_t>::max();

constexpr int32_t kEven = 0;
constexpr int32_t kOdd = 1;
constexpr int32_t kUnlabelled = -1;

// Endpoints are original vertices: u on the side of the row node, v on the side of the column
// node. w = 0 means no edge.
struct Edge {
  int32_t u;
  int32_t v;
  int64_t w;
};

struct Workspace {
  int32_t n = 0;       // vertex count of the current instance
  int32_t nx = 0;      // highest node index in use (vertices and blossoms)
  int32_t stride = 0;  // 2n + 1: row length of the edge matrix
  int32_t fstride = 0; // n + 1: row length of the child lists and vertex-to-child maps
  size_t grown_for = 0;

  std::vector<Edge> edge;          // stride x stride; best edge between two nodes
  std::vector<int64_t> dual;       // per node
  std::vector<int32_t> mate;       // per node: the matched vertex (not node), 0 when free
  std::vector<int32_t> slack;      // per node: vertex of the even node giving the least slack
  std::vector<int64_t> slack_delta; // per node: that least slack at the current duals, or kNoSlack
  std::vector<int32_t> top;        // per node: outermost blossom containing it (itself when top)
  std::vector<int32_t> parent;     // per node: vertex through which it was labelled
  std::vector<int32_t> label;      // per node: kEven, kOdd or kUnlabelled
  std::vector<uint32_t> mark;      // per node: stamp of the last ancestor walk that passed it
  std::vector<int32_t> children;   // stride x fstride; blossom cycle starting at its base
  std::vector<int32_t> n_children; // per node
  std::vector<int32_t> child_of;   // stride x fstride; [b][x] = child of b containing vertex x
  std::vector<int32_t> queue;      // even vertices still to scan; each enters once per stage
  int32_t head = 0;
  int32_t tail = 0;
  uint32_t stamp = 0;
  // Perfect-matching mode: duals may fall below zero and stages run until every vertex is matched.
  bool perfect = false;
  std::vector<int32_t> owner;  // per node: the blossom directly holding it, 0 at the top
  std::vector<int64_t> cum;    // per node: duals of all blossoms holding it
  std::vector<int32_t> walk;

  void prepare(size_t vertex_count) {
    if (vertex_count > grown_for) {
      const size_t s = 2 * vertex_count + 1;
      const size_t f = vertex_count + 1;
      edge.resize(s * s);
      dual.resize(s);
      mate.resize(s);
      slack.resize(s);
      slack_delta.resize(s);
      top.resize(s);
      parent.resize(s);
      label.resize(s);
      mark.resize(s);
      children.resize(s * f);
      n_children.resize(s);
      child_of.resize(s * f);
      queue.resize(f);
      grown_for = vertex_count;
    }
    n = static_cast<int32_t>(vertex_count);
    stride = 2 * n + 1;
    fstride = n + 1;
  }

  Edge& at(int32_t a, int32_t b) { return edge[static_cast<size_t>(a) * stride + b]; }
  int32_t* kids(int32_t b) { return &children[static_cast<size_t>(b) * fstride]; }
  int32_t* from(int32_t b) { return &child_of[static_cast<size_t>(b) * fstride]; }

  int64_t delta(const Edge& e) const { return dual[e.u] + dual[e.v] - 2 * e.w; }

  void clear_slack(int32_t x) {
    slack[x] = 0;
    slack_delta[x] = kNoSlack;
  }

  // du is the slack of the best edge between vertex u and node x.
  void update_slack(int32_t u, int32_t x, int64_t du) {
    if (du < slack_delta[x]) {
      slack[x] = u;
      slack_delta[x] = du;
    }
  }

  void set_slack(int32_t x) {
    clear_slack(x);
    for (int32_t u = 1; u <= n; ++u) {
      if (at(u, x).w > 0 && top[u] != x && label[top[u]] == kEven) update_slack(u, x, delta(at(u, x)));
    }
  }

  void push(int32_t x) {
    if (x <= n) {
      queue[tail++] = x;
      return;
    }
    const int32_t* k = kids(x);
    for (int32_t i = 0; i < n_children[x]; ++i) push(k[i]);
  }

  void set_top(int32_t x, int32_t b) {
    top[x] = b;
    if (x <= n) return;
    const int32_t* k = kids(x);
    for (int32_t i = 0; i < n_children[x]; ++i) set_top(k[i], b);
  }

  // Position of child xr in b's cycle, reorienting the cycle so that the even-length way from
  // the base to xr comes first.
  int32_t entry_position(int32_t b, int32_t xr) {
    int32_t* k = kids(b);
    const int32_t len = n_children[b];
    const int32_t pos = static_cast<int32_t>(std::find(k, k + len, xr) - k);
    if (pos % 2 == 1) {
      std::reverse(k + 1, k + len);
      return len - pos;
    }
    return pos;
  }

  // Matches node u along its best edge to node v and rematches u's interior so that the
  // entering vertex becomes its new base.
  void set_match(int32_t u, int32_t v) {
    const Edge e = at(u, v);
    mate[u] = e.v;
    if (u <= n) return;
    const int32_t xr = from(u)[e.u];
    const int32_t pos = entry_position(u, xr);
    int32_t* k = kids(u);
    for (int32_t i = 0; i < pos; ++i) set_match(k[i], k[i ^ 1]);
    set_match(xr, v);
    std::rotate(k, k + pos, k + n_children[u]);
  }

  void augment(int32_t u, int32_t v) {
    for (;;) {
      const int32_t xnv = top[mate[u]];
      set_match(u, v);
      if (xnv == 0) return;
      set_match(xnv, top[parent[xnv]]);
      u = top[parent[xnv]];
      v = xnv;
    }
  }

  // Nearest common ancestor of two even nodes in the alternating forest, 0 when they lie in
  // different trees.
  int32_t common_ancestor(int32_t u, int32_t v) {
    if (++stamp == 0) {
      std::fill(mark.begin(), mark.end(), 0u);
      stamp = 1;
    }
    for (; u != 0 || v != 0; std::swap(u, v)) {
      if (u == 0) continue;
      if (mark[u] == stamp) return u;
      mark[u] = stamp;
      u = top[mate[u]];
      if (u != 0) u = top[parent[u]];
    }
    return 0;
  }

  void add_blossom(int32_t u, int32_t anc, int32_t v) {
    int32_t b = n + 1;
    while (b <= nx && top[b] != 0) ++b;
    if (b > nx) ++nx;
    dual[b] = 0;
    label[b] = kEven;
    mate[b] = mate[anc];
    int32_t* k = kids(b);
    int32_t len = 0;
    k[len++] = anc;
    for (int32_t x = u, y; x != anc; x = top[parent[y]]) {
      k[len++] = x;
      k[len++] = y = top[mate[x]];
      push(y);
    }
    std::reverse(k + 1, k + len);
    for (int32_t x = v, y; x != anc; x = top[parent[y]]) {
      k[len++] = x;
      k[len++] = y = top[mate[x]];
      push(y);
    }
    n_children[b] = len;
    set_top(b, b);
    for (int32_t x = 1; x <= nx; ++x) {
      at(b, x).w = 0;
      at(x, b).w = 0;
    }
    int32_t* fb = from(b);
    std::fill(fb + 1, fb + n + 1, 0);
    for (int32_t i = 0; i < len; ++i) {
      const int32_t xs = k[i];
      for (int32_t x = 1; x <= nx; ++x) {
        const Edge& cand = at(xs, x);
        // Only real edges may replace the current best; a missing one must never hide an edge.
        if (cand.w > 0 && (at(b, x).w == 0 || delta(cand) < delta(at(b, x)))) {
          at(b, x) = cand;
          at(x, b) = at(x, xs);
        }
      }
      const int32_t* fx = from(xs);
      for (int32_t x = 1; x <= n; ++x) {
        if (fx[x] != 0) fb[x] = xs;
      }
    }
    set_slack(b);
  }

  // Dissolves an odd blossom whose dual reached zero, relabelling its children along the even
  // path from the entering child to the base.
  void expand_blossom(int32_t b) {
    int32_t* k = kids(b);
    const int32_t len = n_children[b];
    for (int32_t i = 0; i < len; ++i) set_top(k[i], k[i]);
    const int32_t xr = from(b)[at(b, parent[b]).u];
    const int32_t pos = entry_position(b, xr);
    for (int32_t i = 0; i < pos; i += 2) {
      const int32_t xs = k[i];
      const int32_t xns = k[i + 1];
      parent[xs] = at(xns, xs).u;
      label[xs] = kOdd;
      label[xns] = kEven;
      clear_slack(xs);
      set_slack(xns);
      push(xns);
    }
    label[xr] = kOdd;
    parent[xr] = parent[b];
    for (int32_t i = pos + 1; i < len; ++i) {
      label[k[i]] = kUnlabelled;
      set_slack(k[i]);
    }
    top[b] = 0;
  }

  // Handles a tight edge leaving an even node; true when it completed an augmentation.
  bool on_tight_edge(const Edge e) {
    const int32_t u = top[e.u];
    const int32_t v = top[e.v];
    if (label[v] == kUnlabelled) {
      parent[v] = e.u;
      label[v] = kOdd;
      const int32_t nu = top[mate[v]];
      clear_slack(v);
      clear_slack(nu);
      label[nu] = kEven;
      push(nu);
    } else if (label[v] == kEven) {
      const int32_t anc = common_ancestor(u, v);
      if (anc == 0) {
        augment(u, v);
        augment(v, u);
        return true;
      }
      add_blossom(u, anc, v);
    }
    return false;
  }

  // One stage: grow alternating trees from every free node until an augmentation, or stop for
  // good when the next dual step would take an even vertex's dual to zero or below.
  bool stage() {
    std::fill(label.begin() + 1, label.begin() + nx + 1, kUnlabelled);
    std::fill(slack.begin() + 1, slack.begin() + nx + 1, 0);
    std::fill(slack_delta.begin() + 1, slack_delta.begin() + nx + 1, kNoSlack);
    head = tail = 0;
    for (int32_t x = 1; x <= nx; ++x) {
      if (top[x] == x && mate[x] == 0) {
        parent[x] = 0;
        label[x] = kEven;
        push(x);
      }
    }
    if (tail == 0) return false;
    for (;;) {
      while (head < tail) {
        const int32_t u = queue[head++];
        if (label[top[u]] == kOdd) continue;
        // Hot loop: raw pointers and locals, since stores through int32_t arrays would otherwise
        // force reloads of the members. Only top[u] can change here (a new blossom), so it is
        // re-read after every tight edge.
        const Edge* row = &edge[static_cast<size_t>(u) * stride];
        const int32_t* tops = top.data();
        const int64_t* duals = dual.data();
        int32_t* best = slack.data();
        int64_t* best_delta = slack_delta.data();
        const int64_t du = duals[u];
        const int32_t vn = n;
        int32_t tu = tops[u];
        for (int32_t v = 1; v <= vn; ++v) {
          const Edge& e = row[v];
          const int32_t tv = tops[v];
          if (e.w == 0 || tu == tv) continue;
          const int64_t s = du + duals[v] - 2 * e.w;
          if (s == 0) {
            if (on_tight_edge(e)) return true;
            tu = tops[u];
          } else {
            const int64_t sx = tv == v ? s : delta(row[tv]);
            if (sx < best_delta[tv]) {
              best[tv] = u;
              best_delta[tv] = sx;
            }
          }
        }
      }
      int64_t d = kUnbounded;
      for (int32_t b = n + 1; b <= nx; ++b) {
        if (top[b] == b && label[b] == kOdd) d = std::min(d, dual[b] / 2);
      }
      for (int32_t x = 1; x <= nx; ++x) {
        if (top[x] != x || slack[x] == 0) continue;
        if (label[x] == kUnlabelled) {
          d = std::min(d, slack_delta[x]);
        } else if (label[x] == kEven) {
          d = std::min(d, slack_delta[x] / 2);
        }
      }
      if (perfect && d >= kUnbounded) return false;  // no perfect matching
      for (int32_t u = 1; u <= n; ++u) {
        const int32_t l = label[top[u]];
        if (l == kEven) {
          if (!perfect && dual[u] <= d) return false;
          dual[u] -= d;
        } else if (l == kOdd) {
          dual[u] += d;
        }
      }
      for (int32_t b = n + 1; b <= nx; ++b) {
        if (top[b] != b) continue;
        if (label[b] == kEven) {
          dual[b] += 2 * d;
        } else if (label[b] == kOdd) {
          dual[b] -= 2 * d;
        }
      }
      head = tail = 0;
      for (int32_t x = 1; x <= nx; ++x) {
        if (slack[x] != 0) slack_delta[x] = delta(at(slack[x], x));
      }
      for (int32_t x = 1; x <= nx; ++x) {
        if (top[x] == x && slack[x] != 0 && top[slack[x]] != x && slack_delta[x] == 0) {
          if (on_tight_edge(at(slack[x], x))) return true;
        }
      }
      for (int32_t b = n + 1; b <= nx; ++b) {
        if (top[b] == b && label[b] == kOdd && dual[b] == 0) expand_blossom(b);
      }
    }
  }

  // Runs the stages over the vertex block of the matrix, which the caller has filled.
  void solve() {
    reset();
    int64_t wmax = 0;
    for (int32_t u = 1; u <= n; ++u) {
      for (int32_t v = 1; v <= n; ++v) wmax = std::max(wmax, at(u, v).w);
    }
    for (int32_t u = 1; u <= n; ++u) dual[u] = wmax;
    perfect = false;
    while (stage()) {
    }
  }

  // Maximum-weight perfect matching of the filled vertex block (every pair an edge), started
  // from a greedy matching: each vertex's dual starts at its best edge, tight pairs are matched,
  // then each vertex left free lowers its dual as far as feasibility allows and takes a free
  // partner that became tight. Only the vertices still free need stages. False when no perfect
  // matching exists. The weights must be even: free vertices then start with duals of one parity
  // and keep it, so every slack between even vertices stays even and halving it loses nothing
  // (an odd slack would give a zero step forever).
  bool solve_perfect() {
    reset();
    for (int32_t u = 1; u <= n; ++u) {
      const Edge* row = &edge[static_cast<size_t>(u) * stride];
      int64_t best = 0;
      for (int32_t v = 1; v <= n; ++v) best = std::max(best, row[v].w);
      dual[u] = best;
    }
    const auto match = [&](int32_t u, int32_t v) {
      mate[u] = v;
      mate[v] = u;
    };
    for (int32_t u = 1; u <= n; ++u) {
      if (mate[u] != 0) continue;
      const Edge* row = &edge[static_cast<size_t>(u) * stride];
      for (int32_t v = 1; v <= n; ++v) {
        if (v != u && mate[v] == 0 && row[v].w > 0 && dual[u] + dual[v] == 2 * row[v].w) {
          match(u, v);
          break;
        }
      }
    }
    for (int32_t u = 1; u <= n; ++u) {
      if (mate[u] != 0) continue;
      const Edge* row = &edge[static_cast<size_t>(u) * stride];
      int64_t need = std::numeric_limits<int64_t>::min();
      int32_t partner = 0;
      for (int32_t v = 1; v <= n; ++v) {
        if (v == u || row[v].w == 0) continue;
        const int64_t req = 2 * row[v].w - dual[v];
        if (req > need || (req == need && partner != 0 && mate[partner] != 0 && mate[v] == 0)) {
          need = req;
          partner = v;
        }
      }
      if (partner == 0) continue;
      dual[u] = need;
      if (mate[partner] == 0) match(u, partner);
    }
    perfect = true;
    while (stage()) {
    }
    perfect = false;
    for (int32_t u = 1; u <= n; ++u) {
      if (mate[u] == 0) return false;
    }
    return true;
  }

  // Certificate that the perfect matching just found is also a minimum-weight edge set giving
  // every vertex odd degree, when the maximised weights were c_top - cost, cost = 2 x weight. Read in cut form, the
  // duals pack cuts around single vertices and around blossoms (odd sets); if every vertex's
  // share is non-negative, the packing bounds every such edge set from below, and it equals the
  // matching's cost. Checked here in full (feasibility on every edge, equality of the values), so
  // the answer does not rest on the solver's bookkeeping. Values are kept times four.
  bool certify_join(const CandidateEdge* edges, size_t n_edges, int64_t c_top) {
    owner.assign(static_cast<size_t>(stride), 0);
    cum.assign(static_cast<size_t>(stride), 0);
    int64_t dual_value = 0;
    // Blossom sums from the outside in: cum[x] = duals of the blossoms holding x, x's own included.
    for (int32_t x = 1; x <= nx; ++x) {
      if (top[x] != x || x <= n) continue;
      walk.clear();
      walk.push_back(x);
      cum[x] = dual[x];
      while (!walk.empty()) {
        const int32_t b = walk.back();
        walk.pop_back();
        if (dual[b] < 0) return false;
        dual_value += dual[b];
        const int32_t* k = kids(b);
        for (int32_t i = 0; i < n_children[b]; ++i) {
          const int32_t c = k[i];
          owner[c] = b;
          cum[c] = cum[b] + (c > n ? dual[c] : 0);
          if (c > n) walk.push_back(c);
        }
      }
    }
    int64_t primal = 0;
    for (int32_t v = 1; v <= n; ++v) {
      const int64_t share = 2 * c_top - 2 * dual[v] - cum[v];
      if (share < 0 || mate[v] == 0) return false;
      dual_value += share;
      if (mate[v] > v) primal += 4 * (c_top - at(v, mate[v]).w);
    }
    if (primal != dual_value) return false;
    for (size_t i = 0; i < n_edges; ++i) {
      const auto u = static_cast<int32_t>(edges[i].u) + 1;
      const auto v = static_cast<int32_t>(edges[i].v) + 1;
      // Duals of the blossoms holding both ends: those of their innermost common blossom.
      int64_t common = 0;
      if (owner[u] != 0 && owner[v] != 0) {
        if (++stamp == 0) {
          std::fill(mark.begin(), mark.end(), 0u);
          stamp = 1;
        }
        for (int32_t b = owner[u]; b != 0; b = owner[b]) mark[b] = stamp;
        for (int32_t b = owner[v]; b != 0; b = owner[b]) {
          if (mark[b] == stamp) {
            common = cum[b];
            break;
          }
        }
      }
      if (dual[u] + dual[v] + common < 2 * (c_top - 2 * edges[i].weight)) return false;
    }
    return true;
  }

  void reset() {
    nx = n;
    for (int32_t x = 0; x < stride; ++x) {
      top[x] = x <= n ? x : 0;
      mate[x] = 0;
      n_children[x] = 0;
    }
    std::fill(mark.begin(), mark.begin() + stride, 0u);
    stamp = 0;
    for (int32_t u = 1; u <= n; ++u) {
      int32_t* fu = from(u);
      std::fill(fu, fu + fstride, 0);
      fu[u] = u;
    }
  }

  void clear_vertex_block() {
    for (int32_t u = 1; u <= n; ++u) {
      Edge* row = &edge[static_cast<size_t>(u) * stride];
      for (int32_t v = 1; v <= n; ++v) row[v] = Edge{u, v, 0};
    }
  }

  void set_pair(int32_t u, int32_t v, int64_t w) {
    at(u, v).w = w;
    at(v, u).w = w;
  }
};

thread_local Workspace tls_workspace;

int64_t clamp_weight(int64_t w) { return std::clamp(w, -kWeightLimit, kWeightLimit); }

bool usable(const CandidateEdge& e, size_t n) { return e.u < n && e.v < n && e.u != e.v; }

}  // namespace

void min_weight_matching(size_t n, std::span<const CandidateEdge> edges, std::vector<int64_t>& mate) {
  mate.assign(n, -1);
  if (n < 2) return;

  size_t edge_count = 0;
  int64_t largest = std::numeric_limits<int64_t>::min();
  for (const CandidateEdge& e : edges) {
    if (!usable(e, n)) continue;
    ++edge_count;
    largest = std::max(largest, clamp_weight(e.weight));
  }
  const uint64_t pairs = static_cast<uint64_t>(n) * (n - 1) / 2;
  const bool dense = 5 * static_cast<uint64_t>(edge_count) >= 4 * pairs;
  if (!dense && edge_count == 0) return;

  Workspace& ws = tls_workspace;
  ws.prepare(n);
  const int32_t vn = ws.n;

  if (dense) {
    // Every pair exists; pairs without a candidate cost more than any candidate.
    const int64_t missing = 1 + largest;
    for (int32_t u = 1; u <= vn; ++u) {
      for (int32_t v = 1; v <= vn; ++v) ws.at(u, v) = Edge{u, v, u == v ? 0 : missing};
    }
    for (const CandidateEdge& e : edges) {
      if (!usable(e, n)) continue;
      ws.set_pair(static_cast<int32_t>(e.u) + 1, static_cast<int32_t>(e.v) + 1, clamp_weight(e.weight));
    }
    int64_t t = 0;
    for (int32_t u = 1; u <= vn; ++u) {
      for (int32_t v = u + 1; v <= vn; ++v) t = std::max(t, ws.at(u, v).w);
    }
    for (int32_t u = 1; u <= vn; ++u) {
      for (int32_t v = 1; v <= vn; ++v) {
        if (u != v) ws.at(u, v).w = t - ws.at(u, v).w + 1;
      }
    }
  } else {
    ws.clear_vertex_block();
    const int64_t c = 1 + std::max<int64_t>(0, largest);
    for (const CandidateEdge& e : edges) {
      if (!usable(e, n)) continue;
      ws.set_pair(static_cast<int32_t>(e.u) + 1, static_cast<int32_t>(e.v) + 1, c - clamp_weight(e.weight));
    }
  }

  ws.solve();
  for (int32_t v = 1; v <= vn; ++v) {
    const int32_t m = ws.mate[v];
    mate[v - 1] = m == 0 ? -1 : m - 1;
  }
}

bool min_weight_perfect_matching(size_t n, const int64_t* weights, std::vector<int64_t>& mate) {
  mate.assign(n, -1);
  if (n % 2 == 1 || n > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) return false;
  if (n == 0) return true;
  int64_t largest = 0;
  for (size_t u = 0; u < n; ++u) {
    for (size_t v = u + 1; v < n; ++v) {
      const int64_t w = weights[u * n + v];
      if (w < 0 || w > kWeightLimit) return false;
      largest = std::max(largest, w);
    }
  }
  Workspace& ws = tls_workspace;
  ws.prepare(n);
  const int32_t vn = ws.n;
  // Maximise 2 (largest + 1 - weight): every pair stays an edge (transformed weight >= 2), and
  // even weights keep every dual step whole (see solve_perfect).
  for (int32_t u = 1; u <= vn; ++u) {
    Edge* row = &ws.edge[static_cast<size_t>(u) * ws.stride];
    row[u] = Edge{u, u, 0};
    for (int32_t v = u + 1; v <= vn; ++v) {
      const int64_t w = 2 * (largest + 1 - weights[static_cast<size_t>(u - 1) * n + static_cast<size_t>(v - 1)]);
      row[v] = Edge{u, v, w};
      ws.at(v, u) = Edge{v, u, w};
    }
  }
  if (!ws.solve_perfect()) return false;
  for (int32_t v = 1; v <= vn; ++v) mate[v - 1] = ws.mate[v] - 1;
  return true;
}

bool min_weight_join_by_matching(size_t n, const CandidateEdge* edges, size_t n_edges, std::vector<int64_t>& mate) {
  mate.assign(n, -1);
  if (n % 2 == 1 || n > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) return false;
  if (n == 0) return true;
  int64_t largest = 0;
  for (size_t i = 0; i < n_edges; ++i) {
    const CandidateEdge& e = edges[i];
    if (!usable(e, n) || e.weight < 0 || e.weight > kWeightLimit) return false;
    largest = std::max(largest, e.weight);
  }
  Workspace& ws = tls_workspace;
  ws.prepare(n);
  ws.clear_vertex_block();
  // Maximise c_top - 2 weight: positive, and even (see solve_perfect).
  const int64_t c_top = 2 * (largest + 1);
  for (size_t i = 0; i < n_edges; ++i) {
    const auto u = static_cast<int32_t>(edges[i].u) + 1;
    const auto v = static_cast<int32_t>(edges[i].v) + 1;
    ws.set_pair(u, v, std::max(ws.at(u, v).w, c_top - 2 * edges[i].weight));  // cheapest copy wins
  }
  if (!ws.solve_perfect() || !ws.certify_join(edges, n_edges, c_top)) return false;
  for (int32_t v = 1; v <= ws.n; ++v) mate[static_cast<size_t>(v) - 1] = ws.mate[v] - 1;
  return true;
}

void min_weight_matching(size_t n, const CandidateEdge* edges, size_t n_edges, std::vector<int64_t>& mate) {
  min_weight_matching(n, std::span<const CandidateEdge>(edges, n_edges), mate);
}

std::vector<int64_t> min_weight_matching(size_t n, std::span<const CandidateEdge> edges) {
  std::vector<int64_t> mate;
  min_weight_matching(n, edges, mate);
  return mate;
}

namespace {

// Working memory of the boundary matching, per thread.
struct BoundaryScratch {
  std::vector<uint32_t> root;
  std::vector<uint32_t> group_start;  // per root: first slot of its members, then the end
  std::vector<uint32_t> cursor;
  std::vector<uint32_t> members;
  std::vector<uint32_t> local;        // per defect: index inside its group
  std::vector<uint32_t> pair_start;   // per root: first slot of its useful pairs
  std::vector<const CandidateEdge*> group_pairs;
  std::vector<int64_t> weights;       // group matrix
  std::vector<uint8_t> direct;        // group matrix: 1 where the pair itself is the cheaper way
  std::vector<int64_t> mate;
};

thread_local BoundaryScratch tls_boundary;

uint32_t find_root(std::vector<uint32_t>& root, uint32_t x) {
  while (root[x] != x) {
    root[x] = root[root[x]];
    x = root[x];
  }
  return x;
}

}  // namespace

bool min_weight_boundary_matching(size_t n, std::span<const int64_t> boundary, std::span<const CandidateEdge> pairs,
                                  std::vector<int64_t>& partner) {
  partner.assign(n, kUnmatched);
  if (boundary.size() < n || n > std::numeric_limits<uint32_t>::max()) return false;
  BoundaryScratch& s = tls_boundary;
  auto out = [&](uint64_t a) { return boundary[a] != kNoBoundary; };
  // A pair no cheaper than sending both ends out is never needed.
  auto useful = [&](const CandidateEdge& e) {
    return usable(e, n) && e.weight >= 0 && (!out(e.u) || !out(e.v) || e.weight <= boundary[e.u] + boundary[e.v]);
  };
  s.root.resize(n);
  for (uint32_t i = 0; i < n; ++i) s.root[i] = i;
  for (const CandidateEdge& e : pairs) {
    if (!useful(e)) continue;
    const uint32_t a = find_root(s.root, static_cast<uint32_t>(e.u));
    const uint32_t b = find_root(s.root, static_cast<uint32_t>(e.v));
    if (a != b) s.root[a] = b;
  }
  // Members and useful pairs of every group, in order (counting sorts by root).
  s.group_start.assign(n + 1, 0);
  s.pair_start.assign(n + 1, 0);
  for (uint32_t i = 0; i < n; ++i) {
    s.root[i] = find_root(s.root, i);  // every entry its root from here on
    ++s.group_start[s.root[i] + 1];
  }
  for (const CandidateEdge& e : pairs) {
    if (useful(e)) ++s.pair_start[s.root[e.u] + 1];
  }
  for (size_t r = 0; r < n; ++r) {
    s.group_start[r + 1] += s.group_start[r];
    s.pair_start[r + 1] += s.pair_start[r];
  }
  s.members.resize(n);
  s.local.resize(n);
  s.cursor.assign(s.group_start.begin(), s.group_start.end() - 1);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t r = s.root[i];
    s.local[i] = s.cursor[r] - s.group_start[r];
    s.members[s.cursor[r]++] = i;
  }
  s.group_pairs.resize(s.pair_start[n]);
  s.cursor.assign(s.pair_start.begin(), s.pair_start.end() - 1);
  for (const CandidateEdge& e : pairs) {
    if (useful(e)) s.group_pairs[s.cursor[s.root[e.u]]++] = &e;
  }

  bool all = true;
  for (uint32_t r = 0; r < n; ++r) {
    const uint32_t begin = s.group_start[r];
    const uint32_t m = s.group_start[r + 1] - begin;
    if (m == 0) continue;
    const uint32_t* mem = s.members.data() + begin;
    if (m == 1) {
      if (out(mem[0])) {
        partner[mem[0]] = kToBoundary;
      } else {
        all = false;
      }
      continue;
    }
    if (m == 2) {
      // The common small case: the group exists because its pair is useful, so it wins.
      partner[mem[0]] = mem[1];
      partner[mem[1]] = mem[0];
      continue;
    }
    // Complete graph on the group, plus one boundary vertex for an odd count: a pair costs the
    // cheaper of its candidate weight and both ends' boundaries (the candidate wins a tie).
    // Only the upper triangle is filled: the perfect matcher reads nothing else.
    constexpr int64_t kMissing = -1;
    const size_t nv = m + m % 2;
    s.weights.resize(nv * nv);
    s.direct.assign(nv * nv, 0);
    int64_t largest = 0;  // at least every weight that ends up in the matrix
    bool any_missing = false;
    for (uint32_t i = 0; i < m; ++i) {
      const uint32_t a = mem[i];
      int64_t* row = s.weights.data() + size_t{i} * nv;
      if (!out(a)) {
        std::fill(row + i + 1, row + nv, kMissing);
        any_missing = true;
        continue;
      }
      for (uint32_t j = i + 1; j < m; ++j) {
        if (out(mem[j])) {
          row[j] = boundary[a] + boundary[mem[j]];
          largest = std::max(largest, row[j]);
        } else {
          row[j] = kMissing;
          any_missing = true;
        }
      }
      if (nv > m) {
        row[m] = boundary[a];
        largest = std::max(largest, row[m]);
      }
    }
    for (uint32_t k = s.pair_start[r]; k < s.pair_start[r + 1]; ++k) {
      const CandidateEdge& e = *s.group_pairs[k];
      const size_t at = size_t{std::min(s.local[e.u], s.local[e.v])} * nv + std::max(s.local[e.u], s.local[e.v]);
      if (s.weights[at] == kMissing || e.weight <= s.weights[at]) {
        s.weights[at] = e.weight;
        s.direct[at] = 1;
        largest = std::max(largest, e.weight);
      }
    }
    if (any_missing) {
      // A missing pair costs more than any perfect matching of real ones, so it is taken only
      // when nothing else fits, and then reported.
      const int64_t missing = std::min<int64_t>(largest * static_cast<int64_t>(nv / 2) + 1, kWeightLimit);
      for (size_t i = 0; i < nv; ++i) {
        for (size_t j = i + 1; j < nv; ++j) {
          int64_t& w = s.weights[i * nv + j];
          if (w == kMissing) w = missing;
        }
      }
    }
    if (!min_weight_perfect_matching(nv, s.weights.data(), s.mate)) {
      all = false;
      continue;
    }
    for (uint32_t i = 0; i < m; ++i) {
      const int64_t j = s.mate[i];
      const uint32_t a = mem[i];
      if (j < 0) {
        all = false;
        continue;
      }
      const size_t at = size_t{std::min<uint32_t>(i, static_cast<uint32_t>(j))} * nv + std::max<uint32_t>(i, static_cast<uint32_t>(j));
      if (static_cast<uint32_t>(j) == m) {
        if (out(a)) {
          partner[a] = kToBoundary;
        } else {
          all = false;
        }
      } else if (s.direct[at]) {
        partner[a] = mem[j];
      } else if (out(a) && out(mem[j])) {
        partner[a] = kToBoundary;
      } else {
        all = false;
      }
    }
  }
  return all;
}

}  // namespace sylvix::matching
