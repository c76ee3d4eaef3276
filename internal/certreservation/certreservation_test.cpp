#include "internal/certreservation/certreservation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <functional>

#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/testcerts.h"
#include "internal/joincredential/joincredential.h"

namespace varnel::certreservation {
namespace {

namespace tc = hostcert::testcerts;

TEST(SealDelivery, OpensOnlyForItsBindingWithTheBundleInOrder) {
  tc::Key key = tc::ECKey("P-256");
  tc::Spec spec{.key = key};
  spec.not_before = tc::At("2020-01-01T00:00:00Z");
  spec.not_after = tc::At("2040-01-01T00:00:00Z");
  std::string cert = tc::Make(spec).pem;
  Reservation r{.reservation_id = "res-1", .fqdn = "comb2.example.org", .fingerprint = "SHA256:AA",
                .certificate_pem = "CERT"};
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  auto sealed = SealDelivery(&r, "jreq-1", "comb2", cert, "KEY", now);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  std::string aad = AdditionalData("res-1", "jreq-1", "comb2", "SHA256:AA", "comb2.example.org");
  auto plain = joincredential::Open(*sealed, cert, tc::PKCS8PEM(key), aad);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain,
            R"({"version":1,"reservation_id":"res-1","request_id":"jreq-1","node_id":"comb2","fqdn":"comb2.example.org",)"
            R"("certificate_pem":"CERT","private_key_pem":"KEY","fingerprint":"SHA256:AA","issued_at_unix":1800000000})");
  for (const std::string& other : {AdditionalData("res-2", "jreq-1", "comb2", "SHA256:AA", "comb2.example.org"),
                                   AdditionalData("res-1", "jreq-1", "comb2", "SHA256:AA", "comb3.example.org")}) {
    EXPECT_FALSE(joincredential::Open(*sealed, cert, tc::PKCS8PEM(key), other).ok());
  }
}

TEST(SealDelivery, Refusals) {
  Reservation r{.reservation_id = "res-1", .fqdn = "f", .fingerprint = "SHA256:AA", .certificate_pem = "C"};
  Reservation unbound = r;
  unbound.fingerprint.clear();
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(SealDelivery(nullptr, "q", "n", "PEM", "K", now).error().message(), "certreservation: the reservation is required");
  EXPECT_EQ(SealDelivery(&r, "q", "n", " \n", "K", now).error().message(),
            "certreservation: the recipient's certificate is required");
  EXPECT_EQ(SealDelivery(&r, "q", "n", "PEM", "", now).error().message(),
            "certreservation: the bootstrap private key is required");
  EXPECT_EQ(SealDelivery(&unbound, "q", "n", "PEM", "K", now).error().message(),
            "certreservation: the reservation carries no fingerprint to bind the delivery to");
  EXPECT_EQ(SealDelivery(&r, "q", "n", "PEM", "K", now).error().message(),
            "certreservation: sealing the delivery: joincredential: PEM certificate is missing");
}

tc::Issued Cert(tc::Key key, std::vector<std::string> dns = {"comb2.example.org"}) {
  tc::Spec spec{.key = key};
  spec.not_before = tc::At("2020-01-01T00:00:00Z");
  spec.not_after = tc::At("2040-01-01T00:00:00Z");
  spec.dns = std::move(dns);
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519) spec.digest = "";
  return tc::Make(spec);
}

TEST(CheckKeyMatchesCertificate, Table) {
  tc::Key ec = tc::ECKey("P-256"), rsa = tc::RSAKey(2048), ed = tc::Ed25519Key();
  const std::string ec_cert = Cert(ec).pem, rsa_cert = Cert(rsa).pem, ed_cert = Cert(ed).pem;
  const std::string prefix = "certreservation: the private key does not match the certificate: ";
  struct Case {
    std::string name, cert, key, error;
  } cases[] = {
      {"EC, PKCS#8", ec_cert, tc::PKCS8PEM(ec), ""},
      {"EC, SEC 1", ec_cert, tc::TypeSpecificPEM(ec), ""},
      {"RSA, PKCS#1", rsa_cert, tc::TypeSpecificPEM(rsa), ""},
      {"Ed25519", ed_cert, tc::PKCS8PEM(ed), ""},
      {"another EC key", ec_cert, tc::PKCS8PEM(tc::ECKey("P-256")), prefix + "the ECDSA private key does not match the certificate"},
      {"EC certificate, RSA key", ec_cert, tc::PKCS8PEM(rsa), prefix + "the certificate is ECDSA and the private key is not"},
      {"RSA certificate, Ed25519 key", rsa_cert, tc::PKCS8PEM(ed), prefix + "the private key does not match the certificate"},
      {"no PEM", ec_cert, "junk", prefix + "the private key is not PEM-encoded"},
      {"encrypted PKCS#8", ec_cert, "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
       prefix + "unsupported private key type \"ENCRYPTED PRIVATE KEY\""},
      {"a key where the certificate goes", tc::PKCS8PEM(ec), tc::PKCS8PEM(ec),
       "certreservation: reading the certificate: certreservation: the certificate is not PEM-encoded"},
  };
  for (const Case& c : cases) {
    core::Error err = CheckKeyMatchesCertificate(c.cert, c.key);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.name;
  }
}

TEST(OpenDelivery, TheSealedIdsMustAgreeWithTheBundlesOwn) {
  tc::Key joiner = tc::ECKey("P-256"), prepared = tc::ECKey("P-256");
  const std::string joiner_cert = Cert(joiner, {"comb2"}).pem;
  tc::Issued pc = Cert(prepared, {"COMB2.example.org"});
  const std::string fp = hostcert::Fingerprint(pc.der);
  Reservation want{.reservation_id = "res-1", .fqdn = "comb2.example.org", .fingerprint = fp,
                   .node_id = "comb2", .request_id = "jreq-1"};
  auto seal = [&](Bundle b) {
    auto plain = MarshalBundle(b);
    return *joincredential::Seal(joiner_cert, *plain, AdditionalData("res-1", "jreq-1", "comb2", fp, "comb2.example.org"));
  };
  Bundle good{.reservation_id = "res-1", .request_id = "jreq-1", .node_id = "comb2", .fqdn = "comb2.example.org",
              .certificate_pem = pc.pem, .private_key_pem = tc::PKCS8PEM(prepared)};
  auto opened = OpenDelivery(seal(good), joiner_cert, tc::PKCS8PEM(joiner), want);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->fqdn, "comb2.example.org");
  struct Case {
    std::function<void(Bundle&)> change;
    std::string error;
  } cases[] = {
      {[](Bundle& b) { b.version = 2; }, "certreservation: unsupported delivery bundle version 2"},
      {[](Bundle& b) { b.reservation_id = "res-2"; }, "certreservation: the delivery is for reservation \"res-2\", not \"res-1\""},
      {[](Bundle& b) { b.request_id = "jreq-2"; }, "certreservation: the delivery is for join request \"jreq-2\", not \"jreq-1\""},
      {[](Bundle& b) { b.node_id = "comb3"; }, "certreservation: the delivery is for node \"comb3\", not \"comb2\""},
      {[&](Bundle& b) { b.certificate_pem = Cert(prepared, {"comb3.example.org"}).pem; },
       "certreservation: the delivered certificate's fingerprint ("},
      {[](Bundle& b) { b.certificate_pem = "junk"; },
       "certreservation: the delivered certificate could not be read: certreservation: the certificate is not PEM-encoded"},
      {[](Bundle& b) { b.private_key_pem = tc::PKCS8PEM(tc::ECKey("P-256")); },
       "certreservation: the private key does not match the certificate: the ECDSA private key does not match the certificate"},
  };
  for (const Case& c : cases) {
    Bundle b = good;
    c.change(b);
    auto got = OpenDelivery(seal(b), joiner_cert, tc::PKCS8PEM(joiner), want);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error);
  }
  Reservation other = want;
  other.fqdn = "comb2.example.net";
  EXPECT_EQ(OpenDelivery(seal(good), joiner_cert, tc::PKCS8PEM(joiner), other).error().message(),
            "certreservation: opening the delivery: joincredential: authentication failed");
}

}  // namespace
}  // namespace varnel::certreservation
