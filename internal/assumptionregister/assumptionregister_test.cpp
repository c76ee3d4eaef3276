/*
 * Exercises the claim register on three levels: the order and wording of Claim::Validate, the
 * state and reason that Claim::Evaluate gives at a fixed moment, and the JSON file that Manager
 * writes, reads back or refuses to touch. GoodClaim supplies a valid claim, and the two table
 * tests change a fresh copy for each case and compare whole messages. Tests whose expected text
 * holds local times run under a fixture that pins the time zone, and the file tests extend it with
 * a temporary directory. Saves are given explicit times, so expected timestamps do not depend on
 * the clock.
 */
#include "internal/assumptionregister/assumptionregister.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::assumptionregister {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const Time kNow = Time(seconds(1767225600));  // 2026-01-01T00:00:00Z, 01:00 in CET

// Passes Validate and evaluates to supported at kNow: it was verified one day before and expires
// 90 days after, at 2026-04-01T00:00:00Z. Expected messages below are derived from these offsets,
// so changing one means changing them too.
Claim GoodClaim(const std::string& id = "uplink-redundant") {
  Claim c;
  c.ID = id;
  c.Statement = "the uplink switch has a redundant power supply";
  c.Owner = "ops";
  c.Scope = "hive:a";
  c.Evidence = "rack audit 2025-12";
  c.ExpiresAt = kNow + hours(24 * 90);
  c.EvidenceStatus = "supported";
  c.LastVerified = kNow - hours(24);
  return c;
}

class FixedZone : public ::testing::Test {
 protected:
  // The rule string spells out the zone in full: UTC+1, with summer time at UTC+2 from the last
  // Sunday of March to the last Sunday of October. tzset makes the C library take up the new
  // value.
  void SetUp() override {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  // The environment outlives a single test, so the override is removed again for those that run
  // later in the same process.
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST(Validate, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Claim&)> change;
    const char* want;  // empty: valid
  };
  // Blank means more than empty here: space with tab, a newline, and the no-break space U+00A0,
  // whose UTF-8 bytes are C2 A0, must be refused as well.
  const Case cases[] = {
      {"good", [](Claim&) {}, ""},
      {"blank owner", [](Claim& c) { c.Owner = " \t"; }, "assumption register: owner is required"},
      {"blank id", [](Claim& c) { c.ID = ""; }, "assumption register: id is required"},
      {"blank statement", [](Claim& c) { c.Statement = "\n"; }, "assumption register: statement is required"},
      {"blank scope", [](Claim& c) { c.Scope = ""; }, "assumption register: scope is required"},
      {"blank evidence", [](Claim& c) { c.Evidence = "\xC2\xA0"; }, "assumption register: evidence is required"},
      {"no expiry", [](Claim& c) { c.ExpiresAt = Time{}; }, "assumption register: expires_at is required"},
      {"unknown status",
       [](Claim& c) { c.EvidenceStatus = "probably"; },
       "assumption register: evidence_status \"probably\" is not one of unobserved, supported, contradicted, "
       "not_applicable"},
      {"supported without verification", [](Claim& c) { c.LastVerified = Time{}; },
       "assumption register: a claim recorded as supported must also record last_verified - a confirmation with no "
       "time is not evidence of anything current"},
      {"verified at expiry", [](Claim& c) { c.LastVerified = c.ExpiresAt; },
       "assumption register: last_verified (2026-04-01T00:00:00Z) must be before expires_at (2026-04-01T00:00:00Z)"},
      {"verified after expiry",
       [](Claim& c) {
         // With the status cleared, the claim is no longer supported, yet verification after
         // expiry must still be refused.
         c.EvidenceStatus = "";
         // 1.5 seconds past expiry is expected as 00:00:01Z, so the message drops the fraction.
         c.LastVerified = c.ExpiresAt + seconds(1) + std::chrono::milliseconds(500);
       },
       "assumption register: last_verified (2026-04-01T00:00:01Z) must be before expires_at (2026-04-01T00:00:00Z)"},
      {"empty status without verification", [](Claim& c) {
         // Only a supported claim has to carry a verification time, so the same gap that fails
         // above is accepted here.
         c.EvidenceStatus = "";
         c.LastVerified = Time{};
       }, ""},
  };
  for (const Case& c : cases) {
    Claim claim = GoodClaim();
    c.change(claim);
    core::Error err = claim.Validate();
    // An error converts to true when it holds a failure. Success is mapped to the empty string, so
    // one comparison covers valid and refused claims.
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
  // With five fields blank at once, one of their messages must come back, but the test leaves open
  // which. The expiry is set so that the blank fields are the only thing wrong up to that check.
  Claim allBlank;
  allBlank.ExpiresAt = kNow;
  core::Error err = allBlank.Validate();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message() == "assumption register: id is required" ||
              err.message() == "assumption register: statement is required" ||
              err.message() == "assumption register: owner is required" ||
              err.message() == "assumption register: scope is required" ||
              err.message() == "assumption register: evidence is required")
      << err.message();
}

TEST_F(FixedZone, EvaluateInOrder) {
  struct Case {
    const char* name;
    std::function<void(Claim&)> change;
    const char* state;
    const char* reason;
  };
  // The cases fix which rule wins when several apply: not_applicable beats an expiry a year past,
  // and expiry beats a supported status. 180 days before kNow is 2025-07-05, which lies in summer
  // time, so midnight UTC is printed as 02:00 CEST. Verification one minute ahead gives unknown,
  // while verification at exactly kNow counts as supported.
  const Case cases[] = {
      {"supported", [](Claim&) {}, "supported",
       "evidence recorded as supported and confirmed 2025-12-31 01:00 CET, within this claim's own lifetime."},
      {"not applicable long expired",
       [](Claim& c) {
         c.EvidenceStatus = "not_applicable";
         c.ExpiresAt = kNow - hours(24 * 365);
       },
       "not_applicable",
       "recorded as not applying to this environment; it is not a claim about anything here, so it is neither true "
       "nor false."},
      {"expired supported", [](Claim& c) { c.ExpiresAt = kNow - hours(24 * 180); }, "stale",
       "expired 2025-07-05 02:00 CEST - its evidence is no longer current, and Varnel has not re-confirmed it since."},
      {"expiring exactly now", [](Claim& c) { c.ExpiresAt = kNow; }, "stale",
       "expired 2026-01-01 01:00 CET - its evidence is no longer current, and Varnel has not re-confirmed it since."},
      {"no evidence", [](Claim& c) { c.Evidence = "  "; }, "unknown",
       "no supporting evidence is recorded for this claim, so there is nothing to have confirmed it."},
      {"unobserved", [](Claim& c) { c.EvidenceStatus = "unobserved"; }, "unknown",
       "nobody has checked this claim's evidence since it was recorded; that is no evidence either way, not a pass."},
      {"contradicted", [](Claim& c) { c.EvidenceStatus = "contradicted"; }, "contradicted",
       "the last recorded check found the supporting evidence does not hold this claim up; anything resting on it is "
       "resting on something false."},
      {"supported without time", [](Claim& c) { c.LastVerified = Time{}; }, "unknown",
       "the evidence was recorded as supported but no verification time was ever recorded with it, so Varnel cannot "
       "tell how current that confirmation is."},
      {"verified in the future", [](Claim& c) { c.LastVerified = kNow + minutes(1); }, "unknown",
       "the recorded verification time is in the future, so it is not evidence of anything yet."},
      {"verified exactly now", [](Claim& c) { c.LastVerified = kNow; }, "supported",
       "evidence recorded as supported and confirmed 2026-01-01 01:00 CET, within this claim's own lifetime."},
      {"empty status", [](Claim& c) { c.EvidenceStatus = ""; }, "unknown",
       "the recorded evidence status \"\" is not one this build recognizes, so it is treated as no evidence at all "
       "rather than as a pass."},
      {"unknown status", [](Claim& c) { c.EvidenceStatus = "maybe"; }, "unknown",
       "the recorded evidence status \"maybe\" is not one this build recognizes, so it is treated as no evidence at "
       "all rather than as a pass."},
  };
  for (const Case& c : cases) {
    Claim claim = GoodClaim();
    c.change(claim);
    // Evaluate runs without Validate before it, so claims that Validate refuses, such as one with
    // blank evidence or the status "maybe", must still get a state and a reason.
    Evaluation e = claim.Evaluate(kNow);
    EXPECT_EQ(e.State, c.state) << c.name;
    EXPECT_EQ(e.Reason, c.reason) << c.name;
    EXPECT_EQ(claim.State(kNow), c.state) << c.name;
  }
}

class RegisterTest : public FixedZone {
 protected:
  // The umask is fixed because the directory mode is asserted later: 0755 under mask 022 stays
  // 0755, while a stricter inherited mask would narrow it.
  void SetUp() override {
    FixedZone::SetUp();
    ::umask(022);
    dir_ = core::testutil::TempDir("register");
    // The db directory is not created here, so a first save has to make it and a refused save can
    // be seen to leave nothing behind.
    path_ = dir_ + "/db/assumption-register.json";
  }
  void TearDown() override {
    std::system(("rm -rf " + dir_).c_str());
    FixedZone::TearDown();
  }
  // A failed read yields a marker text, so the comparison in the test fails with a readable
  // message instead of dereferencing a failed result.
  std::string Raw() {
    auto r = core::ReadFile(path_);
    return r.ok() ? *r : "<unreadable>";
  }

  std::string dir_;
  std::string path_;
};

TEST_F(RegisterTest, SaveKeepsPlaceAndCreatedAtListSortsById) {
  Manager m(path_);
  // Only the path is asked of this handle; no List or Save is run against the default location.
  EXPECT_EQ(Manager().Path(), "/var/db/varnel/assumption-register.json");
  auto empty = m.List();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  ASSERT_FALSE(m.Save(GoodClaim("zeta"), kNow));
  ASSERT_FALSE(m.Save(GoodClaim("alpha"), kNow + minutes(1)));
  Claim changed = GoodClaim("zeta");
  changed.VerificationMethod = "walk the rack";
  changed.Owner = "netops";
  // This save changes the owner and adds a method, which the next save must undo completely.
  ASSERT_FALSE(m.Save(changed, kNow + minutes(2)));
  Claim cleared = GoodClaim("zeta");  // fields left empty are cleared
  ASSERT_FALSE(m.Save(cleared, kNow + minutes(3)));

  EXPECT_EQ(core::testutil::ListDir(dir_ + "/db"), std::vector<std::string>{"assumption-register.json"});
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/db").c_str(), &st), 0);
  // The first save created this directory, since the fixture does not.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The file keeps first-saved order; zeta was saved first.
  std::string raw = Raw();
  // The second and third saves of zeta must replace it where it stands; removing and appending it
  // would put alpha first.
  EXPECT_LT(raw.find("\"zeta\""), raw.find("\"alpha\""));
  auto list = m.List();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "alpha");
  const Claim& zeta = (*list)[1];
  EXPECT_EQ(zeta.ID, "zeta");
  // The creation time stays that of the first of three saves, while the update time is that of the
  // last, three minutes later.
  EXPECT_EQ(zeta.CreatedAt, kNow);
  EXPECT_EQ(zeta.UpdatedAt, kNow + minutes(3));
  EXPECT_EQ(zeta.Owner, "ops");
  EXPECT_EQ(zeta.VerificationMethod, "");
  EXPECT_EQ(zeta.LastVerified, kNow - hours(24));
}

TEST_F(RegisterTest, FileLayout) {
  Manager m(path_);
  Claim c = GoodClaim("one");
  c.EvidenceStatus = "";
  c.LastVerified = Time{};
  // 1500 ms gives the text 01:00:01.5, so trailing zeros of the fraction are dropped. Empty
  // optional texts leave their members out of the file, but the unset last_verified is still
  // written.
  c.ExpiresAt = kNow + std::chrono::milliseconds(1500);
  ASSERT_FALSE(m.Save(c, kNow));
  EXPECT_EQ(Raw(), R"([
  {
    "id": "one",
    "statement": "the uplink switch has a redundant power supply",
    "owner": "ops",
    "scope": "hive:a",
    "evidence": "rack audit 2025-12",
    "expires_at": "2026-01-01T01:00:01.5+01:00",
    "created_at": "2026-01-01T01:00:00+01:00",
    "updated_at": "2026-01-01T01:00:00+01:00",
    "last_verified": "0001-01-01T00:00:00Z"
  }
])");
  auto list = m.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].LastVerified, Time{});  // the zero time reads back as unset
  Claim want = c;
  want.CreatedAt = want.UpdatedAt = kNow;
  // Comparing whole claims shows that the half second survives the round trip through the file and
  // that the register changed only its own two timestamps.
  EXPECT_EQ((*list)[0], want);
}

TEST_F(RegisterTest, RefusedSaveTouchesNothing) {
  Manager m(path_);
  Claim bad = GoodClaim();
  bad.Owner = "";
  EXPECT_EQ(m.Save(bad, kNow).message(), "assumption register: owner is required");
  // The listing is of the parent directory, so even an empty db directory would fail here.
  EXPECT_TRUE(core::testutil::ListDir(dir_).empty());
}

TEST_F(RegisterTest, Delete) {
  Manager m(path_);
  EXPECT_EQ(m.Delete(" ").message(), "assumption register: id is required");
  ASSERT_FALSE(m.Save(GoodClaim("a"), kNow));
  ASSERT_FALSE(m.Save(GoodClaim("b"), kNow));
  ASSERT_FALSE(m.Save(GoodClaim("c"), kNow));
  EXPECT_EQ(m.Delete("nope").message(), "assumption register: claim \"nope\" does not exist");
  ASSERT_FALSE(m.Delete("b"));
  auto list = m.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].ID, "c");
  ASSERT_FALSE(m.Delete("a"));
  ASSERT_FALSE(m.Delete("c"));
  // Removing the last claim leaves a file with an empty array; the file itself is not deleted.
  EXPECT_EQ(Raw(), "[]");
}

TEST_F(RegisterTest, UnparsableFileFailsEveryCallAndStays) {
  // In order: text that is not JSON, an object where an array belongs, an id of the wrong type, an
  // expiry that is no time, and text after a complete array.
  const char* contents[] = {"not json", "{\"id\": \"x\"}", "[{\"id\": 7}]", "[{\"expires_at\": \"soon\"}]",
                            "[] trailing"};
  for (const char* content : contents) {
    ASSERT_FALSE(core::MakeDirs(dir_ + "/db", 0755));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the register reads the file.
    std::ofstream(path_, std::ios::trunc) << content;
    Manager m(path_);
    const std::string prefix = "assumption register: parsing " + path_ + ": ";
    auto list = m.List();
    ASSERT_FALSE(list.ok()) << content;
    EXPECT_EQ(list.error().message().substr(0, prefix.size()), prefix) << content;
    EXPECT_EQ(m.Save(GoodClaim(), kNow).message().substr(0, prefix.size()), prefix) << content;
    EXPECT_EQ(m.Delete("x").message().substr(0, prefix.size()), prefix) << content;
    // The failed Save and Delete must not have rewritten, renamed or repaired the content.
    EXPECT_EQ(Raw(), content);
    EXPECT_EQ(core::testutil::ListDir(dir_ + "/db"), std::vector<std::string>{"assumption-register.json"});
  }
}

TEST_F(RegisterTest, NullFileIsEmptyAndInvalidTextIsStoredReplaced) {
  ASSERT_FALSE(core::MakeDirs(dir_ + "/db", 0755));
  std::ofstream(path_, std::ios::trunc) << "null";
  Manager m(path_);
  auto list = m.List();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  Claim c = GoodClaim();
  // E2 82 begins a three-byte character whose last byte is absent. Both bytes together must become
  // one replacement character, not one each.
  c.Statement = "cut \xE2\x82";
  ASSERT_FALSE(m.Save(c, kNow));
  list = m.List();
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ((*list)[0].Statement, "cut \xEF\xBF\xBD");  // the cut-off character as one U+FFFD
}

}  // namespace
}  // namespace varnel::assumptionregister
