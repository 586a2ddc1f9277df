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
      for (int32_t u = 1; u <= n; ++u) {
        const int32_t l = label[top[u]];
        if (l == kEven) {
          if (dual[u] <= d) return false;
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
    nx = n;
    for (int32_t x = 0; x < stride; ++x) {
      top[x] = x <= n ? x : 0;
      mate[x] = 0;
      n_children[x] = 0;
    }
    std::fill(mark.begin(), mark.begin() + stride, 0u);
    stamp = 0;
    int64_t wmax = 0;
    for (int32_t u = 1; u <= n; ++u) {
      int32_t* fu = from(u);
      std::fill(fu, fu + fstride, 0);
      fu[u] = u;
      for (int32_t v = 1; v <= n; ++v) wmax = std::max(wmax, at(u, v).w);
    }
    for (int32_t u = 1; u <= n; ++u) dual[u] = wmax;
    while (stage()) {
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

void min_weight_matching(size_t n, const CandidateEdge* edges, size_t n_edges, std::vector<int64_t>& mate) {
  min_weight_matching(n, std::span<const CandidateEdge>(edges, n_edges), mate);
}

std::vector<int64_t> min_weight_matching(size_t n, std::span<const CandidateEdge> edges) {
  std::vector<int64_t> mate;
  min_weight_matching(n, edges, mate);
  return mate;
}

}  // namespace sylvix::matching
