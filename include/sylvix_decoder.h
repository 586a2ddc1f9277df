/*
 * C interface to the Union-Find decoder of sylvix_decoder_v3.
 *
 * A decoder is built once from a flat array of parity checks and is read-only afterwards, so
 * one decoder handle may be shared by any number of threads. Syndromes are one byte per check
 * (bit 0 is read); corrections are one byte per qubit, every byte written 0 or 1.
 *
 * No function unwinds into the caller: failures are status codes or NULL handles.
 * sylvix_decode_fast and sylvix_decode_fast_batch record a message for the calling thread on
 * failure and clear it on success; sylvix_last_error_message reads it.
 */
#ifndef SYLVIX_DECODER_H
#define SYLVIX_DECODER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(SYLVIX_BUILDING_CAPI)
#define SYLVIX_API __declspec(dllexport)
#else
#define SYLVIX_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define SYLVIX_API __attribute__((visibility("default")))
#else
#define SYLVIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the decode functions. */
#define SYLVIX_OK 0
#define SYLVIX_ERR_NULL (-1)     /* a required pointer was NULL (also: internal failure, with a message) */
#define SYLVIX_ERR_LENGTH (-2)   /* a buffer length does not match the decoder */
#define SYLVIX_ERR_OVERFLOW (-3) /* a buffer size does not fit size_t */

/* Hyperedge policies of sylvix_fast_decoder_create_ex. */
#define SYLVIX_HYPEREDGE_REJECT 0u
#define SYLVIX_HYPEREDGE_BEST_EFFORT_VERIFIED 1u

/*
 * Builds a decoder from n_checks * check_weight qubit indices, row-major (check i is
 * checks[i * check_weight] .. checks[(i + 1) * check_weight - 1]), over n_qubits qubits.
 * A qubit in more than two checks is refused. Same as sylvix_fast_decoder_create_ex with
 * policy 0. Returns NULL on any failure (NULL checks, no checks, check_weight 0, an index
 * >= n_qubits or equal to 4294967295, n_qubits above 4294967295, too large a size);
 * the last error message is left as it was.
 */
SYLVIX_API void* sylvix_fast_decoder_create(const uint32_t* checks, size_t n_checks, size_t check_weight,
                                            size_t n_qubits);

/*
 * As sylvix_fast_decoder_create, with a hyperedge policy: 0 refuses qubits in more than two
 * checks, 1 splits them into pairwise edges and verifies every correction against the
 * syndrome (repairing it by an exact GF(2) solve). Any other policy returns NULL.
 */
SYLVIX_API void* sylvix_fast_decoder_create_ex(const uint32_t* checks, size_t n_checks, size_t check_weight,
                                               size_t n_qubits, uint32_t hyperedge_policy);

/* Frees a decoder handle. NULL is ignored; freeing twice is undefined. */
SYLVIX_API void sylvix_fast_decoder_free(void* decoder);

/*
 * Creates a working-memory handle for sylvix_decode_fast_handle. It may serve any decoder,
 * one call at a time. Returns NULL only when memory for the handle itself cannot be had.
 */
SYLVIX_API void* sylvix_create_scratch(void);

/* Frees a scratch handle. NULL is ignored. */
SYLVIX_API void sylvix_free_scratch(void* scratch);

/*
 * Decodes one syndrome (syndrome_len must equal n_checks) into correction (correction_len
 * must equal n_qubits). Returns SYLVIX_OK and clears the last error, or SYLVIX_ERR_NULL /
 * SYLVIX_ERR_LENGTH with a message; on failure the correction is not touched.
 */
SYLVIX_API int32_t sylvix_decode_fast(const void* decoder, const uint8_t* syndrome, size_t syndrome_len,
                                      uint8_t* correction, size_t correction_len);

/*
 * Decodes batch_size syndromes packed in batch_size * n_checks bytes into batch_size * n_qubits
 * bytes at corrections_out (shot i into row i), spread over the worker pool; the caller waits.
 * A batch of 0 writes nothing. Returns SYLVIX_OK and clears the last error, or
 * SYLVIX_ERR_NULL / SYLVIX_ERR_OVERFLOW with a message.
 */
SYLVIX_API int32_t sylvix_decode_fast_batch(const void* decoder, const uint8_t* syndromes, size_t batch_size,
                                            uint8_t* corrections_out);

/*
 * Decodes one syndrome with the caller's scratch into correction (n_qubits bytes written).
 * Allocates nothing once the scratch has grown to the largest decoder it served. Returns
 * SYLVIX_OK, SYLVIX_ERR_NULL if any pointer is NULL, or SYLVIX_ERR_LENGTH if syndrome_len
 * differs from n_checks. Never reads or writes the last error message.
 */
SYLVIX_API int32_t sylvix_decode_fast_handle(const void* decoder, const uint8_t* syndrome, size_t syndrome_len,
                                             void* scratch, uint8_t* correction);

/*
 * The calling thread's last error message, or NULL when there is none. The text stays valid
 * until the next call of this function on the same thread or the thread's exit.
 */
SYLVIX_API const char* sylvix_last_error_message(void);

#ifdef __cplusplus
}
#endif

#endif /* SYLVIX_DECODER_H */
