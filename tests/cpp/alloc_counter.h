// Heap allocations made by this test process so far: a test proves that a grown scratch decodes
// without allocating by reading the count before and after.
#pragma once

namespace sylvix::testing {
long allocation_count();
}  // namespace sylvix::testing
