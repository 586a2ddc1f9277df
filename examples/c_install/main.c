/* Decodes one syndrome of a 5-qubit repetition code with the installed C library. */
#include <stdio.h>
#include <stdint.h>

#include <sylvix_decoder.h>

int main(void) {
  /* Four checks of weight 2 on five qubits: check i reads qubits i and i + 1. */
  const uint32_t checks[] = {0, 1, 1, 2, 2, 3, 3, 4};
  void* decoder = sylvix_fast_decoder_create(checks, 4, 2, 5);
  if (!decoder) {
    fprintf(stderr, "cannot build the decoder\n");
    return 1;
  }
  const uint8_t syndrome[4] = {0, 1, 1, 0}; /* qubit 2 flipped */
  uint8_t correction[5] = {0};
  if (sylvix_decode_fast(decoder, syndrome, 4, correction, 5) != SYLVIX_OK) {
    fprintf(stderr, "decode failed: %s\n", sylvix_last_error_message());
    sylvix_fast_decoder_free(decoder);
    return 1;
  }
  printf("correction:");
  for (int q = 0; q < 5; ++q) printf(" %d", correction[q]);
  printf("\n");
  sylvix_fast_decoder_free(decoder);
  return correction[2] == 1 ? 0 : 1;
}
