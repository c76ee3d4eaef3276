/*
 * Checks how the manager's TLS settings become a configuration, a gRPC dial option and an OpenSSL
 * context, with no server involved. CA files made from generated certificates and keys are written
 * into a temporary directory, and the same arguments go to ManagerTLSConfig and ManagerDialOption
 * to see that the two agree.
 */
#include "internal/tlsdial/tlsdial.h"

#include <gtest/gtest.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/hostcert/testcerts.h"

namespace varnel::tlsdial {
namespace {

namespace tc = hostcert::testcerts;

class TLSDialTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The returned error tests false when the write succeeded.
    EXPECT_FALSE(core::WriteFileAtomic(path, text, 0600));
    return path;
  }
  std::string dir_ = core::testutil::TempDir("tlsdial");
};

TEST_F(TLSDialTest, OffMeansPlaintextWithoutLookingAtTheOtherSettings) {
  // The CA path does not exist, so an attempt to read it would show up here as an error.
  auto cfg = ManagerTLSConfig(false, "/no/such/ca.pem", "keeperd.example");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_FALSE(cfg->has_value());
  auto opt = ManagerDialOption(false, "/no/such/ca.pem", "keeperd.example");
  ASSERT_TRUE(opt.ok()) << opt.error().message();
  EXPECT_FALSE(opt->Secure);
  EXPECT_NE(opt->Credentials, nullptr);
  EXPECT_EQ(opt->ServerNameOverride, "");
}

TEST_F(TLSDialTest, CAFileErrors) {
  auto key = tc::ECKey("P-256");
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  } cases[] = {
      {"missing", dir_ + "/absent.pem", "tlsdial: reading CA file " + dir_ + "/absent.pem: "},
      {"key only", Write("key.pem", tc::PKCS8PEM(key)), "tlsdial: no valid certificates found in " + dir_ + "/key.pem"},
      {"text", Write("text.pem", "not a certificate\n"), "tlsdial: no valid certificates found in " + dir_ + "/text.pem"},
  };
  for (const auto& c : cases) {
    auto cfg = ManagerTLSConfig(true, c.path, "");
    ASSERT_FALSE(cfg.ok()) << c.name;
    // Only the start is compared, because in the missing-file case the message goes on with the
    // operating system's cause.
    EXPECT_EQ(cfg.error().message().substr(0, c.want.size()), c.want) << c.name << ": " << cfg.error().message();
    // The dial option hands the same error back unchanged and makes no option.
    auto opt = ManagerDialOption(true, c.path, "");
    ASSERT_FALSE(opt.ok()) << c.name;
    EXPECT_EQ(opt.error().message(), cfg.error().message());
  }
  auto missing = ManagerTLSConfig(true, dir_ + "/absent.pem", "");
  // The kind of error has to survive the added message, so that callers can tell a missing file
  // from other failures without reading the text.
  EXPECT_TRUE(core::IsNotExist(missing.error()));
}

TEST_F(TLSDialTest, EveryCertificateOfTheFileBecomesARootAndNothingElse) {
  auto ca1 = tc::Make({.key = tc::ECKey("P-256"), .subject = {{"CN", "ca one"}}, .ca = true});
  auto ca2 = tc::Make({.key = tc::ECKey("P-256"), .subject = {{"CN", "ca two"}}, .ca = true});
  // Free text and a private key sit among the two certificates. Both must be skipped, leaving a
  // count of 2 and a pool text that is just the two certificate blocks in file order.
  std::string path = Write("ca.pem", "comment\n" + ca1.pem + tc::PKCS8PEM(ca1.key) + ca2.pem);
  auto cfg = ManagerTLSConfig(true, path, "keeperd.example");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  ASSERT_TRUE(cfg->has_value());
  EXPECT_EQ((*cfg)->ServerName, "keeperd.example");
  EXPECT_EQ((*cfg)->MinVersion, 0x0303);
  ASSERT_TRUE((*cfg)->RootCAs);
  EXPECT_EQ((*cfg)->RootCAs->count(), 2);
  EXPECT_EQ((*cfg)->RootCAs->pem, ca1.pem + ca2.pem);
  EXPECT_TRUE(NewClientContext(**cfg).ok());

  auto opt = ManagerDialOption(true, path, "keeperd.example");
  ASSERT_TRUE(opt.ok()) << opt.error().message();
  EXPECT_TRUE(opt->Secure);
  EXPECT_EQ(opt->ServerNameOverride, "keeperd.example");
  // gRPC channels connect lazily, so creating one succeeds without anything listening on port 1.
  EXPECT_NE(opt->Dial("127.0.0.1:1"), nullptr);
}

TEST_F(TLSDialTest, NoCAFileLeavesTheSystemRoots) {
  auto cfg = ManagerTLSConfig(true, "", "");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  ASSERT_TRUE(cfg->has_value());
  EXPECT_FALSE((*cfg)->RootCAs);
  EXPECT_EQ((*cfg)->ServerName, "");
  EXPECT_TRUE(NewClientContext(**cfg).ok());
}

}  // namespace
}  // namespace varnel::tlsdial
