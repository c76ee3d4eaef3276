/*
 * Decides whether a serving certificate may be relied on and describes it on success. Evaluate
 * parses the PEM, checks the validity window, establishes trust through the certificate's own
 * signature or a supplied CA, judges key and signature algorithm, then fills an Info and applies
 * the name and private-key checks the options ask for. Helpers return an empty error for a pass,
 * so Evaluate stops at the first refusal. One moment, fixed at the start, serves both the
 * certificate and its CA. Later steps lean on earlier ones: the key match presumes a public key
 * already confined to EC or RSA.
 */
#include "internal/hostcert/evaluate.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <limits>

#include "internal/core/text.h"
#include "internal/hostcert/certificate.h"
#include "internal/hostcert/pem.h"

namespace varnel::hostcert {

using detail::Certificate;
using detail::PKeyPtr;

namespace {

using std::chrono::sys_seconds;
using std::chrono::system_clock;

// The size is the curve's for ECDSA (P-521 gives 521) and the modulus length for RSA.
struct KeyDescription {
  std::string type;
  int bits = 0;
};

// The CA a certificate is recorded under; both strings stay empty for a self-signed certificate.
struct Anchor {
  std::string pem;
  std::string fingerprint;
};

// "<subject> is not yet valid (...)" or "<subject> expired (...)"; valid at both ends exactly.
core::Error checkValidityWindow(std::string_view subject, sys_seconds not_before, sys_seconds not_after,
                                system_clock::time_point now) {
  // Comparison is in whole seconds because a certificate may end in year 9999, which a nanosecond
  // clock cannot represent; converting not_after to the clock's unit would overflow.
  sys_seconds now_s = std::chrono::floor<std::chrono::seconds>(now);
  bool past_fraction = now - now_s > system_clock::duration::zero();
  if (now_s < not_before) {
    return core::Error::New(std::string(subject) + " is not yet valid (not before " + detail::FormatUTC(not_before) +
                            ", now " + detail::FormatUTC(now_s) + ")");
  }
  // With not_after at 09:00:00, a now of 09:00:00.500 floors to an equal value, and only
  // past_fraction makes it expired.
  if (now_s > not_after || (now_s == not_after && past_fraction)) {
    return core::Error::New(std::string(subject) + " expired (not after " + detail::FormatUTC(not_after) + ", now " +
                            detail::FormatUTC(now_s) + ")");
  }
  return {};
}

// Looks only for the extension's presence in the evaluated certificate itself, so a leaf with
// CA:false passes. The issuer's own CA:true is checked in evaluateCAAnchor.
core::Error checkIssuerIsCA(const Certificate& cert) {
  if (cert.has_basic_constraints) return {};
  return core::Error::New("hostcert: certificate is issued by " + core::Quote(cert.issuer) +
                          " but carries no BasicConstraints extension, so it cannot be a trust anchor");
}

// The order decides which refusal a CA with several faults gets: PEM, parsing, CA flag, key usage,
// signature, then validity.
core::Result<Anchor> evaluateCAAnchor(const Certificate& cert, std::string_view ca_pem, system_clock::time_point now) {
  auto der = detail::SingleCertificateDER(ca_pem);
  if (!der) return core::Wrap("hostcert: the issuing CA certificate", der.error());
  auto parsed = detail::ParseCertificate(*der);
  if (!parsed) return core::Wrap("hostcert: parsing the issuing CA certificate", parsed.error());
  const Certificate& ca = *parsed;
  std::string named = "hostcert: the issuing CA certificate " + core::Quote(ca.subject);
  if (!(ca.has_basic_constraints && ca.is_ca)) {
    return core::Error::New(named +
                            " is not a certificate authority (it has no CA:true BasicConstraints assertion), so it "
                            "cannot anchor a trust decision");
  }
  // Key usage restricts only when present; a CA without the extension may sign.
  if (ca.has_key_usage && !ca.key_usage_cert_sign) {
    return core::Error::New(named + " is not permitted to sign certificates, so it cannot anchor a trust decision");
  }
  // This ties the CA to the certificate: a CA of the same name with another key fails here. A
  // SHA-1 signature fails here too, before checkSignatureAlgorithm could name it.
  if (auto err = detail::VerifySignature(cert, ca.PublicKey(), /*allow_sha1=*/false)) {
    return core::Wrap(named + " did not sign this certificate", err);
  }
  if (auto err = checkValidityWindow(named, ca.not_before, ca.not_after, now)) return err;
  // Re-encoding from the parsed DER drops text or other blocks that surrounded the CA in the
  // input.
  return Anchor{EncodePEM("CERTIFICATE", ca.der), Fingerprint(ca.der)};
}

// The EC curve's NID, or NID_undef for a key on explicit parameters.
int CurveNID(EVP_PKEY* key) {
  char name[80];
  size_t len = 0;
  // Failure here, or a name OBJ_txt2nid does not know, yields NID_undef, which describeKey refuses
  // as an unsupported curve.
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return NID_undef;
  return OBJ_txt2nid(name);
}

core::Result<KeyDescription> describeKey(EVP_PKEY* key) {
  // A null key becomes EVP_PKEY_NONE, matches neither branch and ends in the final refusal.
  int base = key != nullptr ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  if (base == EVP_PKEY_EC) {
    switch (CurveNID(key)) {
      case NID_X9_62_prime256v1: return KeyDescription{"ECDSA", 256};
      case NID_secp384r1: return KeyDescription{"ECDSA", 384};
      case NID_secp521r1: return KeyDescription{"ECDSA", 521};
      // Curves are accepted by identity, not size: secp256k1 also has 256 bits and lands here.
      default:
        return core::Error::New("hostcert: refusing an ECDSA key on an unsupported curve (" +
                                std::to_string(EVP_PKEY_get_bits(key)) + " bits)");
    }
  }
  if (base == EVP_PKEY_RSA) {
    int bits = EVP_PKEY_get_bits(key);
    if (bits < 2048) {
      return core::Error::New("hostcert: refusing an RSA-" + std::to_string(bits) +
                              " key: at least RSA-2048 is required");
    }
    return KeyDescription{"RSA", bits};
  }
  return core::Error::New("hostcert: refusing a public key of unsupported type " + detail::KeyTypeName(key));
}

// Both other policies refuse; they differ only in the message.
core::Error checkSignatureAlgorithm(const detail::SignatureAlgorithm& alg) {
  using P = detail::SignatureAlgorithm::Policy;
  if (alg.policy == P::kAccepted) return {};
  if (alg.policy == P::kRefused) {
    return core::Error::New("hostcert: refusing a " + alg.name +
                            " signature: it is not a signature algorithm this Colony will accept");
  }
  return core::Error::New("hostcert: refusing an unrecognised signature algorithm " + alg.name);
}

// PKCS#8 first, then SEC 1 for EC keys; the error is the PKCS#8 parser's reason.
core::Result<PKeyPtr> ParsePrivateKey(std::string_view der) {
  ErrorQueueGuard guard;
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  long len = static_cast<long>(der.size());
  // The d2i functions advance the pointer they are given, so start is kept and p is reset before
  // each new attempt.
  const unsigned char* p = start;
  // Once the PKCS#8 wrapper parses, the result is final: an algorithm OpenSSL cannot load is
  // reported as such and the SEC 1 attempt is not made.
  if (Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8{d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)}) {
    PKeyPtr key(EVP_PKCS82PKEY(p8.get()));
    if (key) return key;
    return core::Error::New("unsupported PKCS#8 private key algorithm");
  }
  p = start;
  if (PKeyPtr key{d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len)}) return key;
  p = start;
  // Parsed only to give a more helpful refusal; a PKCS#1 key is not accepted even when it is well
  // formed.
  if (PKeyPtr rsa{d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len)}) {
    return core::Error::New("not a PKCS#8 private key: it is a PKCS#1 RSA key; convert it with openssl pkcs8 -topk8 -nocrypt");
  }
  return core::Error::New("not a PKCS#8 private key");
}

// The private key's public half must be derived from its private half; a SEC 1 or PKCS#8 key
// carries its public point as separate bytes, and those alone would prove nothing.
bool Consistent(EVP_PKEY* key) {
  ErrorQueueGuard guard;
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // A context that could not be created counts as inconsistent, so that failure refuses the key.
  return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
}

core::Error checkKeyMatches(const Certificate& cert, std::string_view key_pem) {
  auto block = DecodePEM(key_pem);
  if (!block) return core::Error::New("hostcert: private key is not a PEM block: the key file is unreadable or truncated");
  auto key = ParsePrivateKey(block->Bytes);
  // Wiped before the error return, so the decoded key bytes are cleared whether or not parsing
  // succeeded.
  OPENSSL_cleanse(block->Bytes.data(), block->Bytes.size());
  if (!key) return core::Wrap("hostcert: parsing private key", key.error());
  EVP_PKEY* pub = cert.PublicKey();
  EVP_PKEY* priv = key->get();
  // Evaluate calls this after describeKey, so a public key that is not EC must be RSA.
  bool ecdsa = EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC;
  int want = ecdsa ? EVP_PKEY_EC : EVP_PKEY_RSA;
  if (EVP_PKEY_get_base_id(priv) != want) {
    return core::Error::New(std::string("hostcert: certificate carries an ") + (ecdsa ? "ECDSA" : "RSA") +
                            " public key but the private key is " + detail::KeyTypeName(priv));
  }
  ErrorQueueGuard guard;
  // EVP_PKEY_eq compares public halves only, hence the consistency check first. It can also return
  // negative values, so only exactly 1 is a match; EC keys on different curves are refused here,
  // not by the type check above.
  if (!Consistent(priv) || EVP_PKEY_eq(pub, priv) != 1) {
    return core::Error::New("hostcert: the private key does not match this certificate: the pair belongs to different keys");
  }
  return {};
}

core::Error checkLoopbackSAN(const Certificate& cert, const Info& info) {
  for (const auto& ip : cert.ip_addresses) {
    if (detail::IsLoopback(ip)) return {};
  }
  return core::Error::New("hostcert: certificate has no IP:127.0.0.1 subject alternative name (it has: " + info.SANs() + ")");
}

core::Error checkDNSSAN(const Info& info) {
  if (!info.DNSNames.empty()) return {};
  return core::Error::New("hostcert: certificate has no DNS subject alternative name, so no resolvable name to dial (it has: " +
                          info.SANs() + ")");
}

}  // namespace

core::Result<Info> Evaluate(std::string_view cert_pem, const EvaluateOptions& options) {
  if (cert_pem.empty()) return core::Error::New("hostcert: certificate is empty");
  auto parsed = detail::ParseSingleCertificate(cert_pem);
  if (!parsed) return parsed.error();
  const Certificate& cert = *parsed;
  // An explicit Now wins over Clock, and Clock over the system clock. A Now holding the epoch is
  // still a given moment.
  system_clock::time_point now =
      options.Now ? *options.Now : (options.Clock != nullptr ? options.Clock : &core::SystemClock())->Now();
  if (auto err = checkValidityWindow("hostcert: certificate", cert.not_before, cert.not_after, now)) return err;

  Anchor anchor;
  // SelfSigned compares names only, so the signature must be verified with the certificate's own
  // key. SHA-1 is let through here so that checkSignatureAlgorithm can refuse it by name.
  if (cert.SelfSigned()) {
    if (auto err = detail::VerifySignature(cert, cert.PublicKey(), /*allow_sha1=*/true)) {
      return core::Wrap("hostcert: self-signature does not verify", err);
    }
  } else if (!options.AllowCAIssued) {
    return core::Error::New("hostcert: certificate is issued by " + core::Quote(cert.issuer) + " but its subject is " +
                            core::Quote(cert.subject) + ", so it is not a Comb's own self-signed certificate");
  } else {
    // Checked before the CA input, so a certificate lacking the extension gets that refusal even
    // when no CA was supplied.
    if (auto err = checkIssuerIsCA(cert)) return err;
    if (options.IssuingCAPEM.empty()) {
      return core::Error::New("hostcert: certificate is issued by " + core::Quote(cert.issuer) +
                              " but no issuing CA was supplied, so there is no trust anchor to record it under. A "
                              "CA-issued certificate is recorded under the CA that signed it, not under itself");
    }
    auto ca = evaluateCAAnchor(cert, options.IssuingCAPEM, now);
    if (!ca) return ca.error();
    anchor = std::move(*ca);
  }

  // The key is judged before the signature algorithm: an RSA-1024 certificate signed with SHA-1 is
  // refused for its key.
  auto key = describeKey(cert.PublicKey());
  if (!key) return key.error();
  if (auto err = checkSignatureAlgorithm(cert.signature)) return err;

  Info info;
  info.Subject = cert.subject;
  info.Issuer = cert.issuer;
  info.NotBefore = cert.not_before;
  info.NotAfter = cert.not_after;
  info.DNSNames = cert.dns_names;
  info.IPAddresses = detail::IPStrings(cert.ip_addresses);
  info.Fingerprint = Fingerprint(cert.der);
  info.KeyType = key->type;
  info.KeyBits = key->bits;
  info.Signature = cert.signature.name;
  info.CAAnchor = std::move(anchor.pem);
  info.CAFingerprint = std::move(anchor.fingerprint);

  // Info is filled before these checks because their refusals print its SANs.
  if (options.RequireLoopbackSAN && cert.SelfSigned()) {
    if (auto err = checkLoopbackSAN(cert, info)) return err;
  }
  if (options.RequireDNSSAN) {
    if (auto err = checkDNSSAN(info)) return err;
  }
  if (!options.KeyPEM.empty()) {
    if (auto err = checkKeyMatches(cert, options.KeyPEM)) return err;
  }
  return info;
}

system_clock::time_point TimeFromUnix(int64_t unix_seconds) {
  using std::chrono::seconds;
  // For a nanosecond clock kMax is 9223372036 seconds, 2262-04-11T23:47:16Z. The cast truncates
  // toward zero, so converting a clamped value back to the clock's unit stays in range.
  constexpr int64_t kMax = std::chrono::duration_cast<seconds>(system_clock::duration::max()).count();
  constexpr int64_t kMin = std::chrono::duration_cast<seconds>(system_clock::duration::min()).count();
  return system_clock::time_point(seconds(std::clamp(unix_seconds, kMin, kMax)));
}

}  // namespace varnel::hostcert
