/*
 * Checks the inspection of certificate files, the verdict on an expiry time and the observation
 * that joins the two. Certificates are generated with chosen validity dates and written to a
 * temporary directory, so each expected time is known exactly. The current time is passed in as a
 * fixed value, which keeps the verdicts the same whenever the tests run.
 */
#include "internal/certmgr/certmgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/core/testutil.h"
#include "internal/hostcert/pem.h"
#include "internal/hostcert/testcerts.h"

namespace varnel::certmgr {
namespace {

namespace tc = hostcert::testcerts;
using namespace std::chrono_literals;

// Returns the path so that a call can stand directly in a case table or an argument. The stream is
// a temporary, closed at the end of its statement, so the content is on file before the path is
// used.
std::string write(const std::string& dir, const std::string& name, const std::string& data) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// Only the validity dates vary between callers; key type and DNS name are the same throughout.
tc::Issued cert(std::chrono::sys_seconds from, std::chrono::sys_seconds to) {
  tc::Spec s;
  s.key = tc::ECKey("P-256");
  s.not_before = from;
  s.not_after = to;
  s.dns = {"comb1.example"};
  return tc::Make(s);
}

TEST(Inspect, FilesThatDoNotSayTheirValidity) {
  std::string dir = core::testutil::TempDir("certmgr");
  auto c = cert(tc::At("2025-01-01T00:00:00Z"), tc::At("2026-01-01T00:00:00Z"));
  struct Case {
    std::string path;
    // Only the start is compared, because the cause after the colon comes from the system or from
    // OpenSSL.
    std::string error;  // prefix
  };
  // The cases stop at different stages. A directory fails as a read, like a missing file. In
  // key-first.pem a good certificate follows the key, yet the first block alone decides. In
  // garbage.pem the body is valid base64, so the PEM stage passes and the DER parser refuses it.
  const Case cases[] = {
      {"", "no certificate file path is recorded for this certificate"},
      {dir + "/missing.pem", "reading certificate file: "},
      {write(dir, "empty.pem", ""), "certificate file contains no PEM block"},
      {dir, "reading certificate file: "},
      {write(dir, "text.pem", "not a certificate at all\n"), "certificate file contains no PEM block"},
      {write(dir, "key-first.pem", tc::PKCS8PEM(c.key) + c.pem),
       "certificate file's first PEM block is \"PRIVATE KEY\", not CERTIFICATE"},
      {write(dir, "garbage.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "parsing certificate: "},
  };
  for (const auto& k : cases) {
    auto got = Inspect(k.path);
    ASSERT_FALSE(got.ok()) << k.path;
    EXPECT_EQ(got.error().message().rfind(k.error, 0), 0u) << k.path << ": " << got.error().message();
  }
}

TEST(Inspect, TheFirstCertificateOfTheFirstBlockOnly) {
  std::string dir = core::testutil::TempDir("certmgr");
  auto leaf = cert(tc::At("2025-01-01T00:00:00Z"), tc::At("2026-01-01T00:00:00Z"));
  // Its dates don't overlap the leaf's, so reading the wrong certificate would change the result.
  auto other = cert(tc::At("2020-01-01T00:00:00Z"), tc::At("2021-01-01T00:00:00Z"));
  // A chain and a key after the leaf are never read, even a broken one.
  auto got = Inspect(write(dir, "chain.pem", leaf.pem + other.pem + tc::PKCS8PEM(leaf.key) + "-----BEGIN X-----\n!\n"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->NotBefore, Time(tc::At("2025-01-01T00:00:00Z")));
  EXPECT_EQ(got->NotAfter, Time(tc::At("2026-01-01T00:00:00Z")));
  // Two DER certificates in one block: the first one's validity.
  auto both = Inspect(write(dir, "two.pem", hostcert::EncodePEM("CERTIFICATE", other.der + leaf.der)));
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(both->NotAfter, Time(tc::At("2021-01-01T00:00:00Z")));
}

TEST(Classify, TheWindowAndItsEnds) {
  const Time now = Time(tc::At("2025-06-01T12:00:00Z"));
  EXPECT_EQ(Classify(kZeroTime, now), "unknown");
  // An expiry equal to now already counts as expired.
  EXPECT_EQ(Classify(now, now), "expired");
  EXPECT_EQ(Classify(now - 1s, now), "expired");
  EXPECT_EQ(Classify(now + 1s, now), "soon");
  // 24 * 29 + 23 is 719 hours, one hour inside the window.
  EXPECT_EQ(Classify(now + 24h * 29 + 23h, now), "soon");
  // Exactly at the window's end the strict comparison fails, so the verdict is already "ok".
  EXPECT_EQ(Classify(now + 720h, now), "ok");
  EXPECT_EQ(Classify(now + 720h + 1s, now), "ok");
  EXPECT_EQ(Classify(now + 720h - 1s, now), "soon");
}

TEST(Observe, VerdictFromTheFileAndFailuresKept) {
  std::string dir = core::testutil::TempDir("certmgr");
  const Time now = Time(tc::At("2025-06-01T12:00:00Z"));
  // The end is 8.5 days, or 204 hours, after now, well inside the 720-hour window. The 400 days
  // recorded below would give "ok", so "soon" can only come from the file.
  auto c = cert(tc::At("2025-05-01T00:00:00Z"), tc::At("2025-06-10T00:00:00Z"));
  origincert::InventoryEntry e;
  e.name = "web";
  e.service = "frontend";
  e.hostnames = {"a.example", "b.example"};
  e.cert_path = write(dir, "web.crt", c.pem);
  e.expires_at = now + 24h * 400;  // the record is never the verdict
  auto o = Observe(now, e);
  EXPECT_EQ(o.Name, "web");
  EXPECT_EQ(o.Service, "frontend");
  EXPECT_EQ(o.Hostnames, e.hostnames);
  EXPECT_EQ(o.Status, "soon");
  EXPECT_EQ(o.NotAfter, Time(tc::At("2025-06-10T00:00:00Z")));
  EXPECT_EQ(o.ObservedAt, now);
  EXPECT_EQ(o.Error, "");

  // Only the path changes. The recorded expiry is still 400 days ahead, yet it must not fill in
  // for the file that can't be read.
  e.cert_path = dir + "/gone.crt";
  auto missing = Observe(now, e);
  EXPECT_EQ(missing.Status, "unknown");
  EXPECT_EQ(missing.NotAfter, kZeroTime);
  EXPECT_EQ(missing.NotBefore, kZeroTime);
  EXPECT_NE(missing.Error.find("reading certificate file: "), std::string::npos);
}

}  // namespace
}  // namespace varnel::certmgr
