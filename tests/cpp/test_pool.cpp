#include <gtest/gtest.h>

#include <atomic>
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
        EXPECT_GE(e - b, std::min(min_task, n)) << "chunk [" << b << ", " << e << ") of " << n;
      }
    }
  }
  EXPECT_GE(core::pool_concurrency(), 1u);
}

TEST(Access, SharedAccessesStackAndExclusiveNeedsNoHolder) {
  py::AccessCounter c;
  ASSERT_TRUE(c.try_shared());
  ASSERT_TRUE(c.try_shared());
  EXPECT_FALSE(c.try_exclusive());  // "Already borrowed"
  c.release_shared();
  c.release_shared();
  ASSERT_TRUE(c.try_exclusive());
  EXPECT_FALSE(c.try_shared());     // "Already mutably borrowed"
  EXPECT_FALSE(c.try_exclusive());
  c.release_exclusive();
  EXPECT_TRUE(c.try_shared());
  c.release_shared();
  EXPECT_EQ(c.state(), 0);
}

TEST(Access, ConcurrentSharedAndExclusiveNeverOverlap) {
  py::AccessCounter c;
  std::atomic<int> readers{0}, writers{0}, violations{0};
  auto worker = [&](bool exclusive) {
    for (int i = 0; i < 20000; ++i) {
      if (exclusive ? c.try_exclusive() : c.try_shared()) {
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
  std::thread([&] { other = aff.on_owner_thread(); }).join();
  EXPECT_FALSE(other);
}

}  // namespace
}  // namespace sylvix
