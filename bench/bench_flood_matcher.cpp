// Times the flooding matcher against the existing exact path (one bounded Dijkstra search per
// defect for its useful pairs, then min_weight_boundary_matching) on the same defect sets:
//   bench_flood_matcher [--quick] [--only GRAPH-SIZE] [--flood-only] [--json PATH]
// --only runs the rows of one graph, e.g. cubic-25, grid-101 or unit-5; --flood-only skips the existing
// path after the warm-up (for profiling).
// Graphs: d x d x d lattices whose faces x = 0 and x = d - 1 have edges to a boundary node each,
// and L x L grids with the same boundary columns; edge weights 8..12; defects a uniform sample of
// the nodes at each density. The "unit" rows are L x L grids of unit weights whose defects come
// from flipping each edge with probability p (code-capacity noise, as the decoders see it, with
// shots of no defects among them): the per-call fixed cost shows there. Both sides run interleaved, call by call. Their matching weights
// must agree; a difference makes the exit status 1. The existing path's time leaves out turning
// pairs into edges, which the flooding matcher's includes. "covered" is the number of nodes the
// regions grew into per call (again after a shrinking region gave one up): the flooding work;
// "searched" the paths per call that the growth's own links could not give.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <queue>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matching/flood_graph.h"
#include "matching/flood_matcher.h"
#include "matching/mwpm.h"

namespace {

using namespace sylvix::matching;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSeed = 0xF100D5EEDull;
constexpr size_t kInstances = 16;
constexpr size_t kNoiseInstances = 512;  // small shots vary a lot: more of them
constexpr double kBudgetSeconds = 0.6;  // per row, both sides together
constexpr uint64_t kUnreached = UINT64_MAX;

struct Row {
  std::string graph;
  uint32_t size = 0;
  double density = 0;
  double defects = 0;
  double covered = 0;
  double searched = 0;  // paths per call the matcher had to search for
  size_t calls = 0;
  double flood_us = 0;
  double existing_us = 0;
  bool agree = true;
};

FloodGraph lattice(uint32_t nx, uint32_t ny, uint32_t nz, std::mt19937_64& rng, uint32_t min_w = 8,
                   uint32_t max_w = 12) {
  const uint32_t n = nx * ny * nz;
  std::uniform_int_distribution<uint32_t> weight(min_w, max_w);
  auto id = [&](uint32_t x, uint32_t y, uint32_t z) { return (z * ny + y) * nx + x; };
  std::vector<FloodEdge> edges;
  for (uint32_t z = 0; z < nz; ++z) {
    for (uint32_t y = 0; y < ny; ++y) {
      for (uint32_t x = 0; x < nx; ++x) {
        if (x + 1 < nx) edges.push_back(FloodEdge{id(x, y, z), id(x + 1, y, z), weight(rng)});
        if (y + 1 < ny) edges.push_back(FloodEdge{id(x, y, z), id(x, y + 1, z), weight(rng)});
        if (z + 1 < nz) edges.push_back(FloodEdge{id(x, y, z), id(x, y, z + 1), weight(rng)});
        if (x == 0) edges.push_back(FloodEdge{id(x, y, z), n, weight(rng)});
        if (x + 1 == nx) edges.push_back(FloodEdge{id(x, y, z), n + 1, weight(rng)});
      }
    }
  }
  std::vector<uint8_t> boundary(n + 2, 0);
  boundary[n] = boundary[n + 1] = 1;
  FloodGraph g;
  build_flood_graph(n + 2, edges, boundary, g);
  return g;
}

// The existing exact path: a Dijkstra search from each defect, stopped at twice its boundary
// distance (the end of a useful pair with the larger boundary distance finds it), then the exact
// matcher on the pairs that cost less than sending both ends to the boundary.
class ExistingPath {
 public:
  static bool by_ends(const CandidateEdge& a, const CandidateEdge& b) { return a.u != b.u ? a.u < b.u : a.v < b.v; }

  uint64_t match(const FloodGraph& g, std::span<const uint32_t> defects) {
    if (dist_.size() < g.n_nodes) {
      dist_.assign(g.n_nodes, 0);
      stamp_.assign(g.n_nodes, 0);
      defect_of_.assign(g.n_nodes, UINT32_MAX);
    }
    const size_t n = defects.size();
    for (size_t i = 0; i < n; ++i) defect_of_[defects[i]] = static_cast<uint32_t>(i);
    boundary_.assign(n, kNoBoundary);
    pairs_.clear();
    found_.clear();
    for (size_t i = 0; i < n; ++i) search(g, defects, i);
    for (const CandidateEdge& e : found_) {
      const int64_t bu = boundary_[e.u], bv = boundary_[e.v];
      if (bu == kNoBoundary || bv == kNoBoundary || e.weight < bu + bv) pairs_.push_back(e);
    }
    std::sort(pairs_.begin(), pairs_.end(), by_ends);
    pairs_.erase(std::unique(pairs_.begin(), pairs_.end(),
                             [](const CandidateEdge& a, const CandidateEdge& b) { return a.u == b.u && a.v == b.v; }),
                 pairs_.end());
    min_weight_boundary_matching(n, boundary_, pairs_, partner_);
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) {
      if (partner_[i] == kToBoundary) {
        w += static_cast<uint64_t>(boundary_[i]);
      } else if (partner_[i] > static_cast<int64_t>(i)) {
        const CandidateEdge key{i, static_cast<uint64_t>(partner_[i]), 0};
        const auto it = std::lower_bound(pairs_.begin(), pairs_.end(), key, by_ends);
        if (it != pairs_.end() && it->u == key.u && it->v == key.v) w += static_cast<uint64_t>(it->weight);
      }
    }
    for (uint32_t d : defects) defect_of_[d] = UINT32_MAX;
    return w;
  }

 private:
  void search(const FloodGraph& g, std::span<const uint32_t> defects, size_t i) {
    ++epoch_;
    using Item = std::pair<uint64_t, uint32_t>;
    heap_.clear();
    auto push = [&](uint64_t d, uint32_t v) {
      heap_.emplace_back(d, v);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    };
    dist_[defects[i]] = 0;
    stamp_[defects[i]] = epoch_;
    push(0, defects[i]);
    uint64_t limit = kUnreached;
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      const Item it = heap_.back();
      heap_.pop_back();
      if (it.first != dist_[it.second]) continue;
      if (it.first > limit) break;
      const uint32_t u = it.second;
      if (g.is_boundary[u]) {
        if (boundary_[i] == kNoBoundary) {
          boundary_[i] = static_cast<int64_t>(it.first);
          limit = 2 * it.first;
        }
        continue;
      }
      const uint32_t j = defect_of_[u];
      if (j != UINT32_MAX && j != i) {
        found_.push_back(CandidateEdge{std::min<uint64_t>(i, j), std::max<uint64_t>(i, j), static_cast<int64_t>(it.first)});
      }
      for (uint64_t k = g.offset[u]; k < g.offset[u + 1]; ++k) {
        const uint32_t v = g.target[k];
        const uint64_t nd = it.first + g.weight[k];
        if (stamp_[v] != epoch_ || nd < dist_[v]) {
          stamp_[v] = epoch_;
          dist_[v] = nd;
          push(nd, v);
        }
      }
    }
  }

  std::vector<uint64_t> dist_;
  std::vector<uint32_t> stamp_, defect_of_;
  std::vector<std::pair<uint64_t, uint32_t>> heap_;
  std::vector<int64_t> boundary_, partner_;
  std::vector<CandidateEdge> found_, pairs_;
  uint32_t epoch_ = 0;
};

double elapsed_us(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// A uniform sample of `density` of the non-boundary nodes, kInstances times.
std::vector<std::vector<uint32_t>> sample_sets(const FloodGraph& g, double density, std::mt19937_64& rng) {
  const uint32_t n_bulk = g.n_nodes - 2;
  std::vector<uint32_t> all(n_bulk);
  for (uint32_t v = 0; v < n_bulk; ++v) all[v] = v;
  const size_t k = std::max<size_t>(1, static_cast<size_t>(density * n_bulk + 0.5));
  std::vector<std::vector<uint32_t>> sets(kInstances);
  for (auto& s : sets) {
    std::shuffle(all.begin(), all.end(), rng);
    s.assign(all.begin(), all.begin() + static_cast<ptrdiff_t>(k));
  }
  return sets;
}

// Defects of edges flipped with probability p: the non-boundary nodes of odd flipped degree.
std::vector<std::vector<uint32_t>> noise_sets(const FloodGraph& g, double p, std::mt19937_64& rng) {
  std::bernoulli_distribution flip(p);
  std::vector<std::vector<uint32_t>> sets(kNoiseInstances);
  std::vector<uint8_t> odd(g.n_nodes);
  for (auto& s : sets) {
    std::fill(odd.begin(), odd.end(), 0);
    for (uint32_t u = 0; u < g.n_nodes; ++u) {
      for (uint64_t k = g.offset[u]; k < g.offset[u + 1]; ++k) {
        const uint32_t v = g.target[k];
        if (u < v && flip(rng)) odd[u] ^= 1, odd[v] ^= 1;
      }
    }
    for (uint32_t u = 0; u < g.n_nodes; ++u) {
      if (odd[u] && !g.is_boundary[u]) s.push_back(u);
    }
  }
  return sets;
}

// Each round times one pass over all the sets per side, the two sides interleaved pass by pass
// (a clock read per call would weigh on the sub-microsecond rows).
Row run_row(const std::string& name, uint32_t size, const FloodGraph& g, double density,
            const std::vector<std::vector<uint32_t>>& sets, bool quick, bool flood_only) {
  const size_t n_sets = sets.size();
  size_t total_defects = 0;
  for (const auto& s : sets) total_defects += s.size();
  FloodScratch scratch;
  FloodResult out;
  ExistingPath existing;
  Row row{name, size, density, static_cast<double>(total_defects) / n_sets};
  // Warm both sides up, and size the run from the warm-up.
  const auto t0 = Clock::now();
  for (const auto& s : sets) {
    flood_match(g, s, scratch, out);
    row.covered += static_cast<double>(scratch.stats().claims) / n_sets;
    row.searched += static_cast<double>(scratch.stats().path_searches) / n_sets;
    if (!flood_only && out.weight != existing.match(g, s)) row.agree = false;
  }
  const double per_round = std::max(elapsed_us(t0, Clock::now()), 1.0);
  const size_t rounds = quick ? 1 : std::clamp<size_t>(static_cast<size_t>(kBudgetSeconds * 1e6 / per_round), 1, 2000);
  double flood_total = 0, existing_total = 0;
  uint64_t sink = 0;
  for (size_t r = 0; r < rounds; ++r) {
    const auto a = Clock::now();
    for (const auto& s : sets) {
      flood_match(g, s, scratch, out);
      sink += out.weight;
    }
    const auto b = Clock::now();
    flood_total += elapsed_us(a, b);
    if (flood_only) continue;
    for (const auto& s : sets) sink -= existing.match(g, s);
    existing_total += elapsed_us(b, Clock::now());
  }
  if (!flood_only && sink != 0) row.agree = false;
  row.calls = rounds * n_sets;
  row.flood_us = flood_total / static_cast<double>(row.calls);
  row.existing_us = existing_total / static_cast<double>(row.calls);
  return row;
}

int usage(const char* prog) {
  std::fprintf(stderr, "usage: %s [--quick] [--only GRAPH-SIZE] [--flood-only] [--json PATH]\n", prog);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, flood_only = false;
  std::string json_path, only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--flood-only") {
      flood_only = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }

  std::mt19937_64 rng(kSeed);
  std::vector<Row> rows;
  bool all_agree = true;
  std::printf("Exact matching of defects: flooding matcher vs per-defect Dijkstra + exact matcher\n");
  std::printf("%-10s %5s %8s %10s %10s %9s %7s %14s %16s %9s\n", "graph", "size", "density", "defects", "covered",
              "searched", "calls", "flood us/call", "existing us/call", "ratio");
  auto report = [&](const Row& row) {
    all_agree = all_agree && row.agree;
    rows.push_back(row);
    std::printf("%-10s %5u %7.1f%% %10.1f %10.0f %9.2f %7zu %14.2f %16.2f %8.1fx%s\n", row.graph.c_str(), row.size,
                100 * row.density, row.defects, row.covered, row.searched, row.calls, row.flood_us, row.existing_us,
                row.existing_us / row.flood_us, row.agree ? "" : "  WEIGHTS DIFFER");
    std::fflush(stdout);
  };
  auto wanted = [&](const char* graph, uint32_t size) {
    return only.empty() || only == std::string(graph) + "-" + std::to_string(size);
  };
  for (uint32_t d : {5u, 9u, 15u, 25u}) {
    const FloodGraph g = lattice(d, d, d, rng);
    if (!wanted("cubic", d)) continue;
    for (double p : {0.005, 0.02, 0.05}) {
      report(run_row("cubic", d, g, p, sample_sets(g, p, rng), quick, flood_only));
    }
  }
  {
    const FloodGraph g = lattice(5, 5, 1, rng);  // 1, 2 and 3 defects of 25 nodes
    if (wanted("grid", 5)) {
      for (double p : {0.02, 0.06, 0.1}) report(run_row("grid", 5, g, p, sample_sets(g, p, rng), quick, flood_only));
    }
  }
  for (uint32_t l : {15u, 45u, 101u}) {
    const FloodGraph g = lattice(l, l, 1, rng);
    if (!wanted("grid", l)) continue;
    for (double p : {0.005, 0.02, 0.05}) {
      report(run_row("grid", l, g, p, sample_sets(g, p, rng), quick, flood_only));
    }
  }
  for (const auto& [l, p] : {std::pair{5u, 0.01}, {5u, 0.05}, {9u, 0.05}, {25u, 0.01}, {25u, 0.05}}) {
    const FloodGraph g = lattice(l, l, 1, rng, 1, 1);
    if (!wanted("unit", l)) continue;
    report(run_row("unit", l, g, p, noise_sets(g, p, rng), quick, flood_only));
  }

  if (!json_path.empty()) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const Row& r : rows) {
      j.push_back({{"graph", r.graph},
                   {"size", r.size},
                   {"density", r.density},
                   {"defects_per_call", r.defects},
                   {"covered_nodes_per_call", r.covered},
                   {"searched_paths_per_call", r.searched},
                   {"calls", r.calls},
                   {"flood_us_per_call", r.flood_us},
                   {"existing_us_per_call", r.existing_us},
                   {"weights_agree", r.agree}});
    }
    std::ofstream file(json_path);
    file << j.dump(2) << '\n';
    if (!file) {
      std::fprintf(stderr, "cannot write %s\n", json_path.c_str());
      return 1;
    }
  }
  if (!all_agree) {
    std::fprintf(stderr, "the two exact paths returned different matching weights\n");
    return 1;
  }
  return 0;
}
