#pragma once
// Throw-away TLS material for loopback tests: a self-signed certificate for
// 127.0.0.1 and localhost, written as PEM files.

#include <string>

#include "util/result.h"

namespace validator::fakes {

struct TlsFiles {
  std::string certFile;  // PEM certificate (also usable as a roots file)
  std::string keyFile;   // PEM private key, unencrypted
};

// Writes <dir>/<name>.crt and <dir>/<name>.key. The certificate names
// 127.0.0.1 and localhost and is valid from an hour ago for a week.
Result<TlsFiles> MakeSelfSignedCertificate(const std::string& dir, const std::string& name = "server");

}  // namespace validator::fakes
