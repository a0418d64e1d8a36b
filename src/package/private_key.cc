/*
 * Decodes one PEM block into an RSA key, or into an error that names what was there instead.
 * ParseRsaPrivateKey has OpenSSL split the text into a PemBlock, and ParseBlock picks a decoder by
 * the block's label. A PKCS #8 block does not tell its key type in the label, so its key passes
 * through RequireRsa after decoding.
 */
#include "package/private_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "package/openssh_key.h"

namespace validator::package {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct Pkcs8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// One PEM block as OpenSSL hands it out; the buffers are freed (and the
// key bytes wiped) when it goes.
struct PemBlock {
  // All of these keep their defaults when no block is found, and the destructor copes with that.
  // Pass the struct by reference: a copy would free the same buffers twice.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  }
};

// Reads a key of a legacy ("traditional") PEM type.
EvpPkey ReadTraditional(int type, const PemBlock& block) {
  // The decoder moves the pointer it is given, so it gets a local one and block.data still marks
  // the start of the buffer to free.
  const unsigned char* p = block.data;
  return EvpPkey(d2i_PrivateKey(type, nullptr, &p, block.length));
}

// The key must not be null; ParseBlock checks that first.
Result<EvpPkey> RequireRsa(EvpPkey key, std::string_view container) {
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) return key;
  return Error(std::string(container) + " key of type " + KeyTypeName(key.get()) + ": an RSA key is needed");
}

Result<EvpPkey> ParseBlock(const PemBlock& block) {
  const std::string_view name = block.name;
  // A legacy encrypted PEM key carries "Proc-Type: 4,ENCRYPTED".
  if (block.header != nullptr && std::strstr(block.header, "ENCRYPTED") != nullptr) {
    // Asked before the label, because such a block is still labelled "RSA PRIVATE KEY" and its
    // ciphertext would be reported as a malformed key.
    return Error("encrypted PEM key; an unencrypted key is needed");
  }
  if (name == "RSA PRIVATE KEY") {
    EvpPkey key = ReadTraditional(EVP_PKEY_RSA, block);
    if (key == nullptr) return Error("malformed PKCS #1 RSA key");
    return key;
  }
  if (name == "PRIVATE KEY") {
    const unsigned char* p = block.data;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, block.length));
    // A failed first step gives a null key here, so one check covers both steps.
    EvpPkey key(info == nullptr ? nullptr : EVP_PKCS82PKEY(info.get()));
    if (key == nullptr) return Error("malformed PKCS #8 key");
    return RequireRsa(std::move(key), "PKCS #8");
  }
  if (name == "EC PRIVATE KEY") {
    // Decoded only to tell a broken key from a sound one of the wrong type; the key is freed at
    // once.
    if (ReadTraditional(EVP_PKEY_EC, block) == nullptr) return Error("malformed EC private key");
    return Error("EC private key: an RSA key is needed");
  }
  if (name == "DSA PRIVATE KEY") {
    if (ReadTraditional(EVP_PKEY_DSA, block) == nullptr) return Error("malformed DSA private key");
    return Error("DSA private key: an RSA key is needed");
  }
  if (name == "ENCRYPTED PRIVATE KEY") return Error("encrypted PKCS #8 key; an unencrypted key is needed");
  if (name == "OPENSSH PRIVATE KEY") {
    return ParseOpenSshPrivateKey(
        {reinterpret_cast<const char*>(block.data), static_cast<std::size_t>(block.length)});
  }
  return Error("PEM block \"" + std::string(name) + "\" is not a private key");
}

}  // namespace

std::string KeyTypeName(const EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

Result<EvpPkey> ParseRsaPrivateKey(std::string_view text) {
  // The BIO reads the caller's bytes in place, so text has to stay alive until the block is read.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (bio == nullptr) return Error("out of memory");
  PemBlock block;
  const bool found = PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) == 1;
  Result<EvpPkey> key = found ? ParseBlock(block) : Result<EvpPkey>(Error("no PEM block found"));
  // OpenSSL's error queue is per thread; what a failed parse leaves there
  // must not surface in a later, unrelated call.
  ERR_clear_error();
  return key;
}

}  // namespace validator::package
