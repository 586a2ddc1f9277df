// The exact matcher: Edmonds' weighted matching for general graphs (O(n^3) primal-dual) on
// integer candidate edges, in a dense form (every pair present, missing pairs most expensive)
// and a sparse form (only the given pairs). Working arrays live in a per-thread workspace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#if __cplusplus >= 202002L
#include <span>
#endif

namespace sylvix::matching {

// An edge between vertices u < v (both below the vertex count) with an integer weight.
struct CandidateEdge {
  uint64_t u;
  uint64_t v;
  int64_t weight;
};

// Written out rather than defaulted: the large-instance adapter includes this header as C++17,
// and the struct must read the same in every translation unit.
inline bool operator==(const CandidateEdge& a, const CandidateEdge& b) {
  return a.u == b.u && a.v == b.v && a.weight == b.weight;
}

// Minimum-weight matching by the rules of the exact matcher: mate[v] is v's partner or -1.
// The dense form (5 * edges >= 4 * pairs) yields a perfect matching whenever n is even; the
// sparse form may leave vertices unmatched.
// Pointer form, for the large-instance adapter (compiled as C++17, without std::span).
void min_weight_matching(size_t n, const CandidateEdge* edges, size_t n_edges, std::vector<int64_t>& mate);

// Minimum-weight perfect matching of the complete graph on n vertices whose pair weights are
// weights[u * n + v] (u < v read; each in [0, 2^52]). Which of several optimal matchings comes
// out is not fixed. Starts from a greedy matching, so it does far fewer stages than the dense
// form above. False (mate all -1) when n is odd or a weight is out of range.
bool min_weight_perfect_matching(size_t n, const int64_t* weights, std::vector<int64_t>& mate);

// A minimum-weight edge set in which every one of the n vertices has odd degree, found as a
// perfect matching on the given edges (weights in [0, 2^52], u != v below n; duplicates allowed)
// and accepted only with a dual certificate that no such set is cheaper, paths through other
// vertices included. mate[v] is v's partner. False (mate all -1) when n is odd, an edge is out
// of range, the edges admit no perfect matching, or the certificate fails (then an optimum may
// need a vertex of degree three or more, or the duals happen not to show optimality).
bool min_weight_join_by_matching(size_t n, const CandidateEdge* edges, size_t n_edges, std::vector<int64_t>& mate);
#if __cplusplus >= 202002L
// Minimum-weight matching of n defects with a boundary: every defect is matched to another one
// through a candidate pair (weights >= 0, u < v < n) or sent to the boundary at boundary[i]
// (kNoBoundary: it cannot go there), any number of them. Sending both ends of a pair to the
// boundary is always allowed, so pairs only matter while they cost less than that; defects that
// no useful pair links are solved apart, each group by the exact perfect matcher. partner[i] is
// the defect matched to i, kToBoundary, or kUnmatched when i's group admits no solution (then the
// result is false and the rest of the groups are still solved). Weights up to 2^50.
inline constexpr int64_t kNoBoundary = INT64_MAX;
inline constexpr int64_t kToBoundary = -1;
inline constexpr int64_t kUnmatched = -2;
bool min_weight_boundary_matching(size_t n, std::span<const int64_t> boundary, std::span<const CandidateEdge> pairs,
                                  std::vector<int64_t>& partner);
void min_weight_matching(size_t n, std::span<const CandidateEdge> edges, std::vector<int64_t>& mate);
std::vector<int64_t> min_weight_matching(size_t n, std::span<const CandidateEdge> edges);
#endif

}  // namespace sylvix::matching
