// The gate every serving certificate passes before the system relies on it: before the installer
// writes or keeps this Comb's certificate, before a peer's certificate is pinned in the trust store,
// and in the daemons' own certificate and trust-store checks.
//
// The policy is the system's policy for TLS between Combs: valid at the moment of evaluation;
// either a Comb's own self-signed certificate or, where the caller allows it, one issued by a named
// CA that is fit to anchor trust; ECDSA on P-256, P-384 or P-521, or RSA of at least 2048 bits; a
// SHA-2 signature; the subject alternative names callers need to dial the Comb; and, where a key is
// given, a key that belongs to the certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/core/error.h"
#include "internal/hostcert/hostcert.h"

namespace varnel::hostcert {

struct EvaluateOptions {
  // The moment of evaluation; none means the current time of `Clock`. A caller with Unix seconds
  // from a replicated command converts them with TimeFromUnix, which cannot overflow.
  std::optional<std::chrono::system_clock::time_point> Now;
  // Where the current time comes from when Now is not given; null means the system clock.
  core::Clock* Clock = nullptr;
  // A self-signed certificate must carry a loopback IP subject alternative name (127.0.0.0/8 or
  // ::1); not applied to CA-issued certificates.
  bool RequireLoopbackSAN = false;
  // The certificate must carry at least one DNS subject alternative name.
  bool RequireDNSSAN = false;
  // A PEM private key (PKCS#8, or SEC 1 for EC) that must belong to the certificate; empty means
  // no key comparison.
  std::string KeyPEM;
  // A certificate whose issuer differs from its subject may pass (else only self-signed ones).
  bool AllowCAIssued = false;
  // PEM of the CA that issued the evaluated certificate; required for a CA-issued certificate and
  // not read for a self-signed one.
  std::string IssuingCAPEM;
};

// The certificate's Info, or the first refusal, checked in this order:
//   "hostcert: certificate is empty"
//   the PEM input rule and "hostcert: parsing certificate: %w"
//   "hostcert: certificate is not yet valid (not before %s, now %s)",
//   "hostcert: certificate expired (not after %s, now %s)" (RFC 3339 UTC; valid at both ends)
//   self-signed: "hostcert: self-signature does not verify: %w" (MD5 and DSA never verify; SHA-1
//   passes here and is refused below)
//   CA-issued without AllowCAIssued: "hostcert: certificate is issued by %q but its subject is %q, so
//   it is not a Comb's own self-signed certificate"
//   CA-issued with AllowCAIssued: "hostcert: certificate is issued by %q but carries no
//   BasicConstraints extension, so it cannot be a trust anchor"; "hostcert: certificate is issued
//   by %q but no issuing CA was supplied, ..."; then the CA's own checks, each beginning
//   "hostcert: the issuing CA certificate" (PEM rule, parse, CA:true, may sign certificates, signed
//   this certificate without SHA-1, valid now)
//   "hostcert: refusing an ECDSA key on an unsupported curve (%d bits)",
//   "hostcert: refusing an RSA-%d key: at least RSA-2048 is required",
//   "hostcert: refusing a public key of unsupported type %T" (e.g. Ed25519)
//   "hostcert: refusing a %s signature: it is not a signature algorithm this Colony will accept"
//   (MD5-RSA, SHA1-RSA, DSA-SHA1, ECDSA-SHA1), "hostcert: refusing an unrecognised signature
//   algorithm %s" (anything else that is not SHA-2 with RSA PKCS #1 v1.5 or ECDSA)
//   "hostcert: certificate has no IP:127.0.0.1 subject alternative name (it has: %s)"
//   "hostcert: certificate has no DNS subject alternative name, so no resolvable name to dial (it
//   has: %s)"
//   the key checks: "hostcert: private key is not a PEM block: ...", "hostcert: parsing private
//   key: %w", "hostcert: certificate carries an ECDSA public key but the private key is %T" (and
//   the RSA form), "hostcert: the private key does not match this certificate: the pair belongs
//   to different keys".
// On success with a CA-issued certificate, CAAnchor and CAFingerprint describe the CA.
core::Result<Info> Evaluate(std::string_view cert_pem, const EvaluateOptions& options);

// Unix seconds as a time point, saturated to what the clock can hold (about the years 1678 to 2262)
// instead of overflowing.
std::chrono::system_clock::time_point TimeFromUnix(int64_t unix_seconds);

}  // namespace varnel::hostcert
