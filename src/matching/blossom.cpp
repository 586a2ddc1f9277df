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
#include "matching/flood_matcher.h"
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

// ---- Graph index ----------------------------------------------------------------------------

struct HeapEntry {
  double dist;
  uint32_t node;
};
// Keyed by distance only: std heap functions build a max-heap, so "less" is "farther". The order
// among equal distances follows from the sequence of pushes and pops alone.
inline bool heap_after(const HeapEntry& a, const HeapEntry& b) { return a.dist > b.dist; }

// Full single-source search from the boundary node: breadth-first over unit steps when the graph
// is uniform, otherwise Dijkstra where a popped entry counts only while it is within the tolerance
// of the node's distance. Every shot on the graph starts from this tree, so it is kept with it.
void boundary_tree(const MatchingIndex& x, bool uniform, uint32_t source, std::vector<double>& dist,
                   std::vector<int64_t>& pred, std::vector<uint32_t>& pred_qubit) {
  const size_t n_nodes = x.offset.size() - 1;
  dist.assign(n_nodes, kInf);
  pred.assign(n_nodes, -1);
  pred_qubit.assign(n_nodes, kNoQubit);
  dist[source] = 0.0;
  if (uniform) {
    std::vector<uint32_t> queue;
    queue.reserve(n_nodes);
    queue.push_back(source);
    for (size_t head = 0; head < queue.size(); ++head) {
      const uint32_t m = queue[head];
      for (uint32_t e = x.offset[m]; e < x.offset[m + 1]; ++e) {
        const uint32_t v = x.node[e];
        if (dist[v] != kInf) continue;
        dist[v] = dist[m] + 1.0;
        pred[v] = m;
        pred_qubit[v] = x.qubit[e];
        queue.push_back(v);
      }
    }
    return;
  }
  std::vector<HeapEntry> heap;
  heap.push_back({0.0, source});
  // With non-negative weights every node is processed at most once; more means a negative
  // weight made a cycle that would otherwise keep the search improving forever.
  size_t processed = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), heap_after);
    const HeapEntry top = heap.back();
    heap.pop_back();
    const uint32_t m = top.node;
    if (!(top.dist <= dist[m] + kTolerance)) continue;
    if (++processed > n_nodes) return;
    for (uint32_t e = x.offset[m]; e < x.offset[m + 1]; ++e) {
      const uint32_t v = x.node[e];
      const double next = top.dist + x.weight[e];
      if (!(next < dist[v] - kTolerance)) continue;
      dist[v] = next;
      pred[v] = m;
      pred_qubit[v] = x.qubit[e];
      heap.push_back({next, v});
      std::push_heap(heap.begin(), heap.end(), heap_after);
    }
  }
}

// The flooding matcher's copy of the index: unit steps on a uniform graph, otherwise the weights
// scaled so that the largest fills the matcher's range (at most 65536 steps per unit). A check's
// boundary edge is the boundary node's entry for it (a check's own entry towards the boundary may
// be missing or stale after a reweight), so every edge has both of its slots.
void build_flood(MatchingIndex& x, bool uniform) {
  FloodGraph& f = x.flood;
  f = FloodGraph{};
  x.flood_qubit.clear();
  const size_t n_nodes = x.offset.size() - 1;
  if (n_nodes == 0) return;
  const uint32_t b = static_cast<uint32_t>(n_nodes - 1);
  // An infinite (or NaN) weight is no edge: no search ever relaxes it.
  auto usable = [](double w) { return w < std::numeric_limits<double>::infinity(); };
  double largest = 0.0;
  for (const double w : x.weight) {
    if (w < 0.0) return;
    if (usable(w)) largest = std::max(largest, w);
  }
  const double scale = largest > 0.0 ? std::min(kFixedScale, static_cast<double>(kFloodMaxWeight) / largest) : 1.0;
  auto fixed = [&](double w) {
    return uniform ? 1u : static_cast<uint32_t>(std::min<int64_t>(std::llround(scale * w), kFloodMaxWeight));
  };
  f.n_nodes = static_cast<uint32_t>(n_nodes);
  f.offset.assign(n_nodes + 1, 0);
  for (uint32_t m = 0; m < b; ++m)
    for (uint32_t e = x.offset[m]; e < x.offset[m + 1]; ++e) f.offset[m + 1] += x.node[e] != b && usable(x.weight[e]);
  for (uint32_t e = x.offset[b]; e < x.offset[b + 1]; ++e) {
    if (!usable(x.weight[e])) continue;
    ++f.offset[x.node[e] + 1];
    ++f.offset[b + 1];
  }
  for (size_t m = 0; m < n_nodes; ++m) f.offset[m + 1] += f.offset[m];
  const uint64_t slots = f.offset[n_nodes];
  f.target.resize(slots);
  f.weight.resize(slots);
  x.flood_qubit.resize(slots);
  std::vector<uint64_t> fill(f.offset.begin(), f.offset.end() - 1);
  auto put = [&](uint32_t from, uint32_t to, double w, uint32_t q) {
    const uint64_t k = fill[from]++;
    f.target[k] = to;
    f.weight[k] = fixed(w);
    x.flood_qubit[k] = q;
  };
  for (uint32_t m = 0; m < b; ++m)
    for (uint32_t e = x.offset[m]; e < x.offset[m + 1]; ++e)
      if (x.node[e] != b && usable(x.weight[e])) put(m, x.node[e], x.weight[e], x.qubit[e]);
  for (uint32_t e = x.offset[b]; e < x.offset[b + 1]; ++e) {
    if (!usable(x.weight[e])) continue;
    put(x.node[e], b, x.weight[e], x.qubit[e]);
    put(b, x.node[e], x.weight[e], x.qubit[e]);
  }
  f.is_boundary.assign(n_nodes, 0);
  f.is_boundary[b] = 1;
}

void build_index(const MatchingGraph& g, MatchingIndex& x) {
  const size_t n_nodes = g.adjacency.size();
  x.offset.resize(n_nodes + 1);
  x.offset[0] = 0;
  size_t total = 0;
  for (size_t m = 0; m < n_nodes; ++m) {
    total += g.adjacency[m].size();
    x.offset[m + 1] = static_cast<uint32_t>(total);
  }
  x.node.resize(total);
  x.qubit.resize(total);
  x.weight.resize(total);
  size_t i = 0;
  for (const auto& list : g.adjacency) {
    for (const MatchingAdjEntry& e : list) {
      x.node[i] = static_cast<uint32_t>(e.node);
      x.qubit[i] = e.qubit;
      x.weight[i] = e.weight;
      ++i;
    }
  }
  build_flood(x, g.uniform);
  // Only the nearest-defect searches walk the boundary tree: a graph the flooding matcher takes
  // needs none, which keeps a reweight per shot (weighted batches) from paying for a search.
  x.boundary_dist.clear();
  x.boundary_pred.clear();
  x.boundary_pred_qubit.clear();
  if (n_nodes > 0 && x.flood.offset.empty())
    boundary_tree(x, g.uniform, static_cast<uint32_t>(n_nodes - 1), x.boundary_dist, x.boundary_pred,
                  x.boundary_pred_qubit);
}

bool index_matches(const MatchingGraph& g) {
  const size_t n = g.adjacency.size();
  return g.index.offset.size() == n + 1 &&
         (g.index.flood.offset.empty() ? g.index.boundary_dist.size() == n : g.index.flood.n_nodes == n);
}

// ---- Per-thread scratch -------------------------------------------------------------------

// State of one single-source search. A node belongs to the current search when its stamp equals
// the search's epoch, so nothing is reset between searches; dist, pred and pred_qubit are only
// read for such nodes.
struct SearchScratch {
  std::vector<uint32_t> seen;  // epoch of the search that reached the node
  std::vector<uint32_t> done;  // epoch of the Dijkstra search that popped the node
  std::vector<double> dist;
  std::vector<uint32_t> pred;
  std::vector<uint32_t> pred_qubit;
  std::vector<uint32_t> queue;
  std::vector<HeapEntry> heap;
  uint32_t epoch = 0;

  SearchScratch() { heap.reserve(kInitialListCapacity); }

  void ensure_nodes(size_t n_nodes) {
    if (seen.size() >= n_nodes) return;
    seen.resize(n_nodes, 0);
    done.resize(n_nodes, 0);
    dist.resize(n_nodes, kInf);
    pred.resize(n_nodes, 0);
    pred_qubit.resize(n_nodes, kNoQubit);
    queue.resize(n_nodes + 1);  // one spare slot for the branch-free enqueue
  }

  uint32_t next_epoch() {
    if (++epoch == 0) {
      std::fill(seen.begin(), seen.end(), 0u);
      std::fill(done.begin(), done.end(), 0u);
      epoch = 1;
    }
    return epoch;
  }
};

// Everything else one decode needs. node_to_defect is -1 everywhere between decodes. The
// nearest-defect records of defect d are rec_other / rec_dist [d * k, d * k + rec_count[d]), in
// discovery order; their paths are found again only for the matched pairs.
struct DecodeScratch {
  std::vector<uint32_t> defect_check;  // this shot's defects, in check order
  std::vector<double> bd;
  std::vector<int32_t> node_to_defect;
  std::vector<uint32_t> rec_other;
  std::vector<double> rec_dist;
  std::vector<uint32_t> rec_count;
  std::vector<uint32_t> bucket;  // candidate edges per smaller end, then their write positions
  std::vector<CandidateEdge> raw;
  std::vector<CandidateEdge> by_v;
  std::vector<uint8_t> parity;  // per check, for the verification
  std::vector<CandidateEdge> edges;
  std::vector<CandidateEdge> doubled;
  std::vector<uint64_t> virtual_vertices;
  std::vector<uint64_t> defect_vertices;
  std::vector<int64_t> mate;
  MatchingIndex fallback_index;  // for a graph whose index is missing
  FloodScratch flood;
  FloodResult matched;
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
  ~SearchLease() { t_search_scratch.items.push_back(std::move(scratch_)); }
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

// ---- Nearest-defect searches ----------------------------------------------------------------

// One nearest-defect search from `source`. Without a target it records (defect, distance) of
// up to k defects in pop order into other/dist and returns the count. With a target (a node whose
// record an earlier identical search made) it keeps predecessors, stops where that search made the
// record and flips the record's path into `c`; up to that point both searches run the same steps,
// so the path is the one the first search walked.
//
// Breadth-first (uniform graphs): pop order is discovery order, so the first k defects
// discovered are the records, each at the level it was discovered on. Only defects numbered
// `min_defect` or above are recorded (the others are walked through like any node).
template <bool kPath>
uint32_t nearest_bfs(const MatchingIndex& x, uint32_t source, uint32_t k, const int32_t* node_to_defect,
                     SearchScratch& s, uint32_t* other, double* dist_out, uint32_t target, std::span<uint8_t> c,
                     int32_t min_defect = 0) {
  const uint32_t ep = s.next_epoch();
  uint32_t* seen = s.seen.data();
  uint32_t* pred = s.pred.data();
  uint32_t* pred_qubit = s.pred_qubit.data();
  uint32_t* queue = s.queue.data();
  const uint32_t* offset = x.offset.data();
  const uint32_t* node = x.node.data();
  const uint32_t* qubit = x.qubit.data();
  seen[source] = ep;
  queue[0] = source;
  size_t tail = 1;
  size_t level_end = 1;
  double level = 0.0;  // of queue[head]
  uint32_t found = 0;
  for (size_t head = 0; head < tail; ++head) {
    if (head == level_end) {
      level += 1.0;
      level_end = tail;
    }
    const uint32_t m = queue[head];
    for (uint32_t e = offset[m]; e < offset[m + 1]; ++e) {
      const uint32_t v = node[e];
      if constexpr (kPath) {
        if (seen[v] == ep) continue;
        seen[v] = ep;
        queue[tail++] = v;
        pred[v] = m;
        pred_qubit[v] = qubit[e];
        if (v == target) {
          for (uint32_t y = v; y != source; y = pred[y])
            if (pred_qubit[y] < c.size()) c[pred_qubit[y]] ^= 1;
          return 0;
        }
      } else {
        // Branch-free enqueue: whether a neighbour is new is a coin toss, a new defect is rare.
        const bool fresh = seen[v] != ep;
        seen[v] = ep;
        queue[tail] = v;
        tail += fresh ? 1 : 0;
        const int32_t d = node_to_defect[v];
        if (fresh && d >= min_defect) {
          other[found] = static_cast<uint32_t>(d);
          dist_out[found] = level + 1.0;
          if (++found >= k) return found;
        }
      }
    }
  }
  return found;
}

// Dijkstra, keyed by distance only, with a popped-once byte: defects are recorded in pop order
// and the search stops at k records. A relaxation counts only when it improves by more than the
// tolerance.
template <bool kPath>
uint32_t nearest_dijkstra(const MatchingIndex& x, uint32_t source, uint32_t k, const int32_t* node_to_defect,
                          SearchScratch& s, uint32_t* other, double* dist_out, uint32_t target,
                          std::span<uint8_t> c) {
  const uint32_t ep = s.next_epoch();
  uint32_t* seen = s.seen.data();
  uint32_t* done = s.done.data();
  double* dist = s.dist.data();
  uint32_t* pred = s.pred.data();
  uint32_t* pred_qubit = s.pred_qubit.data();
  const uint32_t* offset = x.offset.data();
  const uint32_t* node = x.node.data();
  const uint32_t* qubit = x.qubit.data();
  const double* weight = x.weight.data();
  std::vector<HeapEntry>& heap = s.heap;
  heap.clear();
  seen[source] = ep;
  dist[source] = 0.0;
  heap.push_back({0.0, source});
  uint32_t found = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), heap_after);
    const HeapEntry top = heap.back();
    heap.pop_back();
    const uint32_t m = top.node;
    if (done[m] == ep) continue;
    done[m] = ep;
    if (m != source && node_to_defect[m] >= 0) {
      if constexpr (kPath) {
        if (m == target) {
          // A predecessor chain is at most one step per node long; the bound only matters for
          // negative weights, which can bend the chain into a cycle.
          size_t steps = 0;
          const size_t max_steps = x.offset.size() - 1;
          for (uint32_t y = m; y != source && steps < max_steps; y = pred[y], ++steps)
            if (pred_qubit[y] < c.size()) c[pred_qubit[y]] ^= 1;
          return 0;
        }
      } else {
        other[found] = static_cast<uint32_t>(node_to_defect[m]);
        dist_out[found] = top.dist;
        if (++found >= k) return found;
      }
    }
    for (uint32_t e = offset[m]; e < offset[m + 1]; ++e) {
      const uint32_t v = node[e];
      const double next = top.dist + weight[e];
      const double old = seen[v] == ep ? dist[v] : kInf;
      if (!(next < old - kTolerance)) continue;
      seen[v] = ep;
      dist[v] = next;
      if constexpr (kPath) {
        pred[v] = m;
        pred_qubit[v] = qubit[e];
      }
      heap.push_back({next, v});
      std::push_heap(heap.begin(), heap.end(), heap_after);
    }
  }
  return found;
}

// What a nearest-defect search task needs; shared read-only by the tasks of one shot except
// for the record slices of defect d, which only the task of defect d writes.
struct SearchJob {
  const MatchingIndex* index;
  bool uniform;
  const uint32_t* defect_check;
  const int32_t* node_to_defect;
  uint32_t* rec_other;
  double* rec_dist;
  uint32_t* rec_count;
  uint32_t k;
  size_t n_nodes;
  size_t n_defects;
  bool all_pairs;  // k reaches every other defect
};

void run_search(const SearchJob& job, size_t d, SearchScratch& s) {
  uint32_t* other = job.rec_other + d * job.k;
  double* dist = job.rec_dist + d * job.k;
  const uint32_t source = job.defect_check[d];
  if (!job.uniform) {
    job.rec_count[d] = nearest_dijkstra<false>(*job.index, source, job.k, job.node_to_defect, s, other, dist, 0, {});
  } else if (job.all_pairs) {
    // Every search records every reachable defect, at a hop count that is the same seen from
    // either end; the pair's record from the lower-numbered defect is the one that counts.
    const auto from = static_cast<int32_t>(d) + 1;
    const auto wanted = static_cast<uint32_t>(job.n_defects - d - 1);
    job.rec_count[d] =
        wanted == 0 ? 0 : nearest_bfs<false>(*job.index, source, wanted, job.node_to_defect, s, other, dist, 0, {}, from);
  } else {
    job.rec_count[d] = nearest_bfs<false>(*job.index, source, job.k, job.node_to_defect, s, other, dist, 0, {});
  }
}

void run_search_task(void* ctx, size_t d) {
  const auto& job = *static_cast<const SearchJob*>(ctx);
  SearchLease lease(job.n_nodes);
  run_search(job, d, *lease);
}

// Flips the path of the record that the search from `source` made for the node `target`.
void flip_record_path(const SearchJob& job, uint32_t source, uint32_t target, SearchScratch& s, std::span<uint8_t> c) {
  if (job.uniform)
    nearest_bfs<true>(*job.index, source, job.k, job.node_to_defect, s, nullptr, nullptr, target, c);
  else
    nearest_dijkstra<true>(*job.index, source, job.k, job.node_to_defect, s, nullptr, nullptr, target, c);
}

// ---- Helpers ------------------------------------------------------------------------------

// round(S * x) with halves away from zero, saturating.
int64_t to_fixed(double x) {
  const double v = kFixedScale * x;
  if (std::isnan(v)) return kMaxFixedWeight;
  if (v >= static_cast<double>(kMaxFixedWeight)) return kMaxFixedWeight;
  if (v <= -static_cast<double>(kMaxFixedWeight)) return -kMaxFixedWeight;
  // llround without the library call: v - trunc(v) is exact, so the half test is too.
  const double t = std::trunc(v);
  const double frac = v - t;
  return static_cast<int64_t>(t) + (frac >= 0.5 ? 1 : 0) - (frac <= -0.5 ? 1 : 0);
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
  const uint64_t* offsets = checks.offsets.data();
  const uint32_t* qubits = checks.qubits.data();
  const uint8_t* c = correction.data();
  for (size_t j = 0; j < n_checks; ++j) {
    uint8_t parity = 0;
    for (uint64_t i = offsets[j]; i < offsets[j + 1]; ++i) {
      const uint32_t q = qubits[i];
      if (q < n_qubits) parity ^= c[q];
    }
    if (parity != (syndrome[j] & 1u)) return false;
  }
  return true;
}

// reproduces() for a correction of 0/1 bytes, from the checks of its flipped qubits: the
// parity of every check gathered in `parity`, then compared with the syndrome at once.
bool reproduces_sparse(const BlossomDecoder& dec, std::span<const uint8_t> correction, std::span<const uint8_t> syndrome,
                       std::vector<uint8_t>& parity) {
  const size_t nq = correction.size();
  if (dec.qubit_check_offset.size() != nq + 1 || syndrome.size() != dec.check_to_qubits.n_checks())
    return reproduces(dec.check_to_qubits, dec.n_qubits, correction, syndrome);
  parity.assign(syndrome.size(), 0);
  const uint8_t* c = correction.data();
  const uint32_t* offset = dec.qubit_check_offset.data();
  const uint32_t* checks = dec.qubit_checks.data();
  size_t q = 0;
  for (; q < nq; ++q) {
    if ((q & 7) == 0 && q + 8 <= nq) {
      uint64_t word;
      std::memcpy(&word, c + q, sizeof word);
      if (word == 0) {
        q += 7;
        continue;
      }
    }
    if (c[q] == 0) continue;
    for (uint32_t i = offset[q]; i < offset[q + 1]; ++i) parity[checks[i]] ^= 1;
  }
  // A syndrome byte means its lowest bit.
  uint8_t differ = 0;
  const uint8_t* sy = syndrome.data();
  for (size_t i = 0; i < syndrome.size(); ++i) differ |= static_cast<uint8_t>(parity[i] ^ sy[i]);
  return (differ & 1u) == 0;
}

// Flips the qubits from `node` to the boundary node along the boundary tree's predecessors.
void walk_to_boundary(const MatchingIndex& x, uint64_t node, uint64_t boundary, std::span<uint8_t> c) {
  size_t steps = 0;
  const size_t max_steps = x.boundary_pred.size();
  for (int64_t y = static_cast<int64_t>(node); y != -1 && static_cast<uint64_t>(y) != boundary && steps < max_steps;
       y = x.boundary_pred[static_cast<size_t>(y)], ++steps) {
    const uint32_t q = x.boundary_pred_qubit[static_cast<size_t>(y)];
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

// Candidate edges sorted by (u, v) with one edge per pair, the cheapest: what sorting by
// (u, v, weight) and dropping repeated pairs leaves. Two counting sorts (by v, then stably by u)
// bring the copies of a pair together.
void sort_unique_edges(DecodeScratch& ds, uint64_t n_vertices) {
  std::vector<CandidateEdge>& raw = ds.raw;
  std::vector<CandidateEdge>& out = ds.edges;
  out.clear();
  if (raw.size() < 2) {
    out.assign(raw.begin(), raw.end());
    return;
  }
  // Often already in order (every pair recorded from its lower end, in increasing order).
  bool in_order = true;
  for (size_t i = 1; i < raw.size() && in_order; ++i)
    in_order = raw[i - 1].u < raw[i].u || (raw[i - 1].u == raw[i].u && raw[i - 1].v < raw[i].v);
  if (in_order) {
    out.assign(raw.begin(), raw.end());
    return;
  }
  std::vector<uint32_t>& bucket = ds.bucket;
  std::vector<CandidateEdge>& by_v = ds.by_v;
  by_v.resize(raw.size());
  out.resize(raw.size());
  bucket.assign(n_vertices + 1, 0);
  for (const CandidateEdge& e : raw) ++bucket[e.v + 1];
  for (uint64_t v = 0; v < n_vertices; ++v) bucket[v + 1] += bucket[v];
  for (const CandidateEdge& e : raw) by_v[bucket[e.v]++] = e;
  bucket.assign(n_vertices + 1, 0);
  for (const CandidateEdge& e : by_v) ++bucket[e.u + 1];
  for (uint64_t u = 0; u < n_vertices; ++u) bucket[u + 1] += bucket[u];
  for (const CandidateEdge& e : by_v) out[bucket[e.u]++] = e;
  size_t write = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const CandidateEdge e = out[i];
    if (write > 0 && out[write - 1].u == e.u && out[write - 1].v == e.v) {
      if (e.weight < out[write - 1].weight) out[write - 1].weight = e.weight;
      continue;
    }
    out[write++] = e;
  }
  out.resize(write);
}

// Matching by the nearest-defect searches and the exact matcher on their candidate pairs: for
// graphs the flooding matcher cannot take (negative weights).
void match_by_searches(const BlossomDecoder& dec, const MatchingGraph& g, const MatchingIndex& index_ref,
                       DecodeScratch& ds, std::span<uint8_t> out) {
  const MatchingIndex* index = &index_ref;
  const uint64_t n_def = ds.defect_check.size();
  const size_t n_nodes = g.adjacency.size();
  const uint64_t boundary = dec.n_checks;
  const uint64_t k = blossom_neighbor_count(dec, n_def);

  // Boundary distances, from the tree kept with the graph.
  ds.bd.assign(n_def, kInf);
  bool any_boundary = false;
  if (dec.has_boundary) {
    for (uint64_t d = 0; d < n_def; ++d) {
      ds.bd[d] = index->boundary_dist[ds.defect_check[d]];
      if (std::isfinite(ds.bd[d])) any_boundary = true;
    }
  }

  // Nearest-defect searches. A single defect has no other defect to find.
  if (ds.node_to_defect.size() < n_nodes) ds.node_to_defect.resize(n_nodes, -1);
  for (uint64_t d = 0; d < n_def; ++d) ds.node_to_defect[ds.defect_check[d]] = static_cast<int32_t>(d);
  ds.rec_count.assign(n_def, 0);
  if (ds.rec_other.size() < n_def * k) {
    ds.rec_other.resize(n_def * k);
    ds.rec_dist.resize(n_def * k);
  }
  SearchJob job{index,
                g.uniform,
                ds.defect_check.data(),
                ds.node_to_defect.data(),
                ds.rec_other.data(),
                ds.rec_dist.data(),
                ds.rec_count.data(),
                static_cast<uint32_t>(k),
                n_nodes,
                n_def,
                k + 1 == n_def};
  if (n_def == 1) {
    // nothing to find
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

  // Candidate edges; the boundary vertex is n_def.
  const bool odd = (n_def % 2) == 1;
  const uint64_t n_vertices = (odd && dec.has_boundary) ? n_def + 1 : n_def;
  {
    size_t most = n_def;
    for (uint64_t a = 0; a < n_def; ++a) most += ds.rec_count[a];
    ds.raw.resize(most);
    CandidateEdge* raw = ds.raw.data();
    size_t n_raw = 0;
    for (uint64_t a = 0; a < n_def; ++a) {
      const uint32_t* other = ds.rec_other.data() + a * k;
      const double* dist = ds.rec_dist.data() + a * k;
      const bool a_finite = any_boundary && std::isfinite(ds.bd[a]);
      for (uint32_t j = 0; j < ds.rec_count[a]; ++j) {
        const uint64_t b = other[j];
        double w = dist[j];
        if (a_finite && std::isfinite(ds.bd[b])) w = std::min(w, ds.bd[a] + ds.bd[b]);
        raw[n_raw++] = {std::min(a, b), std::max(a, b), to_fixed(w)};
      }
      if (odd && a_finite) raw[n_raw++] = {a, n_def, to_fixed(ds.bd[a])};
    }
    ds.raw.resize(n_raw);
  }
  sort_unique_edges(ds, n_vertices);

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

  // Correction. A record's path is found again by repeating the search that made it.
  {
    SearchLease search(n_nodes);
    for (uint64_t i = 0; i < n_def; ++i) {
      if (i >= ds.mate.size()) break;
      const int64_t mm = ds.mate[i];
      if (mm < 0 || static_cast<uint64_t>(mm) < i) continue;
      const auto m = static_cast<uint64_t>(mm);
      if (m >= n_def) {
        walk_to_boundary(*index, ds.defect_check[i], boundary, out);
        continue;
      }
      auto find = [&](uint64_t in, uint64_t who) -> int64_t {
        const uint32_t* other = ds.rec_other.data() + in * k;
        for (uint32_t j = 0; j < ds.rec_count[in]; ++j)
          if (other[j] == who) return static_cast<int64_t>(j);
        return -1;
      };
      uint64_t owner = i;
      uint64_t found = m;
      int64_t rec = find(i, m);
      if (rec < 0) {
        owner = m;
        found = i;
        rec = find(m, i);
      }
      const double direct = rec >= 0 ? ds.rec_dist[owner * k + static_cast<size_t>(rec)] : kInf;
      if (any_boundary && std::isfinite(ds.bd[i]) && std::isfinite(ds.bd[m]) && direct > ds.bd[i] + ds.bd[m]) {
        walk_to_boundary(*index, ds.defect_check[i], boundary, out);
        walk_to_boundary(*index, ds.defect_check[m], boundary, out);
      } else if (rec >= 0) {
        flip_record_path(job, ds.defect_check[owner], ds.defect_check[found], *search, out);
      }
    }
  }
  for (uint64_t d = 0; d < n_def; ++d) ds.node_to_defect[ds.defect_check[d]] = -1;
}

// The correction of one shot into `out` (n_qubits bytes, all zero on entry). A byte of the
// syndrome means its lowest bit; the low bits are only copied out for the rare fallbacks.
void decode_shot(const BlossomDecoder& dec, const MatchingGraph& g, std::span<const uint8_t> syndrome,
                 std::span<uint8_t> out, DecodeScratch& ds) {
  if (syndrome.size() != dec.n_checks) return;
  core::low_bit_defects(syndrome, ds.defect_check);
  if (ds.defect_check.empty()) return;

  if (g.adjacency.size() != dec.n_checks + 1) return;  // not a graph of this decoder
  const MatchingIndex* index = &g.index;
  if (!index_matches(g)) {
    build_index(g, ds.fallback_index);
    index = &ds.fallback_index;
  }
  if (!index->flood.offset.empty()) {
    // An unmatched defect (an odd component without boundary) leaves the syndrome unexplained,
    // which the verification below catches.
    flood_match(index->flood, ds.defect_check, ds.flood, ds.matched);
    for (const uint64_t slot : ds.matched.path_slots) {
      const uint32_t q = index->flood_qubit[slot];
      if (q < out.size()) out[q] ^= 1;
    }
  } else {
    match_by_searches(dec, g, *index, ds, out);
  }

  if (reproduces_sparse(dec, out, syndrome, ds.parity)) return;

  std::vector<uint8_t> low_bits;
  syndrome = core::low_bit_syndrome(syndrome, low_bits);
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

void decode_shot(const BlossomDecoder& dec, const MatchingGraph& g, std::span<const uint8_t> syndrome,
                 std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  DecodeLease lease;
  decode_shot(dec, g, syndrome, out, *lease);
}
}  // namespace

// ---- Public operations ----------------------------------------------------------------------


bool blossom_reproduces(const BlossomDecoder& decoder, std::span<const uint8_t> correction,
                        std::span<const uint8_t> syndrome, std::vector<uint8_t>& parity) {
  return reproduces_sparse(decoder, correction, syndrome, parity);
}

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

  const uint64_t nq = core::given_or_inferred_n_qubits(checks, n_qubits);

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
    uint64_t pair_edges = 0;
    for (size_t begin = 0; begin < incidence.size();) {
      size_t end = begin;
      while (end < incidence.size() && incidence[end].first == incidence[begin].first) ++end;
      const uint64_t k = end - begin;
      pair_edges += k * (k - 1) / 2;
      begin = end;
    }
    if (const uint64_t limit = core::pair_edge_limit(checks.n_entries()); pair_edges > limit) {
      return core::invalid_input(core::fmt(core::kMsgPairEdgesTooLarge, pair_edges, limit));
    }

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

    if (nq < std::numeric_limits<uint32_t>::max() && n_checks <= std::numeric_limits<uint32_t>::max() &&
        incidence.size() < std::numeric_limits<uint32_t>::max()) {
      dec.qubit_check_offset.assign(nq + 1, 0);
      dec.qubit_checks.resize(incidence.size());
      for (size_t i = 0; i < incidence.size(); ++i) {
        ++dec.qubit_check_offset[incidence[i].first + 1];
        dec.qubit_checks[i] = static_cast<uint32_t>(incidence[i].second);
      }
      for (uint64_t q = 0; q < nq; ++q) dec.qubit_check_offset[q + 1] += dec.qubit_check_offset[q];
    }

    g.adjacency.emplace_back();
    for (uint64_t c = 0; c < n_checks; ++c) {
      if (!has_boundary_qubit[c] || !std::isfinite(min_boundary[c])) continue;
      g.adjacency[c].push_back({n_checks, min_boundary[c], min_boundary_qubit[c]});
      g.adjacency[n_checks].push_back({c, min_boundary[c], min_boundary_qubit[c]});
      dec.has_boundary = true;
    }
    g.uniform = uniform;
    build_index(g, g.index);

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
  build_index(graph, graph.index);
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
    DecodeLease lease;  // rows of `out` start zeroed
    for (size_t r = begin; r < end; ++r)
      decode_shot(*cp->decoder, cp->decoder->graph, {cp->syndromes + r * cp->nc, cp->nc}, {cp->out + r * cp->nq, cp->nq},
                  *lease);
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
    // One copy per task, reweighted in place for each of its shots. Only the lists are copied:
    // reweight derives the index anew.
    const MatchingGraph& own = cp->decoder->graph;
    MatchingGraph local{own.adjacency, own.boundary_qubits, own.uniform, {}};
    for (size_t r = begin; r < end; ++r) {
      reweight(local, {cp->weights + r * cp->nq, cp->nq});
      decode_shot(*cp->decoder, local, {cp->syndromes + r * cp->nc, cp->nc}, {cp->out + r * cp->nq, cp->nq});
    }
  });
  return out;
}

}  // namespace sylvix::matching
