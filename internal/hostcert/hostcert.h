// A Comb's serving certificate: making one, describing one and fingerprinting it.
//
// The serving certificate is the TLS certificate that keeperd, the front end and ferryd serve, that
// the operator tool dials and that other Combs pin in the replicated trust store. Every function
// here takes PEM or DER bytes and returns values or a refusal; nothing keeps state, touches a file
// or starts a thread, so all of them may run on any thread at once. Refusal texts are shown to
// operators unchanged and all begin "hostcert: ".
//
// PEM input rule: a function that takes a certificate PEM keeps, of all the PEM blocks in its
// input, those of type exactly "CERTIFICATE" (a private key in the same file is skipped), and
// needs exactly one of them:
//   "hostcert: no CERTIFICATE block found: the file is not a PEM certificate, or it is truncated"
//   "hostcert: %d CERTIFICATE blocks in one file, expected exactly 1"
// and a block that does not parse as X.509 gives "hostcert: parsing certificate: <cause>".
//
// The gate every serving certificate passes before it is relied on is `Evaluate` (evaluate.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::hostcert {

// The description of one certificate. Distinguished names are in RFC 4514 string form: the last
// RDN first, short attribute names (CN, O, OU, C, L, ST, STREET, DC, UID, SERIALNUMBER,
// POSTALCODE), comma-separated, so a certificate this package makes reads "CN=comb1,O=varnel".
// Times are whole seconds (X.509 times have no fraction) and reach the year 9999.
struct Info {
  std::string Subject;
  std::string Issuer;
  std::chrono::sys_seconds NotBefore{};
  std::chrono::sys_seconds NotAfter{};
  std::vector<std::string> DNSNames;     // in certificate order
  std::vector<std::string> IPAddresses;  // in certificate order; dotted IPv4 (also for IPv4-mapped), RFC 5952 IPv6
  std::string Fingerprint;               // "SHA256:AA:BB:..." of the certificate's DER
  std::string KeyType;                   // "ECDSA" or "RSA"
  int KeyBits = 0;                       // 256, 384, 521, or the RSA modulus length
  std::string Signature;                 // "ECDSA-SHA256", "SHA256-RSA", ...
  std::string CAAnchor;                  // PEM of the issuing CA; empty for a self-signed certificate
  std::string CAFingerprint;             // "SHA256:" fingerprint of that CA; empty for a self-signed one

  // "2025-03-01 08:00:00Z through 2035-02-27 09:00:00Z": both times in UTC.
  std::string Expiry() const;
  // "IP:127.0.0.1, DNS:comb1": every IP entry, then every DNS entry, joined by ", "; "(none)" when
  // the certificate has neither.
  std::string SANs() const;
};

// "SHA256:" and the 32 bytes of the SHA-256 digest of der as upper-case hex pairs joined by ":"
// (102 characters). The form of join requests, join authorizations and the trust store.
std::string Fingerprint(std::string_view der);

// A generated certificate and its private key.
struct Generated {
  std::string CertPEM;  // one "CERTIFICATE" block
  std::string KeyPEM;   // PKCS#8 in one "PRIVATE KEY" block; a secret
};

// A fresh self-signed serving certificate: a new ECDSA P-256 key, a random 128-bit serial, subject
// CN=common_name and O=varnel, valid from now - 1h to now + validity (0 means 3650 days), key usage
// digital signature and key encipherment, extended key usage server authentication only, basic
// constraints CA false, the DNS names trimmed with blanks and duplicates dropped (first occurrence
// kept), and the IP addresses (text) in order, empty entries skipped. No moment of issue (the
// default) means the current time. Nothing is written anywhere. Refusals:
//   "hostcert: CommonName is required"
//   "hostcert: refusing to issue a certificate with validity %s" (negative validity, as "-1h0m0s")
//   "hostcert: generating key: %w", "hostcert: generating serial: %w",
//   "hostcert: creating certificate: %w" (also for an IP address that does not parse or a DNS name
//   that is not ASCII), "hostcert: marshalling key: %w".
core::Result<Generated> Generate(std::string_view common_name, const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses, std::chrono::nanoseconds validity,
                                 std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// The value of the subject's common name (the last CN attribute when there are several), as it
// stands; empty when the subject has none. The error is the parser's own reason, without context,
// for the caller to put behind its own words.
core::Result<std::string> SubjectCommonName(std::string_view der);

// True when the certificate's raw issuer name bytes equal its raw subject name bytes. No signature
// is verified. Refusals of the PEM input rule.
core::Result<bool> IsSelfSigned(std::string_view cert_pem);

// True when the certificate carries basic constraints with CA true. Refusals of the PEM input rule.
core::Result<bool> IsCA(std::string_view cert_pem);

// The candidate that signed the certificate, re-encoded from its DER as one "CERTIFICATE" block.
// A candidate signed it when it may sign certificates (a version-3 candidate carries basic
// constraints with CA true, and its key usage, when present, includes certificate signing) and its
// key verifies the certificate's signature (SHA-1 and MD5 signatures are not accepted). The first
// such candidate wins; validity periods are not looked at. Refusals, besides the PEM input rule
// for the certificate:
//   "hostcert: the certificate is self-signed, so it anchors itself and needs no issuing CA"
//   a candidate's own PEM input refusal, or "hostcert: parsing the issuing CA certificate: %w"
//   (either ends the walk)
//   "hostcert: none of the %d candidate CA certificates signed this certificate, so there is no
//   trust anchor to record it under. The certificate is issued by %q"
core::Result<std::string> SigningCA(std::string_view cert_pem, const std::vector<std::string>& candidate_pems);

}  // namespace varnel::hostcert
