// The sparse weighted graph the flooding matcher grows its regions on: undirected, in CSR form
// (each edge appears as two slots, u->v and v->u, with the same weight), with boundary nodes that
// absorb any number of defects and that no region grows through.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sylvix::matching {

// Largest edge weight the matcher accepts: times are kept in doubled units in 64 bits, so even a
// path over every node of a 2^32-node graph stays far from overflow.
inline constexpr uint32_t kFloodMaxWeight = 1u << 28;

struct FloodGraph {
  uint32_t n_nodes = 0;
  std::vector<uint64_t> offset;      // n_nodes + 1, CSR
  std::vector<uint32_t> target;      // per slot
  std::vector<uint32_t> weight;      // per slot, <= kFloodMaxWeight; u->v and v->u carry the same weight
  std::vector<uint8_t> is_boundary;  // per node: 1 = a boundary node
};

struct FloodEdge {
  uint32_t u;
  uint32_t v;
  uint32_t weight;
};

// The graph of the given undirected edges (self-loops dropped, parallel edges kept), slots of a
// node in input order. False (out left empty) when an endpoint is out of range, a weight exceeds
// kFloodMaxWeight, or is_boundary is neither empty nor n_nodes long.
bool build_flood_graph(uint32_t n_nodes, std::span<const FloodEdge> edges, std::span<const uint8_t> is_boundary,
                       FloodGraph& out);

// Every array has its size, offsets are monotone, targets are in range and weights are bounded
// and symmetric. One pass over the graph: run it once per graph, not per call to the matcher,
// which only checks sizes.
bool flood_graph_valid(const FloodGraph& g);

}  // namespace sylvix::matching
