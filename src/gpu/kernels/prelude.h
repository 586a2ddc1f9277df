// Text put before every kernel file, in the GPU build (NVRTC, which has no standard headers by
// default) and in the host build of the tests' driver alike: fixed-width types and the constants
// the kernels share. Kernel files (*.cuh beside this one) are added to both builds by name, in
// name order; each keeps its helpers in a namespace of its own.
typedef unsigned char sx_u8;
typedef unsigned int sx_u32;
typedef unsigned long long sx_u64;

// 4294967295: no qubit, no node.
constexpr sx_u32 kSxNone = 0xFFFFFFFFu;
constexpr float kSxFloatMax = 3.402823466e+38f;
