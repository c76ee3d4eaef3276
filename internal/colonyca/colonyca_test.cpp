#include "internal/colonyca/colonyca.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/runner.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hostcert/evaluate.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/hostcert/testcerts.h"

namespace varnel::colonyca {
namespace {

namespace tc = hostcert::testcerts;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;
constexpr std::chrono::hours kDay{24};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, std::string_view data) { std::ofstream(path) << data; }

// The openssl command line, the independent reader of what this package writes.
std::string OpenSSL(const std::vector<std::string>& args, int* exit_code = nullptr) {
  core::PosixRunner runner;
  auto res = runner.Run(core::Context::Background(), core::Command{.name = "openssl", .args = args});
  if (!res.ok()) return res.error().message();
  if (exit_code != nullptr) *exit_code = res->exit_code;
  return res->out + res->err;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct CA {
  std::string dir, cert, key, fingerprint;
  Clock::time_point made;
};

const CA& TheCA() {
  static const CA ca = [] {
    CA c;
    c.dir = core::testutil::TempDir("colonyca");
    c.made = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
    c.fingerprint = *GenerateCA(c.dir, c.made);
    c.cert = Read(c.dir + "/ca.pem");
    c.key = Read(c.dir + "/ca.key");
    return c;
  }();
  return ca;
}

TEST(GenerateCA, ProfileFilesAndFingerprintAsOpenSSLSeesThem) {
  const CA& ca = TheCA();
  EXPECT_EQ(core::testutil::ListDir(ca.dir), (std::vector<std::string>{"ca.key", "ca.pem"}));
  EXPECT_EQ(Mode(ca.dir + "/ca.pem"), 0644u);
  EXPECT_EQ(Mode(ca.dir + "/ca.key"), 0600u);
  EXPECT_THAT(ca.key, ::testing::StartsWith("-----BEGIN PRIVATE KEY-----"));
  std::string text = OpenSSL({"x509", "-in", ca.dir + "/ca.pem", "-noout", "-text"});
  EXPECT_THAT(text, HasSubstr("Subject: CN = Varnel Colony CA\n"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = Varnel Colony CA\n"));
  EXPECT_THAT(text, HasSubstr("CA:TRUE, pathlen:0"));
  EXPECT_THAT(text, HasSubstr("Certificate Sign, CRL Sign"));
  EXPECT_THAT(text, HasSubstr("ASN1 OID: prime256v1"));
  std::string end = OpenSSL({"x509", "-in", ca.dir + "/ca.pem", "-noout", "-enddate", "-dateopt", "iso_8601"});
  EXPECT_THAT(end, HasSubstr(core::FormatRFC3339(ca.made + 3650 * kDay).substr(0, 19).replace(10, 1, " ")));
  // The fingerprint is sha256sum of the DER.
  ASSERT_THAT(OpenSSL({"x509", "-in", ca.dir + "/ca.pem", "-outform", "DER", "-out", ca.dir + "/../ca-fp.der"}), "");
  core::PosixRunner runner;
  auto sum = core::RunOutput(runner, core::Context::Background(),
                             core::Command{.name = "sha256sum", .args = {ca.dir + "/../ca-fp.der"}});
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum->substr(0, 64), ca.fingerprint);
  EXPECT_EQ(*Fingerprint(ca.cert), ca.fingerprint);
}

TEST(GenerateCA, NeverReplacesAnything) {
  struct Case {
    std::string name;
    std::vector<std::string> present;
    std::string want;  // the paths named, relative to the directory
  } cases[] = {
      {"key only", {"ca.key"}, "ca.key"},
      {"both, certificate first", {"ca.key", "ca.pem"}, "ca.pem, DIR/ca.key"},
      {"dangling link", {"@ca.pem"}, "ca.pem"},
  };
  for (const Case& c : cases) {
    std::string dir = core::testutil::TempDir("colonyca-exists");
    for (const std::string& p : c.present) {
      if (p[0] == '@') {
        ASSERT_EQ(::symlink("/nonexistent/x", (dir + "/" + p.substr(1)).c_str()), 0);
      } else {
        Write(dir + "/" + p, "old");
      }
    }
    std::vector<std::string> before = core::testutil::ListDir(dir);
    auto got = GenerateCA(dir, Clock::now());
    ASSERT_FALSE(got.ok()) << c.name;
    std::string want = "colonyca: refusing to overwrite existing CA file(s) DIR/" + c.want;
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, dir);
    EXPECT_EQ(got.error().message(), want) << c.name;
    EXPECT_EQ(core::testutil::ListDir(dir), before) << c.name;
  }
}

TEST(PublishNew, RefusesAnExistingTargetAndLeavesNoTemporary) {
  std::string dir = core::testutil::TempDir("colonyca-publish");
  ASSERT_FALSE(PublishNew(dir + "/f", "one", 0640));
  EXPECT_EQ(Mode(dir + "/f"), 0640u);
  core::Error err = PublishNew(dir + "/f", "two", 0600);
  EXPECT_EQ(err.message(), "colonyca: refusing to overwrite existing CA file " + dir + "/f");
  EXPECT_EQ(Read(dir + "/f"), "one");
  EXPECT_EQ(core::testutil::ListDir(dir), std::vector<std::string>{"f"});
  EXPECT_THAT(PublishNew(dir + "/missing/f", "x", 0600).message(),
              ::testing::StartsWith("colonyca: creating temp file in " + dir + "/missing: "));
}

TEST(IssueLeaf, PassesOpenSSLVerifyForServerAndClientWithTheNamesGiven) {
  const CA& ca = TheCA();
  auto leaf = IssueLeaf(ca.cert, ca.key, Clock::now(), {"comb2", "comb2.lan"}, {"10.0.0.2", "fd00::2"}, {});
  ASSERT_TRUE(leaf.ok()) << leaf.error().message();
  std::string path = ca.dir + "/../leaf.pem";
  Write(path, leaf->cert_pem);
  for (const char* purpose : {"sslserver", "sslclient"}) {
    int rc = -1;
    std::string out = OpenSSL({"verify", "-CAfile", ca.dir + "/ca.pem", "-purpose", purpose, path}, &rc);
    EXPECT_EQ(rc, 0) << out;
  }
  std::string text = OpenSSL({"x509", "-in", path, "-noout", "-text"});
  EXPECT_THAT(text, HasSubstr("Subject: CN = comb2\n"));
  EXPECT_THAT(text, HasSubstr("DNS:comb2, DNS:comb2.lan, IP Address:10.0.0.2, IP Address:FD00:0:0:0:0:0:0:2"));
  EXPECT_THAT(text, HasSubstr("Digital Signature, Key Encipherment"));
  EXPECT_THAT(text, HasSubstr("TLS Web Server Authentication, TLS Web Client Authentication"));
  EXPECT_THAT(text, HasSubstr("CA:FALSE"));
  EXPECT_THAT(leaf->key_pem, ::testing::StartsWith("-----BEGIN PRIVATE KEY-----"));
  auto info = hostcert::Evaluate(leaf->cert_pem, {.AllowCAIssued = true, .IssuingCAPEM = ca.cert});
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->NotAfter - info->NotBefore, 365 * kDay + std::chrono::hours(1));
}

TEST(IssueLeaf, CommonNameAndOrder) {
  const CA& ca = TheCA();
  auto ip_only = IssueLeaf(ca.cert, ca.key, Clock::now(), {}, {"192.0.2.7"}, {});
  ASSERT_TRUE(ip_only.ok());
  EXPECT_EQ(*hostcert::SubjectCommonName(hostcert::DecodePEM(ip_only->cert_pem)->Bytes), "192.0.2.7");
  auto two = IssueLeaf(ca.cert, ca.key, Clock::now(), {"b", "a", "b"}, {}, {});
  ASSERT_TRUE(two.ok());
  auto info = hostcert::Evaluate(two->cert_pem, {.AllowCAIssued = true, .IssuingCAPEM = ca.cert});
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->DNSNames, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(*hostcert::SubjectCommonName(hostcert::DecodePEM(two->cert_pem)->Bytes), "b");
}

TEST(IssueLeaf, Refusals) {
  const CA& ca = TheCA();
  auto now = Clock::now();
  tc::Key other = tc::ECKey("P-256");
  tc::Spec short_spec{.key = other, .subject = {{"CN", "short"}}};
  short_spec.not_before = std::chrono::time_point_cast<std::chrono::seconds>(now - kDay);
  short_spec.not_after = std::chrono::time_point_cast<std::chrono::seconds>(now + 200 * kDay);
  short_spec.ca = true;
  short_spec.key_usage = "keyCertSign,cRLSign";
  std::string short_ca = tc::Make(short_spec).pem;
  tc::Spec plain_spec = short_spec;
  plain_spec.ca = false;
  plain_spec.key_usage.reset();
  std::string plain = tc::Make(plain_spec).pem;
  std::string other_key = tc::PKCS8PEM(other);
  struct Case {
    std::string name, cert, key;
    std::vector<std::string> dns, ips;
    std::chrono::seconds lifetime;
    std::string want;
  } cases[] = {
      {"no names", ca.cert, ca.key, {}, {}, {}, "colonyca: leaf request names no DNS names and no IP addresses"},
      {"empty name", ca.cert, ca.key, {"a", ""}, {}, {}, "colonyca: leaf request contains an empty DNS name"},
      {"nil address", ca.cert, ca.key, {"a"}, {""}, {}, "colonyca: leaf request contains a nil IP address"},
      {"negative", ca.cert, ca.key, {"a"}, {}, std::chrono::seconds(-3600), "colonyca: leaf lifetime -1h0m0s is negative"},
      {"foreign key", ca.cert, other_key, {"a"}, {}, {}, "colonyca: CA certificate and key do not form a pair: "},
      {"not a CA", plain, other_key, {"a"}, {}, {}, "colonyca: the certificate given as CA is not a CA certificate"},
      {"outlives CA", short_ca, other_key, {"a"}, {}, {}, "colonyca: leaf would expire at "},
  };
  for (const Case& c : cases) {
    auto got = IssueLeaf(c.cert, c.key, now, c.dns, c.ips, c.lifetime);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want)) << c.name;
  }
  EXPECT_TRUE(IssueLeaf(short_ca, other_key, now, {"a"}, {}, 100 * kDay).ok());
  auto late = IssueLeaf(ca.cert, ca.key, ca.made + 3651 * kDay, {"a"}, {}, {});
  EXPECT_EQ(late.error().message(), "colonyca: CA certificate expired at " + core::FormatRFC3339(ca.made + 3650 * kDay));
}

TEST(Fingerprint, FirstBlockMustBeACertificate) {
  EXPECT_EQ(Fingerprint(TheCA().key + TheCA().cert).error().message(),
            "colonyca: fingerprint input has no CERTIFICATE PEM block");
  EXPECT_THAT(Fingerprint(hostcert::EncodePEM("CERTIFICATE", "x")).error().message(),
              ::testing::StartsWith("colonyca: parsing certificate for fingerprint: "));
}

TEST(Verify, CAAndLeaf) {
  const CA& ca = TheCA();
  auto now = Clock::now();
  EXPECT_FALSE(VerifyCA(ca.cert, core::ToLower(ca.fingerprint), now));
  std::string upper = ca.fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(VerifyCA(ca.cert, upper, now));
  EXPECT_THAT(VerifyCA(ca.cert, ca.fingerprint + " ", now).message(),
              ::testing::StartsWith("colonyca: the CA certificate's fingerprint is " + ca.fingerprint + " but "));
  EXPECT_THAT(VerifyCA(ca.cert, "", now).message(), HasSubstr("no expected CA fingerprint was supplied"));
  EXPECT_THAT(VerifyCA(ca.cert, "", ca.made + 3651 * kDay).message(), HasSubstr("expired at"));

  auto leaf = IssueLeaf(ca.cert, ca.key, now, {"comb1"}, {}, {});
  ASSERT_TRUE(leaf.ok());
  EXPECT_FALSE(VerifyLeafAgainstCA(leaf->cert_pem, ca.cert, {"comb1"}, {}));
  EXPECT_EQ(VerifyLeafAgainstCA(leaf->cert_pem, ca.cert, {"comb2"}, {}).message(),
            "colonyca: the leaf certificate for \"comb1\" carries no DNS name \"comb2\" (it has: comb1)");
  std::string other_dir = core::testutil::TempDir("colonyca-other");
  ASSERT_TRUE(GenerateCA(other_dir, now).ok());
  EXPECT_THAT(VerifyLeafAgainstCA(leaf->cert_pem, Read(other_dir + "/ca.pem"), {"comb1"}, {}).message(),
              ::testing::StartsWith("colonyca: the leaf certificate for \"comb1\" does not chain to the Colony CA: "));
}

}  // namespace
}  // namespace varnel::colonyca

namespace varnel::colonyca {
namespace {

TEST(NewSerial, BetweenOneAndTwoToThe128) {
  for (int i = 0; i < 200; ++i) {
    auto s = NewSerial();
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE(s->empty());
    ASSERT_NE(static_cast<unsigned char>((*s)[0]), 0);
    // 2^128 itself is the only 17-byte value.
    if (s->size() == 17) {
      EXPECT_EQ(*s, std::string("\x01") + std::string(16, '\0'));
    }
    EXPECT_LE(s->size(), 17u);
  }
}

}  // namespace
}  // namespace varnel::colonyca
