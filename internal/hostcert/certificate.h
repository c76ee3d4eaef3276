// Private to this package: the parsed form of one X.509 certificate on OpenSSL, and the small
// facilities the public functions share. Other packages include hostcert.h and evaluate.h only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/hostcert/openssl.h"

namespace varnel::hostcert::detail {

using X509Ptr = Owned<X509, X509_free>;
using PKeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;

// A signature algorithm as this package names and judges it.
struct SignatureAlgorithm {
  enum class Policy { kAccepted, kRefused, kUnrecognised };
  std::string name;  // "ECDSA-SHA256", ...; the dotted OID for an algorithm without a name
  Policy policy = Policy::kUnrecognised;
  bool sha1 = false;           // never accepted where a CA's signature is checked
  bool never_verifies = false;  // MD2, MD5 and DSA signatures are not verified at all
};

struct Certificate {
  X509Ptr x509;
  std::string der;
  std::string raw_subject;  // DER of the names exactly as the certificate holds them
  std::string raw_issuer;
  std::string subject;  // RFC 4514 text
  std::string issuer;
  std::string common_name;  // the subject's last CN value, empty when it has none
  std::chrono::sys_seconds not_before{};
  std::chrono::sys_seconds not_after{};
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // 4 or 16 bytes each, in certificate order
  int version = 0;                        // 1, 2 or 3
  bool has_basic_constraints = false;
  bool is_ca = false;
  bool has_key_usage = false;
  bool key_usage_cert_sign = false;
  SignatureAlgorithm signature;

  bool SelfSigned() const { return raw_issuer == raw_subject; }
  EVP_PKEY* PublicKey() const { return X509_get0_pubkey(x509.get()); }
};

// Parses one DER certificate. The error is the bare cause; callers add their own context.
core::Result<Certificate> ParseCertificate(std::string_view der);

// The DER of the one "CERTIFICATE" block of pem, with the PEM input rule's refusals.
core::Result<std::string> SingleCertificateDER(std::string_view pem);

// The PEM input rule, then parsing, refused as "hostcert: parsing certificate: %w".
core::Result<Certificate> ParseSingleCertificate(std::string_view pem);

// Whether key verifies cert's signature over its to-be-signed part under its declared algorithm.
// MD2, MD5 and DSA signatures never verify; SHA-1 ones only when allow_sha1. The error is the cause.
core::Error VerifySignature(const Certificate& cert, EVP_PKEY* key, bool allow_sha1);

// The name of a key's kind as refusals print it: "RSA", "ECDSA", "Ed25519", "DSA", ...
std::string KeyTypeName(const EVP_PKEY* key);

// "2025-03-01T09:00:00Z" with sep 'T', "2025-03-01 09:00:00Z" with sep ' '.
std::string FormatUTC(std::chrono::sys_seconds t, char sep = 'T');

// Dotted decimal for IPv4 and IPv4-mapped IPv6 addresses, RFC 5952 text for other IPv6 ones.
std::string IPString(std::string_view bytes);
std::vector<std::string> IPStrings(const std::vector<std::string>& addresses);
bool IsLoopback(std::string_view bytes);
// Whether 16 address bytes are an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
bool IsIPv4Mapped(const unsigned char* bytes16);

}  // namespace varnel::hostcert::detail
