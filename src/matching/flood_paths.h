// Turns the flooding matcher's pairs into edges: one shortest path per matched pair (searched from
// both ends at once) and per boundary match (searched until the first boundary node). Boundary
// nodes end paths but are never passed through, as regions never grow through them. Labels are
// reset by epochs, so a grown finder searches without allocating.
#pragma once

#include <cstdint>
#include <vector>

#include "matching/flood_graph.h"
#include "matching/flood_queue.h"

namespace sylvix::matching {

inline constexpr uint64_t kFloodNoPath = UINT64_MAX;

class FloodPaths {
 public:
  // Appends the slots of a shortest path from a to b (in order from a) and returns its weight,
  // or kFloodNoPath (nothing appended) when b cannot be reached.
  uint64_t pair_path(const FloodGraph& g, uint32_t a, uint32_t b, std::vector<uint64_t>& slots);
  // The same for a path from a to its nearest boundary node.
  uint64_t boundary_path(const FloodGraph& g, uint32_t a, std::vector<uint64_t>& slots);

 private:
  struct Label {
    uint64_t dist;
    uint64_t pred_slot;
    uint32_t pred_node;
    uint32_t stamp;
  };

  void begin(uint32_t n_nodes);
  bool labelled(const std::vector<Label>& side, uint32_t u) const { return side[u].stamp == epoch_; }
  void append_chain(const std::vector<Label>& side, uint32_t from, std::vector<uint64_t>& slots, bool reverse);

  std::vector<Label> fwd_, bwd_;
  FloodQueue heap_f_, heap_b_;  // distances only grow: the radix queue fits
  uint32_t epoch_ = 0;
};

}  // namespace sylvix::matching
