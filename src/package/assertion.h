#pragma once
// The signed assertion that the API client exchanges for an access token: a
// JSON Web Token in compact form, signed RS256 with the client's private key.
// The assertion is a credential: it is never written to a log.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/result.h"

namespace validator::package {

// How long an assertion is valid after it was made.
inline constexpr int64_t kAssertionLifetimeSeconds = 300;

// Base64url without padding (RFC 7515).
std::string Base64Url(std::string_view bytes);

// A random (version 4) UUID in its canonical lower-case form, drawn from the
// system's random source.
Result<std::string> NewUuidV4();

// What an assertion says.
struct AssertionClaims {
  std::string clientId;  // audience and issuer both
  std::string subject;
  int64_t issuedAt = 0;  // seconds since the Unix epoch; it expires 300 s later
  std::string jti;
};

// header.claims.signature with the header {"alg":"RS256","typ":"JWT"} and the
// claims {"aud","exp","jti","iat","iss","sub"} in that order.
Result<std::string> SignAssertion(EVP_PKEY* key, const AssertionClaims& claims);

// What GetAssertion's error says, first, of a key file that holds no
// unencrypted RSA private key.
inline constexpr std::string_view kIncorrectKeyFormat = "Provided key is in the incorrect format!";

// The assertion for the configured client: reads the key file named by
// DropwellAPIClientPrivateKeyFile (a path relative to the working directory)
// and signs claims for `subject`, issued now. A file that holds no
// unencrypted RSA private key, a failing random source and a signing
// failure are errors.
Result<std::string> GetAssertion(const config::Config& config, const std::string& subject);

}  // namespace validator::package
