/*
 * Allocates decoder workspace in device memory, falling back to managed memory when the plain
 * device allocation is refused.
 */
#include "gpu/decoder_support.h"

#include <algorithm>

#include "core/format.h"

namespace sylvix::gpu {

core::Result<CUdeviceptr> alloc_device_or_managed(const DriverApi& api, uint64_t bytes, std::string_view name) {
  const size_t size = std::max<uint64_t>(bytes, 1);
  CUdeviceptr p = 0;
  const CUresult first = api.cuMemAlloc_v2(&p, size);
  if (first == kCudaSuccess) return p;
  p = 0;
  if (api.cuMemAllocManaged(&p, size, kMemAttachGlobal) == kCudaSuccess) return p;
  // When both calls refuse, the error reports the first call's code rather than the managed
  // allocation's.
  core::Status s = check(api, first, core::fmt("cuMemAlloc({})", name));
  return s.error();
}

}  // namespace sylvix::gpu
