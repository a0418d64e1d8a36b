#ifndef KDCRYPTO_KDCRYPTO_H
#define KDCRYPTO_KDCRYPTO_H
/*
 * Files encrypted at rest ("protected" files): the footer that carries their
 * key material and the decrypting reader.
 *
 * A protected file holds the ciphertext of its plaintext from offset 0,
 * followed by a footer: a run of records read from the end backwards. The
 * footer may instead live in a side file, the file's name + ".kdx-meta".
 * The ciphertext is cut into crypto blocks of 128 bytes, each decrypted on its
 * own from its number, so reading can start at any multiple of 128.
 *
 * Usage (error handling shortened):
 *
 *   kdcrypto_state *st = kdcrypto_file_decrypt_init();
 *   int err = 0;
 *   if (kdcrypto_file_decrypt_open(passphrase, path, st, &err) != KDCRYPTO_OK)
 *     fprintf(stderr, "%s\n", kdcrypto_file_decrypt_error(st));
 *   else
 *     while (kdcrypto_file_decrypt_some(st, buf, sizeof buf, &n) == KDCRYPTO_OK && n > 0) use(buf, n);
 *   kdcrypto_file_decrypt_close(&st);
 *
 * A state belongs to one caller at a time; the library takes no locks.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum {
  KDCRYPTO_OK = 0,
  KDCRYPTO_BAD_PASSPHRASE = 1, /* no candidate key unlocks with the passphrase */
  KDCRYPTO_CORRUPT = 2,        /* the footer is missing, malformed or disagrees with the file's size */
  KDCRYPTO_SYSTEM = 3,         /* a system call failed (open, size, position, read) */
  KDCRYPTO_BAD_ARGUMENT = 6,   /* no state, or an output buffer below KDCRYPTO_MIN_OUTPUT */
  KDCRYPTO_NO_MEMORY = 7,
};

/* Hash method codes of the footer (file_hash_type). The key digests use MD5
 * and SHA-256. */
typedef enum kdcrypto_hash_type {
  KDCRYPTO_HASH_DEFAULT = 0, /* taken as MD5 */
  KDCRYPTO_HASH_MD5 = 1,
  KDCRYPTO_HASH_SHA1 = 2,
  KDCRYPTO_HASH_NONE = 3,
  KDCRYPTO_HASH_SHA256 = 4,
  KDCRYPTO_HASH_SHA384 = 5,
  KDCRYPTO_HASH_SHA512 = 6,
} kdcrypto_hash_type;

/* The two footer magics, as the 4 bytes that end every record (big-endian).
 * MD5 files carry the first, all others the second; the reader accepts
 * either on every record. */
#define kdcrypto_magic_1 UINT32_C(0xb10bb10b)
#define kdcrypto_magic_2 UINT32_C(0xb20bb20b)

#define KDCRYPTO_BLOCK_SIZE 128   /* crypto block: decrypts on its own from its number */
#define KDCRYPTO_SUB_BLOCK 16     /* AES block */
#define KDCRYPTO_PIECE_SIZE 65536 /* the reader's unit of file reads */
#define KDCRYPTO_MIN_OUTPUT 128   /* smallest output buffer of kdcrypto_file_decrypt_some */
#define KDCRYPTO_TAIL_SIZE 8192   /* how much of a file's end holds its footer */
#define KDCRYPTO_META_SIZE 120    /* the main metadata record */
#define KDCRYPTO_TRAILER_SIZE 8   /* class, type, length, magic */
#define KDCRYPTO_KEY_RECORD_SIZE 26
#define KDCRYPTO_RECORD_CLASS 0x81
#define KDCRYPTO_TYPE_META 0x06
#define KDCRYPTO_TYPE_KEY 0x07
#define KDCRYPTO_SIDE_SUFFIX ".kdx-meta"
#define KDCRYPTO_ERRBUF_SIZE 256

/*
 * The byte added to every byte of the running mask after each 16-byte
 * sub-block (modulo 256, no carry between bytes). It is part of the format and
 * must be the value the encrypting side of the site's servers uses; build with
 * -DKDCRYPTO_MASK_STEP=0x.. for another one.
 */
#ifndef KDCRYPTO_MASK_STEP
#define KDCRYPTO_MASK_STEP 0x3b
#endif

/* The main metadata record as read from the footer. */
typedef struct tolm_meta_crypto_t {
  uint64_t true_size;          /* plaintext length */
  uint8_t nonce_basis[16];     /* makes every crypto block's starting register */
  uint8_t sess_key_locked[32]; /* first 16: the file key locked with the passphrase */
  uint8_t sess_key_hash[64];   /* first 16: digest of salt + file key */
  uint8_t salt[16];
  uint8_t file_hash[128]; /* first 32: writer's digest of the plaintext, not verified */
  kdcrypto_hash_type file_hash_type;
  uint16_t file_hash_level;
  uint16_t key_mode;
  uint16_t version;
} tolm_meta_crypto_t;

/* File-type values of kdcrypto_file_status.type. */
typedef enum kdcrypto_file_type {
  KDCRYPTO_FILE_OTHER = 0,
  KDCRYPTO_FILE_REGULAR = 1,
  KDCRYPTO_FILE_DIRECTORY = 2,
  KDCRYPTO_FILE_LINK = 3,
} kdcrypto_file_type;

/* The protected file's status when its footer was read. */
typedef struct kdcrypto_file_status {
  uint64_t ino;
  uint64_t size;
  uint32_t blocks;
  uint32_t blocksize;
  uint32_t type; /* kdcrypto_file_type */
  uint32_t mode, uid, gid;
  int64_t ctime, mtime, atime;
  uint32_t nlink;
  uint64_t org_grow;
} kdcrypto_file_status;

typedef struct evp_cipher_ctx_st kdcrypto_cipher_ctx; /* OpenSSL's EVP_CIPHER_CTX */

/* One open protected file. Created by kdcrypto_file_decrypt_init, released by
 * kdcrypto_file_decrypt_close; fields are the library's. */
typedef struct kdcrypto_state {
  int file;                                 /* descriptor of the protected file, -1 when closed */
  uint8_t file_key[16];                     /* the unlocked AES-128 file key */
  kdcrypto_cipher_ctx *file_evp_cipher_ctx; /* AES-128-ECB, encrypt, keyed with file_key */
  int f;                                    /* unused by the file reader */
  kdcrypto_file_status st;
  tolm_meta_crypto_t crypto;
  uint64_t file_size_left; /* plaintext bytes not yet read from the file */
  uint8_t nonce_basis[16];
  uint64_t file_offset; /* plaintext offset of the next piece to read */
  uint64_t got;         /* bytes of the current piece in buf (0: none) */
  uint64_t delivered;   /* bytes of the current piece handed out */
  uint8_t buf[KDCRYPTO_PIECE_SIZE];
  uint64_t buf_point; /* unused by the file reader */
  char errbuf[KDCRYPTO_ERRBUF_SIZE];
  uint8_t *leftover_footer_data; /* unused by the file reader */
  uint64_t leftover_footer_data_size;
  /* The failure of the last read, repeated by every read until a seek
   * (0: none); read_errno is its system error number, 0 for "Read failed". */
  int read_error;
  int read_errno;
  /* Room for the cipher's inputs when a piece is decrypted in place
   * (KDCRYPTO_PIECE_SIZE bytes, made on first need). */
  uint8_t *scratch;
} kdcrypto_state;

/* A new state, all zero with the file marked closed; NULL when memory is short. */
kdcrypto_state *kdcrypto_file_decrypt_init(void);

/* Opens `path`, reads its footer (or its side file's) and unlocks the file key
 * with `passphrase` (bytes up to its NUL). `err` (may be NULL) receives the
 * system error number of a KDCRYPTO_SYSTEM result. */
int kdcrypto_file_decrypt_open(const char *passphrase, const char *path, kdcrypto_state *state, int *err);

/* Up to one piece of plaintext into dst (len >= KDCRYPTO_MIN_OUTPUT); *out_len
 * is the count, 0 at the end. When len can take the whole rest of a piece,
 * dst may receive up to 15 bytes past *out_len. */
int kdcrypto_file_decrypt_some(kdcrypto_state *state, uint8_t *dst, uint64_t len, uint64_t *out_len);

/* Releases everything and sets *state_ref to NULL. NULL or *NULL: nothing. */
void kdcrypto_file_decrypt_close(kdcrypto_state **state_ref);

/* The text of the last failure ("" before any). */
const char *kdcrypto_file_decrypt_error(const kdcrypto_state *state);

/* The plaintext length recorded in the footer. Returns 0. */
int kdcrypto_buf_decrypt_true_size(const kdcrypto_state *state, uint64_t *size);

/* Moves the reading position to plaintext `offset`, a multiple of 128: the
 * file is positioned there, plaintext waiting from before is dropped and a
 * failure of an earlier read is forgotten, so the next read returns the
 * plaintext at `offset` (nothing at or past the true size).
 * Returns 0; 1 when `offset` is off the 128-byte grid (nothing changes);
 * KDCRYPTO_SYSTEM when the file cannot be positioned; KDCRYPTO_BAD_ARGUMENT
 * without a state. */
int kdcrypto_state_set_offset(kdcrypto_state *state, uint64_t offset);

/* Where the library's diagnostic lines go (default: standard error, one line
 * each). NULL silences them. Set it before any state is in use. */
typedef void (*kdcrypto_log_function)(const char *message);
void kdcrypto_set_log_function(kdcrypto_log_function fn);

/* --- Building blocks, for the encrypting side, tools and tests. --- */

/*
 * Walks a footer tail of `n` bytes. On success fills *meta and sets
 * *candidates to a malloc'ed array of *count offsets into `tail`, each the
 * start of a 16-byte locked key, in the order they are to be tried (the main
 * record's key first). Returns KDCRYPTO_OK, KDCRYPTO_CORRUPT or
 * KDCRYPTO_NO_MEMORY; on failure *candidates is NULL.
 */
int kdcrypto_walk_footer(const uint8_t *tail, size_t n, tolm_meta_crypto_t *meta, size_t **candidates,
                         size_t *count);

/* Unlocks one locked key with the passphrase; on a match writes the file key.
 * Returns 1 on a match, 0 otherwise. */
int kdcrypto_unlock_key(const tolm_meta_crypto_t *meta, const uint8_t locked[16], const char *passphrase,
                        size_t passphrase_len, uint8_t file_key[16]);

/* Whether OpenSSL runs in FIPS mode (MD5 is then not tried). */
int kdcrypto_fips_mode(void);

/*
 * Decrypts `len` bytes (a multiple of 16) of ciphertext that starts at crypto
 * block `block` from src into dst with the AES-128-ECB encrypt context `ctx`.
 * `work` is room for `len` bytes that does not overlap src; it may be dst when
 * dst does not overlap src. dst may be src (then work must be elsewhere).
 * Returns 0, or -1 when the cipher fails.
 */
int kdcrypto_decrypt_run(kdcrypto_cipher_ctx *ctx, const uint8_t nonce_basis[16], uint64_t block,
                         const uint8_t *src, uint8_t *dst, size_t len, uint8_t *work);

/* The starting register of crypto block `block`. */
void kdcrypto_block_register(const uint8_t nonce_basis[16], uint64_t block, uint8_t reg[16]);

#ifdef __cplusplus
}
#endif

#endif /* KDCRYPTO_KDCRYPTO_H */
