#pragma once
// The API client's RSA private key, read from the text of its key file.
//
// Accepted: the first PEM block of the text, unencrypted, holding a PKCS #1
// RSA key ("RSA PRIVATE KEY"), a PKCS #8 key ("PRIVATE KEY") or an OpenSSH
// private-key container ("OPENSSH PRIVATE KEY", openssh_key.h). SEC 1 EC
// keys ("EC PRIVATE KEY") and DSA keys ("DSA PRIVATE KEY") are read too, so
// that the refusal can say what the file holds, and refused like every key
// that is not RSA and every encrypted key: nothing here ever asks for a pass
// phrase.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace validator::package {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// An RSA private key, or why the text holds none ("no PEM block found",
// "EC private key: an RSA key is needed", "encrypted PEM key"...). The error
// never quotes the key material.
Result<EvpPkey> ParseRsaPrivateKey(std::string_view text);

// The OpenSSL type name of a key ("RSA", "EC", "ED25519", "DSA").
std::string KeyTypeName(const EVP_PKEY* key);

}  // namespace validator::package
