/* The decrypting file reader: opening with a passphrase, footer or side file,
 * and plaintext in 64 KiB pieces. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "kdcrypto/kdcrypto.h"

static const char kCorrupt[] = "Input file is corrupt";
static const char kReadFailed[] = "Read failed";
static const char kCannotRead[] = "Cannot read file: ";

/* errbuf = message, then the system's text for `err` when it is not 0; cut
 * to fit. */
static void set_error(kdcrypto_state *state, const char *message, int err) {
  char reason[128] = "";
  const char *text = err ? strerror_r(err, reason, sizeof reason) : "";
  snprintf(state->errbuf, sizeof state->errbuf, "%s%s", message, text);
}

static int system_failure(kdcrypto_state *state, const char *message, int err, int *err_out) {
  set_error(state, message, err);
  if (err_out != NULL) *err_out = err;
  return KDCRYPTO_SYSTEM;
}

/* Reads until `len` bytes, the end of the file or an error; -1 with errno set
 * on an error. */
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

/* Opens for reading without blocking on a FIFO or device, then blocking. */
static int open_for_reading(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

static void fill_status(const struct stat *sb, kdcrypto_file_status *st) {
  memset(st, 0, sizeof *st);
  st->ino = sb->st_ino;
  st->size = (uint64_t)sb->st_size;
  st->blocks = (uint32_t)sb->st_blocks;
  st->blocksize = (uint32_t)sb->st_blksize;
  st->type = S_ISREG(sb->st_mode)   ? KDCRYPTO_FILE_REGULAR
             : S_ISDIR(sb->st_mode) ? KDCRYPTO_FILE_DIRECTORY
             : S_ISLNK(sb->st_mode) ? KDCRYPTO_FILE_LINK
                                    : KDCRYPTO_FILE_OTHER;
  st->mode = sb->st_mode;
  st->uid = sb->st_uid;
  st->gid = sb->st_gid;
  st->ctime = sb->st_ctime;
  st->mtime = sb->st_mtime;
  st->atime = sb->st_atime;
  st->nlink = (uint32_t)sb->st_nlink;
}

/* Reads the footer at the end of `fd` and unlocks the file key into the
 * state. Writes the error text on failure. *footer_len receives the bytes the
 * footer takes at the end of `fd` once its walk succeeds, even when no key
 * then unlocks. */
static int read_footer(kdcrypto_state *state, int fd, const char *passphrase, int *err,
                       uint64_t *footer_len) {
  struct stat sb;
  uint8_t tail[KDCRYPTO_TAIL_SIZE];
  tolm_meta_crypto_t meta;
  size_t *candidates = NULL, count = 0;
  int rc;

  if (fstat(fd, &sb) != 0) return system_failure(state, "Cannot examine file: ", errno, err);
  if (sb.st_size < KDCRYPTO_META_SIZE) {
    set_error(state, kCorrupt, 0);
    return KDCRYPTO_CORRUPT;
  }
  size_t n = sb.st_size < KDCRYPTO_TAIL_SIZE ? (size_t)sb.st_size : KDCRYPTO_TAIL_SIZE;
  if (lseek(fd, sb.st_size - (off_t)n, SEEK_SET) < 0)
    return system_failure(state, "Cannot seek in file: ", errno, err);
  ssize_t got = read_full(fd, tail, n);
  if (got < 0) return system_failure(state, kCannotRead, errno, err);
  if ((size_t)got != n) {
    set_error(state, kCorrupt, 0);
    return KDCRYPTO_CORRUPT;
  }
  rc = kdcrypto_walk_footer(tail, n, &meta, &candidates, &count);
  if (rc == KDCRYPTO_NO_MEMORY) {
    set_error(state, "No Mem: ", ENOMEM);
    return rc;
  }
  if (rc != KDCRYPTO_OK) {
    set_error(state, kCorrupt, 0);
    return rc;
  }
  /* The first candidate is the main record's key, 24 bytes into it. */
  *footer_len = n - (candidates[0] - 24);
  rc = KDCRYPTO_BAD_PASSPHRASE;
  size_t passphrase_len = strlen(passphrase);
  for (size_t i = 0; i < count && rc != KDCRYPTO_OK; ++i) {
    if (kdcrypto_unlock_key(&meta, tail + candidates[i], passphrase, passphrase_len, state->file_key)) {
      rc = KDCRYPTO_OK;
    }
  }
  free(candidates);
  if (rc != KDCRYPTO_OK) {
    set_error(state,
              kdcrypto_fips_mode()
                  ? "Passphrase doesn't match or file was encrypted using out of date software"
                  : "Passphrase doesn't match",
              0);
    return rc;
  }
  state->crypto = meta;
  return KDCRYPTO_OK;
}

/* Whether a ciphertext region of `region` bytes (the file up to its own
 * footer, or all of it when the footer came from the side file) is that of a
 * plaintext of `true_size` bytes: exactly the true size, or the true size
 * padded to the next multiple of 16. The format carries no check of the
 * ciphertext or of the true size, so this comparison is all that catches a
 * damaged true size or bytes lost or added before the footer. */
static int ciphertext_fits(uint64_t region, uint64_t true_size) {
  if (region < true_size || region - true_size >= KDCRYPTO_SUB_BLOCK) return 0;
  return region == true_size || region % KDCRYPTO_SUB_BLOCK == 0;
}

kdcrypto_state *kdcrypto_file_decrypt_init(void) {
  kdcrypto_state *state = calloc(1, sizeof *state);
  if (state == NULL) return NULL;
  state->file = -1;
  state->f = -1;
  return state;
}

/* Back to the state of a fresh init, keeping the scratch room. */
static void release_stream(kdcrypto_state *state) {
  if (state->file >= 0) close(state->file);
  state->file = -1;
  EVP_CIPHER_CTX_free(state->file_evp_cipher_ctx);
  state->file_evp_cipher_ctx = NULL;
  OPENSSL_cleanse(state->file_key, sizeof state->file_key);
  state->file_size_left = state->file_offset = state->got = state->delivered = 0;
  state->read_error = state->read_errno = 0;
  memset(&state->crypto, 0, sizeof state->crypto);
}

int kdcrypto_file_decrypt_open(const char *passphrase, const char *path, kdcrypto_state *state, int *err) {
  if (err != NULL) *err = 0;
  if (state == NULL) return KDCRYPTO_BAD_ARGUMENT;
  release_stream(state);
  if (passphrase == NULL || path == NULL) {
    set_error(state, "Bad argument", 0);
    return KDCRYPTO_BAD_ARGUMENT;
  }
  state->file = open_for_reading(path);
  if (state->file < 0) return system_failure(state, "Cannot open file: ", errno, err);
  struct stat sb;
  if (fstat(state->file, &sb) == 0) fill_status(&sb, &state->st);

  uint64_t own_footer = 0, side_footer = 0;
  int rc = read_footer(state, state->file, passphrase, err, &own_footer);
  if (rc != KDCRYPTO_OK) {
    /* The footer may live in the side file; if that cannot be opened, the
     * failure above stands. */
    size_t len = strlen(path);
    char *side = malloc(len + sizeof KDCRYPTO_SIDE_SUFFIX);
    if (side != NULL) {
      memcpy(side, path, len);
      memcpy(side + len, KDCRYPTO_SIDE_SUFFIX, sizeof KDCRYPTO_SIDE_SUFFIX);
      int side_fd = open_for_reading(side);
      free(side);
      if (side_fd >= 0) {
        if (err != NULL) *err = 0;
        rc = read_footer(state, side_fd, passphrase, err, &side_footer);
        close(side_fd);
      }
    }
  }
  if (rc != KDCRYPTO_OK) return rc;
  if (err != NULL) *err = 0;
  if (!ciphertext_fits(state->st.size - own_footer, state->crypto.true_size)) {
    set_error(state, kCorrupt, 0);
    return KDCRYPTO_CORRUPT;
  }

  state->file_evp_cipher_ctx = EVP_CIPHER_CTX_new();
  if (state->file_evp_cipher_ctx == NULL ||
      EVP_EncryptInit_ex(state->file_evp_cipher_ctx, EVP_aes_128_ecb(), NULL, state->file_key, NULL) != 1 ||
      EVP_CIPHER_CTX_set_padding(state->file_evp_cipher_ctx, 0) != 1) {
    set_error(state, "No Mem: ", ENOMEM);
    return KDCRYPTO_NO_MEMORY;
  }
  state->file_size_left = state->crypto.true_size;
  memcpy(state->nonce_basis, state->crypto.nonce_basis, sizeof state->nonce_basis);
  state->leftover_footer_data = NULL;
  state->leftover_footer_data_size = 0;
  if (lseek(state->file, 0, SEEK_SET) < 0) return system_failure(state, "Cannot seek in file: ", errno, err);
  /* Reading goes front to back: a file that is not cached comes in with a
   * larger readahead. Only a hint. */
  (void)posix_fadvise(state->file, 0, 0, POSIX_FADV_SEQUENTIAL);
  return KDCRYPTO_OK;
}

/* Remembers a read failure; every later read repeats it until a seek. */
static int read_failure(kdcrypto_state *state, int err) {
  state->read_error = KDCRYPTO_SYSTEM;
  state->read_errno = err;
  state->got = state->delivered = 0;
  set_error(state, err ? kCannotRead : kReadFailed, err);
  return KDCRYPTO_SYSTEM;
}

int kdcrypto_file_decrypt_some(kdcrypto_state *state, uint8_t *dst, uint64_t len, uint64_t *out_len) {
  if (state == NULL) return KDCRYPTO_BAD_ARGUMENT;
  if (len < KDCRYPTO_MIN_OUTPUT || dst == NULL || out_len == NULL) {
    set_error(state, "Output buffer too small", 0);
    return KDCRYPTO_BAD_ARGUMENT;
  }
  if (state->read_error) return read_failure(state, state->read_errno);

  if (state->got != state->delivered && state->delivered > 0) {
    uint64_t n = state->got - state->delivered;
    if (n > len) n = len;
    memcpy(dst, state->buf + state->delivered, n);
    state->delivered += n;
    *out_len = n;
    return KDCRYPTO_OK;
  }
  if (state->file_size_left == 0) {
    state->got = state->delivered = 0;
    *out_len = 0;
    return KDCRYPTO_OK;
  }
  /* A buffer smaller than a piece may need the piece decrypted in place;
   * get the room for that before anything is read. */
  if (len < KDCRYPTO_PIECE_SIZE && state->scratch == NULL) {
    state->scratch = malloc(KDCRYPTO_PIECE_SIZE);
    if (state->scratch == NULL) {
      set_error(state, "No Mem: ", ENOMEM);
      return KDCRYPTO_NO_MEMORY;
    }
  }
  ssize_t n = read_full(state->file, state->buf, KDCRYPTO_PIECE_SIZE);
  if (n < 0) return read_failure(state, errno);
  uint64_t got = (uint64_t)n;
  if (got < KDCRYPTO_PIECE_SIZE && got < state->file_size_left) return read_failure(state, 0);
  if (got > state->file_size_left) got = state->file_size_left;
  state->file_size_left -= got;

  uint64_t block = state->file_offset / KDCRYPTO_BLOCK_SIZE;
  size_t rounded = (size_t)((got + 15) & ~(uint64_t)15);
  if (rounded > len) {
    if (kdcrypto_decrypt_run(state->file_evp_cipher_ctx, state->nonce_basis, block, state->buf, state->buf,
                             rounded, state->scratch) != 0)
      goto cipher_failed;
    uint64_t count = got < len ? got : len;
    memcpy(dst, state->buf, count);
    state->got = got;
    state->delivered = count;
    *out_len = count;
  } else {
    if (kdcrypto_decrypt_run(state->file_evp_cipher_ctx, state->nonce_basis, block, state->buf, dst, rounded,
                             dst) != 0)
      goto cipher_failed;
    state->got = state->delivered = 0;
    *out_len = got;
  }
  state->file_offset += got;
  return KDCRYPTO_OK;

cipher_failed:
  state->read_error = KDCRYPTO_SYSTEM;
  state->read_errno = 0;
  state->got = state->delivered = 0;
  set_error(state, "Decryption failed", 0);
  return KDCRYPTO_SYSTEM;
}

void kdcrypto_file_decrypt_close(kdcrypto_state **state_ref) {
  if (state_ref == NULL || *state_ref == NULL) return;
  kdcrypto_state *state = *state_ref;
  release_stream(state);
  free(state->scratch);
  OPENSSL_cleanse(state, sizeof *state);
  free(state);
  *state_ref = NULL;
}

const char *kdcrypto_file_decrypt_error(const kdcrypto_state *state) { return state ? state->errbuf : ""; }

int kdcrypto_buf_decrypt_true_size(const kdcrypto_state *state, uint64_t *size) {
  if (state == NULL || size == NULL) return KDCRYPTO_BAD_ARGUMENT;
  *size = state->crypto.true_size;
  return KDCRYPTO_OK;
}

int kdcrypto_state_set_offset(kdcrypto_state *state, uint64_t offset) {
  if (state == NULL) return KDCRYPTO_BAD_ARGUMENT;
  if (offset % KDCRYPTO_BLOCK_SIZE != 0) {
    kdcrypto_log("Crypto seeks can only be to 128 byte boundaries");
    return 1;
  }
  uint64_t left = 0;
  if (offset < state->crypto.true_size) {
    /* The ciphertext of plaintext offset o lies at file offset o. */
    if (offset > (uint64_t)INT64_MAX || lseek(state->file, (off_t)offset, SEEK_SET) < 0) {
      set_error(state, "Cannot seek in file: ", offset > (uint64_t)INT64_MAX ? EINVAL : errno);
      return KDCRYPTO_SYSTEM;
    }
    left = state->crypto.true_size - offset;
  }
  state->file_offset = offset;
  state->file_size_left = left;
  state->got = state->delivered = 0;
  state->read_error = state->read_errno = 0;
  return KDCRYPTO_OK;
}
