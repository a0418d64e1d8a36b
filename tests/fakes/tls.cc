/*
 * Builds a P-256 key and a certificate signed by that same key, then writes both as PEM for a
 * loopback server. The certificate is filled in memory first: version, serial, validity, public
 * key, names, extensions, and last the signature. OpenSSL objects and files sit in unique_ptrs, so
 * an early error return releases them.
 */
#include "fakes/tls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace validator::fakes {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
struct ExtDeleter {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
// unique_ptr skips the deleter for null, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Reports the earliest queued error and clears the rest, so a later failure doesn't show a stale
// one.
Error OpenSslError(const char* what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return Error(std::string(what) + ": " + buf);
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so ext still frees its own.
Error AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (ext == nullptr || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSslError("certificate extension");
  return Error::None();
}

}  // namespace

Result<TlsFiles> MakeSelfSignedCertificate(const std::string& dir, const std::string& name) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  if (key == nullptr) return OpenSslError("key generation");

  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  if (cert == nullptr) return OpenSslError("certificate");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the sign bit, so 0xff becomes 0x7f and the serial fits 16 bytes in DER without a
  // leading zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("validator tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Copies the name, so it must follow both subject entries.
  X509_set_issuer_name(cert.get(), subject);
  // CA:TRUE with keyCertSign lets the file serve as its own root. The "hash" identifier is
  // computed from the public key, which must already be set.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (Error err = AddExtension(cert.get(), nid, value)) return err;
  }
  // The signature covers every field above, so nothing may change afterwards. Success returns the
  // signature's size, not 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return OpenSslError("signing");

  TlsFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  std::unique_ptr<FILE, FileCloser> certOut(std::fopen(files.certFile.c_str(), "w"));
  if (certOut == nullptr || PEM_write_X509(certOut.get(), cert.get()) != 1)
    return Error("cannot write " + files.certFile);
  std::unique_ptr<FILE, FileCloser> keyOut(std::fopen(files.keyFile.c_str(), "w"));
  if (keyOut == nullptr ||
      PEM_write_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Error("cannot write " + files.keyFile);
  return files;
}

}  // namespace validator::fakes
