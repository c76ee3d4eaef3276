#include "internal/hostcert/hostcert.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "internal/core/text.h"
#include "internal/hostcert/evaluate.h"
#include "internal/hostcert/pem.h"
#include "internal/hostcert/testcerts.h"

namespace varnel::hostcert {
namespace {

using namespace std::chrono;
using testcerts::At;
using testcerts::Issued;
using testcerts::Make;
using testcerts::Spec;

const sys_seconds kT0 = At("2025-03-01T09:00:00Z");

// A parsed view of a generated certificate, to look at what the profile promises.
struct Parsed {
  explicit Parsed(const std::string& pem) {
    auto block = DecodePEM(pem);
    der = block->Bytes;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    x.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  }
  std::string der;
  std::unique_ptr<X509, void (*)(X509*)> x{nullptr, X509_free};
};

TEST(Fingerprint, IsUpperCaseColonSeparatedSHA256) {
  std::string fp = Fingerprint("abc");
  EXPECT_EQ(fp.size(), 102u);
  EXPECT_EQ(fp.substr(0, 18), "SHA256:BA:78:16:BF");
  EXPECT_EQ(fp.substr(fp.size() - 14), "61:F2:00:15:AD");
  EXPECT_EQ(fp, Fingerprint("abc"));
  EXPECT_EQ(fp.find_first_of("abcdef", 7), std::string::npos);
}

TEST(Generate, MakesTheServingProfile) {
  auto pair = Generate("comb1", {" comb1 ", "comb1", "", "Comb1"}, {"127.0.0.1", "", "::1"}, hours(24), kT0);
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  EXPECT_EQ(pair->CertPEM.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(pair->KeyPEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  EvaluateOptions opts;
  opts.Now = kT0;
  opts.RequireLoopbackSAN = true;
  opts.RequireDNSSAN = true;
  opts.KeyPEM = pair->KeyPEM;
  auto info = Evaluate(pair->CertPEM, opts);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Subject, "CN=comb1,O=varnel");
  EXPECT_EQ(info->Issuer, "CN=comb1,O=varnel");
  EXPECT_EQ(info->NotBefore, kT0 - hours(1));
  EXPECT_EQ(info->NotAfter, kT0 + hours(24));
  EXPECT_EQ(info->DNSNames, (std::vector<std::string>{"comb1", "Comb1"}));
  EXPECT_EQ(info->IPAddresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(info->KeyType, "ECDSA");
  EXPECT_EQ(info->KeyBits, 256);
  EXPECT_EQ(info->Signature, "ECDSA-SHA256");
  EXPECT_EQ(info->CAAnchor, "");
  EXPECT_EQ(info->CAFingerprint, "");
  // The certificate lists its DNS names first; the rendering still puts IP entries first.
  EXPECT_EQ(info->SANs(), "IP:127.0.0.1, IP:::1, DNS:comb1, DNS:Comb1");
  EXPECT_EQ(info->Expiry(), "2025-03-01 08:00:00Z through 2025-03-02 09:00:00Z");

  Parsed c(pair->CertPEM);
  ASSERT_TRUE(c.x);
  EXPECT_EQ(info->Fingerprint, Fingerprint(c.der));
  EXPECT_EQ(X509_get_version(c.x.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_key_usage(c.x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(c.x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  uint32_t flags = X509_get_extension_flags(c.x.get());
  EXPECT_TRUE(flags & EXFLAG_BCONS);
  EXPECT_FALSE(flags & EXFLAG_CA);
  EXPECT_EQ(X509_get_pathlen(c.x.get()), -1);
  EXPECT_LE(ASN1_STRING_length(X509_get0_serialNumber(c.x.get())), 17);  // 128 bits, plus a sign byte
  EXPECT_EQ(*IsSelfSigned(pair->CertPEM), true);
  EXPECT_EQ(*IsCA(pair->CertPEM), false);
}

TEST(Generate, ValidityDefaultsTo3650DaysFromTheMomentOfIssue) {
  auto pair = Generate("comb1", {"comb1"}, {}, nanoseconds::zero(), kT0 + milliseconds(700));
  ASSERT_TRUE(pair.ok());
  EvaluateOptions opts;
  opts.Now = kT0;
  auto info = Evaluate(pair->CertPEM, opts);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->NotBefore, kT0 - hours(1));
  EXPECT_EQ(info->NotAfter, kT0 + hours(87600));
  EXPECT_EQ(info->SANs(), "DNS:comb1");
}

TEST(Generate, NoMomentMeansNow) {
  auto before = floor<seconds>(system_clock::now());
  auto pair = Generate("comb1", {}, {}, hours(1));
  auto after = floor<seconds>(system_clock::now());
  ASSERT_TRUE(pair.ok());
  auto info = Evaluate(pair->CertPEM, {});
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_GE(info->NotBefore, before - hours(1));
  EXPECT_LE(info->NotBefore, after - hours(1));
  EXPECT_EQ(info->NotAfter - info->NotBefore, hours(2));
  EXPECT_EQ(info->SANs(), "(none)");
}

TEST(Generate, Refusals) {
  struct Case {
    std::string cn;
    std::vector<std::string> dns, ips;
    nanoseconds validity;
    std::string want;
  } cases[] = {
      {"", {"comb1"}, {}, hours(1), "hostcert: CommonName is required"},
      {"comb1", {}, {}, -hours(1), "hostcert: refusing to issue a certificate with validity -1h0m0s"},
      {"comb1", {}, {"127.0.0.1", "not-an-ip"}, hours(1),
       "hostcert: creating certificate: IP address \"not-an-ip\" does not parse"},
      {"comb1", {"caf\xc3\xa9"}, {}, hours(1),
       "hostcert: creating certificate: DNS name \"caf\xc3\xa9\" cannot be encoded as an IA5String"},
      {"comb\xff", {}, {}, hours(1), "hostcert: creating certificate: the common name \"comb\\xff\" is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto pair = Generate(c.cn, c.dns, c.ips, c.validity, kT0);
    ASSERT_FALSE(pair.ok()) << c.want;
    EXPECT_EQ(pair.error().message(), c.want);
  }
}

TEST(Generate, EachCallMakesANewKeyAndSerial) {
  auto a = Generate("comb1", {}, {}, hours(1), kT0);
  auto b = Generate("comb1", {}, {}, hours(1), kT0);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->KeyPEM, b->KeyPEM);
  Parsed pa(a->CertPEM), pb(b->CertPEM);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(pa.x.get()), X509_get0_serialNumber(pb.x.get())), 0);
}

TEST(Info, ExpiryAndSANsReachTheLastYear) {
  Info info;
  info.NotBefore = sys_days(year{1999} / 12 / 31) + hours(23) + minutes(59) + seconds(59);
  info.NotAfter = sys_days(year{9999} / 12 / 31) + hours(23) + minutes(59) + seconds(59);
  EXPECT_EQ(info.Expiry(), "1999-12-31 23:59:59Z through 9999-12-31 23:59:59Z");
  info.DNSNames = {"a", "b"};
  EXPECT_EQ(info.SANs(), "DNS:a, DNS:b");
}

// Certificates made with OpenSSL directly, for the readers.
class Readers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new testcerts::Key(testcerts::ECKey("P-256"));
    Spec ca;
    ca.key = *key_;
    ca.subject = {{"O", "varnel"}, {"CN", "Colony CA"}};
    ca.not_before = kT0 - hours(24);
    ca.not_after = kT0 + hours(24 * 365);
    ca.ca = true;
    ca.key_usage = "keyCertSign";
    ca_ = new Issued(Make(ca));
    ca.subject = {{"O", "varnel"}, {"CN", "Other CA"}};
    ca.key = testcerts::ECKey("P-256");
    other_ca_ = new Issued(Make(ca));
  }
  static Spec LeafSpec(const Issued* issuer) {
    Spec s;
    s.key = *key_;
    s.issuer = issuer;
    s.not_before = kT0 - hours(1);
    s.not_after = kT0 + hours(24);
    s.dns = {"comb1"};
    return s;
  }
  static testcerts::Key* key_;
  static Issued* ca_;
  static Issued* other_ca_;
};
testcerts::Key* Readers::key_;
Issued* Readers::ca_;
Issued* Readers::other_ca_;

TEST_F(Readers, PEMInputRule) {
  Issued leaf = Make(LeafSpec(nullptr));
  std::string key_then_cert = testcerts::PKCS8PEM(*key_) + "some text\n" + leaf.pem;
  EXPECT_EQ(*IsSelfSigned(key_then_cert), true);
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", "hostcert: no CERTIFICATE block found: the file is not a PEM certificate, or it is truncated"},
      {testcerts::PKCS8PEM(*key_), "hostcert: no CERTIFICATE block found: the file is not a PEM certificate, or it is truncated"},
      {leaf.pem.substr(0, leaf.pem.size() - 10), "hostcert: no CERTIFICATE block found: the file is not a PEM certificate, or it is truncated"},
      {leaf.pem + ca_->pem, "hostcert: 2 CERTIFICATE blocks in one file, expected exactly 1"},
      {EncodePEM("CERTIFICATE", "\x30\x03\x02\x01\x01"), "hostcert: parsing certificate: malformed certificate: "},
      {EncodePEM("CERTIFICATE", leaf.der + "x"), "hostcert: parsing certificate: trailing data after the certificate"},
  };
  for (const auto& c : cases) {
    for (auto result : {IsSelfSigned(c.input), IsCA(c.input)}) {
      ASSERT_FALSE(result.ok()) << c.want;
      EXPECT_EQ(result.error().message().substr(0, c.want.size()), c.want);
    }
    auto signer = SigningCA(c.input, {ca_->pem});
    ASSERT_FALSE(signer.ok());
    EXPECT_EQ(signer.error().message().substr(0, c.want.size()), c.want);
  }
}

TEST_F(Readers, IsSelfSignedComparesNamesOnly) {
  Spec broken = LeafSpec(nullptr);
  broken.break_signature = true;
  EXPECT_EQ(*IsSelfSigned(Make(broken).pem), true);
  EXPECT_EQ(*IsSelfSigned(Make(LeafSpec(ca_)).pem), false);
  EXPECT_EQ(*IsCA(ca_->pem), true);
  Spec not_ca = LeafSpec(nullptr);
  not_ca.ca = false;
  EXPECT_EQ(*IsCA(Make(not_ca).pem), false);
  EXPECT_EQ(*IsCA(Make(LeafSpec(nullptr)).pem), false);
}

TEST_F(Readers, SigningCAWalksTheCandidates) {
  Issued leaf = Make(LeafSpec(ca_));
  // The first candidate is a valid CA that did not sign; the second did, and comes back clean.
  auto signer = SigningCA(leaf.pem, {other_ca_->pem, "a comment\n" + testcerts::PKCS8PEM(*key_) + ca_->pem});
  ASSERT_TRUE(signer.ok()) << signer.error().message();
  EXPECT_EQ(*signer, ca_->pem);

  auto two = SigningCA(leaf.pem, {other_ca_->pem + ca_->pem, ca_->pem});
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message(), "hostcert: 2 CERTIFICATE blocks in one file, expected exactly 1");

  auto garbage = SigningCA(leaf.pem, {EncodePEM("CERTIFICATE", "junk"), ca_->pem});
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message().rfind("hostcert: parsing the issuing CA certificate: ", 0), 0u);

  auto self = SigningCA(Make(LeafSpec(nullptr)).pem, {ca_->pem});
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().message(), "hostcert: the certificate is self-signed, so it anchors itself and needs no issuing CA");
}

TEST_F(Readers, SigningCANeedsACandidateAllowedToSign) {
  const std::string none =
      "hostcert: none of the %d candidate CA certificates signed this certificate, so there is no trust anchor to "
      "record it under. The certificate is issued by \"CN=Colony CA,O=varnel\"";
  auto want = [&](int n) {
    std::string w = none;
    return w.replace(w.find("%d"), 2, std::to_string(n));
  };
  Issued leaf = Make(LeafSpec(ca_));
  // The same key and name as the CA, so only the CA's own assertions tell them apart.
  Spec no_sign = LeafSpec(nullptr);
  no_sign.subject = {{"O", "varnel"}, {"CN", "Colony CA"}};
  no_sign.ca = true;
  no_sign.key_usage = "digitalSignature";
  Spec no_ca = no_sign;
  no_ca.ca = false;
  no_ca.key_usage.reset();
  Spec no_bc = no_ca;
  no_bc.ca.reset();
  Spec v1 = no_bc;
  v1.version = 1;
  for (const Spec* s : {&no_sign, &no_ca, &no_bc}) {
    auto r = SigningCA(leaf.pem, {Make(*s).pem});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want(1));
  }
  EXPECT_TRUE(SigningCA(leaf.pem, {Make(v1).pem}).ok());  // an old certificate has no assertions to check

  auto empty = SigningCA(leaf.pem, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), want(0));

  Spec sha1 = LeafSpec(ca_);
  sha1.digest = "SHA1";
  auto weak = SigningCA(Make(sha1).pem, {ca_->pem, other_ca_->pem});
  ASSERT_FALSE(weak.ok());
  EXPECT_EQ(weak.error().message(), want(2));
}

TEST_F(Readers, SubjectCommonName) {
  Spec s = LeafSpec(nullptr);
  EXPECT_EQ(*SubjectCommonName(Make(s).der), "comb1");
  s.subject = {{"CN", "first"}, {"O", "varnel"}, {"CN", " last "}};
  EXPECT_EQ(*SubjectCommonName(Make(s).der), " last ");
  s.subject = {{"O", "varnel"}};
  EXPECT_EQ(*SubjectCommonName(Make(s).der), "");
  auto bad = SubjectCommonName("junk");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("malformed certificate: ", 0), 0u);
}

TEST_F(Readers, DistinguishedNamesInRFC4514Form) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> subject;
    std::string want;
  } cases[] = {
      {{{"C", "DE"}, {"ST", "Bayern"}, {"L", "M"}, {"O", "varnel"}, {"OU", "ops"}, {"CN", "comb1"}},
       "CN=comb1,OU=ops,O=varnel,L=M,ST=Bayern,C=DE"},
      {{{"CN", "comb1"}, {"O", "varnel"}}, "O=varnel,CN=comb1"},
      {{{"O", "a,b+c\"d\\e<f>g;h"}, {"CN", " #lead trail "}, {"OU", "#x"}}, "OU=\\#x,CN=\\ #lead trail\\ ,O=a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h"},
      {{{"DC", "example"}, {"UID", "u1"}, {"serialNumber", "42"}, {"postalCode", "80331"}, {"CN", "x"}, {"+O", "y"}},
       "CN=x+O=y,POSTALCODE=80331,SERIALNUMBER=42,UID=u1,DC=example"},
      {{{"emailAddress", "a@b"}, {"CN", "caf\xc3\xa9"}}, "CN=caf\xc3\xa9,1.2.840.113549.1.9.1=#1603614062"},
  };
  for (const auto& c : cases) {
    Spec s = LeafSpec(nullptr);
    s.subject = c.subject;
    EvaluateOptions opts;
    opts.Now = kT0;
    auto info = Evaluate(Make(s).pem, opts);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->Subject, c.want);
    EXPECT_EQ(info->Issuer, c.want);
  }
}

}  // namespace
}  // namespace varnel::hostcert
