#pragma once
// The decrypting file object of the "unprotect" script module: a protected
// (encrypted at rest) file opened with its passphrase, read as plaintext in
// pieces, all at once, or into a new plain file. Scripts see it as an
// "ENCFILE*" userdata that imitates a Lua file handle (read, seek, close)
// closely enough for the LTN12 file source and so for icap.reqmod.
//
// Not thread-safe: each object belongs to the Lua state (and so the worker)
// that made it. Close() is idempotent and is also what the userdata's __gc
// runs, so a file a script forgets to close is released when the object is
// collected, not at the end of the process.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kdcrypto/kdcrypto.h"
#include "util/result.h"

namespace validator::modules {

// Where DecryptAll puts the plaintext.
class PlaintextWriter {
 public:
  virtual ~PlaintextWriter() = default;
  // Takes all of `data` or fails.
  virtual Error Write(std::span<const uint8_t> data) = 0;
};

class CryptoState {
 public:
  static constexpr const char* kClassName = "ENCFILE*";
  // The one buffer size of DecryptAll: the library fills it with one 64 KiB
  // piece decrypted straight in.
  static constexpr size_t kAllBufferSize = 1 << 20;

  CryptoState() = default;
  ~CryptoState() { Close(); }
  CryptoState(const CryptoState&) = delete;
  CryptoState& operator=(const CryptoState&) = delete;

  // Opens `path` with `passphrase`. Errors: "Error allocating memory for
  // decryption", "Passphrase doesn't match", "File is corrupt: <path>",
  // "File <path> open failure: <reason>", "Internal error: <path>". Nothing
  // stays open after a failure.
  Error Open(const std::string& path, const std::string& passphrase);
  bool IsOpen() const { return cstate_ != nullptr; }

  // One library read into `buf`: the count, the error "EOF" at the end, or
  // the library's error text. REQUIRES: IsOpen().
  Result<size_t> Read(std::span<uint8_t> buf);
  // The library call itself: its result code, and the count in *count.
  int DecryptSome(uint8_t* buf, size_t len, uint64_t* count);
  // Decrypts the rest into `writer` through the 1 MiB buffer until the end.
  // `written` gets the bytes written; returns the first failure, if any.
  // REQUIRES: IsOpen().
  Error DecryptAll(PlaintextWriter& writer, uint64_t& written);

  uint64_t Size() const;  // the plaintext size (the footer's true size)
  // Moves to plaintext `offset` (a multiple of 128; others are ignored): the
  // next read returns the plaintext there. REQUIRES: IsOpen().
  Error Seek(uint64_t offset);
  uint64_t Position() const;  // the plaintext offset past the last piece decrypted
  std::span<uint8_t> ResizeBuffer(size_t n);
  std::string DecryptError() const;
  void Close();

  // Decrypts the protected file `path` into a new plain file `destination`
  // (mode 0666 before the umask) through a 4096-byte buffered writer. Uses
  // and closes this object. Returns the plaintext bytes written and the first
  // failure, if any (the destination may then hold part of the plaintext).
  Error DecryptFile(const std::string& passphrase, const std::string& path, const std::string& destination,
                    uint64_t& written);

  // Room for results that a Lua function pushes after its C++ work is done,
  // so that nothing with a destructor lives in a frame that may raise.
  std::string& Scratch() { return scratch_; }
  std::span<const uint8_t> Buffer() const { return buffer_; }

 private:
  kdcrypto_state* cstate_ = nullptr;
  std::vector<uint8_t> buffer_;
  std::string scratch_;
};

}  // namespace validator::modules
