/* The encrypting side: protected files from plain ones. */
#define _GNU_SOURCE
#include "kdcrypto/kdcrypto_enc.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "internal.h"

/* The default type counts as MD5 here, and every other value gets the second magic.
   key_digest_for() splits the types the same way, so the magic in a footer and the digest behind
   its locked keys change together. */
uint32_t kdcrypto_magic_for(kdcrypto_hash_type hash_type) {
  return hash_type == KDCRYPTO_HASH_MD5 || hash_type == KDCRYPTO_HASH_DEFAULT ? kdcrypto_magic_1
                                                                              : kdcrypto_magic_2;
}

/* Picks the digest that turns a passphrase into a lock and hashes the file key. It must keep the
   same split as kdcrypto_magic_for(). */
static const EVP_MD *key_digest_for(kdcrypto_hash_type hash_type) {
  return hash_type == KDCRYPTO_HASH_MD5 || hash_type == KDCRYPTO_HASH_DEFAULT ? EVP_md5() : EVP_sha256();
}

/* Locks the file key under one passphrase: salt and passphrase are digested to a 16-byte AES key,
   which then encrypts the file key as a single block. The salt and file_hash_type in `meta` must
   be set before the call, since both shape the lock. The passphrase must be a non-null C string
   because its length comes from strlen(). Returns 0 or -1. */
int kdcrypto_lock_key(const tolm_meta_crypto_t *meta, const uint8_t file_key[16], const char *passphrase,
                      uint8_t locked[16]) {
  uint8_t lock[16];
  /* The helpers return nonzero for success, so && keeps the cipher from running on a lock that was
     never filled in. */
  int ok = kdcrypto_digest16(key_digest_for(meta->file_hash_type), meta->salt, 16,
                             (const uint8_t *)passphrase, strlen(passphrase), lock) &&
           kdcrypto_aes_block(lock, 1, file_key, locked);
  /* Wiped on the failure path too, because the lock alone is enough to recover the file key from
     its locked form. */
  OPENSSL_cleanse(lock, sizeof lock);
  return ok ? 0 : -1;
}

/* Fills in the two key fields of the main record. The hash covers the salt and the file key but no
   passphrase, so one hash confirms the key whichever passphrase unlocked it, and the further key
   records need none of their own. If the second step fails, sess_key_locked has already been
   overwritten. */
int kdcrypto_lock_main_key(tolm_meta_crypto_t *meta, const uint8_t file_key[16], const char *passphrase) {
  if (kdcrypto_lock_key(meta, file_key, passphrase, meta->sess_key_locked) != 0) return -1;
  return kdcrypto_digest16(key_digest_for(meta->file_hash_type), meta->salt, 16, file_key, 16,
                           meta->sess_key_hash)
             ? 0
             : -1;
}

/* Writes the 8 bytes that close a record: class, type, two bytes of length and four of magic.
   `end` points one past the record, so the offsets are negative. With the trailer last, a footer
   can be walked backwards from the end of a file without knowing where it starts. */
static void write_trailer(uint8_t *end, int type, unsigned length_field, uint32_t magic) {
  end[-8] = KDCRYPTO_RECORD_CLASS;
  end[-7] = (uint8_t)type;
  kdcrypto_put_be(end - 6, length_field, 2);
  kdcrypto_put_be(end - 4, magic, 4);
}

/* Lays the record out at fixed offsets, numbers in big-endian order. The fields fill bytes 0 to
   111 and the trailer the last 8. Every field of `meta` must be final by now, as the record is a
   plain copy of them. */
void kdcrypto_write_meta_record(const tolm_meta_crypto_t *meta, uint32_t magic,
                                uint8_t out[KDCRYPTO_META_SIZE]) {
  kdcrypto_put_be(out + 0, meta->true_size, 8);
  memcpy(out + 8, meta->nonce_basis, 16);
  memcpy(out + 24, meta->sess_key_locked, 16);
  memcpy(out + 40, meta->sess_key_hash, 16);
  memcpy(out + 56, meta->salt, 16);
  /* All 32 bytes are copied whatever the digest. An MD5 digest fills only the first 16, and the
     rest stay zero because kdcrypto_protect_file() clears `meta` first. */
  memcpy(out + 72, meta->file_hash, 32);
  kdcrypto_put_be(out + 104, (uint64_t)meta->file_hash_type, 2);
  kdcrypto_put_be(out + 106, meta->file_hash_level, 2);
  kdcrypto_put_be(out + 108, meta->key_mode, 2);
  kdcrypto_put_be(out + 110, meta->version, 2);
  write_trailer(out + KDCRYPTO_META_SIZE, KDCRYPTO_TYPE_META, KDCRYPTO_META_SIZE, magic);
}

/* Holds just one more locked copy of the file key. Salt, nonce and key hash are taken from the
   main record, so a key record is of no use without it. */
void kdcrypto_write_key_record(const uint8_t locked[16], uint32_t magic,
                               uint8_t out[KDCRYPTO_KEY_RECORD_SIZE]) {
  memcpy(out, locked, 16);
  kdcrypto_put_be(out + 16, 1, 2); /* record version */
  /* The length carries the flag bit 0x8000, which the main record's length does not, so whoever
     steps over records has to mask it off before using the length. */
  write_trailer(out + KDCRYPTO_KEY_RECORD_SIZE, KDCRYPTO_TYPE_KEY, 0x8000 | KDCRYPTO_KEY_RECORD_SIZE, magic);
}

/* Blocks encrypted side by side: a sub-block's cipher input is the
 * ciphertext before it, so within a block the work is serial, but across
 * blocks one cipher call can serve a whole column of sub-blocks. */
#define ENC_GROUP 512

/* Encrypts `len` bytes starting at block number `block`. `len` must be a multiple of 16, since
   whole sub-blocks are read and written, and `ctx` must be AES-ECB with padding off. `src` and
   `dst` may be the same buffer: each byte is read before its place is written, and the chaining
   value is kept in `regs`, not read back from the source. A length of 0 succeeds without a cipher
   call. */
int kdcrypto_encrypt_run(kdcrypto_cipher_ctx *ctx, const uint8_t nonce_basis[16], uint64_t block,
                         const uint8_t *src, uint8_t *dst, size_t len) {
  /* `regs` holds each block's next cipher input and, after the cipher call, its output; `masks`
     holds each block's running mask. Together they take 16 KiB of stack. */
  uint8_t regs[ENC_GROUP * 16], masks[ENC_GROUP * 16];
  const size_t group_bytes = (size_t)ENC_GROUP * KDCRYPTO_BLOCK_SIZE;
  for (size_t base = 0; base < len; base += group_bytes) {
    size_t chunk = len - base < group_bytes ? len - base : group_bytes;
    size_t blocks = (chunk + KDCRYPTO_BLOCK_SIZE - 1) / KDCRYPTO_BLOCK_SIZE;
    /* Mask and register start afresh for each block, which is what lets a reader begin at any
       block boundary. */
    memset(masks, 0, blocks * 16);
    for (size_t k = 0; k < blocks; ++k)
      kdcrypto_block_register(nonce_basis, block + base / KDCRYPTO_BLOCK_SIZE + k, regs + 16 * k);
    /* One round per column j, covering sub-block j of each block in the group. The first test ends
       the loop early when the group is a single short block. */
    for (size_t j = 0; j * 16 < chunk && j < KDCRYPTO_BLOCK_SIZE / 16; ++j) {
      /* Only the last block can be short, so the blocks that have a sub-block j are always the
         first `count`. For a chunk of 144 bytes, j = 0 gives (144 + 127) / 128 = 2 blocks, and j =
         1 gives (128 + 127) / 128 = 1. */
      size_t count =
          (chunk - j * 16 + KDCRYPTO_BLOCK_SIZE - 1) / KDCRYPTO_BLOCK_SIZE; /* blocks with sub-block j */
      int out = 0;
      /* Encrypts in place. With ECB and no padding the output is as long as the input, so any
         other length means the context was set up differently. */
      if (EVP_EncryptUpdate(ctx, regs, &out, regs, (int)(count * 16)) != 1 || (size_t)out != count * 16)
        return -1;
      for (size_t k = 0; k < count; ++k) {
        size_t off = base + k * KDCRYPTO_BLOCK_SIZE + j * 16;
        uint8_t *e = regs + 16 * k, *m = masks + 16 * k;
        for (int b = 0; b < 16; ++b) {
          /* Kept in a local because the mask update below still needs the old e[b], and dst may be
             src. */
          uint8_t s = src[off + b] ^ m[b] ^ e[b];
          /* Depends on mask and cipher output only, not on the data, so decryption can compute the
             same masks. The sum wraps modulo 256. */
          m[b] = (uint8_t)((m[b] ^ e[b]) + KDCRYPTO_MASK_STEP);
          dst[off + b] = s;
          e[b] = s; /* the next sub-block's cipher input */
        }
      }
    }
  }
  return 0;
}

/* ---------- protect_file ---------- */

static int fail(char *errbuf, int rc, const char *what, const char *path, int err) {
  if (errbuf != NULL) {
    char reason[128] = "";
    /* This is the GNU strerror_r(), which returns the text and may leave `reason` untouched, so
       the returned pointer is the one to print. */
    const char *text = err ? strerror_r(err, reason, sizeof reason) : "";
    snprintf(errbuf, KDCRYPTO_ERRBUF_SIZE, "%s%s%s%s%s", what, path ? " " : "", path ? path : "",
             err ? ": " : "", text);
  }
  return rc;
}

/* Goes on after short writes and interrupted calls. On failure errno is still that of write(), and
   part of the data may already be in the file. */
static int write_all(int fd, const uint8_t *p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

/* Returns fewer than `len` bytes only at the end of the input. encrypt_stream() relies on that: a
   short read in mid-file would put the next piece off the block grid. */
static ssize_t read_full(int fd, uint8_t *dst, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, dst + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += (size_t)n;
  }
  return (ssize_t)done;
}

/* Everything protect_file holds, released in one place. */
typedef struct protect_job {
  /* -1 marks a descriptor that is not open, so the job must start with all three at -1. */
  int in, out, side;
  EVP_CIPHER_CTX *cipher;
  EVP_MD_CTX *digest;
  uint8_t *piece;
  uint8_t *footer;
  char *side_path;
  uint8_t file_key[16];
} protect_job;

/* Works on a half-built job: descriptors of -1 are skipped, and the free functions accept NULL. A
   descriptor closed earlier must have been set to -1, or it would be closed twice. */
static void release_job(protect_job *job) {
  if (job->in >= 0) close(job->in);
  if (job->out >= 0) close(job->out);
  if (job->side >= 0) close(job->side);
  EVP_CIPHER_CTX_free(job->cipher);
  EVP_MD_CTX_free(job->digest);
  free(job->piece);
  free(job->footer);
  free(job->side_path);
  OPENSSL_cleanse(job->file_key, sizeof job->file_key);
}

/* Digests, encrypts and writes the source piece by piece, then stores the plaintext length in
   meta->true_size. An empty source writes nothing and leaves a size of 0. With `exact_length` the
   output is as long as the plaintext; otherwise it is padded to a multiple of 16. */
static int encrypt_stream(protect_job *job, const char *src, const char *dst, tolm_meta_crypto_t *meta,
                          int exact_length, char *errbuf) {
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read_full(job->in, job->piece, KDCRYPTO_PIECE_SIZE);
    if (n < 0) return fail(errbuf, KDCRYPTO_SYSTEM, "Cannot read", src, errno);
    if (n == 0) break;
    /* Rounds up to whole sub-blocks: 100 bytes give (100 + 15) & ~15 = 112. The bytes added are
       zeroed so that nothing left from the previous piece gets encrypted into the padding. */
    size_t rounded = ((size_t)n + 15) & ~(size_t)15;
    memset(job->piece + n, 0, rounded - (size_t)n);
    /* The digest must come first and cover only `n` bytes: encryption overwrites the piece in
       place, and the padding is not part of the plaintext. Only the last piece can be short, so
       `total` is a whole number of pieces here and the division gives the exact block number. */
    if (EVP_DigestUpdate(job->digest, job->piece, (size_t)n) != 1 ||
        kdcrypto_encrypt_run(job->cipher, meta->nonce_basis, total / KDCRYPTO_BLOCK_SIZE, job->piece,
                             job->piece, rounded) != 0)
      return fail(errbuf, KDCRYPTO_NO_MEMORY, "Encryption failed", NULL, 0);
    /* The cut sub-block still decrypts, because each plaintext byte needs only its own ciphertext
       byte and values from earlier sub-blocks. */
    if (write_all(job->out, job->piece, exact_length ? (size_t)n : rounded) != 0)
      return fail(errbuf, KDCRYPTO_SYSTEM, "Cannot write", dst, errno);
    total += (uint64_t)n;
    /* A short piece is the last one, so no further read is needed. A source that ends exactly on a
       piece boundary leaves through n == 0 instead. */
    if ((size_t)n < KDCRYPTO_PIECE_SIZE) break;
  }
  meta->true_size = total;
  return KDCRYPTO_OK;
}

/* Draws a fresh key, nonce and salt, encrypts `src` into `dst`, and writes the footer after the
   ciphertext or into a side file. The first passphrase goes into the main record, each further one
   into a key record. Failures past the argument checks leave through `out`, which releases the
   job; an output already created stays on disk. */
int kdcrypto_protect_file(const char *src, const char *dst, const kdcrypto_protect_options *options,
                          char *errbuf) {
  if (src == NULL || dst == NULL || options == NULL || options->passphrases == NULL ||
      options->passphrase_count == 0)
    return fail(errbuf, KDCRYPTO_BAD_ARGUMENT, "No passphrase", NULL, 0);
  kdcrypto_hash_type hash_type =
      options->hash_type == KDCRYPTO_HASH_DEFAULT ? KDCRYPTO_HASH_MD5 : options->hash_type;
  if (hash_type != KDCRYPTO_HASH_MD5 && hash_type != KDCRYPTO_HASH_SHA256)
    return fail(errbuf, KDCRYPTO_BAD_ARGUMENT, "Unsupported hash type", NULL, 0);
  /* Checked before any file is touched, because kdcrypto_lock_key() calls strlen() on each
     passphrase. */
  for (size_t i = 0; i < options->passphrase_count; ++i)
    if (options->passphrases[i] == NULL) return fail(errbuf, KDCRYPTO_BAD_ARGUMENT, "No passphrase", NULL, 0);

  protect_job job = {.in = -1, .out = -1, .side = -1};
  tolm_meta_crypto_t meta;
  memset(&meta, 0, sizeof meta);
  meta.file_hash_type = hash_type;
  meta.version = 1;
  uint32_t magic = kdcrypto_magic_for(hash_type);
  /* The count is at least 1 by the check above, so the subtraction cannot wrap. */
  size_t footer_len = KDCRYPTO_META_SIZE + (options->passphrase_count - 1) * KDCRYPTO_KEY_RECORD_SIZE;
  int rc = KDCRYPTO_OK;

  job.piece = malloc(KDCRYPTO_PIECE_SIZE);
  job.footer = malloc(footer_len);
  job.cipher = EVP_CIPHER_CTX_new();
  job.digest = EVP_MD_CTX_new();
  if (job.piece == NULL || job.footer == NULL || job.cipher == NULL || job.digest == NULL) {
    rc = fail(errbuf, KDCRYPTO_NO_MEMORY, "No Mem", NULL, ENOMEM);
    goto out;
  }
  /* The key has to be drawn before the cipher is set up with it, and the salt before any key is
     locked. */
  if (RAND_bytes(job.file_key, 16) != 1 || RAND_bytes(meta.nonce_basis, 16) != 1 ||
      RAND_bytes(meta.salt, 16) != 1) {
    rc = fail(errbuf, KDCRYPTO_NO_MEMORY, "No random bytes", NULL, 0);
    goto out;
  }
  if (EVP_EncryptInit_ex(job.cipher, EVP_aes_128_ecb(), NULL, job.file_key, NULL) != 1 ||
      EVP_CIPHER_CTX_set_padding(job.cipher, 0) != 1 ||
      EVP_DigestInit_ex(job.digest, hash_type == KDCRYPTO_HASH_MD5 ? EVP_md5() : EVP_sha256(), NULL) != 1) {
    rc = fail(errbuf, KDCRYPTO_NO_MEMORY, "Cipher unavailable", NULL, 0);
    goto out;
  }
  /* Opened before the destination, so that a missing source does not truncate an existing output. */
  job.in = open(src, O_RDONLY | O_CLOEXEC);
  if (job.in < 0) {
    rc = fail(errbuf, KDCRYPTO_SYSTEM, "Cannot open", src, errno);
    goto out;
  }
  job.out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (job.out < 0) {
    rc = fail(errbuf, KDCRYPTO_SYSTEM, "Cannot create", dst, errno);
    goto out;
  }
  rc = encrypt_stream(&job, src, dst, &meta, options->side_file, errbuf);
  if (rc != KDCRYPTO_OK) goto out;
  unsigned int digest_len = 0;
  /* Both steps wait for the stream: the digest is complete only now, and the main record written
     next needs digest, true size and locked key together. */
  if (EVP_DigestFinal_ex(job.digest, meta.file_hash, &digest_len) != 1 ||
      kdcrypto_lock_main_key(&meta, job.file_key, options->passphrases[0]) != 0) {
    rc = fail(errbuf, KDCRYPTO_NO_MEMORY, "Cipher unavailable", NULL, 0);
    goto out;
  }
  kdcrypto_write_meta_record(&meta, magic, job.footer);
  for (size_t i = 1; i < options->passphrase_count; ++i) {
    uint8_t locked[16];
    if (kdcrypto_lock_key(&meta, job.file_key, options->passphrases[i], locked) != 0) {
      rc = fail(errbuf, KDCRYPTO_NO_MEMORY, "Cipher unavailable", NULL, 0);
      goto out;
    }
    /* Record i goes to slot i - 1 behind the main record, so the key records follow it in the
       order of the passphrases. */
    kdcrypto_write_key_record(locked, magic,
                              job.footer + KDCRYPTO_META_SIZE + (i - 1) * KDCRYPTO_KEY_RECORD_SIZE);
  }
  const char *footer_path = dst;
  /* Without a side file the footer goes through the same descriptor, whose position is right
     behind the ciphertext. */
  int footer_fd = job.out;
  if (options->side_file) {
    size_t len = strlen(dst);
    /* sizeof counts the suffix's terminating NUL, so the buffer fits the whole path and the second
       memcpy() ends the string. */
    job.side_path = malloc(len + sizeof KDCRYPTO_SIDE_SUFFIX);
    if (job.side_path == NULL) {
      rc = fail(errbuf, KDCRYPTO_NO_MEMORY, "No Mem", NULL, ENOMEM);
      goto out;
    }
    memcpy(job.side_path, dst, len);
    memcpy(job.side_path + len, KDCRYPTO_SIDE_SUFFIX, sizeof KDCRYPTO_SIDE_SUFFIX);
    footer_path = job.side_path;
    job.side = footer_fd = open(footer_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (footer_fd < 0) {
      rc = fail(errbuf, KDCRYPTO_SYSTEM, "Cannot create", footer_path, errno);
      goto out;
    }
  }
  if (write_all(footer_fd, job.footer, footer_len) != 0) {
    rc = fail(errbuf, KDCRYPTO_SYSTEM, "Cannot write", footer_path, errno);
    goto out;
  }
  /* A write error can surface only at close(), so success is not reported before this has been
     checked. */
  if (close(job.out) != 0) {
    /* The descriptor is gone even when close() fails, and release_job() must not close that number
       again. */
    job.out = -1;
    rc = fail(errbuf, KDCRYPTO_SYSTEM, "Cannot write", dst, errno);
    goto out;
  }
  job.out = -1;
  if (job.side >= 0) {
    int err = close(job.side) != 0 ? errno : 0;
    job.side = -1;
    if (err) rc = fail(errbuf, KDCRYPTO_SYSTEM, "Cannot write", footer_path, err);
  }
/* Success falls through to here as well, so the key is wiped and the buffers are freed on both
   paths. */
out:
  release_job(&job);
  return rc;
}
