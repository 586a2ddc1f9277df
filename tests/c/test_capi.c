/*
 * The C interface seen from a C99 caller: only the public header, linked against
 * libsylvix_decoder. Exits non-zero when any check fails; the last line reads
 * "N passed, N failed".
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sylvix_decoder.h"

static int g_passed = 0;
static int g_failed = 0;

static void check_at(int ok, const char* what, const char* file, int line) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    fprintf(stderr, "%s:%d: FAILED: %s\n", file, line, what);
  }
}
#define CHECK(cond) check_at((cond) ? 1 : 0, #cond, __FILE__, __LINE__)

static void check_str_at(const char* got, const char* want, const char* file, int line) {
  int ok = got != NULL && want != NULL ? strcmp(got, want) == 0 : got == want;
  if (!ok) fprintf(stderr, "  got:  %s\n  want: %s\n", got ? got : "(null)", want ? want : "(null)");
  check_at(ok, "message equals", file, line);
}
#define CHECK_STR(got, want) check_str_at((got), (want), __FILE__, __LINE__)

static int all_equal(const uint8_t* buf, size_t n, uint8_t value) {
  size_t i;
  for (i = 0; i < n; ++i)
    if (buf[i] != value) return 0;
  return 1;
}

/* Flat checks of fixed width: returns 1 when the correction's parity on every check equals
 * bit 0 of the syndrome byte. */
static int reproduces(const uint32_t* checks, size_t n_checks, size_t weight, const uint8_t* syndrome,
                      const uint8_t* correction) {
  size_t c, k;
  for (c = 0; c < n_checks; ++c) {
    unsigned parity = 0;
    for (k = 0; k < weight; ++k) parity ^= correction[checks[c * weight + k]] & 1u;
    if (parity != (syndrome[c] & 1u)) return 0;
  }
  return 1;
}

static int is_binary(const uint8_t* buf, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i)
    if (buf[i] > 1) return 0;
  return 1;
}

/* Small deterministic generator so that runs repeat exactly. */
static uint64_t g_rng = 0x9E3779B97F4A7C15ull;
static uint32_t next_rand(void) {
  g_rng ^= g_rng << 13;
  g_rng ^= g_rng >> 7;
  g_rng ^= g_rng << 17;
  return (uint32_t)(g_rng >> 32);
}

/* Repetition chain: qubit q sits in checks q - 1 and q; the two end qubits reach the boundary. */
static const uint32_t kChain[] = {0, 1, 1, 2, 2, 3};
enum { kChainChecks = 3, kChainQubits = 4 };

/* Qubit 0 in all three weight-3 checks: a hyperedge that only policy 1 accepts. */
static const uint32_t kHyper[] = {0, 1, 2, 0, 3, 4, 0, 5, 6};
enum { kHyperChecks = 3, kHyperQubits = 7 };

/* Ring of length kRingChecks: check i = {i, i + 1 mod n}. Built at run time. */
enum { kRingChecks = 40, kRingQubits = 40 };
static uint32_t g_ring[2 * kRingChecks];
static void build_ring(void) {
  uint32_t i;
  for (i = 0; i < kRingChecks; ++i) {
    g_ring[2 * i] = i;
    g_ring[2 * i + 1] = (i + 1) % kRingChecks;
  }
}

/* Leaves a known failure message on the calling thread. */
static void provoke_null_error(const void* decoder) {
  uint8_t corr[kChainQubits];
  CHECK(sylvix_decode_fast(decoder, NULL, kChainChecks, corr, kChainQubits) == SYLVIX_ERR_NULL);
}
static const char* const kNullSyndromeMsg =
    "sylvix_decode_fast: null pointer (decoder=false, syndrome=true, correction=false)";

static void test_chain_expected_corrections(void) {
  static const uint8_t syndromes[2][kChainChecks] = {{0, 1, 0}, {1, 1, 0}};
  static const uint8_t expected[2][kChainQubits] = {{1, 1, 0, 0}, {0, 1, 0, 0}};
  void* dec = sylvix_fast_decoder_create(kChain, kChainChecks, 2, kChainQubits);
  int i;
  CHECK(dec != NULL);
  if (!dec) return;
  for (i = 0; i < 2; ++i) {
    uint8_t corr[kChainQubits];
    memset(corr, 0xAA, sizeof corr);
    CHECK(sylvix_decode_fast(dec, syndromes[i], kChainChecks, corr, kChainQubits) == SYLVIX_OK);
    CHECK(memcmp(corr, expected[i], kChainQubits) == 0);
  }
  /* Every syndrome of the chain is reachable, so every correction must reproduce it. */
  for (i = 0; i < 8; ++i) {
    uint8_t syn[kChainChecks] = {(uint8_t)(i & 1), (uint8_t)((i >> 1) & 1), (uint8_t)((i >> 2) & 1)};
    uint8_t corr[kChainQubits];
    memset(corr, 0xAA, sizeof corr);
    CHECK(sylvix_decode_fast(dec, syn, kChainChecks, corr, kChainQubits) == SYLVIX_OK);
    CHECK(is_binary(corr, kChainQubits));
    CHECK(reproduces(kChain, kChainChecks, 2, syn, corr));
  }
  /* The empty syndrome needs no flip. */
  {
    uint8_t syn[kChainChecks] = {0, 0, 0};
    uint8_t corr[kChainQubits];
    memset(corr, 0xAA, sizeof corr);
    CHECK(sylvix_decode_fast(dec, syn, kChainChecks, corr, kChainQubits) == SYLVIX_OK);
    CHECK(all_equal(corr, kChainQubits, 0));
  }
  sylvix_fast_decoder_free(dec);
}

static void test_given_n_qubits_covers_unused_qubits(void) {
  /* Qubits 4 and 5 are in no check: the correction still has six bytes, the last two zero. */
  void* dec = sylvix_fast_decoder_create(kChain, kChainChecks, 2, 6);
  uint8_t syn[kChainChecks] = {0, 1, 0};
  uint8_t corr[6];
  CHECK(dec != NULL);
  if (!dec) return;
  memset(corr, 0xAA, sizeof corr);
  CHECK(sylvix_decode_fast(dec, syn, kChainChecks, corr, kChainQubits) == SYLVIX_ERR_LENGTH);
  CHECK(sylvix_decode_fast(dec, syn, kChainChecks, corr, 6) == SYLVIX_OK);
  CHECK(reproduces(kChain, kChainChecks, 2, syn, corr));
  CHECK(corr[4] == 0 && corr[5] == 0);
  sylvix_fast_decoder_free(dec);
}

static void test_create_rejects_bad_input(void) {
  static const uint32_t out_of_range[] = {0, 1, 1, 4};
  static const uint32_t reserved[] = {0, 1, 1, 0xFFFFFFFFu};
  void* dec;
  /* Nothing set yet on this thread. */
  CHECK(sylvix_last_error_message() == NULL);

  CHECK(sylvix_fast_decoder_create_ex(kChain, kChainChecks, 2, kChainQubits, 2) == NULL);
  CHECK(sylvix_fast_decoder_create_ex(kChain, kChainChecks, 2, kChainQubits, 0xFFFFFFFFu) == NULL);
  CHECK(sylvix_fast_decoder_create_ex(kChain, 0, 2, kChainQubits, 0) == NULL);
  CHECK(sylvix_fast_decoder_create(kChain, 0, 2, kChainQubits) == NULL);
  CHECK(sylvix_fast_decoder_create(kChain, kChainChecks, 0, kChainQubits) == NULL);
  CHECK(sylvix_fast_decoder_create(NULL, kChainChecks, 2, kChainQubits) == NULL);
  CHECK(sylvix_fast_decoder_create_ex(NULL, kChainChecks, 2, kChainQubits, 1) == NULL);
  CHECK(sylvix_fast_decoder_create(out_of_range, 2, 2, 4) == NULL);
  CHECK(sylvix_fast_decoder_create(reserved, 2, 2, 4) == NULL);
  /* Too few qubits for the indices used. */
  CHECK(sylvix_fast_decoder_create(kChain, kChainChecks, 2, 3) == NULL);
  CHECK(sylvix_fast_decoder_create(kChain, kChainChecks, 2, 0) == NULL);
  /* A product that does not fit size_t must be refused before anything is read. */
  CHECK(sylvix_fast_decoder_create(kChain, SIZE_MAX, 2, kChainQubits) == NULL);
  CHECK(sylvix_fast_decoder_create(kChain, 2, SIZE_MAX / 2 + 1, kChainQubits) == NULL);
  if (sizeof(size_t) > sizeof(uint32_t)) {
    CHECK(sylvix_fast_decoder_create(kChain, kChainChecks, 2, (size_t)UINT32_MAX + 1u) == NULL);
  }
  /* Policy 0 (and the plain create) refuse a qubit in three checks; policy 1 accepts it. */
  CHECK(sylvix_fast_decoder_create(kHyper, kHyperChecks, 3, kHyperQubits) == NULL);
  CHECK(sylvix_fast_decoder_create_ex(kHyper, kHyperChecks, 3, kHyperQubits, 0) == NULL);
  dec = sylvix_fast_decoder_create_ex(kHyper, kHyperChecks, 3, kHyperQubits, 1);
  CHECK(dec != NULL);
  sylvix_fast_decoder_free(dec);

  /* None of the failures above wrote a message. */
  CHECK(sylvix_last_error_message() == NULL);
}

static void test_create_failure_keeps_last_error(void) {
  static const uint32_t out_of_range[] = {0, 1, 1, 4};
  void* dec = sylvix_fast_decoder_create(kChain, kChainChecks, 2, kChainQubits);
  CHECK(dec != NULL);
  if (!dec) return;
  provoke_null_error(dec);
  CHECK(sylvix_fast_decoder_create(out_of_range, 2, 2, 4) == NULL);
  CHECK(sylvix_fast_decoder_create_ex(kChain, kChainChecks, 2, kChainQubits, 2) == NULL);
  CHECK_STR(sylvix_last_error_message(), kNullSyndromeMsg);
  /* A successful create leaves it too. */
  {
    void* other = sylvix_fast_decoder_create(kChain, kChainChecks, 2, kChainQubits);
    CHECK(other != NULL);
    sylvix_fast_decoder_free(other);
  }
  CHECK_STR(sylvix_last_error_message(), kNullSyndromeMsg);
  {
    uint8_t syn[kChainChecks] = {0, 0, 0};
    uint8_t corr[kChainQubits];
    CHECK(sylvix_decode_fast(dec, syn, kChainChecks, corr, kChainQubits) == SYLVIX_OK);
    CHECK(sylvix_last_error_message() == NULL);
  }
  sylvix_fast_decoder_free(dec);
}

static void test_decode_fast_errors(void) {
  void* dec = sylvix_fast_decoder_create(kChain, kChainChecks, 2, kChainQubits);
  uint8_t syn[kChainChecks] = {0, 1, 0};
  uint8_t corr[kChainQubits];
  const char* msg;
  CHECK(dec != NULL);
  if (!dec) return;

  memset(corr, 0xAA, sizeof corr);
  CHECK(sylvix_decode_fast(dec, NULL, kChainChecks, corr, kChainQubits) == SYLVIX_ERR_NULL);
  CHECK_STR(sylvix_last_error_message(), kNullSyndromeMsg);
  CHECK(all_equal(corr, kChainQubits, 0xAA));

  /* Each flag tells which pointer was NULL. */
  CHECK(sylvix_decode_fast(NULL, syn, kChainChecks, corr, kChainQubits) == SYLVIX_ERR_NULL);
  CHECK_STR(sylvix_last_error_message(),
            "sylvix_decode_fast: null pointer (decoder=true, syndrome=false, correction=false)");
  CHECK(sylvix_decode_fast(dec, syn, kChainChecks, NULL, kChainQubits) == SYLVIX_ERR_NULL);
  CHECK_STR(sylvix_last_error_message(),
            "sylvix_decode_fast: null pointer (decoder=false, syndrome=false, correction=true)");
  CHECK(sylvix_decode_fast(NULL, NULL, 0, NULL, 0) == SYLVIX_ERR_NULL);
  CHECK_STR(sylvix_last_error_message(),
            "sylvix_decode_fast: null pointer (decoder=true, syndrome=true, correction=true)");

  /* Lengths: either one wrong is a mismatch, and the message carries all four values. */
  CHECK(sylvix_decode_fast(dec, syn, 2, corr, kChainQubits) == SYLVIX_ERR_LENGTH);
  CHECK_STR(sylvix_last_error_message(),
            "sylvix_decode_fast: length mismatch (syndrome_len=2 != n_checks=3, or correction_len=4 != n_qubits=4)");
  CHECK(sylvix_decode_fast(dec, syn, kChainChecks, corr, 5) == SYLVIX_ERR_LENGTH);
  CHECK_STR(sylvix_last_error_message(),
            "sylvix_decode_fast: length mismatch (syndrome_len=3 != n_checks=3, or correction_len=5 != n_qubits=4)");
  CHECK(sylvix_decode_fast(dec, syn, SIZE_MAX, corr, 0) == SYLVIX_ERR_LENGTH);
  msg = sylvix_last_error_message();
  {
    char want[200];
    snprintf(want, sizeof want,
             "sylvix_decode_fast: length mismatch (syndrome_len=%llu != n_checks=3, or correction_len=0 != n_qubits=4)",
             (unsigned long long)SIZE_MAX);
    CHECK_STR(msg, want);
  }
  CHECK(all_equal(corr, kChainQubits, 0xAA));

  /* Success after a failure clears the message. */
  CHECK(sylvix_decode_fast(dec, syn, kChainChecks, corr, kChainQubits) == SYLVIX_OK);
  CHECK(sylvix_last_error_message() == NULL);
  sylvix_fast_decoder_free(dec);
}

static void test_message_pointer_lifetime(void) {
  void* dec = sylvix_fast_decoder_create(kChain, kChainChecks, 2, kChainQubits);
  void* scratch = sylvix_create_scratch();
  uint8_t syn[kChainChecks] = {1, 1, 0};
  uint8_t corr[kChainQubits];
  const char* held;
  CHECK(dec != NULL && scratch != NULL);
  if (!dec || !scratch) return;
  provoke_null_error(dec);
  held = sylvix_last_error_message();
  CHECK_STR(held, kNullSyndromeMsg);
  /* Other calls, even one that clears the message, leave the handed-out text intact. */
  CHECK(sylvix_decode_fast_handle(dec, syn, kChainChecks, scratch, corr) == SYLVIX_OK);
  sylvix_fast_decoder_free(sylvix_fast_decoder_create(kChain, kChainChecks, 2, kChainQubits));
  CHECK(sylvix_decode_fast(dec, syn, kChainChecks, corr, kChainQubits) == SYLVIX_OK);
  CHECK_STR(held, kNullSyndromeMsg);
  CHECK(sylvix_last_error_message() == NULL);

  /* Asking twice gives the same text both times. */
  provoke_null_error(dec);
  CHECK_STR(sylvix_last_error_message(), kNullSyndromeMsg);
  CHECK_STR(sylvix_last_error_message(), kNullSyndromeMsg);
  sylvix_free_scratch(scratch);
  sylvix_fast_decoder_free(dec);
}

static void test_batch(void) {
  void* chain = sylvix_fast_decoder_create(kChain, kChainChecks, 2, kChainQubits);
  void* ring = sylvix_fast_decoder_create(g_ring, kRingChecks, 2, kRingQubits);
  uint8_t syn[8 * kChainChecks];
  uint8_t out[8 * kChainQubits];
  int i;
  CHECK(chain != NULL && ring != NULL);
  if (!chain || !ring) return;

  /* Batch of zero: success, nothing written, message cleared. */
  provoke_null_error(chain);
  memset(out, 0xAA, sizeof out);
  CHECK(sylvix_decode_fast_batch(chain, syn, 0, out) == SYLVIX_OK);
  CHECK(all_equal(out, sizeof out, 0xAA));
  CHECK(sylvix_last_error_message() == NULL);

  /* All eight chain syndromes in one batch equal their single decodes. */
  for (i = 0; i < 8; ++i) {
    syn[i * kChainChecks + 0] = (uint8_t)(i & 1);
    syn[i * kChainChecks + 1] = (uint8_t)((i >> 1) & 1);
    syn[i * kChainChecks + 2] = (uint8_t)((i >> 2) & 1);
  }
  memset(out, 0xAA, sizeof out);
  CHECK(sylvix_decode_fast_batch(chain, syn, 8, out) == SYLVIX_OK);
  for (i = 0; i < 8; ++i) {
    uint8_t single[kChainQubits];
    CHECK(sylvix_decode_fast(chain, syn + i * kChainChecks, kChainChecks, single, kChainQubits) == SYLVIX_OK);
    CHECK(memcmp(single, out + i * kChainQubits, kChainQubits) == 0);
  }

  /* Many random shots on a larger code: every row equals its single decode and reproduces
   * the syndrome (a ring has even-parity syndromes only, so draw errors, not syndromes). */
  {
    enum { kShots = 300 };
    uint8_t* rsyn = malloc((size_t)kShots * kRingChecks);
    uint8_t* rout = malloc((size_t)kShots * kRingQubits + 1);
    int mismatches = 0, unfaithful = 0, s;
    CHECK(rsyn != NULL && rout != NULL);
    if (rsyn && rout) {
      for (s = 0; s < kShots; ++s) {
        uint8_t* row = rsyn + (size_t)s * kRingChecks;
        uint32_t q;
        memset(row, 0, kRingChecks);
        for (q = 0; q < kRingQubits; ++q) {
          if (next_rand() % 100 < 8) {
            row[q] ^= 1;                      /* check q contains qubit q */
            row[(q + kRingChecks - 1) % kRingChecks] ^= 1; /* and check q - 1 */
          }
        }
      }
      provoke_null_error(chain);
      memset(rout, 0xAA, (size_t)kShots * kRingQubits + 1);
      CHECK(sylvix_decode_fast_batch(ring, rsyn, kShots, rout) == SYLVIX_OK);
      CHECK(sylvix_last_error_message() == NULL);
      CHECK(rout[(size_t)kShots * kRingQubits] == 0xAA); /* nothing past the last row */
      for (s = 0; s < kShots; ++s) {
        uint8_t single[kRingQubits];
        const uint8_t* row = rsyn + (size_t)s * kRingChecks;
        CHECK(sylvix_decode_fast(ring, row, kRingChecks, single, kRingQubits) == SYLVIX_OK);
        if (memcmp(single, rout + (size_t)s * kRingQubits, kRingQubits) != 0) ++mismatches;
        if (!reproduces(g_ring, kRingChecks, 2, row, single) || !is_binary(single, kRingQubits)) ++unfaithful;
      }
      CHECK(mismatches == 0);
      CHECK(unfaithful == 0);
    }
    free(rsyn);
    free(rout);
  }
  sylvix_fast_decoder_free(ring);
  sylvix_fast_decoder_free(chain);
}

static void test_batch_errors(void) {
  void* dec = sylvix_fast_decoder_create(kChain, kChainChecks, 2, kChainQubits);
  uint8_t syn[kChainChecks] = {0, 1, 0};
  uint8_t out[kChainQubits];
  char want[200];
  CHECK(dec != NULL);
  if (!dec) return;
  memset(out, 0xAA, sizeof out);

  CHECK(sylvix_decode_fast_batch(dec, NULL, 1, out) == SYLVIX_ERR_NULL);
  CHECK_STR(sylvix_last_error_message(),
            "sylvix_decode_fast_batch: null pointer (decoder=false, syndromes=true, corrections_out=false)");
  CHECK(sylvix_decode_fast_batch(NULL, syn, 1, NULL) == SYLVIX_ERR_NULL);
  CHECK_STR(sylvix_last_error_message(),
            "sylvix_decode_fast_batch: null pointer (decoder=true, syndromes=false, corrections_out=true)");
  /* Null pointers are reported even for an empty batch. */
  CHECK(sylvix_decode_fast_batch(dec, syn, 0, NULL) == SYLVIX_ERR_NULL);
  CHECK_STR(sylvix_last_error_message(),
            "sylvix_decode_fast_batch: null pointer (decoder=false, syndromes=false, corrections_out=true)");

  /* SIZE_MAX shots of 3 checks overflow the syndrome size. */
  CHECK(sylvix_decode_fast_batch(dec, syn, SIZE_MAX, out) == SYLVIX_ERR_OVERFLOW);
  snprintf(want, sizeof want, "sylvix_decode_fast_batch: batch_size %llu * n_checks 3 overflows usize",
           (unsigned long long)SIZE_MAX);
  CHECK_STR(sylvix_last_error_message(), want);
  /* SIZE_MAX / 4 + 1 shots fit 3 checks each but not 4 qubits each. */
  CHECK(sylvix_decode_fast_batch(dec, syn, SIZE_MAX / 4 + 1, out) == SYLVIX_ERR_OVERFLOW);
  snprintf(want, sizeof want, "sylvix_decode_fast_batch: batch_size %llu * n_qubits 4 overflows usize",
           (unsigned long long)(SIZE_MAX / 4 + 1));
  CHECK_STR(sylvix_last_error_message(), want);
  CHECK(all_equal(out, sizeof out, 0xAA));

  CHECK(sylvix_decode_fast_batch(dec, syn, 1, out) == SYLVIX_OK);
  CHECK(sylvix_last_error_message() == NULL);
  CHECK(out[0] == 1 && out[1] == 1 && out[2] == 0 && out[3] == 0);
  sylvix_fast_decoder_free(dec);
}

static void test_handle_path(void) {
  void* chain = sylvix_fast_decoder_create(kChain, kChainChecks, 2, kChainQubits);
  void* ring = sylvix_fast_decoder_create(g_ring, kRingChecks, 2, kRingQubits);
  void* hyper = sylvix_fast_decoder_create_ex(kHyper, kHyperChecks, 3, kHyperQubits, 1);
  void* scratch = sylvix_create_scratch();
  int round, differ = 0;
  CHECK(chain != NULL && ring != NULL && hyper != NULL && scratch != NULL);
  if (!chain || !ring || !hyper || !scratch) return;

  /* One scratch serves three decoders of different sizes, interleaved, and agrees with the
   * allocating path every time. */
  for (round = 0; round < 200; ++round) {
    uint8_t syn[kRingChecks];
    uint8_t a[kRingQubits], b[kRingQubits];
    const void* dec;
    size_t nc, nq, i;
    switch (round % 3) {
      case 0: dec = chain; nc = kChainChecks; nq = kChainQubits; break;
      case 1: dec = ring; nc = kRingChecks; nq = kRingQubits; break;
      default: dec = hyper; nc = kHyperChecks; nq = kHyperQubits; break;
    }
    for (i = 0; i < nc; ++i) syn[i] = (uint8_t)(next_rand() % 4 == 0);
    if (dec == ring) { /* keep the ring syndrome even so that it is reachable */
      unsigned par = 0;
      for (i = 0; i < nc; ++i) par ^= syn[i];
      syn[0] ^= (uint8_t)par;
    }
    memset(a, 0xAA, sizeof a);
    memset(b, 0x55, sizeof b);
    CHECK(sylvix_decode_fast_handle(dec, syn, nc, scratch, a) == SYLVIX_OK);
    CHECK(sylvix_decode_fast(dec, syn, nc, b, nq) == SYLVIX_OK);
    if (memcmp(a, b, nq) != 0) ++differ;
    if (nq < kRingQubits) CHECK(a[nq] == 0xAA); /* only n_qubits bytes written */
  }
  CHECK(differ == 0);

  /* Errors: NULLs give -1, a wrong syndrome length -2; neither writes or touches the message. */
  {
    uint8_t syn[kChainChecks] = {0, 1, 0};
    uint8_t corr[kChainQubits];
    memset(corr, 0xAA, sizeof corr);
    provoke_null_error(chain);
    CHECK(sylvix_decode_fast_handle(NULL, syn, kChainChecks, scratch, corr) == SYLVIX_ERR_NULL);
    CHECK(sylvix_decode_fast_handle(chain, NULL, kChainChecks, scratch, corr) == SYLVIX_ERR_NULL);
    CHECK(sylvix_decode_fast_handle(chain, syn, kChainChecks, NULL, corr) == SYLVIX_ERR_NULL);
    CHECK(sylvix_decode_fast_handle(chain, syn, kChainChecks, scratch, NULL) == SYLVIX_ERR_NULL);
    CHECK(sylvix_decode_fast_handle(chain, syn, 2, scratch, corr) == SYLVIX_ERR_LENGTH);
    CHECK(sylvix_decode_fast_handle(chain, syn, 4, scratch, corr) == SYLVIX_ERR_LENGTH);
    CHECK(all_equal(corr, kChainQubits, 0xAA));
    CHECK_STR(sylvix_last_error_message(), kNullSyndromeMsg);
    /* A successful handle decode leaves the message too. */
    CHECK(sylvix_decode_fast_handle(chain, syn, kChainChecks, scratch, corr) == SYLVIX_OK);
    CHECK(corr[0] == 1 && corr[1] == 1 && corr[2] == 0 && corr[3] == 0);
    CHECK_STR(sylvix_last_error_message(), kNullSyndromeMsg);
    CHECK(sylvix_decode_fast(chain, syn, kChainChecks, corr, kChainQubits) == SYLVIX_OK);
  }
  sylvix_free_scratch(scratch);
  sylvix_fast_decoder_free(hyper);
  sylvix_fast_decoder_free(ring);
  sylvix_fast_decoder_free(chain);
}

static void test_split_hyperedge_decoder(void) {
  void* dec = sylvix_fast_decoder_create_ex(kHyper, kHyperChecks, 3, kHyperQubits, 1);
  void* scratch = sylvix_create_scratch();
  uint8_t batch_syn[8 * kHyperChecks];
  uint8_t batch_out[8 * kHyperQubits];
  int i;
  CHECK(dec != NULL && scratch != NULL);
  if (!dec || !scratch) return;
  /* Every check owns private qubits, so all eight syndromes are reachable; each path must
   * reproduce each one. */
  for (i = 0; i < 8; ++i) {
    uint8_t syn[kHyperChecks] = {(uint8_t)(i & 1), (uint8_t)((i >> 1) & 1), (uint8_t)((i >> 2) & 1)};
    uint8_t a[kHyperQubits], b[kHyperQubits];
    memset(a, 0xAA, sizeof a);
    memset(b, 0xAA, sizeof b);
    CHECK(sylvix_decode_fast(dec, syn, kHyperChecks, a, kHyperQubits) == SYLVIX_OK);
    CHECK(sylvix_decode_fast_handle(dec, syn, kHyperChecks, scratch, b) == SYLVIX_OK);
    CHECK(is_binary(a, kHyperQubits));
    CHECK(reproduces(kHyper, kHyperChecks, 3, syn, a));
    CHECK(memcmp(a, b, kHyperQubits) == 0);
    memcpy(batch_syn + i * kHyperChecks, syn, kHyperChecks);
  }
  memset(batch_out, 0xAA, sizeof batch_out);
  CHECK(sylvix_decode_fast_batch(dec, batch_syn, 8, batch_out) == SYLVIX_OK);
  for (i = 0; i < 8; ++i) CHECK(reproduces(kHyper, kHyperChecks, 3, batch_syn + i * kHyperChecks,
                                           batch_out + i * kHyperQubits));
  sylvix_free_scratch(scratch);
  sylvix_fast_decoder_free(dec);
}

static void test_free_null_is_noop(void) {
  sylvix_fast_decoder_free(NULL);
  sylvix_free_scratch(NULL);
  CHECK(1); /* reaching here is the check */
}

/* Per-thread last error: a new thread starts without a message, and its own failure does not
 * show on the main thread. */
struct ThreadResult {
  const void* decoder;
  int saw_null_at_start;
  int own_message_ok;
};

static void* thread_body(void* arg) {
  struct ThreadResult* r = (struct ThreadResult*)arg;
  uint8_t syn[kChainChecks] = {0, 1, 0};
  const char* msg;
  r->saw_null_at_start = sylvix_last_error_message() == NULL;
  sylvix_decode_fast(r->decoder, syn, kChainChecks, NULL, kChainQubits);
  msg = sylvix_last_error_message();
  r->own_message_ok =
      msg != NULL &&
      strcmp(msg, "sylvix_decode_fast: null pointer (decoder=false, syndrome=false, correction=true)") == 0;
  return NULL;
}

static void test_last_error_is_per_thread(void) {
  void* dec = sylvix_fast_decoder_create(kChain, kChainChecks, 2, kChainQubits);
  struct ThreadResult r;
  pthread_t th;
  CHECK(dec != NULL);
  if (!dec) return;
  provoke_null_error(dec);
  r.decoder = dec;
  r.saw_null_at_start = 0;
  r.own_message_ok = 0;
  CHECK(pthread_create(&th, NULL, thread_body, &r) == 0);
  CHECK(pthread_join(th, NULL) == 0);
  CHECK(r.saw_null_at_start);
  CHECK(r.own_message_ok);
  CHECK_STR(sylvix_last_error_message(), kNullSyndromeMsg);
  sylvix_fast_decoder_free(dec);
}

/* Many threads share one decoder handle, each with its own scratch. */
struct SharedRun {
  const void* decoder;
  const uint8_t* syndromes;
  const uint8_t* expected;
  int n_shots;
  int mismatches;
};

static void* shared_body(void* arg) {
  struct SharedRun* r = (struct SharedRun*)arg;
  void* scratch = sylvix_create_scratch();
  int rep, s;
  r->mismatches = scratch == NULL;
  for (rep = 0; rep < 20 && scratch; ++rep) {
    for (s = 0; s < r->n_shots; ++s) {
      uint8_t corr[kRingQubits];
      if (sylvix_decode_fast_handle(r->decoder, r->syndromes + (size_t)s * kRingChecks, kRingChecks, scratch,
                                    corr) != SYLVIX_OK ||
          memcmp(corr, r->expected + (size_t)s * kRingQubits, kRingQubits) != 0)
        ++r->mismatches;
    }
  }
  sylvix_free_scratch(scratch);
  return NULL;
}

static void test_shared_decoder_across_threads(void) {
  enum { kShots = 50, kThreads = 4 };
  static uint8_t syn[kShots * kRingChecks];
  static uint8_t expected[kShots * kRingQubits];
  void* dec = sylvix_fast_decoder_create(g_ring, kRingChecks, 2, kRingQubits);
  struct SharedRun runs[kThreads];
  pthread_t th[kThreads];
  int s, t;
  CHECK(dec != NULL);
  if (!dec) return;
  for (s = 0; s < kShots; ++s) {
    uint8_t* row = syn + s * kRingChecks;
    uint32_t q;
    memset(row, 0, kRingChecks);
    for (q = 0; q < kRingQubits; ++q)
      if (next_rand() % 100 < 10) {
        row[q] ^= 1;
        row[(q + kRingChecks - 1) % kRingChecks] ^= 1;
      }
    CHECK(sylvix_decode_fast(dec, row, kRingChecks, expected + s * kRingQubits, kRingQubits) == SYLVIX_OK);
  }
  for (t = 0; t < kThreads; ++t) {
    runs[t].decoder = dec;
    runs[t].syndromes = syn;
    runs[t].expected = expected;
    runs[t].n_shots = kShots;
    runs[t].mismatches = -1;
    CHECK(pthread_create(&th[t], NULL, shared_body, &runs[t]) == 0);
  }
  for (t = 0; t < kThreads; ++t) {
    CHECK(pthread_join(th[t], NULL) == 0);
    CHECK(runs[t].mismatches == 0);
  }
  sylvix_fast_decoder_free(dec);
}

int main(void) {
  build_ring();
  /* Runs first: it checks that a fresh thread has no message. */
  test_create_rejects_bad_input();
  test_chain_expected_corrections();
  test_given_n_qubits_covers_unused_qubits();
  test_create_failure_keeps_last_error();
  test_decode_fast_errors();
  test_message_pointer_lifetime();
  test_batch();
  test_batch_errors();
  test_handle_path();
  test_split_hyperedge_decoder();
  test_free_null_is_noop();
  test_last_error_is_per_thread();
  test_shared_decoder_across_threads();
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
