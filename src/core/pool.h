// The one process-wide worker pool (oneTBB work stealing, one worker per hardware thread by
// default, created on first use) and the row-chunking helper every batch path uses.
#pragma once

#include <cstddef>
#include <functional>

#include "core/cancel.h"

namespace sylvix::core {

// Calls body(begin, end) over disjoint chunks covering [0, n_rows), in parallel on the pool.
// No chunk is smaller than min_task rows except the last; results must not depend on the split.
// Blocks until every row is done. Exceptions must not escape `body`.
void parallel_rows(size_t n_rows, size_t min_task, const std::function<void(size_t, size_t)>& body);

// Runs job(i, stop) once for every i in [0, n_jobs), on the pool's workers and the calling
// thread. Only the calling thread ever polls `cancel` (a poll may call back into an interpreter):
// between its own jobs' polls and, once no job is left to start, every few milliseconds while it
// waits. When a poll fires, `stop` fires for every job and jobs not yet started are skipped.
// Returns after every started job has returned. Exceptions must not escape `job`.
void run_jobs_polled(size_t n_jobs, const std::function<void(size_t, const Cancel&)>& job, const Cancel* cancel);

// Number of workers the pool runs (hardware threads unless limited).
size_t pool_concurrency();

}  // namespace sylvix::core
