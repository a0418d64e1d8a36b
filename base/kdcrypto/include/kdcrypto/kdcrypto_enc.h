#ifndef KDCRYPTO_KDCRYPTO_ENC_H
#define KDCRYPTO_KDCRYPTO_ENC_H
/*
 * The encrypting side of the protected-file format: makes protected files
 * (for tools, tests and demos; the validator itself only reads them) and the
 * pieces a test needs to lay out footers of its own.
 */

#include <stddef.h>
#include <stdint.h>

#include "kdcrypto/kdcrypto.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kdcrypto_protect_options {
  /* At least one. The first locks the key of the main record; each further
   * one gets an extra key record, in order. */
  const char *const *passphrases;
  size_t passphrase_count;
  /* KDCRYPTO_HASH_MD5 (footer with the first magic) or KDCRYPTO_HASH_SHA256
   * (second magic): the key digests and the plaintext digest. */
  kdcrypto_hash_type hash_type;
  /* Nonzero: the footer goes to dst + ".kdx-meta" and dst holds exactly the
   * ciphertext of the true size. Zero: the footer follows the ciphertext,
   * padded to a multiple of 16. */
  int side_file;
} kdcrypto_protect_options;

/* Encrypts the file `src` into the protected file `dst` (created or
 * truncated, mode 0666 before the umask). Returns a result code; on failure
 * errbuf (KDCRYPTO_ERRBUF_SIZE bytes, may be NULL) holds the reason. */
int kdcrypto_protect_file(const char *src, const char *dst, const kdcrypto_protect_options *options,
                          char *errbuf);

/* The magic of the records of a file whose file_hash_type is `hash_type`. */
uint32_t kdcrypto_magic_for(kdcrypto_hash_type hash_type);

/* Fills meta's salt-dependent key fields for `file_key`: sess_key_locked
 * (locked with `passphrase`) and sess_key_hash, with the key digest of
 * meta->file_hash_type. meta->salt must be set. Returns 0 or -1. */
int kdcrypto_lock_main_key(tolm_meta_crypto_t *meta, const uint8_t file_key[16], const char *passphrase);

/* One more locked copy of `file_key` under `passphrase`, with the salt and
 * key digest of `meta`. Returns 0 or -1. */
int kdcrypto_lock_key(const tolm_meta_crypto_t *meta, const uint8_t file_key[16], const char *passphrase,
                      uint8_t locked[16]);

/* The 120-byte main metadata record of `meta`. */
void kdcrypto_write_meta_record(const tolm_meta_crypto_t *meta, uint32_t magic,
                                uint8_t out[KDCRYPTO_META_SIZE]);

/* A 26-byte extra key record. */
void kdcrypto_write_key_record(const uint8_t locked[16], uint32_t magic,
                               uint8_t out[KDCRYPTO_KEY_RECORD_SIZE]);

/* Encrypts `len` bytes (a multiple of 16) of plaintext starting at crypto
 * block `block` from src into dst (may be src) with the AES-128-ECB encrypt
 * context `ctx`. Returns 0, -1 when the cipher fails or memory is short. */
int kdcrypto_encrypt_run(kdcrypto_cipher_ctx *ctx, const uint8_t nonce_basis[16], uint64_t block,
                         const uint8_t *src, uint8_t *dst, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* KDCRYPTO_KDCRYPTO_ENC_H */
