/*
 * Tests the thread pool's row chunking and polled jobs, and the shared/exclusive access counter
 * and thread affinity used by the Python layer. Chunks must cover each row once and be no shorter
 * than the minimum task size. A polled job runs once, and the cancel poll runs only on the calling
 * thread. Shared and exclusive holds must never overlap, even under contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/pool.h"
#include "python/access.h"

namespace sylvix {
namespace {

TEST(Pool, ChunksCoverEveryRowOnceAndRespectTheMinimumTaskSize) {
  for (size_t n : {0u, 1u, 7u, 64u, 1000u, 10007u}) {
    for (size_t min_task : {1u, 3u, 64u, 5000u}) {
      // The counters are atomic because chunks run at once on several threads; the chunk list is
      // guarded by mu.
      std::vector<std::atomic<int>> hits(n);
      std::mutex mu;
      std::vector<std::pair<size_t, size_t>> chunks;
      core::parallel_rows(n, min_task, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
        std::lock_guard<std::mutex> lock(mu);
        chunks.emplace_back(b, e);
      });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << min_task << " row " << i;
      for (auto [b, e] : chunks) {
        // Every chunk, including the last, must hold at least min_task rows, or all n rows when n
        // is smaller than min_task.
        EXPECT_GE(e - b, std::min(min_task, n)) << "chunk [" << b << ", " << e << ") of " << n;
      }
    }
  }
  EXPECT_GE(core::pool_concurrency(), 1u);
}

TEST(Pool, PolledJobsRunOnceAndOnlyTheCallerPolls) {
  struct Polls {
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> count{0}, foreign{0};
    // 1 << 30 is out of reach in the first loop, so there the poll never asks for a stop.
    int fire_at = 1 << 30;
  };
  auto poll = [](void* ctx) {
    auto* p = static_cast<Polls*>(ctx);
    if (std::this_thread::get_id() != p->caller) p->foreign.fetch_add(1);
    // Asks for a stop once the poll has been called fire_at times in total. It also counts any
    // call made off the caller's thread.
    return p->count.fetch_add(1) + 1 >= p->fire_at;
  };
  for (size_t n : {0u, 1u, 2u, 7u, 40u}) {
    Polls polls;
    const core::Cancel cancel{poll, &polls};
    std::vector<std::atomic<int>> hits(n);
    core::run_jobs_polled(
        n,
        [&](size_t i, const core::Cancel& stop) {
          hits[i].fetch_add(1);
          // With fire_at out of reach, no job may ever see a stop request.
          EXPECT_FALSE(stop.requested());
        },
        &cancel);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << n << " job " << i;
    EXPECT_EQ(polls.foreign.load(), 0);
  }

  // A poll that fires reaches every running job through `stop`; jobs not started are skipped.
  Polls polls;
  // The third poll asks for a stop, so the request arrives while started jobs are still spinning.
  polls.fire_at = 3;
  const core::Cancel cancel{poll, &polls};
  std::atomic<int> started{0}, saw_stop{0};
  core::run_jobs_polled(
      50,
      [&](size_t, const core::Cancel& stop) {
        started.fetch_add(1);
        // Each job waits up to about two seconds for the stop to reach it, which bounds the test's
        // run time.
        for (int spin = 0; spin < 2000 && !stop.requested(); ++spin) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        saw_stop.fetch_add(stop.requested() ? 1 : 0);
      },
      &cancel);
  EXPECT_EQ(polls.foreign.load(), 0);
  EXPECT_GE(started.load(), 1);
  // No more jobs start than the pool's concurrency: once the stop fires, jobs not yet started are
  // skipped.
  EXPECT_LE(started.load(), static_cast<int>(core::pool_concurrency()));
  // Every job that started must have seen the stop request before it returned.
  EXPECT_EQ(saw_stop.load(), started.load());
}

TEST(Access, SharedAccessesStackAndExclusiveNeedsNoHolder) {
  py::AccessCounter c;
  ASSERT_TRUE(c.try_shared());
  ASSERT_TRUE(c.try_shared());
  // While any shared hold remains, an exclusive hold is refused.
  EXPECT_FALSE(c.try_exclusive());  // "Already borrowed"
  c.release_shared();
  c.release_shared();
  ASSERT_TRUE(c.try_exclusive());
  EXPECT_FALSE(c.try_shared());     // "Already mutably borrowed"
  EXPECT_FALSE(c.try_exclusive());
  c.release_exclusive();
  EXPECT_TRUE(c.try_shared());
  c.release_shared();
  // state() is back to 0 once every hold has been released.
  EXPECT_EQ(c.state(), 0);
}

TEST(Access, ConcurrentSharedAndExclusiveNeverOverlap) {
  py::AccessCounter c;
  std::atomic<int> readers{0}, writers{0}, violations{0};
  auto worker = [&](bool exclusive) {
    for (int i = 0; i < 20000; ++i) {
      if (exclusive ? c.try_exclusive() : c.try_shared()) {
        // A holder bumps its own counter and reads the other. A writer must be alone (w == 1, r ==
        // 0), and a reader must see no writer.
        int w = exclusive ? writers.fetch_add(1) + 1 : writers.load();
        int r = exclusive ? readers.load() : readers.fetch_add(1) + 1;
        if ((exclusive && (w != 1 || r != 0)) || (!exclusive && w != 0)) violations.fetch_add(1);
        if (exclusive) {
          writers.fetch_sub(1);
          c.release_exclusive();
        } else {
          readers.fetch_sub(1);
          c.release_shared();
        }
      }
    }
  };
  // One exclusive and two shared workers contend, so shared holds may overlap each other while
  // each is tested against the writer.
  std::thread a(worker, true), b(worker, false), d(worker, false);
  a.join();
  b.join();
  d.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(c.state(), 0);
}

TEST(Access, ThreadAffinityKnowsItsOwner) {
  py::ThreadAffinity aff;
  EXPECT_TRUE(aff.on_owner_thread());
  bool other = true;
  // aff was created on the main thread, so another thread is not its owner.
  std::thread([&] { other = aff.on_owner_thread(); }).join();
  EXPECT_FALSE(other);
}

}  // namespace
}  // namespace sylvix
