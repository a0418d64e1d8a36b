/* Opening and reading a protected file made of any bytes, with or without a
 * side file, through reads of several buffer sizes and seeks.
 *
 * Input: one control byte, then (when its bit 0 is set) two bytes with the
 * length of the side file's content, then the side file's content and the
 * protected file's content. Seeds made with kdprotect and the passphrase "pw"
 * (make_seeds.sh) reach the decryption; the fuzzer then mutates the true
 * size, the nonce and the ciphertext, which the key check does not cover. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kdcrypto/kdcrypto.h"

static char path[256], side[256];

static void write_file(const char *name, const uint8_t *p, size_t n) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (n > 0 && write(fd, p, n) != (ssize_t)n) abort();
  close(fd);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (path[0] == '\0') {
    kdcrypto_set_log_function(NULL); /* the off-grid seek's line on every run */
    char dir[] = "/tmp/kdcrypto-fuzz-XXXXXX";
    if (mkdtemp(dir) == NULL) abort();
    snprintf(path, sizeof path, "%s/file", dir);
    snprintf(side, sizeof side, "%s/file" KDCRYPTO_SIDE_SUFFIX, dir);
  }
  if (size < 1) return 0;
  uint8_t control = data[0];
  data++, size--;
  unlink(side);
  if (control & 1) {
    if (size < 2) return 0;
    size_t side_len = ((size_t)data[0] << 8 | data[1]);
    data += 2, size -= 2;
    if (side_len > size) side_len = size;
    write_file(side, data, side_len);
    data += side_len, size -= side_len;
  }
  write_file(path, data, size);

  static const uint64_t buffers[] = {127, 128, 1000, 65536, 65536 + 16};
  uint64_t buffer = buffers[(control >> 1) % 5];
  uint8_t *dst = malloc(buffer);
  kdcrypto_state *st = kdcrypto_file_decrypt_init();
  int err = 0;
  if (kdcrypto_file_decrypt_open("pw", path, st, &err) == KDCRYPTO_OK) {
    uint64_t n = 0, total = 0, true_size = 0;
    kdcrypto_buf_decrypt_true_size(st, &true_size);
    for (int calls = 0; calls < 64; ++calls) {
      if (calls == 3 && (control & 0x10)) kdcrypto_state_set_offset(st, (uint64_t)(control >> 5) * 128);
      if (calls == 5 && (control & 0x20)) kdcrypto_state_set_offset(st, 100);
      if (kdcrypto_file_decrypt_some(st, dst, buffer, &n) != KDCRYPTO_OK || n == 0) break;
      if (n > buffer) abort();
      total += n;
    }
    if (!(control & 0x30) && total > true_size) abort();
  }
  (void)kdcrypto_file_decrypt_error(st);
  kdcrypto_file_decrypt_close(&st);
  free(dst);
  return 0;
}
