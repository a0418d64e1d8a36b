#include "package/openssh_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <memory>
#include <string>

namespace validator::package {
namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Reads the container front to back; every read fails once the data ends.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}

  bool Uint32(uint32_t& out) {
    if (rest_.size() < 4) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(rest_.data());
    out = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    rest_.remove_prefix(4);
    return true;
  }

  bool String(std::string_view& out) {
    uint32_t n = 0;
    if (!Uint32(n) || rest_.size() < n) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }

  // An SSH mpint: two's complement, big-endian. Keys hold only positive
  // values (a leading zero byte when the top bit would be set).
  bool Mpint(Bn& out) {
    std::string_view bytes;
    if (!String(bytes)) return false;
    if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80) != 0) return false;
    out.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                        nullptr));
    return out != nullptr;
  }

 private:
  std::string_view rest_;
};

struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// d mod (m - 1): the CRT exponents that the container leaves out.
Bn ModMinusOne(const BIGNUM* d, const BIGNUM* m, BN_CTX* ctx) {
  Bn m1(BN_dup(m));
  Bn out(BN_new());
  if (m1 == nullptr || out == nullptr || !BN_sub_word(m1.get(), 1) || !BN_mod(out.get(), d, m1.get(), ctx)) {
    return nullptr;
  }
  return out;
}

Result<EvpPkey> RsaFromParts(const Bn& n, const Bn& e, const Bn& d, const Bn& iqmp, const Bn& p,
                             const Bn& q) {
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  if (ctx == nullptr) return Error("out of memory");
  Bn dmp1 = ModMinusOne(d.get(), p.get(), ctx.get());
  Bn dmq1 = ModMinusOne(d.get(), q.get(), ctx.get());
  if (dmp1 == nullptr || dmq1 == nullptr) return Error("malformed OpenSSH RSA key");

  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get())) {
    return Error("out of memory");
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (params == nullptr || pctx == nullptr || EVP_PKEY_fromdata_init(pctx.get()) <= 0 ||
      EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    return Error("malformed OpenSSH RSA key");
  }
  EvpPkey owned(key);
  // The parts must belong together: a key that signs but does not verify
  // would only show up as refused tokens.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> check(EVP_PKEY_CTX_new(owned.get(), nullptr));
  if (check == nullptr || EVP_PKEY_pairwise_check(check.get()) != 1)
    return Error("inconsistent OpenSSH RSA key");
  return owned;
}

}  // namespace

Result<EvpPkey> ParseOpenSshPrivateKey(std::string_view blob) {
  if (blob.substr(0, kMagic.size()) != kMagic) return Error("not an OpenSSH private-key container");
  Reader r(blob.substr(kMagic.size()));
  std::string_view cipher, kdf, kdfOptions, publicKey, section;
  uint32_t count = 0;
  if (!r.String(cipher) || !r.String(kdf) || !r.String(kdfOptions) || !r.Uint32(count)) {
    return Error("truncated OpenSSH private-key container");
  }
  if (cipher != "none" || kdf != "none") {
    return Error("encrypted OpenSSH key (cipher " + std::string(cipher) + "); an unencrypted key is needed");
  }
  if (count != 1)
    return Error("OpenSSH container with " + std::to_string(count) + " keys; one key is needed");
  if (!r.String(publicKey) || !r.String(section)) return Error("truncated OpenSSH private-key container");

  Reader s(section);
  uint32_t check1 = 0, check2 = 0;
  std::string_view type;
  if (!s.Uint32(check1) || !s.Uint32(check2) || !s.String(type))
    return Error("truncated OpenSSH private key");
  if (check1 != check2) return Error("corrupt OpenSSH private key (check words differ)");
  if (type != "ssh-rsa") return Error("OpenSSH key of type " + std::string(type) + ": an RSA key is needed");
  Bn n, e, d, iqmp, p, q;
  if (!s.Mpint(n) || !s.Mpint(e) || !s.Mpint(d) || !s.Mpint(iqmp) || !s.Mpint(p) || !s.Mpint(q)) {
    return Error("truncated OpenSSH RSA key");
  }
  return RsaFromParts(n, e, d, iqmp, p, q);
}

}  // namespace validator::package
