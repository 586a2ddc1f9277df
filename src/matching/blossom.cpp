#include "matching/blossom.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "algebraic/gf2.h"
#include "core/format.h"
#include "core/pool.h"
#include "matching/large_matcher.h"
#include "matching/mwpm.h"
#include "unionfind/uf_core.h"

namespace sylvix::matching {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTolerance = 1e-12;
constexpr double kFixedScale = 65536.0;
constexpr uint64_t kExactMatcherMaxDefects = 40;
constexpr uint64_t kParallelMinDefects = 4;
constexpr uint64_t kIntraParMinChecks = 62;
constexpr double kDefaultKMult = 2.0;
constexpr uint64_t kMaxIntraThreads = 65535;
constexpr uint32_t kNoQubit = 0xFFFFFFFFu;
constexpr size_t kInitialListCapacity = 128;
constexpr size_t kOsThreadNameMax = 15;  // Linux limit, without the terminating zero
// Fixed-point weights saturate here so that the matchers' dual sums (a few times the largest
// weight, doubled for the large-instance matcher) stay far from int64 overflow. Only distances
// above ~4e9 reach it.
constexpr int64_t kMaxFixedWeight = int64_t{1} << 48;

}  // namespace

// ---- Dedicated intra-shot pool --------------------------------------------------------------

// Fork-join over index ranges on a fixed set of named threads. Several callers may submit at
// once; their jobs are served in submission order. Callers only wait: every index runs on a
// pool thread.
class IntraPool {
 public:
  using TaskFn = void (*)(void* ctx, size_t index);

  explicit IntraPool(uint32_t n_threads) {
    names_.reserve(n_threads);
    for (uint32_t i = 0; i < n_threads; ++i) names_.push_back(core::fmt("sylvix-blossom-intra-{}", i));
    threads_.reserve(n_threads);
    try {
      for (uint32_t i = 0; i < n_threads; ++i) threads_.emplace_back([this, i] { worker(i); });
    } catch (...) {
      shutdown();
      throw;
    }
    // Ready only once every thread runs under its name.
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [&] { return started_ == n_threads; });
  }
  IntraPool(const IntraPool&) = delete;
  IntraPool& operator=(const IntraPool&) = delete;
  ~IntraPool() { shutdown(); }

  // Runs fn(ctx, i) for every i in [0, n) on the pool's threads and returns when all are done.
  void run(size_t n, TaskFn fn, void* ctx) {
    if (n == 0) return;
    Job job{fn, ctx, n, 0, 0};
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&job);
    work_cv_.notify_all();
    done_cv_.wait(lock, [&] { return job.done == job.n; });
  }

  size_t size() const { return threads_.size(); }
  const std::vector<std::string>& names() const { return names_; }
  uint64_t tasks_run() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_run_;
  }

 private:
  struct Job {
    TaskFn fn;
    void* ctx;
    size_t n;
    size_t next;  // next index to hand out
    size_t done;  // indices finished
  };

  void worker(uint32_t index) {
    // The OS keeps at most 15 bytes of a thread name; the full names stay in names_.
    char os_name[kOsThreadNameMax + 1] = {};
    std::strncpy(os_name, names_[index].c_str(), kOsThreadNameMax);
    pthread_setname_np(pthread_self(), os_name);

    std::unique_lock<std::mutex> lock(mutex_);
    ++started_;
    done_cv_.notify_all();
    for (;;) {
      work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and nothing left
      Job* job = queue_.front();
      const size_t i = job->next++;
      if (job->next == job->n) queue_.erase(queue_.begin());
      lock.unlock();
      job->fn(job->ctx, i);
      lock.lock();
      ++tasks_run_;
      // The job lives on its caller's stack: after this increment only the caller touches it.
      if (++job->done == job->n) done_cv_.notify_all();
    }
  }

  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::vector<Job*> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::string> names_;
  uint64_t tasks_run_ = 0;
  uint32_t started_ = 0;
  bool stop_ = false;
};

size_t intra_pool_size(const IntraPool& pool) { return pool.size(); }
std::vector<std::string> intra_pool_thread_names(const IntraPool& pool) { return pool.names(); }
uint64_t intra_pool_tasks_run(const IntraPool& pool) { return pool.tasks_run(); }

// ---- Environment --------------------------------------------------------------------------

double parse_k_mult(const char* value) {
  if (value == nullptr) return kDefaultKMult;
  std::string_view text(value);
  // A leading '+' is allowed; from_chars itself only takes '-'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return kDefaultKMult;
  double parsed = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultKMult;
  return parsed > 0.0 ? parsed : kDefaultKMult;
}

bool parse_intra_par(const char* value, uint64_t n_checks) {
  if (value != nullptr) {
    if (std::strcmp(value, "0") == 0) return false;
    if (std::strcmp(value, "1") == 0) return true;
  }
  return n_checks > kIntraParMinChecks;
}

std::optional<uint32_t> parse_intra_threads(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(ch - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0 || n > kMaxIntraThreads) return std::nullopt;
  return static_cast<uint32_t>(n);
}

namespace {

std::shared_ptr<IntraPool> make_intra_pool(std::optional<uint32_t> n_threads) {
  if (!n_threads) return nullptr;
  try {
    return std::make_shared<IntraPool>(*n_threads);
  } catch (const std::system_error&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// ---- Per-thread scratch -------------------------------------------------------------------

struct HeapEntry {
  double dist;
  uint64_t node;
};
// Keyed by distance only: std heap functions build a max-heap, so "less" is "farther".
inline bool heap_after(const HeapEntry& a, const HeapEntry& b) { return a.dist > b.dist; }

// State of one single-source search. Between searches every node is untouched (distance
// +inf, no predecessor, not visited); reset() restores that through the touched list and, for
// breadth-first searches, the queue: every node a breadth-first search touches is enqueued
// exactly once, so the queue doubles as its touched list.
struct SearchScratch {
  std::vector<double> dist;
  std::vector<int64_t> pred;
  std::vector<uint32_t> pred_qubit;
  std::vector<uint8_t> visited;
  std::vector<uint64_t> touched;
  std::vector<uint64_t> queue;  // room for every node; queue_len entries used
  size_t queue_len = 0;
  std::vector<HeapEntry> heap;

  SearchScratch() {
    touched.reserve(kInitialListCapacity);
    queue.reserve(kInitialListCapacity);
    heap.reserve(kInitialListCapacity);
  }

  void ensure_nodes(size_t n_nodes) {
    if (dist.size() >= n_nodes) return;
    dist.resize(n_nodes, kInf);
    pred.resize(n_nodes, -1);
    pred_qubit.resize(n_nodes, kNoQubit);
    visited.resize(n_nodes, 0);
    queue.resize(n_nodes);
  }

  void touch(uint64_t node) { touched.push_back(node); }

  void reset() {
    for (uint64_t node : touched) {
      dist[node] = kInf;
      pred[node] = -1;
      pred_qubit[node] = kNoQubit;
      visited[node] = 0;
    }
    touched.clear();
    for (size_t i = 0; i < queue_len; ++i) {
      const uint64_t node = queue[i];
      dist[node] = kInf;
      pred[node] = -1;
      pred_qubit[node] = kNoQubit;
    }
    queue_len = 0;
    heap.clear();
  }
};

// The nearest-defect records of one searching defect, flat: record j found defect other[j] at
// dist[j]; its path qubits are path[path_end[j - 1] .. path_end[j]) (path_end[-1] = 0).
struct NeighborList {
  std::vector<uint64_t> other;
  std::vector<double> dist;
  std::vector<size_t> path_end;
  std::vector<uint32_t> path;

  void clear() {
    other.clear();
    dist.clear();
    path_end.clear();
    path.clear();
  }
  size_t size() const { return other.size(); }
  std::span<const uint32_t> path_of(size_t j) const {
    const size_t begin = j == 0 ? 0 : path_end[j - 1];
    return {path.data() + begin, path_end[j] - begin};
  }
  // Index of the record for defect `d`, or -1.
  int64_t find(uint64_t d) const {
    for (size_t j = 0; j < other.size(); ++j)
      if (other[j] == d) return static_cast<int64_t>(j);
    return -1;
  }
};

// Everything else one decode needs. node_to_defect is -1 everywhere between decodes.
struct DecodeScratch {
  std::vector<uint64_t> defect_check;
  std::vector<double> bd;
  std::vector<int32_t> node_to_defect;
  std::vector<NeighborList> lists;
  std::vector<CandidateEdge> edges;
  std::vector<CandidateEdge> doubled;
  std::vector<uint64_t> virtual_vertices;
  std::vector<uint64_t> defect_vertices;
  std::vector<int64_t> mate;
};

// Per-thread free lists. A thread can start a second decode while it waits inside the first one
// (work stealing during a parallel search), so scratch is leased, never used in place.
template <class T>
struct FreeList {
  std::vector<std::unique_ptr<T>> items;
};

thread_local FreeList<SearchScratch> t_search_scratch;
thread_local FreeList<DecodeScratch> t_decode_scratch;

class SearchLease {
 public:
  explicit SearchLease(size_t n_nodes) {
    auto& list = t_search_scratch.items;
    if (list.empty()) {
      scratch_ = std::make_unique<SearchScratch>();
    } else {
      scratch_ = std::move(list.back());
      list.pop_back();
    }
    scratch_->ensure_nodes(n_nodes);
  }
  SearchLease(const SearchLease&) = delete;
  SearchLease& operator=(const SearchLease&) = delete;
  ~SearchLease() {
    scratch_->reset();
    t_search_scratch.items.push_back(std::move(scratch_));
  }
  SearchScratch& operator*() { return *scratch_; }

 private:
  std::unique_ptr<SearchScratch> scratch_;
};

class DecodeLease {
 public:
  DecodeLease() {
    auto& list = t_decode_scratch.items;
    if (list.empty()) {
      scratch_ = std::make_unique<DecodeScratch>();
    } else {
      scratch_ = std::move(list.back());
      list.pop_back();
    }
  }
  DecodeLease(const DecodeLease&) = delete;
  DecodeLease& operator=(const DecodeLease&) = delete;
  ~DecodeLease() { t_decode_scratch.items.push_back(std::move(scratch_)); }
  DecodeScratch& operator*() { return *scratch_; }

 private:
  std::unique_ptr<DecodeScratch> scratch_;
};

// ---- Searches -----------------------------------------------------------------------------

// Appends the record for `found` with its path walked back towards `source`.
void add_record(const SearchScratch& s, uint64_t source, uint64_t found, int32_t defect, double dist,
                NeighborList& out) {
  out.other.push_back(static_cast<uint64_t>(defect));
  out.dist.push_back(dist);
  // A predecessor chain is at most one step per node long; the bound only matters for
  // negative weights, which can bend the chain into a cycle.
  size_t steps = 0;
  const size_t max_steps = s.dist.size();
  for (int64_t x = static_cast<int64_t>(found); x != -1 && static_cast<uint64_t>(x) != source && steps < max_steps;
       x = s.pred[static_cast<size_t>(x)], ++steps)
    out.path.push_back(s.pred_qubit[static_cast<size_t>(x)]);
  out.path_end.push_back(out.path.size());
}

// Breadth-first search from `source` over unit steps; with `k` > 0 it records defects in pop
// order and stops at k records, with k = 0 it labels every reachable node.
void bfs(const MatchingGraph& g, uint64_t source, uint64_t k, const int32_t* node_to_defect, SearchScratch& s,
         NeighborList* out) {
  // Raw pointers: the arrays never resize during a search, and the compiler cannot prove that
  // the stores below leave the vectors' own fields alone.
  double* dist = s.dist.data();
  int64_t* pred = s.pred.data();
  uint32_t* pred_qubit = s.pred_qubit.data();
  uint64_t* queue = s.queue.data();
  const std::vector<MatchingAdjEntry>* adjacency = g.adjacency.data();
  size_t tail = s.queue_len;
  dist[source] = 0.0;
  queue[tail++] = source;
  for (size_t head = s.queue_len; head < tail; ++head) {
    const uint64_t m = queue[head];
    const double dm = dist[m];
    if (out != nullptr && m != source && node_to_defect[m] >= 0) {
      s.queue_len = tail;
      add_record(s, source, m, node_to_defect[m], dm, *out);
      if (out->size() >= k) return;
    }
    for (const MatchingAdjEntry& e : adjacency[m]) {
      const uint64_t v = e.node;
      if (dist[v] != kInf) continue;
      dist[v] = dm + 1.0;
      pred[v] = static_cast<int64_t>(m);
      pred_qubit[v] = e.qubit;
      queue[tail++] = v;
    }
  }
  s.queue_len = tail;
}

void nearest_bfs(const MatchingGraph& g, uint64_t source, uint64_t k, const int32_t* node_to_defect,
                 SearchScratch& s, NeighborList& out) {
  bfs(g, source, k, node_to_defect, s, &out);
}

// Dijkstra from `source`, keyed by distance only. With `out` (the k-nearest variant) a visited
// byte makes every node pop once, defects are recorded in pop order and the search stops at k
// records. Without `out` (the full variant) a popped entry counts only while it is within the
// tolerance of the node's distance.
void dijkstra(const MatchingGraph& g, uint64_t source, uint64_t k, const int32_t* node_to_defect, SearchScratch& s,
              NeighborList* out) {
  double* dist = s.dist.data();
  int64_t* pred = s.pred.data();
  uint32_t* pred_qubit = s.pred_qubit.data();
  uint8_t* visited = s.visited.data();
  const std::vector<MatchingAdjEntry>* adjacency = g.adjacency.data();
  dist[source] = 0.0;
  s.touch(source);
  s.heap.push_back({0.0, source});
  // With non-negative weights every node is processed at most once; more means a negative
  // weight made a cycle that would otherwise keep the full variant improving forever.
  const size_t max_processed = s.dist.size();
  size_t processed = 0;
  while (!s.heap.empty()) {
    std::pop_heap(s.heap.begin(), s.heap.end(), heap_after);
    const HeapEntry top = s.heap.back();
    s.heap.pop_back();
    const uint64_t m = top.node;
    if (out != nullptr) {
      if (visited[m]) continue;
      visited[m] = 1;
      if (m != source && node_to_defect[m] >= 0) {
        add_record(s, source, m, node_to_defect[m], top.dist, *out);
        if (out->size() >= k) return;
      }
    } else {
      if (!(top.dist <= dist[m] + kTolerance)) continue;
      if (++processed > max_processed) return;
    }
    for (const MatchingAdjEntry& e : adjacency[m]) {
      const uint64_t v = e.node;
      const double next = top.dist + e.weight;
      const double old = dist[v];
      if (!(next < old - kTolerance)) continue;
      if (old == kInf) s.touch(v);
      dist[v] = next;
      pred[v] = static_cast<int64_t>(m);
      pred_qubit[v] = e.qubit;
      s.heap.push_back({next, v});
      std::push_heap(s.heap.begin(), s.heap.end(), heap_after);
    }
  }
}

void nearest_dijkstra(const MatchingGraph& g, uint64_t source, uint64_t k, const int32_t* node_to_defect,
                      SearchScratch& s, NeighborList& out) {
  dijkstra(g, source, k, node_to_defect, s, &out);
}

void full_bfs(const MatchingGraph& g, uint64_t source, SearchScratch& s) { bfs(g, source, 0, nullptr, s, nullptr); }

void full_dijkstra(const MatchingGraph& g, uint64_t source, SearchScratch& s) {
  dijkstra(g, source, 0, nullptr, s, nullptr);
}

// What a nearest-defect search task needs; shared read-only by the tasks of one shot except
// for lists[d], which only the task of defect d writes.
struct SearchJob {
  const MatchingGraph* graph;
  const uint64_t* defect_check;
  const int32_t* node_to_defect;
  NeighborList* lists;
  uint64_t k;
  size_t n_nodes;
};

void run_search(const SearchJob& job, size_t d, SearchScratch& s) {
  NeighborList& out = job.lists[d];
  out.clear();
  if (job.graph->uniform)
    nearest_bfs(*job.graph, job.defect_check[d], job.k, job.node_to_defect, s, out);
  else
    nearest_dijkstra(*job.graph, job.defect_check[d], job.k, job.node_to_defect, s, out);
  s.reset();
}

void run_search_task(void* ctx, size_t d) {
  const auto& job = *static_cast<const SearchJob*>(ctx);
  SearchLease lease(job.n_nodes);
  run_search(job, d, *lease);
}

// ---- Helpers ------------------------------------------------------------------------------

// round(S * x) with halves away from zero, saturating.
int64_t to_fixed(double x) {
  const double v = kFixedScale * x;
  if (std::isnan(v)) return kMaxFixedWeight;
  if (v >= static_cast<double>(kMaxFixedWeight)) return kMaxFixedWeight;
  if (v <= -static_cast<double>(kMaxFixedWeight)) return -kMaxFixedWeight;
  return static_cast<int64_t>(std::llround(v));
}

// Conversion of a non-negative double to an unsigned count, saturating (NaN -> 0).
uint64_t saturating_count(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

bool reproduces(const core::CheckList& checks, uint64_t n_qubits, std::span<const uint8_t> correction,
                std::span<const uint8_t> syndrome) {
  const size_t n_checks = checks.n_checks();
  for (size_t j = 0; j < n_checks; ++j) {
    uint8_t parity = 0;
    for (uint32_t q : checks.check(j))
      if (q < n_qubits) parity ^= correction[q];
    if (parity != syndrome[j]) return false;
  }
  return true;
}

void flip_path(std::span<const uint32_t> path, std::span<uint8_t> c) {
  for (uint32_t q : path)
    if (q < c.size()) c[q] ^= 1;
}

// Flips the qubits from `node` to the boundary node along the boundary search's predecessors.
void walk_to_boundary(const SearchScratch& s, uint64_t node, uint64_t boundary, std::span<uint8_t> c) {
  size_t steps = 0;
  const size_t max_steps = s.dist.size();
  for (int64_t x = static_cast<int64_t>(node); x != -1 && static_cast<uint64_t>(x) != boundary && steps < max_steps;
       x = s.pred[static_cast<size_t>(x)], ++steps) {
    const uint32_t q = s.pred_qubit[static_cast<size_t>(x)];
    if (q < c.size()) c[q] ^= 1;
  }
}

void recompute_uniform(MatchingGraph& g, std::span<const double> weights) {
  const uint64_t boundary = g.boundary_qubits.size();
  bool have_first = false;
  double first = 0.0;
  bool uniform = true;
  auto see = [&](double w) {
    if (!have_first) {
      have_first = true;
      first = w;
    } else if (!(std::fabs(w - first) <= kTolerance)) {
      uniform = false;
    }
  };
  for (uint64_t c = 0; c < boundary && uniform; ++c)
    for (const MatchingAdjEntry& e : g.adjacency[c])
      if (e.node != boundary) see(e.weight);
  for (uint64_t c = 0; c < boundary && uniform; ++c)
    for (uint32_t q : g.boundary_qubits[c])
      if (q < weights.size()) see(weights[q]);
  g.uniform = uniform;
}

// The shot itself; writes exactly n_qubits bytes into `out`.
void decode_shot(const BlossomDecoder& dec, const MatchingGraph& g, std::span<const uint8_t> syndrome,
                 std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  if (syndrome.size() != dec.n_checks) return;

  DecodeLease lease;
  DecodeScratch& ds = *lease;
  ds.defect_check.clear();
  for (uint64_t i = 0; i < dec.n_checks; ++i)
    if (syndrome[i] == 1) ds.defect_check.push_back(i);
  const uint64_t n_def = ds.defect_check.size();
  if (n_def == 0) return;

  const size_t n_nodes = g.adjacency.size();
  const uint64_t boundary = dec.n_checks;
  if (n_nodes != dec.n_checks + 1) return;  // not a graph of this decoder
  const uint64_t k = blossom_neighbor_count(dec, n_def);

  // Boundary distances; the lease keeps the predecessors for the walks to the boundary.
  SearchLease boundary_lease(n_nodes);
  SearchScratch& bs = *boundary_lease;
  ds.bd.assign(n_def, kInf);
  bool any_boundary = false;
  if (dec.has_boundary) {
    if (g.uniform)
      full_bfs(g, boundary, bs);
    else
      full_dijkstra(g, boundary, bs);
    for (uint64_t d = 0; d < n_def; ++d) {
      ds.bd[d] = bs.dist[ds.defect_check[d]];
      if (std::isfinite(ds.bd[d])) any_boundary = true;
    }
  }

  // Nearest-defect searches. A single defect has no other defect to find.
  if (ds.node_to_defect.size() < n_nodes) ds.node_to_defect.resize(n_nodes, -1);
  for (uint64_t d = 0; d < n_def; ++d) ds.node_to_defect[ds.defect_check[d]] = static_cast<int32_t>(d);
  if (ds.lists.size() < n_def) ds.lists.resize(n_def);
  SearchJob job{&g, ds.defect_check.data(), ds.node_to_defect.data(), ds.lists.data(), k, n_nodes};
  if (n_def == 1) {
    ds.lists[0].clear();
  } else if (blossom_parallel_searches(dec, n_def)) {
    if (dec.intra_pool) {
      dec.intra_pool->run(n_def, &run_search_task, &job);
    } else {
      const SearchJob* jp = &job;
      core::parallel_rows(n_def, 1, [jp](size_t begin, size_t end) {
        SearchLease search(jp->n_nodes);
        for (size_t d = begin; d < end; ++d) run_search(*jp, d, *search);
      });
    }
  } else {
    SearchLease search(n_nodes);
    for (uint64_t d = 0; d < n_def; ++d) run_search(job, d, *search);
  }
  for (uint64_t d = 0; d < n_def; ++d) ds.node_to_defect[ds.defect_check[d]] = -1;

  // Candidate edges; the boundary vertex is n_def.
  const bool odd = (n_def % 2) == 1;
  const uint64_t n_vertices = (odd && dec.has_boundary) ? n_def + 1 : n_def;
  ds.edges.clear();
  for (uint64_t a = 0; a < n_def; ++a) {
    const NeighborList& list = ds.lists[a];
    for (size_t j = 0; j < list.size(); ++j) {
      const uint64_t b = list.other[j];
      double w = list.dist[j];
      if (any_boundary && std::isfinite(ds.bd[a]) && std::isfinite(ds.bd[b])) w = std::min(w, ds.bd[a] + ds.bd[b]);
      ds.edges.push_back({std::min(a, b), std::max(a, b), to_fixed(w)});
    }
    if (odd && any_boundary && std::isfinite(ds.bd[a])) ds.edges.push_back({a, n_def, to_fixed(ds.bd[a])});
  }
  if (ds.edges.size() >= 2) {
    std::sort(ds.edges.begin(), ds.edges.end(), [](const CandidateEdge& x, const CandidateEdge& y) {
      if (x.u != y.u) return x.u < y.u;
      if (x.v != y.v) return x.v < y.v;
      return x.weight < y.weight;
    });
    ds.edges.erase(std::unique(ds.edges.begin(), ds.edges.end(),
                               [](const CandidateEdge& x, const CandidateEdge& y) { return x.u == y.u && x.v == y.v; }),
                   ds.edges.end());
  }

  // Matching.
  if (n_def <= kExactMatcherMaxDefects) {
    min_weight_matching(n_vertices, ds.edges, ds.mate);
  } else {
    ds.doubled.clear();
    // The platform matcher takes non-negative weights; negatives only come from invalid qubit weights.
    for (const CandidateEdge& e : ds.edges) ds.doubled.push_back({e.u, e.v, 2 * std::max<int64_t>(e.weight, 0)});
    ds.virtual_vertices.clear();
    if (n_vertices > n_def) ds.virtual_vertices.push_back(n_def);
    ds.defect_vertices.resize(n_def);
    for (uint64_t d = 0; d < n_def; ++d) ds.defect_vertices[d] = d;
    const std::vector<size_t> chosen =
        solve_large_instance(n_vertices, ds.doubled, ds.virtual_vertices, ds.defect_vertices);
    ds.mate.assign(n_vertices, -1);
    for (size_t e : chosen) {
      if (e >= ds.edges.size()) continue;
      const CandidateEdge& edge = ds.edges[e];
      ds.mate[edge.u] = static_cast<int64_t>(edge.v);
      ds.mate[edge.v] = static_cast<int64_t>(edge.u);
    }
  }

  // Correction.
  for (uint64_t i = 0; i < n_def; ++i) {
    if (i >= ds.mate.size()) break;
    const int64_t mm = ds.mate[i];
    if (mm < 0 || static_cast<uint64_t>(mm) < i) continue;
    const auto m = static_cast<uint64_t>(mm);
    if (m >= n_def) {
      walk_to_boundary(bs, ds.defect_check[i], boundary, out);
      continue;
    }
    const NeighborList* list = &ds.lists[i];
    int64_t rec = list->find(m);
    if (rec < 0) {
      list = &ds.lists[m];
      rec = list->find(i);
    }
    const double direct = rec >= 0 ? list->dist[static_cast<size_t>(rec)] : kInf;
    if (any_boundary && std::isfinite(ds.bd[i]) && std::isfinite(ds.bd[m]) && direct > ds.bd[i] + ds.bd[m]) {
      walk_to_boundary(bs, ds.defect_check[i], boundary, out);
      walk_to_boundary(bs, ds.defect_check[m], boundary, out);
    } else if (rec >= 0) {
      flip_path(list->path_of(static_cast<size_t>(rec)), out);
    }
  }

  if (reproduces(dec.check_to_qubits, dec.n_qubits, out, syndrome)) return;

  if (dec.uf_fallback) {
    const std::vector<uint8_t> uf = uf::decode_one_shot(*dec.uf_fallback, syndrome);
    if (uf.size() == out.size() && reproduces(dec.check_to_qubits, dec.n_qubits, uf, syndrome)) {
      std::copy(uf.begin(), uf.end(), out.begin());
      return;
    }
  }
  if (dec.n_qubits <= std::numeric_limits<uint32_t>::max()) {
    const std::optional<std::vector<uint8_t>> solved =
        algebraic::gf2_solve(dec.check_to_qubits, static_cast<uint32_t>(dec.n_qubits), syndrome);
    if (solved && solved->size() == out.size()) std::copy(solved->begin(), solved->end(), out.begin());
  }
}

}  // namespace

// ---- Public operations ----------------------------------------------------------------------

uint64_t blossom_neighbor_count(const BlossomDecoder& decoder, uint64_t n_defects) {
  uint64_t k = decoder.k_base;
  if (n_defects > kExactMatcherMaxDefects) {
    const uint64_t grown = saturating_count(std::ceil(std::sqrt(static_cast<double>(n_defects)) * decoder.k_mult));
    k = std::max(decoder.k_base, grown);
  }
  const uint64_t others = n_defects == 0 ? 0 : n_defects - 1;
  return std::max<uint64_t>(1, std::min(others, k));
}

bool blossom_parallel_searches(const BlossomDecoder& decoder, uint64_t n_defects) {
  return n_defects > kExactMatcherMaxDefects || (decoder.intra_par && n_defects >= kParallelMinDefects);
}

core::Result<BlossomDecoder> build_blossom(const core::CheckList& checks, std::optional<uint64_t> n_qubits,
                                           const std::optional<std::vector<double>>& weights) {
  const uint64_t n_checks = checks.n_checks();
  if (n_checks == 0) return core::invalid_input(kMsgNoChecks);

  uint64_t nq = 1;
  if (n_qubits) {
    nq = *n_qubits;
  } else if (!checks.qubits.empty()) {
    nq = uint64_t{*std::max_element(checks.qubits.begin(), checks.qubits.end())} + 1;
  }

  try {
    BlossomDecoder dec;
    dec.n_qubits = nq;
    dec.n_checks = n_checks;
    dec.check_to_qubits = checks;
    if (weights) {
      dec.edge_weights = *weights;
      if (dec.edge_weights.size() < nq) dec.edge_weights.resize(nq, 1.0);
    } else {
      dec.edge_weights.assign(nq, 1.0);
    }
    const std::vector<double>& w = dec.edge_weights;

    // Incidence of every qubit below n_qubits, in increasing check order: (qubit, check) pairs
    // come out of the scan in check order, and a stable sort by qubit keeps it.
    std::vector<std::pair<uint32_t, uint64_t>> incidence;
    incidence.reserve(checks.n_entries());
    for (uint64_t c = 0; c < n_checks; ++c)
      for (uint32_t q : checks.check(c))
        if (q < nq) incidence.emplace_back(q, c);
    std::stable_sort(incidence.begin(), incidence.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    MatchingGraph& g = dec.graph;
    const uint64_t per_node = (std::max<uint64_t>(2 * nq, n_checks) + n_checks - 1) / n_checks;
    g.adjacency.resize(n_checks);
    for (auto& list : g.adjacency) list.reserve(per_node);
    g.boundary_qubits.resize(n_checks);

    std::vector<double> min_boundary(n_checks, kInf);
    std::vector<uint32_t> min_boundary_qubit(n_checks, kNoQubit);
    std::vector<uint8_t> has_boundary_qubit(n_checks, 0);
    bool have_first = false;
    double first_weight = 0.0;
    bool uniform = true;

    for (size_t begin = 0; begin < incidence.size();) {
      const uint32_t q = incidence[begin].first;
      size_t end = begin;
      while (end < incidence.size() && incidence[end].first == q) ++end;
      const double wq = w[q];
      if (!have_first) {
        have_first = true;
        first_weight = wq;
      } else if (!(std::fabs(wq - first_weight) <= kTolerance)) {
        uniform = false;
      }
      if (end - begin == 1) {
        const uint64_t c = incidence[begin].second;
        g.boundary_qubits[c].push_back(q);
        if (!has_boundary_qubit[c] || wq < min_boundary[c]) {
          has_boundary_qubit[c] = 1;
          min_boundary[c] = wq;
          min_boundary_qubit[c] = q;
        }
      } else {
        for (size_t i = begin; i < end; ++i) {
          for (size_t j = i + 1; j < end; ++j) {
            const uint64_t ci = incidence[i].second;
            const uint64_t cj = incidence[j].second;
            g.adjacency[ci].push_back({cj, wq, q});
            g.adjacency[cj].push_back({ci, wq, q});
            dec.edges.emplace_back(static_cast<uint32_t>(ci), static_cast<uint32_t>(cj));
          }
        }
      }
      begin = end;
    }

    if (nq <= std::numeric_limits<uint32_t>::max()) {
      core::Result<core::DecodingGraph> uf =
          core::build_decoding_graph(checks, static_cast<uint32_t>(nq), core::HyperedgePolicy::kReject);
      if (uf) dec.uf_fallback = std::move(uf).value();
    }

    g.adjacency.emplace_back();
    for (uint64_t c = 0; c < n_checks; ++c) {
      if (!has_boundary_qubit[c] || !std::isfinite(min_boundary[c])) continue;
      g.adjacency[c].push_back({n_checks, min_boundary[c], min_boundary_qubit[c]});
      g.adjacency[n_checks].push_back({c, min_boundary[c], min_boundary_qubit[c]});
      dec.has_boundary = true;
    }
    g.uniform = uniform;

    dec.k_base = 12;
    dec.k_mult = parse_k_mult(std::getenv("SYLVIX_BLOSSOM_K_MULT"));
    dec.intra_par = parse_intra_par(std::getenv("SYLVIX_BLOSSOM_INTRA_PAR"), n_checks);
    dec.intra_pool = make_intra_pool(parse_intra_threads(std::getenv("SYLVIX_BLOSSOM_INTRA_THREADS")));
    return dec;
  } catch (const std::bad_alloc&) {
    return core::invalid_input(core::fmt(kMsgBlossomTooLarge, nq));
  } catch (const std::length_error&) {
    return core::invalid_input(core::fmt(kMsgBlossomTooLarge, nq));
  }
}

std::vector<uint8_t> blossom_decode(const BlossomDecoder& decoder, const MatchingGraph& graph,
                                    std::span<const uint8_t> syndrome) {
  std::vector<uint8_t> out(decoder.n_qubits, 0);
  decode_shot(decoder, graph, syndrome, out);
  return out;
}

void blossom_decode_into(const BlossomDecoder& decoder, std::span<const uint8_t> syndrome, std::span<uint8_t> out) {
  if (out.size() >= decoder.n_qubits) {
    decode_shot(decoder, decoder.graph, syndrome, out.first(decoder.n_qubits));
    return;
  }
  const std::vector<uint8_t> full = blossom_decode(decoder, decoder.graph, syndrome);
  std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(out.size()), out.begin());
}

void reweight(MatchingGraph& graph, std::span<const double> weights) {
  for (auto& list : graph.adjacency)
    for (MatchingAdjEntry& e : list)
      if (e.qubit < weights.size()) e.weight = weights[e.qubit];

  const uint64_t boundary = graph.boundary_qubits.size();
  if (graph.adjacency.size() <= boundary) return;
  graph.adjacency[boundary].clear();
  for (uint64_t c = 0; c < boundary; ++c) {
    const std::vector<uint32_t>& bq = graph.boundary_qubits[c];
    bool found = false;
    double h = 0.0;
    uint32_t best = kNoQubit;
    for (uint32_t q : bq) {
      if (q >= weights.size()) continue;
      if (!found || weights[q] < h) {
        found = true;
        h = weights[q];
        best = q;
      }
    }
    if (!found) continue;
    for (MatchingAdjEntry& e : graph.adjacency[c]) {
      if (e.node == boundary) {
        e.weight = h;
        e.qubit = best;
        break;
      }
    }
    graph.adjacency[boundary].push_back({c, h, best});
  }
  recompute_uniform(graph, weights);
}

core::Status set_blossom_weights(BlossomDecoder& decoder, std::span<const double> weights) {
  if (weights.size() != decoder.n_qubits)
    return core::invalid_input(core::fmt(kMsgSetWeightsCount, decoder.n_qubits, weights.size()));
  for (size_t q = 0; q < weights.size(); ++q)
    if (!std::isfinite(weights[q]) || weights[q] < 0.0)
      return core::invalid_input(core::fmt(kMsgSetWeightsValue, q, weights[q]));
  decoder.edge_weights.assign(weights.begin(), weights.end());
  reweight(decoder.graph, weights);
  return core::Status::success();
}

std::vector<uint8_t> blossom_batch_decode(const BlossomDecoder& decoder, const uint8_t* syndromes, size_t batch) {
  const size_t nq = decoder.n_qubits;
  const size_t nc = decoder.n_checks;
  std::vector<uint8_t> out(batch * nq, 0);
  if (batch == 0) return out;
  struct Ctx {
    const BlossomDecoder* decoder;
    const uint8_t* syndromes;
    uint8_t* out;
    size_t nq, nc;
  } ctx{&decoder, syndromes, out.data(), nq, nc};
  const Ctx* cp = &ctx;
  core::parallel_rows(batch, 1, [cp](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r)
      decode_shot(*cp->decoder, cp->decoder->graph, {cp->syndromes + r * cp->nc, cp->nc}, {cp->out + r * cp->nq, cp->nq});
  });
  return out;
}

core::Result<std::vector<uint8_t>> blossom_batch_decode_weighted(const BlossomDecoder& decoder,
                                                                 std::span<const uint8_t> syndromes,
                                                                 std::span<const double> weights, size_t batch) {
  const size_t nq = decoder.n_qubits;
  const size_t nc = decoder.n_checks;
  // A product that overflows cannot match any real length; report it saturated.
  auto product = [](size_t a, size_t b) {
    size_t p = 0;
    return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<size_t>::max() : p;
  };
  const size_t want_syndromes = product(batch, nc);
  if (syndromes.size() != want_syndromes)
    return core::invalid_input(core::fmt(kMsgWeightedSyndromeLength, syndromes.size(), want_syndromes));
  const size_t want_weights = product(batch, nq);
  if (weights.size() != want_weights)
    return core::invalid_input(core::fmt(kMsgWeightedWeightsLength, weights.size(), want_weights));
  for (size_t i = 0; i < weights.size(); ++i)
    if (!std::isfinite(weights[i]) || weights[i] < 0.0)
      return core::invalid_input(core::fmt(kMsgWeightedValue, i, weights[i]));

  std::vector<uint8_t> out(batch * nq, 0);
  if (batch == 0) return out;
  struct Ctx {
    const BlossomDecoder* decoder;
    const uint8_t* syndromes;
    const double* weights;
    uint8_t* out;
    size_t nq, nc;
  } ctx{&decoder, syndromes.data(), weights.data(), out.data(), nq, nc};
  const Ctx* cp = &ctx;
  core::parallel_rows(batch, 1, [cp](size_t begin, size_t end) {
    // One copy per task, reweighted in place for each of its shots.
    MatchingGraph local = cp->decoder->graph;
    for (size_t r = begin; r < end; ++r) {
      reweight(local, {cp->weights + r * cp->nq, cp->nq});
      decode_shot(*cp->decoder, local, {cp->syndromes + r * cp->nc, cp->nc}, {cp->out + r * cp->nq, cp->nq});
    }
  });
  return out;
}

}  // namespace sylvix::matching
