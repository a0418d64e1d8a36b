/*
 * Makes the signed token that identifies the client to the package server. GetAssertion reads and
 * parses the key file, takes the current time, draws a random identifier and passes these to
 * SignAssertion, which encodes header and claims and signs the result. A failing step ends the
 * chain with an error, except that an unreadable key file is passed on as empty text for the key
 * parser to refuse. Nothing is kept between calls, so a replaced key file counts from the next
 * call.
 */
#include "package/assertion.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "log/log.h"
#include "package/private_key.h"
#include "package/wire_text.h"
#include "util/posix.h"

namespace validator::package {
namespace {

// Frees the context on each way out of the signing function, the error returns included.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reports the oldest error in OpenSSL's queue and empties the rest, so that leftovers do not turn
// up in a later, unrelated message.
std::string OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return std::string(what) + ": " + text;
}

// The key file's text; empty when it cannot be read (the key check that
// follows then refuses it).
std::string ReadKeyFile(const std::string& configured) {
  std::string path;
  std::error_code ec;
  // An empty setting names the working directory itself.
  std::filesystem::path absolute =
      configured.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(configured, ec);
  if (ec) {
    log::Debug("path doesn't work");
  } else {
    // Resolves dots by text alone, without following links: "keys/../client.pem" under /srv
    // becomes /srv/client.pem. If no absolute path was found, the path stays empty and the read
    // below is tried with that.
    path = absolute.lexically_normal().string();
  }
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) {
    log::Info("path error: " + text.error().Message());
    return {};
  }
  return std::move(text).value();
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Reserves the padded length, which is an upper limit: 4 bytes reserve 8 characters and write 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make one 24-bit number, cut into four 6-bit indexes. "foo" is 0x666f6f, giving
    // 25, 38, 61, 47 and so "Zm9v".
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left gives two characters and two give three; "f" becomes "Zg". The second byte is
    // read only when it exists.
    const uint32_t v = (uint32_t{b[i]} << 16) | (rest == 2 ? uint32_t{b[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> NewUuidV4() {
  unsigned char u[16];
  std::size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on until all
  // 16 are filled.
  while (got < sizeof(u)) {
    const ssize_t n = ::getrandom(u + got, sizeof(u) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PosixError("getrandom", errno);
    got += static_cast<std::size_t>(n);
  }
  // Only the upper four bits are fixed: 0xab becomes 0x4b.
  u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x40);  // version 4
  // Only the upper two bits are fixed, so 0xff becomes 0xbf and the digit printed is 8, 9, a or b.
  u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

Result<std::string> SignAssertion(EVP_PKEY* key, const AssertionClaims& claims) {
  // The ordered type keeps members as inserted; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["aud"] = claims.clientId;
  body["exp"] = claims.issuedAt + kAssertionLifetimeSeconds;
  body["jti"] = claims.jti;
  body["iat"] = claims.issuedAt;
  body["iss"] = claims.clientId;
  body["sub"] = claims.subject;
  // The signature covers exactly these characters, so they are returned as they are and not
  // encoded a second time.
  std::string signingInput = Base64Url(CompactJson(header)) + "." + Base64Url(CompactJson(body));

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  // The first EVP_DigestSign call has no output buffer and only asks how much room the signature
  // needs.
  if (ctx == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signingInput.data()),
                     signingInput.size()) != 1) {
    return Error(OpenSslError("cannot sign the assertion"));
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) != 1) {
    return Error(OpenSslError("cannot sign the assertion"));
  }
  // The first length was a maximum; the signing call has set the real one.
  signature.resize(length);
  return signingInput + "." + Base64Url(signature);
}

Result<std::string> GetAssertion(const config::Config& config, const std::string& subject) {
  Result<EvpPkey> key = ParseRsaPrivateKey(ReadKeyFile(config.DropwellAPIClientPrivateKeyFile));
  if (!key.ok()) return Error(std::string(kIncorrectKeyFormat) + " " + key.error().Message());

  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  Result<std::string> jti = NewUuidV4();
  if (!jti.ok()) return jti.error().Wrap("cannot draw a random identifier for the assertion");
  // The members are filled by position. Client id and subject are both strings, so swapping them
  // would compile and change the claims.
  return SignAssertion(key->get(), {config.DropwellAPIClientID, subject, now, *jti});
}

}  // namespace validator::package
