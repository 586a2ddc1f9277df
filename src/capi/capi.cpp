// The nine exported C functions over the Union-Find core. A decoder handle is a heap-allocated
// DecodingGraph, a scratch handle a heap-allocated UfScratch. Every body catches everything:
// an exception must never unwind into a C caller.
#include "sylvix_decoder.h"

#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "core/format.h"
#include "core/utils.h"
#include "unionfind/batch.h"
#include "unionfind/uf_core.h"

namespace {

using sylvix::core::CheckList;
using sylvix::core::DecodingGraph;
using sylvix::core::HyperedgePolicy;
using sylvix::core::fmt;
using sylvix::uf::UfScratch;

inline constexpr const char* kMsgDecodeNull =
    "sylvix_decode_fast: null pointer (decoder={}, syndrome={}, correction={})";
inline constexpr const char* kMsgDecodeLength =
    "sylvix_decode_fast: length mismatch (syndrome_len={} != n_checks={}, or correction_len={} != n_qubits={})";
inline constexpr const char* kMsgBatchNull =
    "sylvix_decode_fast_batch: null pointer (decoder={}, syndromes={}, corrections_out={})";
inline constexpr const char* kMsgBatchChecksOverflow = "sylvix_decode_fast_batch: batch_size {} * n_checks {} overflows usize";
inline constexpr const char* kMsgBatchQubitsOverflow = "sylvix_decode_fast_batch: batch_size {} * n_qubits {} overflows usize";
inline constexpr const char* kMsgInternal = "sylvix: internal error: {}";
inline constexpr const char* kMsgContainedNul = "<error message contained NUL>";
inline constexpr const char* kMsgCopyFailed = "<error message could not be copied>";

// The message set by the last failing decode on this thread, and the NUL-terminated copy most
// recently handed out (kept apart so that clearing the message never frees a pointer a caller
// still holds).
thread_local std::optional<std::string> t_last_error;
thread_local std::string t_last_error_copy;

void clear_last_error() noexcept { t_last_error.reset(); }

// Formatting can run out of memory too; then the thread is left without a message rather
// than with a stale one.
template <class... Args>
void set_last_error(const char* tmpl, const Args&... args) noexcept {
  try {
    t_last_error = fmt(tmpl, args...);
  } catch (...) {
    t_last_error.reset();
  }
}

void set_internal_error(const std::exception& e) noexcept { set_last_error(kMsgInternal, e.what()); }
void set_internal_error() noexcept { set_last_error(kMsgInternal, "unknown exception"); }

bool mul_overflows(size_t a, size_t b, size_t* product) { return __builtin_mul_overflow(a, b, product); }

// Runs a decode; an exception becomes the internal-error message and status -1.
template <class F>
int32_t run_decode(F&& decode) noexcept {
  try {
    decode();
  } catch (const std::exception& e) {
    set_internal_error(e);
    return SYLVIX_ERR_NULL;
  } catch (...) {
    set_internal_error();
    return SYLVIX_ERR_NULL;
  }
  clear_last_error();
  return SYLVIX_OK;
}

const DecodingGraph& as_graph(const void* decoder) { return *static_cast<const DecodingGraph*>(decoder); }

}  // namespace

extern "C" {

SYLVIX_API void* sylvix_fast_decoder_create(const uint32_t* checks, size_t n_checks, size_t check_weight,
                                            size_t n_qubits) {
  return sylvix_fast_decoder_create_ex(checks, n_checks, check_weight, n_qubits, SYLVIX_HYPEREDGE_REJECT);
}

SYLVIX_API void* sylvix_fast_decoder_create_ex(const uint32_t* checks, size_t n_checks, size_t check_weight,
                                               size_t n_qubits, uint32_t hyperedge_policy) {
  // Creation failures are silent: NULL only, the thread's last error stays as it was.
  if (checks == nullptr) return nullptr;
  if (hyperedge_policy != SYLVIX_HYPEREDGE_REJECT && hyperedge_policy != SYLVIX_HYPEREDGE_BEST_EFFORT_VERIFIED)
    return nullptr;
  // A zero width gives no way to cut the flat array into checks.
  if (check_weight == 0) return nullptr;
  size_t n_entries = 0;
  if (mul_overflows(n_checks, check_weight, &n_entries)) return nullptr;
  if (n_qubits > std::numeric_limits<uint32_t>::max()) return nullptr;
  const HyperedgePolicy policy = hyperedge_policy == SYLVIX_HYPEREDGE_REJECT ? HyperedgePolicy::kReject
                                                                             : HyperedgePolicy::kBestEffortVerified;
  try {
    CheckList list;
    list.qubits.reserve(n_entries);
    list.offsets.reserve(n_checks + 1);
    for (size_t c = 0; c < n_checks; ++c)
      list.push_check(std::span<const uint32_t>(checks + c * check_weight, check_weight));
    auto built = sylvix::core::build_decoding_graph(list, static_cast<uint32_t>(n_qubits), policy);
    if (!built) return nullptr;
    return new DecodingGraph(std::move(built).value());
  } catch (...) {
    return nullptr;
  }
}

SYLVIX_API void sylvix_fast_decoder_free(void* decoder) { delete static_cast<DecodingGraph*>(decoder); }

SYLVIX_API void* sylvix_create_scratch(void) {
  // An empty scratch owns no arrays yet, so only the handle itself can fail to allocate.
  return new (std::nothrow) UfScratch();
}

SYLVIX_API void sylvix_free_scratch(void* scratch) { delete static_cast<UfScratch*>(scratch); }

SYLVIX_API int32_t sylvix_decode_fast(const void* decoder, const uint8_t* syndrome, size_t syndrome_len,
                                      uint8_t* correction, size_t correction_len) {
  if (decoder == nullptr || syndrome == nullptr || correction == nullptr) {
    set_last_error(kMsgDecodeNull, decoder == nullptr, syndrome == nullptr, correction == nullptr);
    return SYLVIX_ERR_NULL;
  }
  const DecodingGraph& graph = as_graph(decoder);
  if (syndrome_len != graph.n_checks || correction_len != graph.n_qubits) {
    set_last_error(kMsgDecodeLength, syndrome_len, graph.n_checks, correction_len, graph.n_qubits);
    return SYLVIX_ERR_LENGTH;
  }
  return run_decode([&] {
    UfScratch scratch;
    sylvix::uf::decode_verified(graph, std::span<const uint8_t>(syndrome, syndrome_len), scratch,
                                std::span<uint8_t>(correction, correction_len));
  });
}

SYLVIX_API int32_t sylvix_decode_fast_batch(const void* decoder, const uint8_t* syndromes, size_t batch_size,
                                            uint8_t* corrections_out) {
  if (decoder == nullptr || syndromes == nullptr || corrections_out == nullptr) {
    set_last_error(kMsgBatchNull, decoder == nullptr, syndromes == nullptr, corrections_out == nullptr);
    return SYLVIX_ERR_NULL;
  }
  const DecodingGraph& graph = as_graph(decoder);
  size_t unused = 0;
  if (mul_overflows(batch_size, graph.n_checks, &unused)) {
    set_last_error(kMsgBatchChecksOverflow, batch_size, graph.n_checks);
    return SYLVIX_ERR_OVERFLOW;
  }
  if (mul_overflows(batch_size, graph.n_qubits, &unused)) {
    set_last_error(kMsgBatchQubitsOverflow, batch_size, graph.n_qubits);
    return SYLVIX_ERR_OVERFLOW;
  }
  // The pool hands an exception thrown in a task back to this thread, so one handler covers all.
  return run_decode(
      [&] { sylvix::uf::parallel_batch_decode(graph, syndromes, graph.n_checks, batch_size, corrections_out, 1); });
}

SYLVIX_API int32_t sylvix_decode_fast_handle(const void* decoder, const uint8_t* syndrome, size_t syndrome_len,
                                             void* scratch, uint8_t* correction) {
  // The hot-loop entry point leaves the thread's last error alone, whatever happens.
  if (decoder == nullptr || syndrome == nullptr || scratch == nullptr || correction == nullptr)
    return SYLVIX_ERR_NULL;
  const DecodingGraph& graph = as_graph(decoder);
  if (syndrome_len != graph.n_checks) return SYLVIX_ERR_LENGTH;
  try {
    sylvix::uf::decode_verified(graph, std::span<const uint8_t>(syndrome, syndrome_len),
                                *static_cast<UfScratch*>(scratch), std::span<uint8_t>(correction, graph.n_qubits));
  } catch (...) {
    // Only allocation can fail here; the caller learns of it through the status alone.
    return SYLVIX_ERR_NULL;
  }
  return SYLVIX_OK;
}

SYLVIX_API const char* sylvix_last_error_message(void) {
  if (!t_last_error) return nullptr;
  const std::string& message = *t_last_error;
  try {
    if (message.find('\0') != std::string::npos) {
      t_last_error_copy = kMsgContainedNul;
    } else {
      t_last_error_copy = message;
    }
  } catch (...) {
    // Out of memory while copying: still report that an error is set.
    return kMsgCopyFailed;
  }
  return t_last_error_copy.c_str();
}

}  // extern "C"
