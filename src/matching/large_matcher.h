// Adapter for the large-instance matcher: an exact minimum-weight edge set in which every defect
// vertex has odd degree and every virtual vertex any degree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#if __cplusplus >= 202002L
#include <span>
#endif

#include "matching/mwpm.h"

namespace sylvix::matching {

// Returns the indices (into `edges`) of a minimum-weight edge set in which every vertex of
// `defects` has odd degree and every vertex of `virtual_vertices` any degree (each other vertex
// degree 0). Empty when no such set exists over the given edges. Weights must be >= 0.
//
// Two exact reductions feed the matching library: `closure` matches the defects on shortest-path
// distances (quick up to a few hundred defects, quadratic in memory), `gadget` matches a graph
// linear in the edges (for larger instances); `automatic` picks by defect count, and when every
// vertex is a terminal and there are at most 128 terminals, first tries a perfect matching of
// the given edges that a dual certificate proves optimal (no closure needed). Pointer form,
// because the adapter is compiled as C++17 (its matching library predates C++20).
enum class LargeInstanceMethod { automatic, closure, gadget };
std::vector<size_t> solve_large_instance(size_t n_vertices, const CandidateEdge* edges, size_t n_edges,
                                         const uint64_t* virtual_vertices, size_t n_virtual,
                                         const uint64_t* defects, size_t n_defects,
                                         LargeInstanceMethod method = LargeInstanceMethod::automatic);

#if __cplusplus >= 202002L
inline std::vector<size_t> solve_large_instance(size_t n_vertices, std::span<const CandidateEdge> edges,
                                                std::span<const uint64_t> virtual_vertices,
                                                std::span<const uint64_t> defects) {
  return solve_large_instance(n_vertices, edges.data(), edges.size(), virtual_vertices.data(),
                              virtual_vertices.size(), defects.data(), defects.size());
}
#endif

}  // namespace sylvix::matching
