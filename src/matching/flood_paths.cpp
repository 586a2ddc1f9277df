/*
 * Finds one shortest path on demand, as a list of edge slots appended to the caller's vector:
 * between two defects by bidirectional Dijkstra, or from one defect to its nearest boundary node.
 * Each node's label holds its distance, the slot and node it was reached by, and an epoch stamp.
 * Every search first calls begin, which invalidates the old labels by advancing the epoch instead
 * of clearing the arrays.
 */
#include "matching/flood_paths.h"

#include <algorithm>

namespace sylvix::matching {

void FloodPaths::begin(uint32_t n_nodes) {
  if (bwd_.size() < n_nodes) {  // bwd_ last: if growing fails part way, the next call grows again
    fwd_.resize(n_nodes, Label{0, 0, 0, 0});
    bwd_.resize(n_nodes, Label{0, 0, 0, 0});
  }
  // On wraparound, all stamps are cleared and the epoch restarts at 1, so labels from an earlier
  // cycle can never match the current epoch.
  if (++epoch_ == 0) {
    for (Label& l : fwd_) l.stamp = 0;
    for (Label& l : bwd_) l.stamp = 0;
    epoch_ = 1;
  }
  heap_f_.clear();
  heap_b_.clear();
}

void FloodPaths::append_chain(const std::vector<Label>& side, uint32_t from, std::vector<uint64_t>& slots,
                              bool reverse) {
  const size_t first = slots.size();
  // Follows pred links back to the search's source, whose pred_slot is UINT64_MAX, so slots come
  // out source-last.
  for (uint32_t u = from; side[u].pred_slot != UINT64_MAX; u = side[u].pred_node) slots.push_back(side[u].pred_slot);
  if (reverse) std::reverse(slots.begin() + static_cast<ptrdiff_t>(first), slots.end());
}

uint64_t FloodPaths::pair_path(const FloodGraph& g, uint32_t a, uint32_t b, std::vector<uint64_t>& slots) {
  begin(g.n_nodes);
  const uint64_t n_slots = g.target.size();
  fwd_[a] = Label{0, UINT64_MAX, a, epoch_};
  bwd_[b] = Label{0, UINT64_MAX, b, epoch_};
  heap_f_.push(FloodEvent{0, a, 0});
  heap_b_.push(FloodEvent{0, b, 0});
  uint64_t best = kFloodNoPath;
  uint32_t meet_f = 0, meet_b = 0;  // the meeting edge's forward-labelled and backward-labelled ends
  uint64_t meet_slot = 0;
  // Stop once the two frontiers together reach past the best meeting found: no later meeting is
  // shorter.
  while (!heap_f_.empty() && !heap_b_.empty()) {
    const uint64_t top_f = heap_f_.min_time(), top_b = heap_b_.min_time();
    if (best != kFloodNoPath && top_f + top_b >= best) break;
    // Expands whichever frontier is nearer; ties go to the forward side.
    const bool forward = top_f <= top_b;
    FloodQueue& heap = forward ? heap_f_ : heap_b_;
    std::vector<Label>& mine = forward ? fwd_ : bwd_;
    const std::vector<Label>& other = forward ? bwd_ : fwd_;
    const FloodEvent it = heap.pop();
    const uint32_t x = it.id;
    // Skips heap entries that a later, shorter label has superseded.
    if (it.time != mine[x].dist) continue;
    const uint64_t dist = it.time;
    const uint64_t end = std::min(g.offset[x + 1], n_slots);
    for (uint64_t k = std::min(g.offset[x], end); k < end; ++k) {
      const uint32_t y = g.target[k];
      // Pair paths never pass through a boundary node.
      if (y >= g.n_nodes || g.is_boundary[y]) continue;
      const uint64_t nd = dist + g.weight[k];
      if (!labelled(mine, y) || nd < mine[y].dist) {
        mine[y] = Label{nd, k, x, epoch_};
        heap.push(FloodEvent{nd, y, 0});
      }
      // Checked on every relaxed edge, even if y's label did not improve: with a to x at 3, weight
      // 2 and y to b at 4, the candidate is 9.
      if (labelled(other, y) && nd + other[y].dist < best) {
        best = nd + other[y].dist;
        meet_slot = k;
        meet_f = forward ? x : y;
        meet_b = forward ? y : x;
      }
    }
  }
  // Disconnected defects leave slots untouched.
  if (best == kFloodNoPath) return kFloodNoPath;
  // Forward chain reversed (a to meet_f), then the meeting edge, then the backward chain, which
  // already runs from meet_b to b.
  append_chain(fwd_, meet_f, slots, true);
  slots.push_back(meet_slot);
  append_chain(bwd_, meet_b, slots, false);
  return best;
}

uint64_t FloodPaths::boundary_path(const FloodGraph& g, uint32_t a, std::vector<uint64_t>& slots) {
  begin(g.n_nodes);
  const uint64_t n_slots = g.target.size();
  fwd_[a] = Label{0, UINT64_MAX, a, epoch_};
  heap_f_.push(FloodEvent{0, a, 0});
  while (!heap_f_.empty()) {
    const FloodEvent it = heap_f_.pop();
    const uint32_t x = it.id;
    if (it.time != fwd_[x].dist) continue;
    // Pops come in nondecreasing distance, so the first boundary node popped is a nearest one.
    if (g.is_boundary[x]) {
      append_chain(fwd_, x, slots, true);
      return it.time;
    }
    const uint64_t end = std::min(g.offset[x + 1], n_slots);
    for (uint64_t k = std::min(g.offset[x], end); k < end; ++k) {
      const uint32_t y = g.target[k];
      if (y >= g.n_nodes) continue;
      const uint64_t nd = it.time + g.weight[k];
      if (!labelled(fwd_, y) || nd < fwd_[y].dist) {
        fwd_[y] = Label{nd, k, x, epoch_};
        heap_f_.push(FloodEvent{nd, y, 0});
      }
    }
  }
  return kFloodNoPath;
}

}  // namespace sylvix::matching
