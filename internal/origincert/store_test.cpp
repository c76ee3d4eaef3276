/*
 * Tests the store's parts on real temporary directories: the expiry limits, the inventory's file
 * format, the checks on hostnames, and the installing of pairs. The WritePair tests make real keys
 * and certificates, because mismatched ones are refused before anything is written. They then look
 * at modes, contents and directory listings, including after a forced failure between the two
 * renames.
 */
#include "internal/origincert/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hostcert/testcerts.h"

namespace varnel::origincert {
namespace {

using std::chrono::system_clock;
namespace tc = hostcert::testcerts;

struct Pair {
  std::string cert;
  std::string key;
};

// A new key on each call, so two pairs never match each other. The dates are fixed and may lie in
// the past when the test runs, which does no harm because WritePair does not look at them.
Pair MakePair(const char* cn) {
  tc::Spec spec;
  spec.key = tc::ECKey("P-256");
  spec.subject = {{"CN", cn}};
  spec.not_before = tc::At("2026-01-01T00:00:00Z");
  spec.not_after = tc::At("2027-01-01T00:00:00Z");
  auto issued = tc::Make(spec);
  return {issued.pem, tc::PKCS8PEM(spec.key)};
}

mode_t Mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  // Keeps the permission bits and drops the file type, so the result can be compared with 0600 and
  // the like.
  return st.st_mode & 07777;
}

// Pins both edges: an entry expiring exactly now is expired, one nanosecond later it is soon, and
// with exactly 30 days left it is already fine. The unset time counts as expired.
TEST(Expiry, Boundaries) {
  // A fixed instant, so the edges can be hit to the nanosecond without the real clock moving.
  const auto now = system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const auto days30 = std::chrono::hours(30 * 24);
  struct Case {
    system_clock::time_point expires;
    const char* want;
  } cases[] = {
      {now, kExpired},
      {now + std::chrono::nanoseconds(1), kSoon},
      {now + days30 - std::chrono::nanoseconds(1), kSoon},
      {now + days30, kOK},
      {now - std::chrono::hours(1), kExpired},
      {kZeroTime, kExpired},
  };
  for (const auto& c : cases) {
    InventoryEntry e;
    e.expires_at = c.expires;
    EXPECT_EQ(Expiry(e, now), c.want);
  }
}

TEST(Inventory, MissingNullAndEmptyAreEmpty) {
  for (const char* body : {"", "null", "[]"}) {
    std::string dir = core::testutil::TempDir("inv");
    // The empty body stands for no file at all: nothing is written and loading must still succeed.
    if (*body != 0) {
      ASSERT_FALSE(core::WriteFileAtomic(dir + "/inventory.json", body, 0600));
    }
    auto inv = LoadInventory(dir);
    ASSERT_TRUE(inv.ok()) << inv.error().message();
    EXPECT_TRUE(inv->empty()) << body;
  }
}

TEST(Inventory, RoundTripLeavesOutFalseAndZero) {
  std::string dir = core::testutil::TempDir("inv");
  // The leading blank in the hostname and the half second in the expiry must both survive saving
  // and loading.
  InventoryEntry a{"serving", "varnel_keeperd", {" a.example"}, "42", core::ParseRFC3339("2027-01-01T00:00:00.5Z").value(),
                   dir + "/serving.crt", dir + "/serving.key", core::ParseRFC3339("2026-12-17T01:02:03Z").value(), false, 0};
  InventoryEntry b = a;
  b.name = "other";
  b.auto_renew = true;
  b.validity_days = 90;
  b.expires_at = kZeroTime;
  ASSERT_FALSE(SaveInventory(dir, {a, b}));
  auto text = core::ReadFile(dir + "/inventory.json").value();
  // The first 40 characters pin the indentation and show that name is the first field.
  EXPECT_EQ(text.substr(0, 40), "[\n  {\n    \"name\": \"serving\",\n    \"servic");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\"expires_at\": \"2027-01-01T00:00:00.5Z\""), std::string::npos);
  EXPECT_NE(text.find("\"expires_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  // The first and last places found are the same when the key occurs once. That b's value was
  // really written is shown by the comparison after loading.
  EXPECT_EQ(text.find("auto_renew"), text.rfind("auto_renew"));  // only b's
  EXPECT_EQ(Mode(dir + "/inventory.json"), 0600u);
  auto back = LoadInventory(dir);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], a);
  EXPECT_EQ((*back)[1], b);
  // The zero time is the start of year 1, that is 719162 days of 86400 seconds before 1970.
  EXPECT_EQ(UnixSeconds(kZeroTime), -62135596800);
}

TEST(NewCSR, ValidatesTrimmedNamesAndKeepsThemUntrimmed) {
  auto ok = NewCSR({" lead.example", "b.example"});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_NE(ok->csr_pem.find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
  EXPECT_NE(ok->key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(NewCSR({}).error().message(), "at least one hostname is required");
  // The bad name stands second, which shows that checking goes on past a good first one. Two
  // blanks trim to nothing, so that error quotes an empty name.
  for (const char* bad : {"a b", "a/b", "a@b", "  "}) {
    EXPECT_EQ(NewCSR({"ok.example", bad}).error().message(),
              "invalid hostname " + core::Quote(core::TrimSpace(bad)));
  }
}

TEST(WritePair, InstallsWithModesAndLeavesNoTemp) {
  // The "store" directory does not exist yet, so WritePair has to create it, and its 0700 mode can
  // be checked below.
  std::string dir = core::testutil::TempDir("pair") + "/store";
  Pair p = MakePair("one");
  auto paths = WritePair(dir, "serving", p.cert, p.key);
  ASSERT_TRUE(paths.ok()) << paths.error().message();
  EXPECT_EQ(paths->cert_path, dir + "/serving.crt");
  EXPECT_EQ(Mode(paths->cert_path), 0644u);
  EXPECT_EQ(Mode(paths->key_path), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(core::testutil::ListDir(dir), (std::vector<std::string>{"serving.crt", "serving.key"}));
}

TEST(WritePair, RefusesBeforeWriting) {
  std::string dir = core::testutil::TempDir("pair");
  Pair p = MakePair("one");
  Pair q = MakePair("two");
  // A good pair is installed first, so that the refusals can be seen to leave it alone.
  ASSERT_TRUE(WritePair(dir, "serving", p.cert, p.key).ok());
  for (const char* name : {"", "a/b", "a\\b"}) {
    EXPECT_EQ(WritePair(dir, name, q.cert, q.key).error().message(), "invalid certificate name " + core::Quote(name));
  }
  // Both halves are valid by themselves, but the key belongs to the other certificate.
  auto mismatched = WritePair(dir, "serving", q.cert, p.key);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_TRUE(core::StartsWith(mismatched.error().message(), "validating certificate and key: "));
  EXPECT_EQ(core::ReadFile(dir + "/serving.crt").value(), p.cert);
  EXPECT_EQ(core::testutil::ListDir(dir), (std::vector<std::string>{"serving.crt", "serving.key"}));
}

// A key path that cannot be replaced (a directory stands there) must not leave the new certificate
// beside the old key.
TEST(WritePair, KeyRenameFailurePutsPreviousCertificateBack) {
  std::string dir = core::testutil::TempDir("pair");
  Pair p = MakePair("one");
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/serving.crt", p.cert, 0644));
  // A regular file cannot be renamed onto a directory, so the certificate's rename succeeds and
  // the key's then fails, which is the case the rollback is for.
  ASSERT_EQ(::mkdir((dir + "/serving.key").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/serving.key/x").c_str(), 0700), 0);
  Pair q = MakePair("two");
  auto r = WritePair(dir, "serving", q.cert, q.key);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::StartsWith(r.error().message(), "installing private key: ")) << r.error().message();
  // The first pair's certificate is back, and the listing shows neither staged files nor the link
  // set aside.
  EXPECT_EQ(core::ReadFile(dir + "/serving.crt").value(), p.cert);
  EXPECT_EQ(core::testutil::ListDir(dir), (std::vector<std::string>{"serving.crt", "serving.key"}));

  // The same failure with no earlier certificate: there is nothing to put back, so the new one is
  // removed and the directory standing in the key's place is all that remains.
  std::string fresh = core::testutil::TempDir("pair");
  ASSERT_EQ(::mkdir((fresh + "/serving.key").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((fresh + "/serving.key/x").c_str(), 0700), 0);
  ASSERT_FALSE(WritePair(fresh, "serving", q.cert, q.key).ok());
  EXPECT_EQ(core::testutil::ListDir(fresh), (std::vector<std::string>{"serving.key"}));
}

}  // namespace
}  // namespace varnel::origincert
