// The package server client's private key file: PEM (PKCS #1 or #8) or an
// OpenSSH key, as ParseRsaPrivateKey reads it, and the OpenSSH key blob on
// its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "package/openssh_key.h"
#include "package/private_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace validator;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)package::ParseRsaPrivateKey(text);
  (void)package::ParseOpenSshPrivateKey(text);
  return 0;
}
