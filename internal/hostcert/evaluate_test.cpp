/*
 * Exercises Evaluate against certificates generated on the fly, plus the IP address text it
 * reports. The fixture builds one set of keys and one CA for the suite; its Spec helpers give a
 * valid self-signed certificate, CA and leaf, and tests alter a field or two before Make signs the
 * result. Tables of Case values go through RunCases, which compares the whole refusal message, so
 * a change of wording or of check order shows up as a failure. Except where a test is about time,
 * evaluation is pinned to kT0.
 */
#include "internal/hostcert/evaluate.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/hostcert/certificate.h"
#include "internal/hostcert/pem.h"
#include "internal/hostcert/testcerts.h"

namespace varnel::hostcert {
namespace {

using namespace std::chrono;
using testcerts::At;
using testcerts::Issued;
using testcerts::Key;
using testcerts::Make;
using testcerts::Spec;

// The certificate windows and expected messages below are derived from this moment; changing it
// means changing the literal times in the messages.
const sys_seconds kT0 = At("2025-03-01T09:00:00Z");
// Quoted as refusals print it. RFC 4514 text lists the last name component first, so the CA's
// subject, built as O then CN, reads CN first.
const char* kCAName = "\"CN=Colony CA,O=varnel\"";

// The pairs p256/p256b and rsa/rsab have the same type and size but are different keys, so a
// mismatch between them cannot be caught by kind alone. P-224, secp256k1, RSA-1024, Ed25519 and
// DSA are there to be refused.
struct Keys {
  Key p256 = testcerts::ECKey("P-256");
  Key p256b = testcerts::ECKey("P-256");
  Key p384 = testcerts::ECKey("P-384");
  Key p521 = testcerts::ECKey("P-521");
  Key p224 = testcerts::ECKey("P-224");
  Key k256 = testcerts::ECKey("secp256k1");
  Key rsa = testcerts::RSAKey(2048);
  Key rsab = testcerts::RSAKey(2048);
  Key rsa1024 = testcerts::RSAKey(1024);
  Key ed25519 = testcerts::Ed25519Key();
  Key dsa = testcerts::DSAKey();
};

// Keys and CA are shared by the suite's tests, which read them and alter only their own copies of
// a Spec.
class EvaluateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The keys must exist before the CA is made, because CASpec reads them through K().
    keys_ = new Keys;
    ca_ = new Issued(Make(CASpec()));
  }
  static const Keys& K() { return *keys_; }

  // This Comb's own kind of certificate: self-signed, a DNS name and the loopback address.
  static Spec Self(Key key, std::string digest = "SHA256") {
    // The subject is left at Spec's default, which the expectations below show as
    // CN=comb1,O=varnel.
    Spec s;
    s.key = std::move(key);
    // The window runs from 08:00:00Z on 1 March to 09:00:00Z on 2 March 2025, the bounds that
    // appear in the validity messages.
    s.not_before = kT0 - hours(1);
    s.not_after = kT0 + hours(24);
    s.dns = {"comb1"};
    s.ips = {"127.0.0.1"};
    s.digest = std::move(digest);
    return s;
  }
  // A CA that passes each anchor check at kT0. It signs with p256b while leaves carry p256, so
  // verifying a leaf with its own key by mistake would fail.
  static Spec CASpec() {
    Spec s;
    s.key = K().p256b;
    s.subject = {{"O", "varnel"}, {"CN", "Colony CA"}};
    s.not_before = kT0 - hours(24);
    s.not_after = kT0 + hours(24 * 365);
    s.ca = true;
    s.key_usage = "keyCertSign,cRLSign";
    return s;
  }
  // A certificate issued by the given CA, with basic constraints CA false and only a DNS name.
  static Spec Leaf(const Issued* issuer) {
    // Starts from the self-signed form and drops the loopback address, so a leaf passes a loopback
    // requirement only because that rule is not applied to CA-issued certificates. The issuer is
    // held by pointer and must be alive when Make runs.
    Spec s = Self(K().p256);
    s.issuer = issuer;
    s.ca = false;
    s.ips = {};
    return s;
  }
  static std::string LeafPEM() { return Make(Leaf(ca_)).pem; }
  // Leaves AllowCAIssued and the name requirements off and supplies no key, so a test turns on
  // just the rule it is about.
  static EvaluateOptions At0() {
    EvaluateOptions o;
    o.Now = kT0;
    return o;
  }
  // Passing an empty string allows CA-issued certificates without supplying a CA, which has a
  // refusal of its own.
  static EvaluateOptions CAIssued(std::string ca_pem) {
    EvaluateOptions o = At0();
    o.AllowCAIssued = true;
    o.IssuingCAPEM = std::move(ca_pem);
    return o;
  }
  static EvaluateOptions WithKey(std::string key_pem) {
    EvaluateOptions o = At0();
    o.KeyPEM = std::move(key_pem);
    return o;
  }

  static Keys* keys_;
  static Issued* ca_;
};
Keys* EvaluateTest::keys_;
Issued* EvaluateTest::ca_;

// One row of a table: the input, the options and the complete expected message.
struct Case {
  const char* name;
  std::string pem;
  EvaluateOptions options;
  std::string want;  // empty: passes
};

// Uses non-fatal checks labelled with the case name, so one failing row does not hide the rows
// after it.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto info = Evaluate(c.pem, c.options);
    if (c.want.empty()) {
      EXPECT_TRUE(info.ok()) << c.name << ": " << info.error().message();
    } else if (info.ok()) {
      // An unexpected pass is reported separately, since there is no refusal text to compare.
      ADD_FAILURE() << c.name << ": passed, want " << c.want;
    } else {
      EXPECT_EQ(info.error().message(), c.want) << c.name;
    }
  }
}

// Covers what is refused before trust is considered, and both edges of the validity window.
TEST_F(EvaluateTest, InputAndValidityWindow) {
  auto opts_at = [](system_clock::time_point t) {
    EvaluateOptions o;
    o.Now = t;
    return o;
  };
  std::string self = Make(Self(K().p256)).pem;
  // Repeating the subject alternative name extension must fail in parsing, before a choice between
  // the two copies could matter.
  Spec repeated = Self(K().p256);
  repeated.repeat_san = true;
  // Both bounds are inclusive: 08:00:00 passes and 07:59:59 does not. Half a second past the end
  // is refused although the message prints equal times, because now is shown in whole seconds. A
  // private key block beside the certificate is tolerated; only the number of CERTIFICATE blocks
  // counts. The largest int64 saturates to 2262-04-11T23:47:16Z instead of wrapping into the past.
  RunCases({
      {"empty", "", At0(), "hostcert: certificate is empty"},
      {"only a private key", testcerts::PKCS8PEM(K().p256), At0(),
       "hostcert: no CERTIFICATE block found: the file is not a PEM certificate, or it is truncated"},
      {"certificate and its CA", self + ca_->pem, At0(), "hostcert: 2 CERTIFICATE blocks in one file, expected exactly 1"},
      {"a key block before the certificate", testcerts::PKCS8PEM(K().p256) + self, At0(), ""},
      {"trailing data", EncodePEM("CERTIFICATE", Make(Self(K().p256)).der + std::string(1, '\0')), At0(),
       "hostcert: parsing certificate: trailing data after the certificate"},
      {"a repeated extension", Make(repeated).pem, At0(), "hostcert: parsing certificate: malformed or repeated extension"},
      {"one second early", self, opts_at(kT0 - hours(1) - seconds(1)),
       "hostcert: certificate is not yet valid (not before 2025-03-01T08:00:00Z, now 2025-03-01T07:59:59Z)"},
      {"exactly at not before", self, opts_at(kT0 - hours(1)), ""},
      {"exactly at not after", self, opts_at(kT0 + hours(24)), ""},
      {"half a second after not after", self, opts_at(kT0 + hours(24) + milliseconds(500)),
       "hostcert: certificate expired (not after 2025-03-02T09:00:00Z, now 2025-03-02T09:00:00Z)"},
      {"an hour after not after", self, opts_at(kT0 + hours(25)),
       "hostcert: certificate expired (not after 2025-03-02T09:00:00Z, now 2025-03-02T10:00:00Z)"},
      {"the epoch is a moment, not the current time", self, opts_at(TimeFromUnix(0)),
       "hostcert: certificate is not yet valid (not before 2025-03-01T08:00:00Z, now 1970-01-01T00:00:00Z)"},
      {"far future saturates", self, opts_at(TimeFromUnix(std::numeric_limits<int64_t>::max())),
       "hostcert: certificate expired (not after 2025-03-02T09:00:00Z, now 2262-04-11T23:47:16Z)"},
  });
}

// With default options Evaluate must fall back to the system clock. The current time is not known
// in advance, so the message is checked by its prefix, length and ending.
TEST_F(EvaluateTest, NoMomentMeansNow) {
  Spec s = Self(K().p256);
  // Starting one minute ahead makes the refusal certain as long as the certificate is made and
  // evaluated within that minute. The floor is needed because certificate times hold whole
  // seconds.
  s.not_before = floor<seconds>(system_clock::now()) + minutes(1);
  s.not_after = s.not_before + hours(1);
  auto info = Evaluate(Make(s).pem, {});
  ASSERT_FALSE(info.ok());
  std::string msg = info.error().message();
  std::string prefix = "hostcert: certificate is not yet valid (not before " + detail::FormatUTC(s.not_before) + ", now ";
  EXPECT_EQ(msg.substr(0, prefix.size()), prefix);
  // A timestamp such as 2025-03-01T09:00:00Z has 20 characters, and the closing parenthesis makes
  // 21.
  EXPECT_EQ(msg.size(), prefix.size() + 21);
  EXPECT_EQ(msg.substr(msg.size() - 2), "Z)");
}

// Pins the order of three checks: the self-signature, then the key, then the signature algorithm.
TEST_F(EvaluateTest, SelfSignatureKeyAndSignaturePolicy) {
  // Subject and issuer still match, so the certificate takes the self-signed path and only the
  // signature check can refuse it.
  Spec broken = Self(K().p256);
  broken.break_signature = true;
  // The PSS signature itself verifies; the refusal comes later, from an algorithm that is not on
  // the accepted list.
  Spec pss = Self(K().rsa);
  pss.pss = true;
  // MD5 and DSA fail at verification, while SHA-1 passes it and is refused by policy, hence the
  // different wording. ECDSA with SHA-224 has no name in this package and is shown by its OID. The
  // RSA-1024 row breaks two rules and must report the key. The secp256k1 row shows that 256 bits
  // alone do not make a curve acceptable.
  RunCases({
      {"broken self-signature", Make(broken).pem, At0(),
       "hostcert: self-signature does not verify: the signature does not verify"},
      {"MD5 never verifies", Make(Self(K().rsa, "MD5")).pem, At0(),
       "hostcert: self-signature does not verify: insecure algorithm MD5-RSA"},
      {"DSA never verifies", Make(Self(K().dsa, "SHA1")).pem, At0(),
       "hostcert: self-signature does not verify: insecure algorithm DSA-SHA1"},
      {"SHA-1 with RSA verifies but is refused by name", Make(Self(K().rsa, "SHA1")).pem, At0(),
       "hostcert: refusing a SHA1-RSA signature: it is not a signature algorithm this Colony will accept"},
      {"SHA-1 with ECDSA", Make(Self(K().p256, "SHA1")).pem, At0(),
       "hostcert: refusing a ECDSA-SHA1 signature: it is not a signature algorithm this Colony will accept"},
      {"RSA-PSS", Make(pss).pem, At0(), "hostcert: refusing an unrecognised signature algorithm SHA256-RSAPSS"},
      {"ECDSA with SHA-224", Make(Self(K().p256, "SHA224")).pem, At0(),
       "hostcert: refusing an unrecognised signature algorithm 1.2.840.10045.4.3.1"},
      {"RSA-1024 is refused before its SHA-1 signature", Make(Self(K().rsa1024, "SHA1")).pem, At0(),
       "hostcert: refusing an RSA-1024 key: at least RSA-2048 is required"},
      {"P-224", Make(Self(K().p224)).pem, At0(), "hostcert: refusing an ECDSA key on an unsupported curve (224 bits)"},
      {"secp256k1", Make(Self(K().k256)).pem, At0(),
       "hostcert: refusing an ECDSA key on an unsupported curve (256 bits)"},
      {"Ed25519", Make(Self(K().ed25519, "")).pem, At0(),
       "hostcert: refusing a public key of unsupported type Ed25519"},
      {"P-384 with SHA-384", Make(Self(K().p384, "SHA384")).pem, At0(), ""},
      {"P-521 with SHA-512", Make(Self(K().p521, "SHA512")).pem, At0(), ""},
      {"RSA-2048 with SHA-512", Make(Self(K().rsa, "SHA512")).pem, At0(), ""},
  });
}

// Walks the CA-issued path from the AllowCAIssued gate to the anchor's own validity.
TEST_F(EvaluateTest, TrustAnchor) {
  Spec no_bc_leaf = Leaf(ca_);
  no_bc_leaf.ca.reset();
  // The CA variants from here to ca_no_ku keep the name and key of ca_, so a leaf signed by ca_
  // would also verify under them; a refusal must come from the altered field.
  Spec ca_false = CASpec();
  ca_false.ca = false;
  Spec ca_no_bc = CASpec();
  ca_no_bc.ca.reset();
  Spec ca_no_sign = CASpec();
  ca_no_sign.key_usage = "digitalSignature";
  Spec ca_no_ku = CASpec();
  ca_no_ku.key_usage.reset();
  // Names match and the certificate is otherwise a fit CA, which leaves the signature as the only
  // thing that can tell it apart.
  Spec impostor = CASpec();  // same name, another key
  impostor.key = K().p384;
  // Ends at 08:00:00Z, an hour before kT0, while the leaf is still valid. The leaf's window is
  // checked first, so the refusal has to be the CA's.
  Spec expired_ca = CASpec();
  expired_ca.not_before = kT0 - hours(48);
  expired_ca.not_after = kT0 - hours(1);
  Spec future_ca = CASpec();
  future_ca.not_before = kT0 + hours(1);
  // Kept in a variable because the leaf's Spec points to it and its PEM is also passed as the CA.
  Issued ca_no_ku_cert = Make(ca_no_ku);
  // SHA-1 is not allowed when a CA's signature is checked, so the message speaks of the CA not
  // having signed, unlike the policy refusal a self-signed SHA-1 certificate gets.
  Spec sha1_leaf = Leaf(ca_);
  sha1_leaf.digest = "SHA1";
  const std::string named = std::string("hostcert: the issuing CA certificate ") + kCAName;
  // Supplies the right CA but leaves AllowCAIssued false: providing a CA does not by itself permit
  // a CA-issued certificate.
  EvaluateOptions only_self = At0();
  only_self.IssuingCAPEM = ca_->pem;
  // Messages about PEM input repeat the hostcert prefix because the inner error already carries
  // it. The parse case uses a separate context without the CA's name, which is not known until
  // parsing succeeds. The last row passes text that is not PEM as the CA: a self-signed
  // certificate must not cause it to be read.
  RunCases({
      {"CA-issued when only self-signed may pass", LeafPEM(), only_self,
       std::string("hostcert: certificate is issued by ") + kCAName +
           " but its subject is \"CN=comb1,O=varnel\", so it is not a Comb's own self-signed certificate"},
      {"no BasicConstraints is refused before the missing CA", Make(no_bc_leaf).pem, CAIssued(""),
       std::string("hostcert: certificate is issued by ") + kCAName +
           " but carries no BasicConstraints extension, so it cannot be a trust anchor"},
      {"no CA supplied", LeafPEM(), CAIssued(""),
       std::string("hostcert: certificate is issued by ") + kCAName +
           " but no issuing CA was supplied, so there is no trust anchor to record it under. A CA-issued certificate "
           "is recorded under the CA that signed it, not under itself"},
      {"CA text holds two certificates", LeafPEM(), CAIssued(ca_->pem + ca_->pem),
       "hostcert: the issuing CA certificate: hostcert: 2 CERTIFICATE blocks in one file, expected exactly 1"},
      {"CA text holds no certificate", LeafPEM(), CAIssued("not a pem"),
       "hostcert: the issuing CA certificate: hostcert: no CERTIFICATE block found: the file is not a PEM "
       "certificate, or it is truncated"},
      {"CA does not parse", LeafPEM(), CAIssued(EncodePEM("CERTIFICATE", ca_->der + "x")),
       "hostcert: parsing the issuing CA certificate: trailing data after the certificate"},
      {"CA asserts CA:false", LeafPEM(), CAIssued(Make(ca_false).pem),
       named + " is not a certificate authority (it has no CA:true BasicConstraints assertion), so it cannot anchor a "
               "trust decision"},
      {"CA without BasicConstraints", LeafPEM(), CAIssued(Make(ca_no_bc).pem),
       named + " is not a certificate authority (it has no CA:true BasicConstraints assertion), so it cannot anchor a "
               "trust decision"},
      {"CA whose key usage lacks certificate signing", LeafPEM(), CAIssued(Make(ca_no_sign).pem),
       named + " is not permitted to sign certificates, so it cannot anchor a trust decision"},
      {"CA without any key usage", Make(Leaf(&ca_no_ku_cert)).pem, CAIssued(ca_no_ku_cert.pem), ""},
      {"a CA that did not sign", LeafPEM(), CAIssued(Make(impostor).pem),
       named + " did not sign this certificate: the signature does not verify"},
      {"a SHA-1 certificate fails at the CA's signature", Make(sha1_leaf).pem, CAIssued(ca_->pem),
       named + " did not sign this certificate: insecure algorithm ECDSA-SHA1"},
      {"expired CA", LeafPEM(), CAIssued(Make(expired_ca).pem),
       named + " expired (not after 2025-03-01T08:00:00Z, now 2025-03-01T09:00:00Z)"},
      {"CA not yet valid", LeafPEM(), CAIssued(Make(future_ca).pem),
       named + " is not yet valid (not before 2025-03-01T10:00:00Z, now 2025-03-01T09:00:00Z)"},
      {"self-signed ignores the CA input", Make(Self(K().p256)).pem, CAIssued("garbage"), ""},
  });
}

// Covers the two name requirements and the list of names that their refusals print.
TEST_F(EvaluateTest, SubjectAlternativeNames) {
  auto self_with = [](std::vector<std::string> dns, std::vector<std::string> ips) {
    Spec s = Self(K().p256);
    s.dns = std::move(dns);
    s.ips = std::move(ips);
    return Make(s).pem;
  };
  EvaluateOptions loopback = At0();
  loopback.RequireLoopbackSAN = true;
  EvaluateOptions dns = At0();
  dns.RequireDNSSAN = true;
  // Sets both requirements on a CA-issued certificate to show that the loopback rule is skipped
  // there while the DNS rule still holds.
  EvaluateOptions both = CAIssued(ca_->pem);
  both.RequireLoopbackSAN = true;
  both.RequireDNSSAN = true;
  Spec leaf_ip_only = Leaf(ca_);
  leaf_ip_only.dns = {};
  leaf_ip_only.ips = {"10.0.0.1"};
  RunCases({
      {"DNS only, loopback not required", self_with({"comb1"}, {}), At0(), ""},
      {"DNS only, loopback required", self_with({"comb1"}, {}), loopback,
       "hostcert: certificate has no IP:127.0.0.1 subject alternative name (it has: DNS:comb1)"},
      {"another address", self_with({"comb1"}, {"10.0.0.1"}), loopback,
       "hostcert: certificate has no IP:127.0.0.1 subject alternative name (it has: IP:10.0.0.1, DNS:comb1)"},
      {"127.0.0.2", self_with({}, {"127.0.0.2"}), loopback, ""},
      {"::1", self_with({}, {"::1"}), loopback, ""},
      {"IPv4-mapped loopback", self_with({}, {"::ffff:127.0.0.1"}), loopback, ""},
      {"::2 is not loopback", self_with({}, {"::2"}), loopback,
       "hostcert: certificate has no IP:127.0.0.1 subject alternative name (it has: IP:::2)"},
      {"CA-issued needs no loopback", LeafPEM(), both, ""},
      {"CA-issued still needs a DNS name", Make(leaf_ip_only).pem, both,
       "hostcert: certificate has no DNS subject alternative name, so no resolvable name to dial (it has: IP:10.0.0.1)"},
      {"no names at all", self_with({}, {}), dns,
       "hostcert: certificate has no DNS subject alternative name, so no resolvable name to dial (it has: (none))"},
  });
}

// A key passes only if it parses, has the certificate's key type, is consistent in itself and has
// the same public half.
TEST_F(EvaluateTest, KeyMatch) {
  std::string ec = Make(Self(K().p256)).pem;
  std::string rsa = Make(Self(K().rsa)).pem;
  // A SEC 1 key whose stored public point is the certificate's but whose private half is another
  // key's: the public bytes alone would claim a match.
  std::string forged = DecodePEM(testcerts::TypeSpecificPEM(K().p256))->Bytes;
  std::string other = DecodePEM(testcerts::TypeSpecificPEM(K().p256b))->Bytes;
  // Equal lengths mean the same layout, so an offset found in one key holds for the other.
  ASSERT_EQ(forged.size(), other.size());
  // A SEC 1 key opens with a two-byte sequence header and a three-byte version, so the private
  // value's octet string starts at 5: tag 0x04, then length 0x20. If the encoding differed, the
  // splice below would overwrite the wrong bytes.
  ASSERT_EQ(forged.substr(5, 2), "\x04\x20");
  // Replaces the 32 private bytes at 7 to 38 and leaves the curve and the public point as they
  // were.
  forged.replace(7, 32, other.substr(7, 32));
  const std::string mismatch = "hostcert: the private key does not match this certificate: the pair belongs to different keys";
  // The P-384 key has the right type, EC, so it is refused as a mismatch and not by kind. The
  // forged key's public half equals the certificate's, so only the consistency check can refuse
  // it. SEC 1 is accepted for EC, but the corresponding PKCS#1 form for RSA is refused with advice
  // on converting it.
  RunCases({
      {"PKCS#8 EC key", ec, WithKey(testcerts::PKCS8PEM(K().p256)), ""},
      {"SEC 1 EC key", ec, WithKey(testcerts::TypeSpecificPEM(K().p256)), ""},
      {"PKCS#8 RSA key", rsa, WithKey(testcerts::PKCS8PEM(K().rsa)), ""},
      {"another EC key", ec, WithKey(testcerts::PKCS8PEM(K().p256b)), mismatch},
      {"an EC key on another curve", ec, WithKey(testcerts::PKCS8PEM(K().p384)), mismatch},
      {"another RSA key", rsa, WithKey(testcerts::PKCS8PEM(K().rsab)), mismatch},
      {"forged public point", ec, WithKey(EncodePEM("EC PRIVATE KEY", forged)), mismatch},
      {"RSA key for an ECDSA certificate", ec, WithKey(testcerts::PKCS8PEM(K().rsa)),
       "hostcert: certificate carries an ECDSA public key but the private key is RSA"},
      {"Ed25519 key for an ECDSA certificate", ec, WithKey(testcerts::PKCS8PEM(K().ed25519)),
       "hostcert: certificate carries an ECDSA public key but the private key is Ed25519"},
      {"EC key for an RSA certificate", rsa, WithKey(testcerts::PKCS8PEM(K().p256)),
       "hostcert: certificate carries an RSA public key but the private key is ECDSA"},
      {"PKCS#1 RSA key", rsa, WithKey(testcerts::TypeSpecificPEM(K().rsa)),
       "hostcert: parsing private key: not a PKCS#8 private key: it is a PKCS#1 RSA key; convert it with openssl "
       "pkcs8 -topk8 -nocrypt"},
      {"garbage key block", ec, WithKey(EncodePEM("PRIVATE KEY", "garbage")),
       "hostcert: parsing private key: not a PKCS#8 private key"},
      {"no PEM block", ec, WithKey("not a key"),
       "hostcert: private key is not a PEM block: the key file is unreadable or truncated"},
  });
}

// Checks each field of Info for the self-signed case, including that no CA is recorded.
TEST_F(EvaluateTest, InfoOfASelfSignedRSACertificate) {
  // SHA-384 differs from the helper's default digest, so the reported name must come from the
  // certificate.
  Issued cert = Make(Self(K().rsa, "SHA384"));
  auto info = Evaluate(cert.pem, At0());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Subject, "CN=comb1,O=varnel");
  EXPECT_EQ(info->Issuer, "CN=comb1,O=varnel");
  EXPECT_EQ(info->NotBefore, kT0 - hours(1));
  EXPECT_EQ(info->NotAfter, kT0 + hours(24));
  EXPECT_EQ(info->DNSNames, std::vector<std::string>{"comb1"});
  EXPECT_EQ(info->IPAddresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(info->Fingerprint, Fingerprint(cert.der));
  EXPECT_EQ(info->KeyType, "RSA");
  EXPECT_EQ(info->KeyBits, 2048);
  EXPECT_EQ(info->Signature, "SHA384-RSA");
  // Both stay empty because a self-signed certificate is its own anchor and the CA path is never
  // entered.
  EXPECT_EQ(info->CAAnchor, "");
  EXPECT_EQ(info->CAFingerprint, "");
}

// The anchor recorded must be the CA, while the other fields go on describing the leaf.
TEST_F(EvaluateTest, InfoOfACAIssuedCertificateNamesItsAnchor) {
  Spec leaf = Leaf(ca_);
  // Names and addresses are deliberately not in sorted order, so the checks below show that
  // certificate order is kept.
  leaf.dns = {"comb2.example", "comb2"};
  leaf.ips = {"2001:db8::1", "10.1.2.3"};
  // Lies far beyond the year 2262 that a nanosecond clock can hold, so it fails if the end of
  // validity is ever converted to the system clock's unit.
  leaf.not_after = sys_days(year{9999} / 12 / 31) + hours(23) + minutes(59) + seconds(59);
  Issued cert = Make(leaf);
  // Text and a key around the CA are dropped from the anchor.
  auto info = Evaluate(cert.pem, CAIssued("CA of the Colony\n" + testcerts::PKCS8PEM(K().p256b) + ca_->pem + "\n"));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Subject, "CN=comb1,O=varnel");
  EXPECT_EQ(info->Issuer, "CN=Colony CA,O=varnel");
  EXPECT_EQ(info->IPAddresses, (std::vector<std::string>{"2001:db8::1", "10.1.2.3"}));
  EXPECT_EQ(info->SANs(), "IP:2001:db8::1, IP:10.1.2.3, DNS:comb2.example, DNS:comb2");
  EXPECT_EQ(info->Expiry(), "2025-03-01 08:00:00Z through 9999-12-31 23:59:59Z");
  // 9999-12-31T23:59:59Z in Unix seconds; a value that had wrapped or been clamped would differ.
  EXPECT_EQ(info->NotAfter.time_since_epoch().count(), 253402300799);
  // Byte equality with the plain CA PEM shows that the surrounding text and the private key did
  // not reach the recorded anchor.
  EXPECT_EQ(info->CAAnchor, ca_->pem);
  EXPECT_EQ(info->CAFingerprint, Fingerprint(ca_->der));
  EXPECT_NE(info->CAFingerprint, info->Fingerprint);
}

// Checks the address text used in Info and in refusals directly, without a certificate.
TEST(IPText, RFC5952) {
  // Builds raw bytes from integers, so zero bytes are kept where a string literal would end at the
  // first one.
  auto bytes = [](std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
  };
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8:0:1::1"},
      {bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {bytes({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0}), "2001:db8:1:1:1:1:1:0"},
      {bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), "::102:304"},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), "127.0.0.1"},
      {bytes({192, 168, 0, 1}), "192.168.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::IPString(c.bytes), c.want);
}

}  // namespace
}  // namespace varnel::hostcert
