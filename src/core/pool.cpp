#include "core/pool.h"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace sylvix::core {

namespace {

tbb::task_arena& pool() {
  // Created on first use and kept for the life of the process.
  static tbb::task_arena* arena = [] {
    auto* a = new tbb::task_arena(tbb::task_arena::automatic);
    a->initialize();
    return a;
  }();
  return *arena;
}

}  // namespace

size_t pool_concurrency() { return static_cast<size_t>(pool().max_concurrency()); }

void parallel_rows(size_t n_rows, size_t min_task, const std::function<void(size_t, size_t)>& body) {
  if (n_rows == 0) return;
  min_task = std::max<size_t>(min_task, 1);
  if (n_rows <= min_task) {
    body(0, n_rows);
    return;
  }
  // A range splits in halves only while it holds more than 2 * min_task - 1 rows, so every
  // chunk keeps at least min_task rows.
  const size_t grain = 2 * min_task - 1;
  pool().execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n_rows, grain),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); },
                      tbb::auto_partitioner());
  });
}

}  // namespace sylvix::core
