#include "internal/hostcert/testcerts.h"

#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "internal/core/text.h"
#include "internal/hostcert/pem.h"

namespace varnel::hostcert::testcerts {

namespace {

Key Own(EVP_PKEY* k) {
  if (k == nullptr) throw std::runtime_error("key generation failed");
  return Key(k, EVP_PKEY_free);
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("testcerts: ") + what);
}

void AddExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(x, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

std::string Der(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Check(n > 0, "encode");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Key ECKey(const char* curve) { return Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }
Key RSAKey(int bits) { return Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))); }
Key Ed25519Key() { return Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

Key DSAKey() {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  Check(pctx && EVP_PKEY_paramgen_init(pctx) == 1 && EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024) == 1 &&
            EVP_PKEY_paramgen(pctx, &params) == 1,
        "dsa params");
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
  EVP_PKEY* key = nullptr;
  Check(kctx && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &key) == 1, "dsa key");
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_free(params);
  return Own(key);
}

Issued Make(const Spec& spec) {
  std::shared_ptr<X509> x(X509_new(), X509_free);
  Check(X509_set_version(x.get(), spec.version - 1) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
  X509_NAME* name = X509_get_subject_name(x.get());
  for (const auto& [field, value] : spec.subject) {
    bool join = !field.empty() && field[0] == '+';
    std::string f = join ? field.substr(1) : field;
    Check(X509_NAME_add_entry_by_txt(name, f.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, join ? -1 : 0) == 1,
          "subject");
  }
  const Issued* issuer = spec.issuer;
  Check(X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer->x509.get()) : name) == 1, "issuer");
  ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(spec.not_before.time_since_epoch().count()));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(spec.not_after.time_since_epoch().count()));
  Check(X509_set_pubkey(x.get(), spec.key.get()) == 1, "pubkey");
  if (spec.version == 3) {
    if (spec.ca) AddExt(x.get(), NID_basic_constraints, *spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (spec.key_usage) AddExt(x.get(), NID_key_usage, "critical," + *spec.key_usage);
    std::vector<std::string> sans;
    for (const auto& d : spec.dns) sans.push_back("DNS:" + d);
    for (const auto& ip : spec.ips) sans.push_back("IP:" + ip);
    if (!sans.empty()) AddExt(x.get(), NID_subject_alt_name, core::Join(sans, ","));
    if (!sans.empty() && spec.repeat_san) AddExt(x.get(), NID_subject_alt_name, core::Join(sans, ","));
  }
  EVP_PKEY* signer = issuer ? issuer->key.get() : spec.key.get();
  const EVP_MD* md = spec.digest.empty() ? nullptr : EVP_get_digestbyname(spec.digest.c_str());
  Check(spec.digest.empty() || md != nullptr, "digest");
  if (spec.pss) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    Check(EVP_DigestSignInit(mctx, &pctx, md, nullptr, signer) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 && X509_sign_ctx(x.get(), mctx) > 0,
          "pss sign");
    EVP_MD_CTX_free(mctx);
  } else {
    Check(X509_sign(x.get(), signer, md) > 0, "sign");
  }
  Issued out;
  out.der = Der(x.get());
  if (spec.break_signature) out.der.back() = static_cast<char>(out.der.back() ^ 0x01);
  out.pem = EncodePEM("CERTIFICATE", out.der);
  out.key = spec.key;
  const auto* p = reinterpret_cast<const unsigned char*>(out.der.data());
  out.x509.reset(d2i_X509(nullptr, &p, static_cast<long>(out.der.size())), X509_free);
  Check(out.x509 != nullptr, "reparse");
  return out;
}

std::string PKCS8PEM(const Key& key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  Check(n > 0, "pkcs8");
  std::string pem = EncodePEM("PRIVATE KEY", std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return pem;
}

std::string TypeSpecificPEM(const Key& key) {
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key.get(), &der);
  Check(n > 0, "type-specific key");
  const char* type = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC ? "EC PRIVATE KEY" : "RSA PRIVATE KEY";
  std::string pem = EncodePEM(type, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return pem;
}

std::chrono::sys_seconds At(const char* rfc3339) {
  auto t = core::ParseRFC3339(rfc3339);
  Check(t.ok(), "time");
  return std::chrono::floor<std::chrono::seconds>(*t);
}

}  // namespace varnel::hostcert::testcerts
