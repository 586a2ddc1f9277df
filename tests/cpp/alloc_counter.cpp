// Replaces every plain and nothrow form of the global allocation functions, so that allocation
// and release always pair up, and counts allocations and the bytes they ask for.
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// The counters are relaxed atomics because only their totals matter. Threads may allocate while a
// test reads them, and no other memory is ordered by these reads.
std::atomic<long> g_allocations{0};
std::atomic<std::size_t> g_bytes{0};
std::atomic<std::size_t> g_fail_size{0};

// Every request is counted before the failure check, so a refused allocation still adds one to
// allocation_count and its size to allocated_bytes.
void* counted_alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  const std::size_t fail = g_fail_size.load(std::memory_order_relaxed);
  // A fail size of zero turns injection off. Otherwise only an exact match fails: with 48 set, a
  // 48-byte request returns null while 40 or 56 succeed.
  if (fail != 0 && size == fail) return nullptr;
  // malloc(0) may return null, which operator new would turn into bad_alloc. Requesting one byte
  // instead gives zero-size new a real pointer.
  return std::malloc(size ? size : 1);
}
}  // namespace

long sylvix::testing::allocation_count() { return g_allocations.load(std::memory_order_relaxed); }
std::size_t sylvix::testing::allocated_bytes() { return g_bytes.load(std::memory_order_relaxed); }
void sylvix::testing::fail_allocations_of_size(std::size_t size) { g_fail_size.store(size, std::memory_order_relaxed); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// A null from counted_alloc, whether from real exhaustion or the injected size, becomes
// std::bad_alloc here. The nothrow form instead hands the null back.
void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
// The array forms forward to the scalar forms, so each array allocation is counted once and
// follows the same failure rule.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
// Every delete form calls free because every new form ends in malloc. The sized forms ignore the
// size they are given.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
