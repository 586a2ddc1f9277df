// Heap allocations made by this test process so far: a test proves that a grown scratch decodes
// without allocating by reading the count before and after.
// An allocation of exactly the set size (when non-zero) fails, so a test can make one chosen
// allocation inside a worker task throw.
#pragma once

#include <cstddef>

namespace sylvix::testing {
long allocation_count();
std::size_t allocated_bytes();  // requested by all allocations so far (frees not subtracted)
void fail_allocations_of_size(std::size_t size);  // 0 = none
}  // namespace sylvix::testing
