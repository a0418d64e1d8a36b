#pragma once
// Key files for the tests, made at run time by the same tools a site uses
// (openssl, ssh-keygen), never kept in the repository.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "util/testing/temp_dir.h"

namespace validator::package::testing {

// Runs `command` with /bin/sh in `dir`; true when it exits with status 0.
inline bool Shell(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && { " + command + "; } >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// An RSA key pair in `dir`: <name>.pem (PKCS #8, unencrypted) and
// <name>.pub.pem (the public key). Returns false if openssl failed.
inline bool MakeRsaKeyPair(const std::string& dir, const std::string& name, int bits = 2048) {
  return Shell(dir, "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                        " -out " + name + ".pem && openssl pkey -in " + name + ".pem -pubout -out " + name +
                        ".pub.pem");
}

// Base64url (no padding) back to bytes.
inline std::string FromBase64Url(std::string_view in) {
  std::string b64(in);
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  const std::size_t pad = (4 - b64.size() % 4) % 4;
  b64.append(pad, '=');
  std::string out(b64.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
  return out;
}

// Whether the signature of a compact RS256 token verifies with the public key
// (PEM "PUBLIC KEY") over the token's first two parts.
inline bool VerifiesRs256(const std::string& publicPem, std::string_view token) {
  const std::size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string sig = FromBase64Url(token.substr(dot + 1));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (pub == nullptr || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pub.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(token.data()), dot) == 1;
}

}  // namespace validator::package::testing
