/* The footer walk on any tail: it must end, stay inside the tail and give
 * candidates that lie inside it. */
#include <stdlib.h>
#include <string.h>

#include "kdcrypto/kdcrypto.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > KDCRYPTO_TAIL_SIZE) return 0;
  /* A copy of exactly `size` bytes, so any read past it is caught. */
  uint8_t *tail = malloc(size ? size : 1);
  memcpy(tail, data, size);
  tolm_meta_crypto_t meta;
  size_t *candidates = NULL, count = 0;
  if (kdcrypto_walk_footer(tail, size, &meta, &candidates, &count) == KDCRYPTO_OK) {
    uint8_t key[16];
    for (size_t i = 0; i < count; ++i) {
      if (candidates[i] + 16 > size) abort();
      kdcrypto_unlock_key(&meta, tail + candidates[i], "pw", 2, key);
    }
    if (count == 0) abort();
  }
  free(candidates);
  free(tail);
  return 0;
}
