#include "core/pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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

namespace {

// Shared with the helpers the pool may start late: they find no job left and only touch this.
struct JobState {
  std::atomic<bool> stop{false};
  size_t n_jobs = 0;
  const std::function<void(size_t, const Cancel&)>* job = nullptr;
  std::mutex mu;  // guards next, started and finished
  std::condition_variable cv;
  size_t next = 0;
  size_t started = 0;
  size_t finished = 0;
};

bool stop_flag(void* ctx) { return static_cast<JobState*>(ctx)->stop.load(std::memory_order_relaxed); }

struct CallerPoll {
  JobState* state;
  const Cancel* cancel;
};

bool caller_poll(void* ctx) {
  auto* c = static_cast<CallerPoll*>(ctx);
  if (!c->state->stop.load(std::memory_order_relaxed) && c->cancel && c->cancel->requested()) {
    c->state->stop.store(true, std::memory_order_relaxed);
  }
  return c->state->stop.load(std::memory_order_relaxed);
}

// Takes jobs until none is left. `started` is counted under the lock before a job runs, so the
// caller, which waits for finished == started once the jobs are gone, never misses one.
void take_jobs(JobState& s, const Cancel& stop) {
  for (;;) {
    size_t i;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      i = s.next++;
      if (i >= s.n_jobs) return;
      if (s.stop.load(std::memory_order_relaxed)) continue;  // skipped, never started
      ++s.started;
    }
    (*s.job)(i, stop);
    {
      std::lock_guard<std::mutex> lock(s.mu);
      ++s.finished;
    }
    s.cv.notify_all();
  }
}

}  // namespace

void run_jobs_polled(size_t n_jobs, const std::function<void(size_t, const Cancel&)>& job, const Cancel* cancel) {
  if (n_jobs == 0) return;
  auto state = std::make_shared<JobState>();
  state->n_jobs = n_jobs;
  state->job = &job;
  const size_t helpers = std::min(n_jobs, pool_concurrency()) - 1;
  for (size_t h = 0; h < helpers; ++h) {
    pool().enqueue([state] { take_jobs(*state, Cancel{&stop_flag, state.get()}); });
  }
  CallerPoll poll{state.get(), cancel};
  take_jobs(*state, Cancel{&caller_poll, &poll});
  std::unique_lock<std::mutex> lock(state->mu);
  while (state->finished < state->started) {
    state->cv.wait_for(lock, std::chrono::milliseconds(5));
    lock.unlock();
    caller_poll(&poll);
    lock.lock();
  }
}

}  // namespace sylvix::core
