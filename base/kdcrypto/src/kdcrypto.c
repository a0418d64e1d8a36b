/* The parts of the format shared by the reader and the writer: the footer
 * walk, key unlocking and the chained CFB block cipher. */
#define _DEFAULT_SOURCE /* htobe64 */
#include "kdcrypto/kdcrypto.h"

#include <endian.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

/* ---------- diagnostics ---------- */

static void log_to_stderr(const char *message) { fprintf(stderr, "kdcrypto: %s\n", message); }

static kdcrypto_log_function log_function = log_to_stderr;

void kdcrypto_set_log_function(kdcrypto_log_function fn) { log_function = fn; }

void kdcrypto_log(const char *message) {
  if (log_function != NULL) log_function(message);
}

/* ---------- big-endian fields ---------- */

uint64_t kdcrypto_get_be(const uint8_t *p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

void kdcrypto_put_be(uint8_t *p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = (uint8_t)v;
    v >>= 8;
  }
}

/* ---------- footer walk ---------- */

static int has_magic(const uint8_t *end) {
  uint32_t m = (uint32_t)kdcrypto_get_be(end - 4, 4);
  return m == kdcrypto_magic_1 || m == kdcrypto_magic_2;
}

/* Appends to a growing array; the footer format bounds it only by the tail
 * (each key record needs 24 bytes), so no fixed table is used. */
static int append_candidate(size_t **list, size_t *count, size_t *capacity, size_t offset) {
  if (*count == *capacity) {
    size_t grown = *capacity ? *capacity * 2 : 8;
    size_t *p = realloc(*list, grown * sizeof **list);
    if (p == NULL) return 0;
    *list = p;
    *capacity = grown;
  }
  (*list)[(*count)++] = offset;
  return 1;
}

static void read_meta(const uint8_t *rec, tolm_meta_crypto_t *meta) {
  memset(meta, 0, sizeof *meta);
  meta->true_size = kdcrypto_get_be(rec + 0, 8);
  memcpy(meta->nonce_basis, rec + 8, 16);
  memcpy(meta->sess_key_locked, rec + 24, 16);
  memcpy(meta->sess_key_hash, rec + 40, 16);
  memcpy(meta->salt, rec + 56, 16);
  memcpy(meta->file_hash, rec + 72, 32);
  meta->file_hash_type = (kdcrypto_hash_type)kdcrypto_get_be(rec + 104, 2);
  meta->file_hash_level = (uint16_t)kdcrypto_get_be(rec + 106, 2);
  meta->key_mode = (uint16_t)kdcrypto_get_be(rec + 108, 2);
  meta->version = (uint16_t)kdcrypto_get_be(rec + 110, 2);
}

int kdcrypto_walk_footer(const uint8_t *tail, size_t n, tolm_meta_crypto_t *meta, size_t **candidates,
                         size_t *count) {
  size_t *list = NULL, used = 0, capacity = 0;
  size_t p = n;
  int rc = KDCRYPTO_CORRUPT;
  *candidates = NULL;
  *count = 0;
  if (n < KDCRYPTO_META_SIZE) return KDCRYPTO_CORRUPT;

  while (has_magic(tail + p)) {
    const uint8_t *trailer = tail + p - KDCRYPTO_TRAILER_SIZE;
    size_t length = kdcrypto_get_be(trailer + 2, 2) & 0x7fff;
    /* A record shorter than its own trailer would stall the walk (length 0)
     * or overlap the record after it. */
    if (length < KDCRYPTO_TRAILER_SIZE || length > p) goto done;
    p -= length;
    if (trailer[0] == KDCRYPTO_RECORD_CLASS && trailer[1] == KDCRYPTO_TYPE_KEY) {
      /* The locked key must lie inside the record, before its trailer. */
      if (length < 16 + KDCRYPTO_TRAILER_SIZE) goto done;
      if (!append_candidate(&list, &used, &capacity, p)) {
        rc = KDCRYPTO_NO_MEMORY;
        goto done;
      }
    } else if (trailer[0] == KDCRYPTO_RECORD_CLASS && trailer[1] == KDCRYPTO_TYPE_META) {
      break;
    }
    if (p <= KDCRYPTO_TRAILER_SIZE) break;
  }
  if (p == n) goto done; /* nothing was stepped over: no footer */
  if (n - p < KDCRYPTO_META_SIZE) goto done;
  {
    const uint8_t *trailer = tail + p + KDCRYPTO_META_SIZE - KDCRYPTO_TRAILER_SIZE;
    if (trailer[0] != KDCRYPTO_RECORD_CLASS || trailer[1] != KDCRYPTO_TYPE_META ||
        (kdcrypto_get_be(trailer + 2, 2) & 0x7fff) != KDCRYPTO_META_SIZE ||
        !has_magic(trailer + KDCRYPTO_TRAILER_SIZE))
      goto done;
  }
  read_meta(tail + p, meta);
  if (!append_candidate(&list, &used, &capacity, p + 24)) {
    rc = KDCRYPTO_NO_MEMORY;
    goto done;
  }
  /* Tried from the last entry: the main key, then the key records from the
   * one nearest the main record outwards. */
  for (size_t i = 0, j = used - 1; i < j; ++i, --j) {
    size_t t = list[i];
    list[i] = list[j];
    list[j] = t;
  }
  *candidates = list;
  *count = used;
  return KDCRYPTO_OK;

done:
  free(list);
  return rc;
}

/* ---------- keys ---------- */

int kdcrypto_fips_mode(void) { return EVP_default_properties_is_fips_enabled(NULL); }

/* The first 16 bytes of md(a || b); 0 when the digest is unavailable. */
int kdcrypto_digest16(const EVP_MD *md, const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len,
                      uint8_t out[16]) {
  uint8_t full[EVP_MAX_MD_SIZE];
  unsigned int full_len = 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  int ok = ctx != NULL && EVP_DigestInit_ex(ctx, md, NULL) == 1 && EVP_DigestUpdate(ctx, a, a_len) == 1 &&
           EVP_DigestUpdate(ctx, b, b_len) == 1 && EVP_DigestFinal_ex(ctx, full, &full_len) == 1 &&
           full_len >= 16;
  EVP_MD_CTX_free(ctx);
  if (ok) memcpy(out, full, 16);
  OPENSSL_cleanse(full, sizeof full);
  return ok;
}

/* One AES-128-ECB block in the given direction; 0 on failure. */
int kdcrypto_aes_block(const uint8_t key[16], int encrypt, const uint8_t in[16], uint8_t out[16]) {
  int len = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int ok = ctx != NULL && EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), NULL, key, NULL, encrypt) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &len, in, 16) == 1 &&
           len == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

/* The key digests in the order they are tried. */
int kdcrypto_key_digests(const EVP_MD *mds[2]) {
  int n = 0;
  if (!kdcrypto_fips_mode()) mds[n++] = EVP_md5();
  mds[n++] = EVP_sha256();
  return n;
}

int kdcrypto_unlock_key(const tolm_meta_crypto_t *meta, const uint8_t locked[16], const char *passphrase,
                        size_t passphrase_len, uint8_t file_key[16]) {
  const EVP_MD *mds[2];
  int n = kdcrypto_key_digests(mds);
  int found = 0;
  for (int i = 0; i < n && !found; ++i) {
    uint8_t lock[16], key[16], check[16];
    if (kdcrypto_digest16(mds[i], meta->salt, 16, (const uint8_t *)passphrase, passphrase_len, lock) &&
        kdcrypto_aes_block(lock, 0, locked, key) &&
        kdcrypto_digest16(mds[i], meta->salt, 16, key, 16, check) &&
        CRYPTO_memcmp(check, meta->sess_key_hash, 16) == 0) {
      memcpy(file_key, key, 16);
      found = 1;
    }
    OPENSSL_cleanse(lock, sizeof lock);
    OPENSSL_cleanse(key, sizeof key);
  }
  return found;
}

/* ---------- chained CFB ---------- */

void kdcrypto_block_register(const uint8_t nonce_basis[16], uint64_t block, uint8_t reg[16]) {
  uint8_t number[8];
  memcpy(reg, nonce_basis, 16);
  kdcrypto_put_be(number, block, 8);
  for (int i = 0; i < 8; ++i) reg[i] ^= number[i];
}

/* Every cipher input of a piece is known before it is decrypted: each
 * block's register, then the block's ciphertext sub-blocks but its last. So
 * they are laid out in order and the whole key stream comes from one ECB
 * call at the cipher's full speed, then one pass of XORs and mask additions;
 * one call per sub-block would spend most of its time in call overhead. */
#define GROUP_BLOCKS 512 /* crypto blocks per cipher call: one 64 KiB piece */

#if defined(__SSE2__)
#include <emmintrin.h>

/* out = S ^ M ^ E per sub-block of one crypto block of `len` bytes, the
 * running mask M starting at zero. E is the 16 bytes at `reg_e` for the first
 * sub-block and at shifted + 16 (j - 1) for sub-block j. Each E is loaded
 * before the store at its place, so dst may be src or the key stream. */
static inline __attribute__((always_inline)) void mask_block(const uint8_t *src, uint8_t *dst, size_t len,
                                                             const uint8_t *reg_e, const uint8_t *shifted) {
  const __m128i step = _mm_set1_epi8((char)KDCRYPTO_MASK_STEP);
  __m128i m = _mm_setzero_si128();
  __m128i e = _mm_loadu_si128((const __m128i *)reg_e);
  for (size_t j = 0; j < len; j += 16) {
    __m128i next = j + 16 < len ? _mm_loadu_si128((const __m128i *)(shifted + j)) : e;
    __m128i s = _mm_loadu_si128((const __m128i *)(src + j));
    _mm_storeu_si128((__m128i *)(dst + j), _mm_xor_si128(_mm_xor_si128(s, m), e));
    m = _mm_add_epi8(_mm_xor_si128(m, e), step);
    e = next;
  }
}
#else
static inline __attribute__((always_inline)) void mask_block(const uint8_t *src, uint8_t *dst, size_t len,
                                                             const uint8_t *reg_e, const uint8_t *shifted) {
  uint8_t m[16] = {0}, e[16], next[16] = {0};
  memcpy(e, reg_e, 16);
  for (size_t j = 0; j < len; j += 16) {
    if (j + 16 < len) memcpy(next, shifted + j, 16);
    for (int b = 0; b < 16; ++b) {
      uint8_t s = src[j + b];
      dst[j + b] = s ^ m[b] ^ e[b];
      m[b] = (uint8_t)((m[b] ^ e[b]) + KDCRYPTO_MASK_STEP);
    }
    memcpy(e, next, 16);
  }
}
#endif

static int ecb(kdcrypto_cipher_ctx *ctx, const uint8_t *in, uint8_t *out, size_t len) {
  int n = 0;
  return EVP_EncryptUpdate(ctx, out, &n, in, (int)len) == 1 && (size_t)n == len ? 0 : -1;
}

int kdcrypto_decrypt_run(kdcrypto_cipher_ctx *ctx, const uint8_t nonce_basis[16], uint64_t block,
                         const uint8_t *src, uint8_t *dst, size_t len, uint8_t *work) {
  const size_t group_bytes = (size_t)GROUP_BLOCKS * KDCRYPTO_BLOCK_SIZE;
  uint64_t nonce_high = kdcrypto_get_be(nonce_basis, 8);
  for (size_t base = 0; base < len; base += group_bytes) {
    size_t chunk = len - base < group_bytes ? len - base : group_bytes;
    uint64_t first = block + base / KDCRYPTO_BLOCK_SIZE;
    /* The cipher inputs in order: each block's register (the nonce's first
     * 8 bytes, big-endian, XOR the block number; its last 8 as they are),
     * then the block's ciphertext sub-blocks but its last. */
    for (size_t off = 0, k = 0; off < chunk; off += KDCRYPTO_BLOCK_SIZE, ++k) {
      uint8_t *in = work + base + off;
      uint64_t high = htobe64(nonce_high ^ (first + k));
      memcpy(in, &high, 8);
      memcpy(in + 8, nonce_basis + 8, 8);
      if (chunk - off >= KDCRYPTO_BLOCK_SIZE)
        memcpy(in + 16, src + base + off, KDCRYPTO_BLOCK_SIZE - 16);
      else
        memcpy(in + 16, src + base + off, chunk - off - 16);
    }
    if (ecb(ctx, work + base, work + base, chunk) != 0) return -1;
    size_t whole = chunk / KDCRYPTO_BLOCK_SIZE * KDCRYPTO_BLOCK_SIZE, off = 0;
    for (; off < whole; off += KDCRYPTO_BLOCK_SIZE) {
      size_t at = base + off;
      mask_block(src + at, dst + at, KDCRYPTO_BLOCK_SIZE, work + at, work + at + 16);
    }
    if (off < chunk)
      mask_block(src + base + off, dst + base + off, chunk - off, work + base + off, work + base + off + 16);
  }
  return 0;
}
