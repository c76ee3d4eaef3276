// The opening half of the prepared-certificate delivery, run on the joining Comb.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

#include "internal/certreservation/certreservation.h"
#include "internal/core/text.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/openssl.h"
#include "internal/hostcert/pem.h"
#include "internal/joincredential/joincredential.h"
#include "internal/joincredential/lenient.h"

namespace varnel::certreservation {

namespace {

using X509Ptr = hostcert::Owned<X509, X509_free>;
using PKeyPtr = hostcert::Owned<EVP_PKEY, EVP_PKEY_free>;

core::Error Fail(std::string text) { return core::Error::New("certreservation: " + std::move(text)); }
core::Error Mismatch(std::string detail) {
  return Fail("the private key does not match the certificate: " + std::move(detail));
}

struct Leaf {
  X509Ptr cert;
  std::string der;
};

// The first PEM block, which must be a certificate.
core::Result<Leaf> parseLeaf(std::string_view pem) {
  auto block = hostcert::DecodePEM(pem);
  if (!block || block->Type != "CERTIFICATE") return Fail("the certificate is not PEM-encoded");
  hostcert::ErrorQueueGuard guard;
  const auto* p = reinterpret_cast<const unsigned char*>(block->Bytes.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->Bytes.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(block->Bytes.data()) + block->Bytes.size()) {
    return Fail("parsing the certificate: " + hostcert::OpenSSLReason("malformed certificate"));
  }
  return Leaf{std::move(cert), std::move(block->Bytes)};
}

// Whether some DNS name of the certificate equals name, letter case ignored.
bool coversName(X509* cert, std::string_view name) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    std::string_view dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                         static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
    found = core::ToLower(dns) == core::ToLower(name);
  }
  GENERAL_NAMES_free(names);
  return found;
}

// The private key of the first PEM block, by the block's type.
core::Result<PKeyPtr> parseKey(std::string_view pem) {
  auto block = hostcert::DecodePEM(pem);
  if (!block) return Mismatch("the private key is not PEM-encoded");
  hostcert::ErrorQueueGuard guard;
  const auto* p = reinterpret_cast<const unsigned char*>(block->Bytes.data());
  const long len = static_cast<long>(block->Bytes.size());
  PKeyPtr key;
  if (block->Type == "PRIVATE KEY") {
    hostcert::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (info) key.reset(EVP_PKCS82PKEY(info.get()));
  } else if (block->Type == "EC PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
  } else if (block->Type == "RSA PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
  } else {
    return Mismatch("unsupported private key type " + core::Quote(block->Type));
  }
  if (!key) return Mismatch("reading the private key: " + hostcert::OpenSSLReason("malformed private key"));
  return key;
}

bool IsECDSA(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

// The public half of a private key of a kind certificates carry.
core::Result<PKeyPtr> publicKeyOf(EVP_PKEY* key) {
  const int id = EVP_PKEY_get_base_id(key);
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
    const char* name = EVP_PKEY_get0_type_name(key);
    return core::Error::New(std::string("unsupported private key type ") + (name != nullptr ? name : "unknown"));
  }
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return core::Error::New("unsupported private key type: encoding its public half failed");
  const unsigned char* p = der;
  PKeyPtr pub(d2i_PUBKEY(nullptr, &p, n));
  OPENSSL_free(der);
  if (!pub) return core::Error::New("unsupported private key type: decoding its public half failed");
  return pub;
}

// Equal only when of the same kind and the same key (RSA modulus and exponent, EC curve and
// point, the Ed25519 bytes).
bool publicKeysEqual(const EVP_PKEY* a, const EVP_PKEY* b) {
  if (EVP_PKEY_get_base_id(a) != EVP_PKEY_get_base_id(b)) return false;
  return EVP_PKEY_eq(a, b) == 1;
}

core::Result<Bundle> unmarshalBundle(std::string_view text) {
  auto j = joincredential::ParseObject(text, "json");
  if (!j.ok()) return j.error();
  Bundle b;
  for (const auto& [name, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"reservation_id", &b.reservation_id},
           {"request_id", &b.request_id},
           {"node_id", &b.node_id},
           {"fqdn", &b.fqdn},
           {"certificate_pem", &b.certificate_pem},
           {"private_key_pem", &b.private_key_pem},
           {"fingerprint", &b.fingerprint}}) {
    if (core::Error e = joincredential::LenientString(*j, name, field)) return e;
  }
  b.version = 0;
  if (core::Error e = joincredential::LenientInt(*j, "version", &b.version)) return e;
  if (core::Error e = joincredential::LenientInt(*j, "issued_at_unix", &b.issued_at_unix)) return e;
  return b;
}

}  // namespace

core::Result<std::string> CertificateFingerprint(std::string_view certificate_pem) {
  auto leaf = parseLeaf(certificate_pem);
  if (!leaf.ok()) return leaf.error();
  return hostcert::Fingerprint(leaf->der);
}

core::Error CheckKeyMatchesCertificate(std::string_view certificate_pem, std::string_view private_key_pem) {
  auto leaf = parseLeaf(certificate_pem);
  if (!leaf.ok()) return core::Wrap("certreservation: reading the certificate", leaf.error());
  auto key = parseKey(private_key_pem);
  if (!key.ok()) return key.error();
  EVP_PKEY* cert_key = X509_get0_pubkey(leaf->cert.get());
  if (cert_key == nullptr) return Mismatch("the private key does not match the certificate");
  if (IsECDSA(cert_key)) {
    if (!IsECDSA(key->get())) return Mismatch("the certificate is ECDSA and the private key is not");
    auto pub = publicKeyOf(key->get());
    if (!pub.ok() || !publicKeysEqual(cert_key, pub->get())) {
      return Mismatch("the ECDSA private key does not match the certificate");
    }
    return core::Error();
  }
  auto pub = publicKeyOf(key->get());
  if (!pub.ok()) return Mismatch(pub.error().message());
  if (!publicKeysEqual(cert_key, pub->get())) return Mismatch("the private key does not match the certificate");
  return core::Error();
}

core::Result<Bundle> OpenDelivery(std::string_view sealed, std::string_view recipient_cert_pem,
                                  std::string_view recipient_key_pem, const Reservation& want) {
  auto plain = joincredential::Open(
      sealed, recipient_cert_pem, recipient_key_pem,
      AdditionalData(want.reservation_id, want.request_id, want.node_id, want.fingerprint, want.fqdn));
  if (!plain.ok()) return core::Wrap("certreservation: opening the delivery", plain.error());
  auto b = unmarshalBundle(*plain);
  if (!b.ok()) return core::Wrap("certreservation: decoding the delivery bundle", b.error());
  if (b->version != 1) return Fail("unsupported delivery bundle version " + std::to_string(b->version));
  if (b->reservation_id != want.reservation_id) {
    return Fail("the delivery is for reservation " + core::Quote(b->reservation_id) + ", not " +
                core::Quote(want.reservation_id));
  }
  if (b->request_id != want.request_id) {
    return Fail("the delivery is for join request " + core::Quote(b->request_id) + ", not " +
                core::Quote(want.request_id));
  }
  if (b->node_id != want.node_id) {
    return Fail("the delivery is for node " + core::Quote(b->node_id) + ", not " + core::Quote(want.node_id));
  }
  auto leaf = parseLeaf(b->certificate_pem);
  if (!leaf.ok()) return core::Wrap("certreservation: the delivered certificate could not be read", leaf.error());
  const std::string fingerprint = hostcert::Fingerprint(leaf->der);
  if (fingerprint != want.fingerprint) {
    return Fail("the delivered certificate's fingerprint (" + fingerprint + ") is not the one reserved (" +
                want.fingerprint + ")");
  }
  if (!coversName(leaf->cert.get(), want.fqdn)) {
    return Fail("the certificate does not cover the reserved name: " + core::Quote(want.fqdn));
  }
  if (core::Error e = CheckKeyMatchesCertificate(b->certificate_pem, b->private_key_pem)) return e;
  return b;
}

}  // namespace varnel::certreservation
