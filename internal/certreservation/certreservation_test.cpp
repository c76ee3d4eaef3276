#include "internal/certreservation/certreservation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace varnel::certreservation
