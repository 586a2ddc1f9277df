// Exact minimum-weight matching of defects on a sparse graph by growing regions on the graph
// itself (primal-dual): each defect owns a region whose radius is its dual variable; outer regions
// grow, inner ones shrink, matched ones stay; contacts between regions grow alternating trees,
// close blossoms and augment, contacts with a boundary node match to the boundary. The work
// follows the area the regions cover, not the number of defect pairs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "matching/flood_graph.h"

namespace sylvix::matching {

inline constexpr int64_t kFloodToBoundary = -1;
inline constexpr int64_t kFloodUnmatched = -2;

struct FloodResult {
  std::vector<int64_t> partner;      // per defect: its partner's index, kFloodToBoundary or kFloodUnmatched
  std::vector<uint64_t> path_slots;  // one shortest path per matched pair and per boundary match, concatenated
  std::vector<uint64_t> path_offset; // path i is path_slots[path_offset[i], path_offset[i + 1])
  std::vector<uint32_t> path_defect; // per path: the defect it starts from (of a pair, the lower index)
  uint64_t weight = 0;               // sum of the path weights
};

// What the last call did, for tests and benchmarks.
struct FloodStats {
  uint64_t events = 0;          // events popped, stale ones included
  uint64_t claims = 0;          // nodes a region grew into
  uint64_t releases = 0;        // nodes a shrinking region gave up
  uint64_t blossoms = 0;        // blossoms formed, those closed through a zero-radius defect included
  uint64_t nested_blossoms = 0;  // blossoms with a blossom among their children
  uint64_t zero_radius_defects = 0;  // inner single-defect regions that shrank to radius zero
  uint64_t shatters = 0;        // inner blossoms that shrank to radius zero
  uint64_t augmentations = 0;   // trees that ended matched, to another tree or to the boundary
  uint64_t path_searches = 0;   // paths searched for because the growth's own links did not give one
};

// Per-thread working memory: grows to the largest graph and defect count seen, never shrinks, and
// is reset between calls through the list of nodes the last call touched (and epochs for the path
// searches), so a grown scratch makes calls allocation-free. Reusable across graphs; not
// shareable between threads at once.
class FloodScratch {
 public:
  FloodScratch();
  ~FloodScratch();
  FloodScratch(FloodScratch&&) noexcept;
  FloodScratch& operator=(FloodScratch&&) noexcept;
  FloodScratch(const FloodScratch&) = delete;
  FloodScratch& operator=(const FloodScratch&) = delete;

  const FloodStats& stats() const;

  struct Impl;
  Impl& impl();  // created again after a move

 private:
  std::unique_ptr<Impl> impl_;
};

// Minimum-weight matching of `defects` (distinct non-boundary nodes below n_nodes): each defect is
// matched to another along a shortest path or to its nearest boundary node. False when some
// connected component holds an odd number of defects and no boundary node (all its defects get
// kFloodUnmatched, the other components are still matched optimally), or when the input is
// invalid: a duplicate, a boundary node or an index out of range among the defects, or graph
// arrays of the wrong sizes (then every defect is kFloodUnmatched). The graph's contents beyond
// sizes are trusted: check a new graph once with flood_graph_valid (a corrupt one gives a wrong
// matching, never a crash). Never throws: running out of memory while the scratch or the result
// grows is reported as false with every defect kFloodUnmatched.
bool flood_match(const FloodGraph& g, std::span<const uint32_t> defects, FloodScratch& s, FloodResult& out);

}  // namespace sylvix::matching
