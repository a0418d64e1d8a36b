#pragma once
// A reader for the OpenSSH private-key container ("openssh-key-v1", the
// binary inside "-----BEGIN OPENSSH PRIVATE KEY-----"), the format that
// ssh-keygen writes by default. Only what the API client needs: one
// unencrypted RSA key. An encrypted container is refused without asking for a
// pass phrase; other key types are named in the refusal.
//
// Layout (all integers big-endian; a string is a uint32 length and bytes):
//   "openssh-key-v1\0"  string cipher  string kdf  string kdf options
//   uint32 key count  string public key  string private section
// and the private section, for RSA:
//   uint32 check  uint32 check (equal when the section is intact)
//   string "ssh-rsa"  mpint n  mpint e  mpint d  mpint iqmp  mpint p  mpint q
//   string comment  padding 1, 2, 3...

#include <string_view>

#include "package/private_key.h"
#include "util/result.h"

namespace validator::package {

// `blob` is the container after base64 decoding.
Result<EvpPkey> ParseOpenSshPrivateKey(std::string_view blob);

}  // namespace validator::package
