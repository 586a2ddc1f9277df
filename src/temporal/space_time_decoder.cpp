// Space-time matching. The lattice graphs are fixed at construction; a decode lists the defects
// and hands them to the flooding matcher, whose regions grow on the lattice itself, so the work
// follows the defects rather than all of their pairs.
#include "temporal/space_time_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/format.h"
#include "core/pool.h"
#include "core/thread_lease.h"
#include "matching/flood_matcher.h"
#include "unionfind/uf_core.h"

namespace sylvix::temporal {
namespace {

using core::fmt;

// Matching weights are distances in fixed point, in steps of 4 so that the low bits can order
// ties: among equally heavy explanations a defect pair beats sending both to a boundary, and the
// space boundary beats the time boundary (an event at round 0 that leaves through time has no
// single fault behind it, and its correction would not reproduce the last round). The largest
// weight, 4 * 65536 * ln(1e9) ~ 5.4e6, stays far below the matcher's limit.
constexpr double kScale = 65536.0;
constexpr uint32_t kTieSteps = 4;
constexpr uint32_t kSpaceBoundaryTie = 1;
constexpr uint32_t kTimeBoundaryTie = 2;
// Shots per worker task in decode_histories; one shot costs many microseconds.
constexpr size_t kHistoryMinTask = 4;

// Weights above 1/2 probability are negative; the matcher takes them as free.
uint32_t fixed_weight(double w) {
  return w > 0.0 ? kTieSteps * static_cast<uint32_t>(std::llround(kScale * w)) : 0u;
}

struct RawEdge {
  uint32_t u;
  uint32_t v;
  double weight;
  uint8_t kind;
  uint32_t id;
  uint32_t round;
};

// The lattice of the checks listed in `local_checks` (global indices, in order).
core::Result<SpaceTimeLattice> build_lattice(const core::CheckList& checks, std::span<const uint32_t> local_checks,
                                             std::span<const double> p_data, std::span<const double> p_meas,
                                             uint64_t n_rounds, uint64_t n_qubits) {
  SpaceTimeLattice g;
  const auto C = static_cast<uint32_t>(local_checks.size());
  g.n_local = C;
  g.global.assign(local_checks.begin(), local_checks.end());
  for (uint32_t c : local_checks) g.p_meas.push_back(p_meas[c]);

  // Incidence of every qubit below n_qubits: its local checks in order.
  std::vector<std::pair<uint32_t, uint32_t>> incidence;  // (qubit, local check)
  for (uint32_t c = 0; c < C; ++c)
    for (uint32_t q : checks.check(local_checks[c]))
      if (q < n_qubits) incidence.emplace_back(q, c);
  std::stable_sort(incidence.begin(), incidence.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // Count first, so that an oversized lattice allocates nothing.
  const uint64_t R = n_rounds;
  uint64_t per_round = 0;
  for (size_t b = 0; b < incidence.size();) {
    size_t e = b;
    while (e < incidence.size() && incidence[e].first == incidence[b].first) ++e;
    const uint64_t k = e - b;
    per_round += k == 1 ? 1 : k * (k - 1) / 2;
    b = e;
  }
  const uint64_t n_edges = per_round * R + uint64_t{C} * (R - 1) + uint64_t{C} * (R > 1 ? 2 : 1);
  const uint64_t limit = core::kMaxGeneratedEntries;
  if (n_edges > limit / 2 || uint64_t{C} * R + 2 > std::numeric_limits<uint32_t>::max() - 1) {
    return core::invalid_input(fmt(kMsgStTooLarge, 2 * n_edges, limit));
  }
  matching::FloodGraph& fg = g.graph;
  fg.n_nodes = static_cast<uint32_t>(uint64_t{C} * R + 2);
  const uint32_t space_b = g.space_boundary();
  const uint32_t time_b = g.time_boundary();
  auto node = [C](uint32_t c, uint64_t t) { return static_cast<uint32_t>(c + t * C); };

  std::vector<RawEdge> edges;
  edges.reserve(n_edges);
  for (size_t b = 0; b < incidence.size();) {
    size_t e = b;
    while (e < incidence.size() && incidence[e].first == incidence[b].first) ++e;
    const uint32_t q = incidence[b].first;
    const double w = space_time_weight(p_data[q]);
    if (e - b == 1) {
      g.has_space_boundary = true;
      for (uint64_t t = 0; t < R; ++t) edges.push_back({node(incidence[b].second, t), space_b, w, kSpaceEdge, q, 0});
    } else {
      for (size_t i = b; i < e; ++i)
        for (size_t j = i + 1; j < e; ++j)
          for (uint64_t t = 0; t < R; ++t)
            edges.push_back({node(incidence[i].second, t), node(incidence[j].second, t), w, kSpaceEdge, q, 0});
    }
    b = e;
  }
  for (uint32_t c = 0; c < C; ++c) {
    const double w = space_time_weight(g.p_meas[c]);
    for (uint64_t t = 0; t + 1 < R; ++t)
      edges.push_back({node(c, t), node(c, t + 1), w, kTimeEdge, c, static_cast<uint32_t>(t)});
  }
  for (uint32_t c = 0; c < C; ++c) {
    const double w = space_time_weight(g.p_meas[c]);
    edges.push_back({node(c, 0), time_b, w, kTimeEdge, c, 0});
    if (R > 1) edges.push_back({node(c, R - 1), time_b, w, kTimeEdge, c, static_cast<uint32_t>(R - 1)});
  }

  // Flat adjacency; each node lists its edges in the order they were added.
  fg.offset.assign(size_t{fg.n_nodes} + 1, 0);
  for (const RawEdge& e : edges) {
    ++fg.offset[e.u + 1];
    ++fg.offset[e.v + 1];
  }
  for (uint32_t x = 0; x < fg.n_nodes; ++x) fg.offset[x + 1] += fg.offset[x];
  const size_t slots = fg.offset[fg.n_nodes];
  fg.target.resize(slots);
  fg.weight.resize(slots);
  fg.is_boundary.assign(fg.n_nodes, 0);
  fg.is_boundary[space_b] = 1;
  fg.is_boundary[time_b] = 1;
  g.kind.resize(slots);
  g.id.resize(slots);
  g.round.resize(slots);
  g.edge_of_slot.resize(slots);
  g.edge_weight.resize(edges.size());
  std::vector<uint64_t> fill(fg.offset.begin(), fg.offset.end() - 1);
  for (size_t ei = 0; ei < edges.size(); ++ei) {
    const RawEdge& e = edges[ei];
    g.edge_weight[ei] = e.weight;
    for (const auto& [from, to] : {std::pair{e.u, e.v}, std::pair{e.v, e.u}}) {
      const uint64_t k = fill[from]++;
      g.edge_of_slot[k] = static_cast<uint32_t>(ei);
      fg.target[k] = to;
      fg.weight[k] = fixed_weight(e.weight) + (e.v == space_b   ? kSpaceBoundaryTie
                                               : e.v == time_b ? kTimeBoundaryTie
                                                               : 0u);
      g.kind[k] = e.kind;
      g.id[k] = e.id;
      g.round[k] = e.round;
    }
  }
  return g;
}

// Per-thread working memory of a decode; it only grows.
struct Scratch {
  std::vector<uint8_t> events;     // T rows of n_checks detection bits
  std::vector<uint32_t> defects;
  matching::FloodScratch flood;
  matching::FloodResult matched;
  std::vector<uint8_t> flips;      // final-round measurement flips per check
  std::vector<uint8_t> parity;
};

// Applies an edge slot: a space edge flips its qubit, a time edge in the last buffered round
// flips that check's final measurement. `used` (when given) records the edge.
void apply_edge(const SpaceTimeLattice& g, uint64_t slot, uint64_t last_round, uint8_t* x, uint8_t* flips,
                std::vector<uint32_t>* used) {
  if (used) used->push_back(g.edge_of_slot[slot]);
  if (g.kind[slot] == kSpaceEdge) {
    x[g.id[slot]] ^= 1u;
  } else if (g.round[slot] == last_round) {
    flips[g.global[g.id[slot]]] ^= 1u;
  }
}

// Matches the defects of one lattice and applies the result to x and flips. Every detector
// reaches the time boundary, so every defect is matched.
void decode_lattice(const SpaceTimeLattice& g, const uint8_t* events, uint64_t T, uint64_t n_checks, Scratch& s,
                    uint8_t* x, uint8_t* flips, std::vector<uint32_t>* used) {
  const uint32_t C = g.n_local;
  s.defects.clear();
  for (uint64_t t = 0; t < T; ++t)
    for (uint32_t c = 0; c < C; ++c)
      if (events[t * n_checks + g.global[c]]) s.defects.push_back(static_cast<uint32_t>(c + t * C));
  if (s.defects.empty()) return;
  matching::flood_match(g.graph, s.defects, s.flood, s.matched);
  const uint64_t last = T - 1;
  for (const uint64_t slot : s.matched.path_slots) apply_edge(g, slot, last, x, flips, used);
}

// Detection events of T rounds (oldest first) into s.events.
template <class Row>
void detection_events(uint64_t n, uint64_t T, Row&& row, Scratch& s) {
  s.events.resize(T * n);
  for (uint64_t t = 0; t < T; ++t) {
    const uint8_t* r = row(t);
    uint8_t* e = s.events.data() + t * n;
    if (t == 0) {
      for (uint64_t i = 0; i < n; ++i) e[i] = r[i] & 1u;
    } else {
      const uint8_t* prev = row(t - 1);
      for (uint64_t i = 0; i < n; ++i) e[i] = (r[i] ^ prev[i]) & 1u;
    }
  }
}

// The decode of T rounds given by row(t) (oldest first) into out (n_qubits bytes). Returns
// whether the fallback answered.
template <class Row>
bool decode_rounds(const SpaceTimeDecoder& dec, uint64_t T, Row&& row, Scratch& s, uint8_t* out) {
  const uint64_t n = dec.n_checks;
  std::memset(out, 0, dec.n_qubits);
  if (T == 0) return false;
  detection_events(n, T, row, s);
  s.flips.assign(n, 0);
  for (const SpaceTimeLattice& g : dec.lattices) {
    decode_lattice(g, s.events.data(), T, n, s, out, s.flips.data(), nullptr);
  }

  // Faithful when the correction reproduces the last round once its measurement flips are
  // taken out; checks in no lattice have parity 0. A byte means its lowest bit.
  const uint8_t* last = row(T - 1);
  s.parity.assign(n, 0);
  for (const SpaceTimeLattice& g : dec.lattices) {
    for (uint32_t gc : g.global) {
      uint8_t p = 0;
      for (uint32_t q : dec.check_to_qubits.check(gc))
        if (q < dec.n_qubits) p ^= out[q];
      s.parity[gc] = p;
    }
  }
  bool faithful = true;
  for (uint64_t i = 0; i < n && faithful; ++i) faithful = s.parity[i] == ((last[i] ^ s.flips[i]) & 1u);
  if (faithful) return false;
  const std::vector<uint8_t> fb = uf::decode_one_shot(dec.fallback, std::span<const uint8_t>(last, n));
  std::memcpy(out, fb.data(), std::min<size_t>(fb.size(), dec.n_qubits));
  return true;
}

}  // namespace

uint64_t ring_push(uint64_t& head, uint64_t& count, uint64_t capacity) {
  if (count == capacity) {
    const uint64_t row = head;
    head = (head + 1) % capacity;
    return row;
  }
  return (head + count++) % capacity;
}

double space_time_weight(double p) {
  const double c = std::clamp(p, 1e-9, 0.999999999);
  return std::log((1.0 - c) / c);
}

core::Result<SpaceTimeDecoder> build_space_time(const core::CheckList& checks, std::span<const uint8_t> check_types,
                                                uint64_t n_rounds, std::span<const double> p_data,
                                                std::span<const double> p_meas, std::optional<uint32_t> n_qubits) {
  const uint64_t n_checks = checks.n_checks();
  if (n_checks == 0) return core::invalid_input(kMsgStChecksEmpty);
  if (check_types.size() != n_checks) return core::invalid_input(fmt(kMsgStTypesLength, check_types.size(), n_checks));
  if (n_rounds == 0) return core::invalid_input(kMsgStRounds);
  if (p_meas.size() != n_checks) return core::invalid_input(fmt(kMsgStMeasLength, p_meas.size(), n_checks));
  uint64_t nq = 0;
  if (n_qubits) {
    nq = *n_qubits;
  } else {
    for (uint32_t q : checks.qubits) nq = std::max<uint64_t>(nq, uint64_t{q} + 1);
  }
  if (p_data.size() != nq) return core::invalid_input(fmt(kMsgStDataLength, p_data.size(), nq));

  SpaceTimeDecoder dec;
  for (uint8_t type : {uint8_t{0}, uint8_t{1}}) {
    std::vector<uint32_t> local;
    for (uint32_t c = 0; c < n_checks; ++c)
      if (check_types[c] == type) local.push_back(c);
    if (local.empty()) continue;
    // p_data is shared by both lattices: checked once, when the first one is built.
    for (uint64_t q = 0; dec.lattices.empty() && q < nq; ++q) {
      if (!(p_data[q] >= 0.0 && p_data[q] < 1.0)) return core::invalid_input(fmt(kMsgStDataValue, q, p_data[q]));
    }
    for (uint32_t c : local) {
      if (!(p_meas[c] >= 0.0 && p_meas[c] < 1.0)) return core::invalid_input(fmt(kMsgStMeasValue, c, p_meas[c]));
    }
    auto lattice = build_lattice(checks, local, p_data, p_meas, n_rounds, nq);
    if (!lattice) return lattice.take_error();
    dec.lattices.push_back(std::move(lattice).value());
  }
  if (dec.lattices.empty()) return core::invalid_input(kMsgStNoLattice);

  auto graph = core::build_decoding_graph(checks, static_cast<uint32_t>(nq), core::HyperedgePolicy::kReject);
  if (!graph) return graph.take_error();
  // The window keeps n_rounds raw rounds of every check, lattice or not.
  if (n_rounds > kMaxWindowBytes / n_checks) {
    return core::invalid_input(fmt(kMsgStWindowTooLarge, n_rounds, n_checks, kMaxWindowBytes));
  }
  dec.fallback = std::move(graph).value();
  dec.check_to_qubits = checks;
  dec.n_qubits = nq;
  dec.n_checks = n_checks;
  dec.n_rounds = n_rounds;
  return dec;
}

core::Status space_time_update(SpaceTimeDecoder& dec, std::span<const uint8_t> round) {
  if (round.size() != dec.n_checks) return core::invalid_input(fmt(kMsgStRoundLength, round.size(), dec.n_checks));
  // The ring is allocated on first use: a window that is never filled costs nothing.
  if (dec.rounds.empty()) dec.rounds.assign(dec.n_rounds * dec.n_checks, 0);
  const uint64_t row = ring_push(dec.head, dec.buffered, dec.n_rounds);
  std::copy(round.begin(), round.end(), dec.rounds.begin() + static_cast<ptrdiff_t>(row * dec.n_checks));
  return core::Status::success();
}

void space_time_reset(SpaceTimeDecoder& dec) {
  dec.head = 0;
  dec.buffered = 0;
}

std::vector<uint8_t> space_time_decode_history(const SpaceTimeDecoder& dec) {
  std::vector<uint8_t> out(dec.n_qubits, 0);
  dec.last_decode_used_fallback->store(false, std::memory_order_relaxed);
  if (dec.buffered == 0) return out;
  core::ThreadLease<Scratch> lease;
  const uint8_t* base = dec.rounds.data();
  const bool fell_back = decode_rounds(
      dec, dec.buffered, [&](uint64_t t) { return base + ((dec.head + t) % dec.n_rounds) * dec.n_checks; }, *lease,
      out.data());
  if (fell_back) {
    dec.last_decode_used_fallback->store(true, std::memory_order_relaxed);
    dec.fallback_count->fetch_add(1, std::memory_order_relaxed);
  }
  return out;
}

std::vector<std::vector<uint32_t>> space_time_matched_edges(const SpaceTimeDecoder& dec) {
  std::vector<std::vector<uint32_t>> out(dec.lattices.size());
  if (dec.buffered == 0) return out;
  core::ThreadLease<Scratch> lease;
  Scratch& s = *lease;
  const uint8_t* base = dec.rounds.data();
  detection_events(dec.n_checks, dec.buffered,
                   [&](uint64_t t) { return base + ((dec.head + t) % dec.n_rounds) * dec.n_checks; }, s);
  std::vector<uint8_t> x(dec.n_qubits, 0);
  s.flips.assign(dec.n_checks, 0);
  for (size_t li = 0; li < dec.lattices.size(); ++li) {
    std::vector<uint32_t> used;
    decode_lattice(dec.lattices[li], s.events.data(), dec.buffered, dec.n_checks, s, x.data(), s.flips.data(), &used);
    std::sort(used.begin(), used.end());
    for (size_t i = 0; i < used.size();) {
      size_t j = i;
      while (j < used.size() && used[j] == used[i]) ++j;
      if ((j - i) % 2 == 1) out[li].push_back(used[i]);
      i = j;
    }
  }
  return out;
}

std::vector<uint8_t> space_time_decode_histories(const SpaceTimeDecoder& dec, const uint8_t* histories,
                                                 size_t shots) {
  const size_t width = static_cast<size_t>(dec.n_qubits);
  const size_t shot_bytes = static_cast<size_t>(dec.n_rounds * dec.n_checks);
  std::vector<uint8_t> out(shots * width, 0);
  core::parallel_rows(shots, kHistoryMinTask, [&](size_t begin, size_t end) {
    core::ThreadLease<Scratch> lease;
    uint64_t fallbacks = 0;
    for (size_t i = begin; i < end; ++i) {
      const uint8_t* shot = histories + i * shot_bytes;
      fallbacks += decode_rounds(
                       dec, dec.n_rounds, [&](uint64_t t) { return shot + t * dec.n_checks; }, *lease,
                       out.data() + i * width)
                       ? 1
                       : 0;
    }
    dec.fallback_count->fetch_add(fallbacks, std::memory_order_relaxed);
  });
  return out;
}

}  // namespace sylvix::temporal
