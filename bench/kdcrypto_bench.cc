// Decryption of protected files against raw AES on this CPU, side by side:
//
//   RawAes128Ecb        one EVP AES-128-ECB call over a 64 KiB piece: the ceiling
//   DecryptPiece        the library's piece decryption into the caller's buffer
//   DecryptPieceInPlace the same in place (callers with small buffers)
//   DecryptPerSubBlock  the cipher mode as defined, one AES call per 16 bytes
//   FileDecryptSome     kdcrypto_file_decrypt_some over a 64 MiB protected file
//                       in the page cache, 1 MiB buffer (reads included)
//
// Each reports bytes_per_second; the ratio DecryptPiece / RawAes128Ecb is the
// figure to watch.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kdcrypto/kdcrypto.h"
#include "kdcrypto/kdcrypto_enc.h"

namespace {

// The first four benchmarks work on one piece of generated bytes under a fixed key and nonce, with
// context and buffers made before the timed loop, so they differ in how the AES work is arranged.
// Their input is not real ciphertext, which does no harm because no output is checked. The last
// one goes through the file interface instead and needs a genuine protected file, which the
// library itself makes on first use and which is removed at exit.
constexpr size_t kPiece = KDCRYPTO_PIECE_SIZE;
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kNonce[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// An encrypting context serves the decryption benchmarks too: the mode uses AES only to turn a
// register into key stream, as DecryptPerSubBlock spells out. The caller frees the context.
EVP_CIPHER_CTX* NewEcb() {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

// Repeatable filler, the same on every run. The i >> 8 term keeps the pattern from repeating every
// 256 bytes: v[0] is 0 and v[1] is 131, while v[256] is 1 and v[257] is 132.
std::vector<uint8_t> Noise(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return v;
}

void RawAes128Ecb(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = NewEcb();
  std::vector<uint8_t> in = Noise(kPiece), out(kPiece);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(kPiece));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
  EVP_CIPHER_CTX_free(ctx);
}

void DecryptPiece(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = NewEcb();
  std::vector<uint8_t> in = Noise(kPiece), out(kPiece);
  uint64_t block = 0;
  for (auto _ : state) {
    // The output buffer doubles as the work area here, which the in-place variant cannot do. The
    // block number moves on with each call, as it would in a sequential read.
    kdcrypto_decrypt_run(ctx, kNonce, block, in.data(), out.data(), kPiece, out.data());
    block += kPiece / KDCRYPTO_BLOCK_SIZE;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
  EVP_CIPHER_CTX_free(ctx);
}

void DecryptPieceInPlace(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = NewEcb();
  std::vector<uint8_t> buf = Noise(kPiece), work(kPiece);
  for (auto _ : state) {
    // Input and output are the same memory, so the work area has to be a separate buffer of a full
    // piece. Each round decrypts what the last one left behind.
    kdcrypto_decrypt_run(ctx, kNonce, 0, buf.data(), buf.data(), kPiece, work.data());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
  EVP_CIPHER_CTX_free(ctx);
}

void DecryptPerSubBlock(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = NewEcb();
  std::vector<uint8_t> in = Noise(kPiece), out(kPiece);
  for (auto _ : state) {
    for (size_t off = 0; off < kPiece; off += KDCRYPTO_BLOCK_SIZE) {
      uint8_t r[16], m[16] = {}, e[16];
      // Register and mask start afresh for each block, from the nonce and block number alone, so a
      // block can be decrypted without the ones before it.
      kdcrypto_block_register(kNonce, off / KDCRYPTO_BLOCK_SIZE, r);
      for (size_t j = off; j < off + KDCRYPTO_BLOCK_SIZE; j += 16) {
        int n = 0;
        EVP_EncryptUpdate(ctx, e, &n, r, 16);
        for (int b = 0; b < 16; ++b) {
          out[j + b] = in[j + b] ^ m[b] ^ e[b];
          // m ^ e is the key stream byte just used; adding the step, modulo 256 and without carry
          // between bytes, gives the mask for the next 16 bytes. With the mask at zero, the first
          // 16 bytes are simply in ^ e.
          m[b] = static_cast<uint8_t>((m[b] ^ e[b]) + KDCRYPTO_MASK_STEP);
        }
        // The next register is the ciphertext, not the plaintext. All AES inputs of a block are
        // thus known in advance, which is what makes one large AES call possible.
        std::memcpy(r, &in[j], 16);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
  EVP_CIPHER_CTX_free(ctx);
}

// A 64 MiB protected file in a temporary directory, made once.
class ProtectedFile {
 public:
  // The file is built on the first call, so runs that filter out FileDecryptSome don't pay for it.
  static const ProtectedFile& Get() {
    static ProtectedFile file;
    return file;
  }
  std::string path;
  size_t size = 64 << 20;

 private:
  ProtectedFile() {
    char dir[] = "/tmp/kdcrypto-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    dir_ = dir;
    std::string plain = dir_ + "/plain";
    path = dir_ + "/protected";
    FILE* f = fopen(plain.c_str(), "wb");
    std::vector<uint8_t> chunk = Noise(1 << 20);
    // Writes the same 1 MiB chunk 64 times; size has to stay a multiple of the chunk for the file
    // to match it.
    for (size_t i = 0; i < size; i += chunk.size()) fwrite(chunk.data(), 1, chunk.size(), f);
    fclose(f);
    const char* pass[] = {"bench"};
    kdcrypto_protect_options options{pass, 1, KDCRYPTO_HASH_SHA256, 0};
    char err[KDCRYPTO_ERRBUF_SIZE];
    if (kdcrypto_protect_file(plain.c_str(), path.c_str(), &options, err) != KDCRYPTO_OK) std::abort();
    // The plain copy goes at once, leaving only the protected file for the destructor; rmdir works
    // only on an empty directory.
    unlink(plain.c_str());
  }
  ~ProtectedFile() {
    unlink(path.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

void FileDecryptSome(benchmark::State& state) {
  const ProtectedFile& file = ProtectedFile::Get();
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    // Opening and closing are inside the timed loop, so the cost of unlocking the file is spread
    // over its 64 MiB.
    kdcrypto_state* st = kdcrypto_file_decrypt_init();
    int err = 0;
    if (kdcrypto_file_decrypt_open("bench", file.path.c_str(), st, &err) != KDCRYPTO_OK) {
      state.SkipWithError(kdcrypto_file_decrypt_error(st));
      kdcrypto_file_decrypt_close(&st);
      break;
    }
    uint64_t n = 0;
    while (kdcrypto_file_decrypt_some(st, buf.data(), buf.size(), &n) == KDCRYPTO_OK && n > 0) {
      benchmark::DoNotOptimize(buf.data());
    }
    kdcrypto_file_decrypt_close(&st);
  }
  state.SetBytesProcessed(state.iterations() * file.size);
}

BENCHMARK(RawAes128Ecb);
BENCHMARK(DecryptPiece);
BENCHMARK(DecryptPieceInPlace);
BENCHMARK(DecryptPerSubBlock);
BENCHMARK(FileDecryptSome)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
