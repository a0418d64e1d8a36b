#ifndef KDCRYPTO_INTERNAL_H
#define KDCRYPTO_INTERNAL_H
/* Helpers shared by the library's sources; not installed. */

#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>

void kdcrypto_log(const char *message);

uint64_t kdcrypto_get_be(const uint8_t *p, int bytes);
void kdcrypto_put_be(uint8_t *p, uint64_t v, int bytes);

/* The first 16 bytes of md(a || b); 0 when the digest is unavailable. */
int kdcrypto_digest16(const EVP_MD *md, const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len,
                      uint8_t out[16]);
/* One AES-128-ECB block; 0 on failure. */
int kdcrypto_aes_block(const uint8_t key[16], int encrypt, const uint8_t in[16], uint8_t out[16]);
/* The key digests in the order they are tried (MD5 left out in FIPS mode);
 * returns how many. */
int kdcrypto_key_digests(const EVP_MD *mds[2]);

#endif
