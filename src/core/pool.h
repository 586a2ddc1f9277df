// The one process-wide worker pool (oneTBB work stealing, one worker per hardware thread by
// default, created on first use) and the row-chunking helper every batch path uses.
#pragma once

#include <cstddef>
#include <functional>

namespace sylvix::core {

// Calls body(begin, end) over disjoint chunks covering [0, n_rows), in parallel on the pool.
// No chunk is smaller than min_task rows except the last; results must not depend on the split.
// Blocks until every row is done. Exceptions must not escape `body`.
void parallel_rows(size_t n_rows, size_t min_task, const std::function<void(size_t, size_t)>& body);

// Number of workers the pool runs (hardware threads unless limited).
size_t pool_concurrency();

}  // namespace sylvix::core
