// The flooding matcher. Times and radii are kept doubled, so that two outer regions closing an
// odd gap meet at an integer time. A node covered by a region stores cover_base with
// cover = cover_base + radius(top): how far the region's front has passed the node. Only the
// top-level region's radius moves, so a blossom's children and their nodes need no update while
// it grows or shrinks.
//
// Each covered node keeps at most one live event: the earliest time one of its edges needs
// attention (its region reaches an empty or boundary neighbour, or two regions' fronts meet
// across it). Events are revalidated when popped, so an event scheduled too early is harmless;
// what must never happen is an event left too late, so a node is rescheduled whenever something
// can make one of its edges' events earlier: its region's rate goes up, it is newly covered, or a
// neighbour is uncovered.
#include "matching/flood_matcher.h"

#include <algorithm>
#include <limits>

#include "matching/flood_paths.h"
#include "matching/flood_queue.h"

namespace sylvix::matching {
namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kBoundary = UINT32_MAX - 1;  // match_region of a region matched to the boundary
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr size_t kMaxDefects = size_t{1} << 30;  // region ids stay below the event flag bit
constexpr uint32_t kMaxNodes = kFloodRegionEvent;

enum class State : uint8_t { kFree, kOuter, kInner, kMatched, kChild };

// Where two regions (or a region and a boundary node) met: node u's edge `slot`.
struct Contact {
  uint32_t u;
  uint64_t slot;
};

// A region's radius as a line in time, apart from the rest of the region so that the scan of a
// node's edges reads 16 bytes per neighbouring region.
struct Motion {
  int64_t y_ref;  // radius(now) = y_ref + rate * now
  int64_t rate;   // +1 outer, -1 inner, 0 otherwise
};

struct Region {
  State state;
  uint32_t blossom_parent;
  uint32_t shell_head;  // nodes this region reached while top-level, last reached first
  // Alternating tree: parent edge (a source defect on each side, and the contact where the two
  // regions met, kNone when they met through a zero-radius defect) and a list of children.
  uint32_t tree_parent, parent_src_self, parent_src_other, parent_contact;
  uint32_t first_child, next_sibling, prev_sibling;
  uint32_t match_region, match_src_self, match_src_other, match_contact;
  uint32_t cycle_first;  // as a blossom: one of its children
  // As a blossom child: the next child round the cycle and the edge to it.
  uint32_t cycle_next, cycle_src_here, cycle_src_next, cycle_contact;
  uint32_t version;  // bumped when the region's shrink event goes stale
  uint32_t mark;
};

// A region starting afresh, version and mark kept. Field by field: assigning a zeroed Region
// compiles to a block fill whose start-up costs more than the rest of a small call's setup.
void reset_region(Region& r, State state, uint32_t shell_head) {
  r.state = state;
  r.shell_head = shell_head;
  r.blossom_parent = r.tree_parent = r.first_child = r.next_sibling = r.prev_sibling = kNone;
  r.parent_src_self = r.parent_src_other = r.parent_contact = kNone;
  r.match_region = r.match_src_self = r.match_src_other = r.match_contact = kNone;
  r.cycle_first = r.cycle_next = r.cycle_src_here = r.cycle_src_next = r.cycle_contact = kNone;
  ++r.version;
}

}  // namespace

struct FloodScratch::Impl {
  // Per node, valid while the node is covered in this call: the top-level region covering it
  // (kNone when uncovered: the only field kept clean between calls, through the touched list),
  // cover = cover_base + radius(top), the defect whose region reached it, the next node down the
  // shell it arrived in, the version of its live event (0 = not touched this call), and the node
  // and edge it was reached from (kNone for a defect): a chain back to its defect.
  std::vector<uint32_t> top, src, shell_next, version, pred;
  std::vector<uint64_t> pred_slot;
  // Per covered node: its last scan found every neighbour in its own top-level region, which only
  // a release next to it or its blossom shattering can undo. Such a node has no event to bring
  // forward when its region speeds up.
  std::vector<uint8_t> interior;
  std::vector<int64_t> cover_base;
  std::vector<uint32_t> touched;
  std::vector<Contact> contacts;
  std::vector<Region> regions;
  std::vector<Motion> motion;
  std::vector<uint32_t> free_blossoms;
  std::vector<uint32_t> area_stack, tree_stack, path_a, path_b, cycle, cycle_here, cycle_next, cycle_contacts, moved;
  std::vector<int64_t> rates;
  FloodQueue queue;
  FloodPaths paths;
  uint32_t mark_epoch = 0;

  const FloodGraph* g = nullptr;
  const uint32_t* defect_nodes = nullptr;
  uint32_t n_defects = 0;
  uint64_t n_slots = 0;
  int64_t now = 0;
  uint32_t active_trees = 0;
  FloodStats stats;

  // ---- basic state ----
  int64_t radius(uint32_t r) const { return motion[r].y_ref + motion[r].rate * now; }
  bool covered(uint32_t u) const { return top[u] != kNone; }
  int64_t cover(uint32_t u) const { return cover_base[u] + radius(top[u]); }
  bool is_blossom(uint32_t r) const { return r >= n_defects; }
  uint64_t slot_begin(uint32_t u) const { return std::min(g->offset[u], slot_end(u)); }
  uint64_t slot_end(uint32_t u) const { return std::min(g->offset[u + 1], n_slots); }

  void touch(uint32_t u) {
    if (version[u] != 0) return;
    version[u] = 1;
    touched.push_back(u);
  }

  // Undoes the last call: its nodes back to uncovered.
  void untouch_all() {
    for (const uint32_t u : touched) {
      top[u] = kNone;
      version[u] = 0;
    }
    touched.clear();
  }

  uint32_t next_mark() {
    if (++mark_epoch == 0) {
      for (Region& r : regions) r.mark = 0;
      mark_epoch = 1;
    }
    return mark_epoch;
  }

  template <class F>
  void for_each_node(uint32_t r, F&& f) {
    area_stack.clear();
    area_stack.push_back(r);
    while (!area_stack.empty()) {
      const uint32_t x = area_stack.back();
      area_stack.pop_back();
      for (uint32_t u = regions[x].shell_head; u != kNone; u = shell_next[u]) f(u);
      if (is_blossom(x)) {
        const uint32_t first = regions[x].cycle_first;
        uint32_t c = first;
        do {
          area_stack.push_back(c);
          c = regions[c].cycle_next;
        } while (c != first);
      }
    }
  }

  // ---- events ----
  // The earliest time an edge of covered node u needs attention, and that edge's slot. With
  // claim_now, u's region takes the empty neighbours it reaches right now on the way (nothing
  // about u changes by that), so a node's edges are scanned once per distinct event time.
  // Boundary nodes are never covered: the scan treats them as empty, the caller tells them apart.
  template <bool kClaimNow>
  int64_t scan_node(uint32_t u, uint64_t& slot) {
    const uint32_t a = top[u];
    const Motion ma = motion[a];
    if (ma.rate < 0) return kNever;  // a shrinking region's edges only tighten against faster ones
    bool open = false;
    const int64_t cu = cover_base[u] + ma.y_ref + ma.rate * now;
    int64_t best = kNever;
    uint64_t best_slot = 0;
    const uint64_t end = slot_end(u);
    const uint32_t* targets = g->target.data();
    const uint32_t* weights = g->weight.data();
    const uint32_t n_nodes = g->n_nodes;
    const uint32_t* tops = top.data();
    const int64_t* bases = cover_base.data();
    const Motion* motions = motion.data();
    for (uint64_t k = slot_begin(u); k < end; ++k) {
      const uint32_t v = targets[k];
      if (v >= n_nodes) continue;
      const uint32_t b = tops[v];
      if (b == a) continue;
      open = true;
      const int64_t w2 = 2 * static_cast<int64_t>(weights[k]);
      int64_t t;
      if (b == kNone) {
        if (ma.rate == 0) continue;
        const int64_t gap = w2 - cu;
        if (kClaimNow && gap <= 0 && !g->is_boundary[v]) {
          claim(v, a, src[u], u, k);
          continue;
        }
        t = now + std::max<int64_t>(0, gap);
      } else {
        const Motion mb = motions[b];
        const int64_t rate = ma.rate + mb.rate;
        if (rate <= 0) continue;
        const int64_t slack = std::max<int64_t>(0, w2 - cu - (bases[v] + mb.y_ref + mb.rate * now));
        // Rates are -1, 0 or 1, so the closing rate is 1 or 2: a shift, not a division.
        t = now + (rate == 1 ? slack : (slack + 1) >> 1);
      }
      if (t < best) {
        best = t;
        best_slot = k;
      }
    }
    interior[u] = !open;
    slot = best_slot;
    return best;
  }

  void schedule_node(uint32_t u) {
    const uint32_t ver = ++version[u];
    uint64_t slot = 0;
    const int64_t t = scan_node<false>(u, slot);
    if (t != kNever) queue.push(FloodEvent{static_cast<uint64_t>(t), u, ver});
  }

  void reschedule_node(uint32_t u) {
    if (!interior[u]) schedule_node(u);
  }

  bool shell_is_base(uint32_t r) const {
    const uint32_t h = regions[r].shell_head;
    return is_blossom(r) ? h == kNone : h == defect_nodes[r];
  }

  // An inner region's next event: the release of its outermost node, or reaching radius zero.
  void schedule_shrink(uint32_t r) {
    const uint32_t ver = ++regions[r].version;
    const int64_t left = shell_is_base(r) ? radius(r) : cover(regions[r].shell_head);
    queue.push(FloodEvent{static_cast<uint64_t>(now + std::max<int64_t>(0, left)), r | kFloodRegionEvent, ver});
  }

  // Only a rate going up can bring an edge event forward; the events of a slower region are
  // revalidated when they come due.
  void set_rate(uint32_t r, int64_t rate) {
    Motion& m = motion[r];
    const int64_t old = m.rate;
    m.y_ref = m.y_ref + old * now - rate * now;
    m.rate = rate;
    ++regions[r].version;
    if (rate < 0) schedule_shrink(r);
    if (rate > old) for_each_node(r, [&](uint32_t u) { reschedule_node(u); });
  }

  // ---- regions and trees ----
  uint32_t new_blossom() {
    uint32_t id;
    if (!free_blossoms.empty()) {
      id = free_blossoms.back();
      free_blossoms.pop_back();
    } else {
      id = static_cast<uint32_t>(regions.size());
      regions.emplace_back();
      regions.back().version = 0;
      regions.back().mark = 0;
      motion.emplace_back();
    }
    reset_region(regions[id], State::kFree, kNone);
    return id;
  }

  void tree_add_child(uint32_t p, uint32_t c) {
    Region& pc = regions[p];
    Region& cc = regions[c];
    cc.tree_parent = p;
    cc.prev_sibling = kNone;
    cc.next_sibling = pc.first_child;
    if (pc.first_child != kNone) regions[pc.first_child].prev_sibling = c;
    pc.first_child = c;
  }

  void tree_remove_child(uint32_t p, uint32_t c) {
    Region& cc = regions[c];
    if (cc.prev_sibling != kNone) {
      regions[cc.prev_sibling].next_sibling = cc.next_sibling;
    } else {
      regions[p].first_child = cc.next_sibling;
    }
    if (cc.next_sibling != kNone) regions[cc.next_sibling].prev_sibling = cc.prev_sibling;
    cc.prev_sibling = cc.next_sibling = cc.tree_parent = kNone;
  }

  uint32_t tree_root(uint32_t r) const {
    while (regions[r].tree_parent != kNone) r = regions[r].tree_parent;
    return r;
  }

  // The child of blossom b that holds defect s.
  uint32_t child_of(uint32_t b, uint32_t s) const {
    uint32_t x = s;
    while (x != kNone && regions[x].blossom_parent != b) x = regions[x].blossom_parent;
    return x;
  }

  void set_match(uint32_t r, uint32_t other, uint32_t s_self, uint32_t s_other, uint32_t contact) {
    Region& rr = regions[r];
    rr.match_region = other;
    rr.match_src_self = s_self;
    rr.match_src_other = s_other;
    rr.match_contact = contact;
  }

  // Outer region a gets partner `other` through edge (s_self, s_other); the alternating path from
  // a to its root flips, so the root ends up matched.
  void flip_to_root(uint32_t a, uint32_t other, uint32_t s_self, uint32_t s_other, uint32_t contact) {
    for (;;) {
      const uint32_t inner = regions[a].tree_parent;
      set_match(a, other, s_self, s_other, contact);
      if (inner == kNone) return;
      const Region& ri = regions[inner];
      const uint32_t outer = ri.tree_parent;
      const uint32_t si = ri.parent_src_self, so = ri.parent_src_other;
      contact = ri.parent_contact;
      set_match(inner, outer, si, so, contact);
      a = outer;
      other = inner;
      s_self = so;
      s_other = si;
    }
  }

  // Every region of the tree becomes matched and stops.
  void dissolve(uint32_t root) {
    tree_stack.clear();
    tree_stack.push_back(root);
    while (!tree_stack.empty()) {
      const uint32_t x = tree_stack.back();
      tree_stack.pop_back();
      for (uint32_t c = regions[x].first_child; c != kNone; c = regions[c].next_sibling) tree_stack.push_back(c);
      Region& rx = regions[x];
      rx.first_child = rx.tree_parent = rx.next_sibling = rx.prev_sibling = kNone;
      rx.state = State::kMatched;
      set_rate(x, 0);
    }
    --active_trees;
    ++stats.augmentations;
  }

  void grow_tree(uint32_t a, uint32_t b, uint32_t sa, uint32_t sb, uint32_t contact) {
    const uint32_t c = regions[b].match_region;
    tree_add_child(a, b);
    Region& rb = regions[b];
    rb.parent_src_self = sb;
    rb.parent_src_other = sa;
    rb.parent_contact = contact;
    rb.state = State::kInner;
    set_rate(b, -1);
    tree_add_child(b, c);
    Region& rc = regions[c];
    rc.parent_src_self = rc.match_src_self;
    rc.parent_src_other = rc.match_src_other;
    rc.parent_contact = rc.match_contact;
    rc.state = State::kOuter;
    set_rate(c, 1);
  }

  void form_blossom(uint32_t a, uint32_t b, uint32_t sa, uint32_t sb, uint32_t contact) {
    // The cycle: the lowest common ancestor, down the tree to a, across to b, up to the ancestor.
    const uint32_t m = next_mark();
    path_a.clear();
    for (uint32_t x = a;; x = regions[x].tree_parent) {
      path_a.push_back(x);
      regions[x].mark = m;
      if (regions[x].tree_parent == kNone) break;
    }
    path_b.clear();
    uint32_t lca = b;
    while (regions[lca].mark != m) {
      path_b.push_back(lca);
      lca = regions[lca].tree_parent;
    }
    while (path_a.back() != lca) path_a.pop_back();
    cycle.clear();
    cycle.insert(cycle.end(), path_a.rbegin(), path_a.rend());
    const size_t na = cycle.size();
    cycle.insert(cycle.end(), path_b.begin(), path_b.end());
    const size_t k = cycle.size();
    cycle_here.resize(k);
    cycle_next.resize(k);
    cycle_contacts.resize(k);
    for (size_t i = 0; i < k; ++i) {
      const uint32_t c = cycle[i];
      if (i + 1 < na) {
        const Region& down = regions[cycle[i + 1]];
        cycle_here[i] = down.parent_src_other;
        cycle_next[i] = down.parent_src_self;
        cycle_contacts[i] = down.parent_contact;
      } else if (i + 1 == na) {
        cycle_here[i] = sa;
        cycle_next[i] = sb;
        cycle_contacts[i] = contact;
      } else {
        cycle_here[i] = regions[c].parent_src_self;
        cycle_next[i] = regions[c].parent_src_other;
        cycle_contacts[i] = regions[c].parent_contact;
      }
    }


    ++stats.blossoms;
    const uint32_t n = new_blossom();  // before taking references: it may append a region
    const Region lc = regions[lca];
    {
      Region& rn = regions[n];
      rn.state = State::kOuter;
      motion[n] = Motion{-now, 1};
      rn.cycle_first = lca;
      rn.parent_src_self = lc.parent_src_self;
      rn.parent_src_other = lc.parent_src_other;
      rn.parent_contact = lc.parent_contact;
      set_match(n, lc.match_region, lc.match_src_self, lc.match_src_other, lc.match_contact);
    }
    if (lc.tree_parent != kNone) {
      const uint32_t p = lc.tree_parent;  // inner, matched to the ancestor
      tree_remove_child(p, lca);
      tree_add_child(p, n);
      regions[p].match_region = n;
    }
    // Children of cycle members that are not on the cycle hang from the blossom.
    const uint32_t cm = next_mark();
    for (const uint32_t c : cycle) regions[c].mark = cm;
    if (std::any_of(cycle.begin(), cycle.end(), [&](uint32_t c) { return is_blossom(c); })) ++stats.nested_blossoms;
    moved.clear();
    for (const uint32_t c : cycle) {
      for (uint32_t ch = regions[c].first_child; ch != kNone; ch = regions[ch].next_sibling) {
        if (regions[ch].mark != cm) moved.push_back(ch);
      }
    }
    for (const uint32_t ch : moved) tree_add_child(n, ch);
    // The cycle members stop; their nodes now move with the blossom.
    rates.clear();
    for (size_t i = 0; i < k; ++i) {
      const uint32_t c = cycle[i];
      const int64_t y = radius(c);
      for_each_node(c, [&](uint32_t u) {
        cover_base[u] += y;
        top[u] = n;
      });
      Region& rc = regions[c];
      rates.push_back(motion[c].rate);
      rc.first_child = rc.tree_parent = rc.next_sibling = rc.prev_sibling = kNone;
      rc.cycle_next = cycle[(i + 1) % k];
      rc.cycle_src_here = cycle_here[i];
      rc.cycle_src_next = cycle_next[i];
      rc.cycle_contact = cycle_contacts[i];
      rc.blossom_parent = n;
      rc.state = State::kChild;
      motion[c] = Motion{y, 0};
      ++rc.version;
    }
    // Members that were shrinking now grow: their edges' events come earlier.
    for (size_t i = 0; i < k; ++i) {
      if (rates[i] < 1) for_each_node(cycle[i], [&](uint32_t u) { reschedule_node(u); });
    }
  }

  // An inner single-defect region at radius zero: its tree parent and its partner both touch its
  // node, so they are in contact through it with a tight edge (their distance cannot be less than
  // the sum of their radii, nor more than the path through the defect). Both are outer in the
  // same tree: the three close a blossom, and the defect's dual stays at zero.
  void degenerate(uint32_t v) {
    ++stats.zero_radius_defects;
    const Region rv = regions[v];
    form_blossom(rv.match_region, rv.tree_parent, rv.match_src_other, rv.parent_src_other, kNone);
  }

  // An inner blossom at radius zero falls back into its children: the even side of its cycle,
  // from the child its tree parent touches to the child its partner touches, stays in the tree
  // alternating inner and outer; the odd side pairs off and stops.
  void shatter(uint32_t b) {
    ++stats.shatters;
    const Region rb = regions[b];
    cycle.clear();
    cycle_here.clear();
    cycle_next.clear();
    cycle_contacts.clear();
    uint32_t c = rb.cycle_first;
    do {
      cycle.push_back(c);
      cycle_here.push_back(regions[c].cycle_src_here);
      cycle_next.push_back(regions[c].cycle_src_next);
      cycle_contacts.push_back(regions[c].cycle_contact);
      c = regions[c].cycle_next;
    } while (c != rb.cycle_first);
    const size_t k = cycle.size();
    const uint32_t c_in = child_of(b, rb.parent_src_self), c_out = child_of(b, rb.match_src_self);
    const size_t i_in = static_cast<size_t>(std::find(cycle.begin(), cycle.end(), c_in) - cycle.begin());
    const size_t i_out = static_cast<size_t>(std::find(cycle.begin(), cycle.end(), c_out) - cycle.begin());
    if (i_in == k || i_out == k) return;  // cannot happen on a consistent state; stay put rather than corrupt
    const size_t f = (i_out + k - i_in) % k;
    const bool forward = f % 2 == 0;
    const size_t len = forward ? f + 1 : k - f + 1;
    auto at = [&](size_t j) { return forward ? (i_in + j) % k : (i_in + k - j) % k; };

    const int64_t yb = radius(b);
    for (size_t i = 0; i < k; ++i) {
      const uint32_t x = cycle[i];
      Region& rx = regions[x];
      const int64_t shift = yb - motion[x].y_ref;  // children are frozen: radius == y_ref
      for_each_node(x, [&](uint32_t u) {
        cover_base[u] += shift;
        top[u] = x;
        interior[u] = 0;  // its neighbours in the other children are outside now
      });
      rx.blossom_parent = kNone;
      rx.cycle_next = kNone;
    }

    const uint32_t p = rb.tree_parent, ch = rb.match_region;
    tree_remove_child(p, b);
    path_a.clear();
    for (size_t j = 0; j < len; ++j) {
      const uint32_t x = cycle[at(j)];
      path_a.push_back(x);
      if (j == 0) {
        tree_add_child(p, x);
        regions[x].parent_src_self = rb.parent_src_self;
        regions[x].parent_src_other = rb.parent_src_other;
        regions[x].parent_contact = rb.parent_contact;
      } else {
        uint32_t s0, s1, e;  // the edge from path member j - 1 to j
        if (forward) {
          s0 = cycle_here[at(j - 1)];
          s1 = cycle_next[at(j - 1)];
          e = cycle_contacts[at(j - 1)];
        } else {
          s0 = cycle_next[at(j)];
          s1 = cycle_here[at(j)];
          e = cycle_contacts[at(j)];
        }
        const uint32_t prev = path_a[j - 1];
        tree_add_child(prev, x);
        regions[x].parent_src_self = s1;
        regions[x].parent_src_other = s0;
        regions[x].parent_contact = e;
        if (j % 2 == 1) {
          set_match(x, prev, s1, s0, e);
          set_match(prev, x, s0, s1, e);
        }
      }
      regions[x].state = j % 2 == 0 ? State::kInner : State::kOuter;
    }
    const uint32_t last = path_a.back();
    set_match(last, ch, rb.match_src_self, rb.match_src_other, rb.match_contact);
    regions[ch].prev_sibling = regions[ch].next_sibling = kNone;
    tree_add_child(last, ch);
    regions[ch].match_region = last;

    const size_t r0 = forward ? i_out + 1 : i_in + 1;
    for (size_t t = 0; t < k - len; t += 2) {
      const size_t i0 = (r0 + t) % k, i1 = (r0 + t + 1) % k;
      const uint32_t x = cycle[i0], y = cycle[i1];
      set_match(x, y, cycle_here[i0], cycle_next[i0], cycle_contacts[i0]);
      set_match(y, x, cycle_next[i0], cycle_here[i0], cycle_contacts[i0]);
      regions[x].state = regions[y].state = State::kMatched;
    }

    Region& gone = regions[b];
    gone.state = State::kFree;
    gone.first_child = gone.tree_parent = gone.cycle_first = kNone;
    ++gone.version;
    free_blossoms.push_back(b);

    // Everything was shrinking with the blossom: all but the inner children speed up.
    for (size_t i = 0; i < k; ++i) {
      const uint32_t x = cycle[i];
      Region& rx = regions[x];
      const int64_t rate = rx.state == State::kInner ? -1 : rx.state == State::kOuter ? 1 : 0;
      motion[x] = Motion{motion[x].y_ref - rate * now, rate};
      ++rx.version;
      if (rate < 0) schedule_shrink(x);
      if (rate > -1) for_each_node(x, [&](uint32_t u) { schedule_node(u); });
    }
  }

  // ---- events between regions ----
  void on_contact(uint32_t a, uint32_t b, uint32_t sa, uint32_t sb, uint32_t contact) {
    if (regions[a].state != State::kOuter) {
      std::swap(a, b);
      std::swap(sa, sb);
    }
    if (regions[a].state != State::kOuter) return;
    if (regions[b].state == State::kOuter) {
      const uint32_t ra = tree_root(a), rb = tree_root(b);
      if (ra == rb) {
        form_blossom(a, b, sa, sb, contact);
      } else {
        flip_to_root(a, b, sa, sb, contact);
        flip_to_root(b, a, sb, sa, contact);
        dissolve(ra);
        dissolve(rb);
      }
    } else if (regions[b].state == State::kMatched) {
      if (regions[b].match_region == kBoundary) {
        // b gives up the boundary for a: a path from a's root out to the boundary.
        const uint32_t ra = tree_root(a);
        flip_to_root(a, b, sa, sb, contact);
        set_match(b, a, sb, sa, contact);
        dissolve(ra);
      } else {
        grow_tree(a, b, sa, sb, contact);
      }
    }
  }

  void on_boundary(uint32_t a, uint32_t sa, uint32_t boundary_node, uint32_t contact) {
    if (regions[a].state != State::kOuter) return;
    const uint32_t ra = tree_root(a);
    flip_to_root(a, kBoundary, sa, boundary_node, contact);
    dissolve(ra);
  }

  void claim(uint32_t v, uint32_t a, uint32_t s, uint32_t from, uint64_t slot) {
    touch(v);
    top[v] = a;
    src[v] = s;
    pred[v] = from;
    pred_slot[v] = slot;
    cover_base[v] = -radius(a);
    shell_next[v] = regions[a].shell_head;
    regions[a].shell_head = v;
    ++stats.claims;
    schedule_node(v);
  }

  void release(uint32_t u) {
    top[u] = kNone;
    ++version[u];
    ++stats.releases;
    const uint64_t end = slot_end(u);
    for (uint64_t k = slot_begin(u); k < end; ++k) {
      const uint32_t v = g->target[k];
      if (v >= g->n_nodes || !covered(v)) continue;
      interior[v] = 0;
      if (motion[top[v]].rate > 0) schedule_node(v);
    }
  }

  uint32_t add_contact(uint32_t u, uint64_t slot) {
    contacts.push_back(Contact{u, slot});
    return static_cast<uint32_t>(contacts.size() - 1);
  }

  void process_node(uint32_t u) {
    uint64_t slot = 0;
    const int64_t t = scan_node<true>(u, slot);
    if (t == kNever) return;
    if (t > now) {
      queue.push(FloodEvent{static_cast<uint64_t>(t), u, version[u]});
      return;
    }
    // Due now and not an empty neighbour (those were taken during the scan): the boundary, or
    // another region.
    const uint32_t v = g->target[slot];
    if (g->is_boundary[v]) {
      on_boundary(top[u], src[u], v, add_contact(u, slot));
    } else if (covered(v)) {
      on_contact(top[u], top[v], src[u], src[v], add_contact(u, slot));
    }
    if (covered(u)) schedule_node(u);
  }

  void process_shrink(uint32_t r) {
    if (!shell_is_base(r)) {
      const uint32_t h = regions[r].shell_head;
      if (cover(h) <= 0) {
        regions[r].shell_head = shell_next[h];
        release(h);
      }
      schedule_shrink(r);
      return;
    }
    if (radius(r) > 0) {
      schedule_shrink(r);
    } else if (is_blossom(r)) {
      shatter(r);
    } else {
      degenerate(r);
    }
  }

  // ---- one call ----
  bool begin(const FloodGraph& graph, std::span<const uint32_t> defects) {
    g = &graph;
    n_slots = graph.target.size();
    n_defects = static_cast<uint32_t>(defects.size());
    defect_nodes = defects.data();
    now = 0;
    untouch_all();
    // cover_base last: if growing fails part way, the next call grows again.
    if (cover_base.size() < graph.n_nodes) {
      touched.reserve(graph.n_nodes);
      top.resize(graph.n_nodes, kNone);
      version.resize(graph.n_nodes, 0);
      src.resize(graph.n_nodes);
      shell_next.resize(graph.n_nodes);
      pred.resize(graph.n_nodes);
      pred_slot.resize(graph.n_nodes);
      interior.resize(graph.n_nodes);
      cover_base.resize(graph.n_nodes);
    }
    queue.clear();
    free_blossoms.clear();
    contacts.clear();
    // Live blossoms never exceed half the defects (each has three or more children), and freed
    // ids are reused, so this capacity is never outgrown within the call.
    regions.reserve(size_t{n_defects} + n_defects / 2 + 2);
    motion.reserve(regions.capacity());
    regions.resize(n_defects);
    motion.resize(n_defects);
    for (uint32_t i = 0; i < n_defects; ++i) {
      const uint32_t u = defects[i];
      if (u >= graph.n_nodes || graph.is_boundary[u]) return false;
      if (top[u] != kNone) return false;  // a duplicate
      touch(u);
      top[u] = i;
      src[u] = i;
      pred[u] = kNone;
      cover_base[u] = 0;
      shell_next[u] = kNone;
      reset_region(regions[i], State::kOuter, u);
      motion[i] = Motion{0, 1};
    }
    active_trees = n_defects;
    for (uint32_t i = 0; i < n_defects; ++i) schedule_node(defects[i]);
    return true;
  }

  void run() {
    while (active_trees > 0 && !queue.empty()) {
      const FloodEvent e = queue.pop();
      ++stats.events;
      now = static_cast<int64_t>(e.time);
      if (e.id & kFloodRegionEvent) {
        const uint32_t r = e.id & ~kFloodRegionEvent;
        if (r < regions.size() && regions[r].version == e.version && regions[r].state == State::kInner) process_shrink(r);
      } else if (covered(e.id) && version[e.id] == e.version) {
        process_node(e.id);
      }
    }
  }

  // A matched top-level region's partner passes down its blossoms: the child holding the outside
  // edge takes it, the others pair off round the cycle.
  bool expand(uint32_t r, FloodResult& out) {
    tree_stack.clear();
    tree_stack.push_back(r);
    while (!tree_stack.empty()) {
      const uint32_t x = tree_stack.back();
      tree_stack.pop_back();
      const Region rx = regions[x];
      if (!is_blossom(x)) {
        if (rx.match_region == kBoundary) {
          out.partner[x] = kFloodToBoundary;
        } else if (rx.match_region != kNone) {
          out.partner[x] = rx.match_src_other;
        }
        continue;
      }
      const uint32_t base = child_of(x, rx.match_src_self);
      if (base == kNone) return false;
      set_match(base, rx.match_region, rx.match_src_self, rx.match_src_other, rx.match_contact);
      tree_stack.push_back(base);
      for (uint32_t c = regions[base].cycle_next; c != base;) {
        const uint32_t d = regions[c].cycle_next;
        const Region& rc = regions[c];
        set_match(c, d, rc.cycle_src_here, rc.cycle_src_next, rc.cycle_contact);
        set_match(d, c, rc.cycle_src_next, rc.cycle_src_here, rc.cycle_contact);
        tree_stack.push_back(c);
        tree_stack.push_back(d);
        c = regions[d].cycle_next;
      }
    }
    return true;
  }

  // The sum of the radii of the regions holding defect a but not defect b (b = kNone: all of
  // them): the duals separating the two, which no path between them (or from a to the boundary)
  // is shorter than, in doubled units.
  int64_t separation(uint32_t a, uint32_t b) {
    const uint32_t m = next_mark();
    for (uint32_t x = a; x != kNone; x = regions[x].blossom_parent) regions[x].mark = m;
    int64_t sum = 0;
    uint32_t common = kNone;
    for (uint32_t x = b; x != kNone; x = regions[x].blossom_parent) {
      if (regions[x].mark == m) {
        common = x;
        break;
      }
      sum += radius(x);
    }
    for (uint32_t x = a; x != common; x = regions[x].blossom_parent) sum += radius(x);
    return sum;
  }

  // Appends the chain of claims from covered node x back to defect s (slots from x towards s) and
  // adds its weight to w; false when the chain is broken (a node released and taken again since).
  bool append_claims(uint32_t x, uint32_t s, std::vector<uint64_t>& slots, uint64_t& w) {
    for (size_t steps = 0; steps <= touched.size(); ++steps) {
      if (!covered(x) || src[x] != s) return false;
      if (pred[x] == kNone) return x == defect_nodes[s];
      slots.push_back(pred_slot[x]);
      w += g->weight[pred_slot[x]];
      x = pred[x];
    }
    return false;
  }

  // The path of a match as the growth left it: the contact edge where the two regions met and,
  // on each side, the chain of claims back to the defect. Regions that shrank since may have
  // broken a chain, and a chain is only as short as its region's growth; the path is kept only
  // when it is no longer than the duals separating its ends (then it is a shortest one), else
  // kFloodNoPath, nothing appended, and the caller searches. b = kNone: a to the boundary.
  uint64_t linked_path(uint32_t a, uint32_t b, uint32_t contact, std::vector<uint64_t>& slots) {
    if (contact >= contacts.size()) return kFloodNoPath;
    const Contact c = contacts[contact];
    uint32_t u = c.u, v = g->target[c.slot];
    if (b == kNone ? !g->is_boundary[v] : (!covered(u) || src[u] != a)) std::swap(u, v);
    if (b == kNone && !g->is_boundary[v]) return kFloodNoPath;
    const size_t first = slots.size();
    uint64_t w = g->weight[c.slot];
    bool ok = append_claims(u, a, slots, w);
    if (ok) {
      std::reverse(slots.begin() + static_cast<ptrdiff_t>(first), slots.end());
      slots.push_back(c.slot);
      if (b != kNone) ok = append_claims(v, b, slots, w);
    }
    if (ok && 2 * w <= static_cast<uint64_t>(std::max<int64_t>(0, separation(a, b)))) return w;
    slots.resize(first);
    return kFloodNoPath;
  }

  bool finish(FloodResult& out) {
    bool ok = true;
    for (uint32_t r = 0; r < regions.size(); ++r) {
      const State st = regions[r].state;
      if (st == State::kFree || st == State::kChild) continue;
      // A region still in a tree grew over its whole component without finding a partner.
      if (st != State::kMatched || !expand(r, out)) ok = false;
    }
    for (uint32_t d = 0; d < n_defects; ++d) {
      const int64_t p = out.partner[d];
      uint64_t w;
      if (p == kFloodToBoundary) {
        w = linked_path(d, kNone, regions[d].match_contact, out.path_slots);
        if (w == kFloodNoPath) {
          ++stats.path_searches;
          w = paths.boundary_path(*g, defect_nodes[d], out.path_slots);
        }
      } else if (p > static_cast<int64_t>(d)) {
        const uint32_t q = static_cast<uint32_t>(p);
        w = linked_path(d, q, regions[d].match_contact, out.path_slots);
        if (w == kFloodNoPath) {
          ++stats.path_searches;
          w = paths.pair_path(*g, defect_nodes[d], defect_nodes[q], out.path_slots);
        }
      } else {
        continue;
      }
      if (w == kFloodNoPath) {
        ok = false;
        continue;
      }
      out.weight += w;
      out.path_offset.push_back(out.path_slots.size());
      out.path_defect.push_back(d);
    }
    return ok;
  }
};

FloodScratch::FloodScratch() : impl_(std::make_unique<Impl>()) {}
FloodScratch::~FloodScratch() = default;
const FloodStats& FloodScratch::stats() const {
  static const FloodStats kNone;
  return impl_ ? impl_->stats : kNone;
}
FloodScratch::Impl& FloodScratch::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}
FloodScratch::FloodScratch(FloodScratch&&) noexcept = default;
FloodScratch& FloodScratch::operator=(FloodScratch&&) noexcept = default;

namespace {

bool match_or_refuse(const FloodGraph& g, std::span<const uint32_t> defects, FloodScratch& s, FloodResult& out) {
  const size_t n = defects.size();
  out.partner.assign(n, kFloodUnmatched);
  out.path_slots.clear();
  out.path_offset.assign(1, 0);
  out.path_defect.clear();
  out.weight = 0;
  s.impl().stats = FloodStats{};
  if (g.offset.size() != size_t{g.n_nodes} + 1 || g.is_boundary.size() != g.n_nodes ||
      g.weight.size() != g.target.size() || g.n_nodes >= kMaxNodes || n >= kMaxDefects) {
    return false;
  }
  if (n == 0) return true;
  FloodScratch::Impl& m = s.impl();
  if (!m.begin(g, defects)) return false;
  m.run();
  return m.finish(out);
}

}  // namespace

bool flood_match(const FloodGraph& g, std::span<const uint32_t> defects, FloodScratch& s, FloodResult& out) {
  // Only growing the scratch or the result can throw (out of memory); that is reported like
  // any other failure, and the next call starts clean.
  try {
    return match_or_refuse(g, defects, s, out);
  } catch (...) {
    std::fill(out.partner.begin(), out.partner.end(), kFloodUnmatched);
    out.path_slots.clear();
    out.path_offset.clear();
    out.path_defect.clear();
    out.weight = 0;
    return false;
  }
}

}  // namespace sylvix::matching
