/*
 * Pins down the anchor name checks, the record file format, the store's reads and writes, and the
 * sentences that describe drift. The store tests work on real files in a temporary directory, and
 * a fake clock that moves only when a test advances it makes the recorded times exact. Messages
 * are mostly compared in full, so rewording an error or a drift sentence breaks a test here. The
 * parser cases start from a record written by the store itself and damage one part at a time,
 * which ties the writer and the parser to the same format.
 */
#include "internal/pf/knowngood.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::pf {
namespace {

using namespace std::chrono_literals;

// The digest expected in the sha256 line of a record whose body is empty.
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each case pairs a name with the exact refusal, and an empty message means the name is accepted.
// The accepted "varnel/a..b" shows that dots are refused only as a whole path element, not inside
// one.
TEST(ValidateAnchor, RefusesNamesThatCouldLeaveTheDirectory) {
  // The NUL case gives its length, 9, because a plain literal would end at the NUL and test
  // "varnel/" instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "pf: empty anchor name"},
      {"/varnel/vm-1", "pf: anchor \"/varnel/vm-1\" must be relative"},
      {"varnel/vm-1\n", "pf: anchor \"varnel/vm-1\\n\" contains a control character"},
      {"varnel\r/x", "pf: anchor \"varnel\\r/x\" contains a control character"},
      {std::string("varnel/\0x", 9), "pf: anchor \"varnel/\\x00x\" contains a control character"},
      {"varnel//vm-1", "pf: anchor \"varnel//vm-1\" has an empty path element"},
      {"varnel/vm-1/", "pf: anchor \"varnel/vm-1/\" has an empty path element"},
      {"varnel/../x", "pf: anchor \"varnel/../x\" has a \"..\" path element, which could escape the last-known-good directory"},
      {"./x", "pf: anchor \"./x\" has a \".\" path element, which could escape the last-known-good directory"},
      {"varnel/vm-1", ""},
      {"varnel/jail/j1", ""},
      {"varnel/a..b", ""},
      {"varnel/\tx", ""},  // other control characters pass
  };
  // The ok() test comes first so that message() is read only from a real refusal.
  for (const auto& [anchor, want] : cases) {
    EXPECT_EQ(validateAnchor(anchor).ok() ? "" : validateAnchor(anchor).message(), want) << anchor;
  }
}

// The anchor's slashes become subdirectories and ".rules" is added to its last element. A
// directory given with a trailing slash, "/d/", must not yield a doubled one. A refused name comes
// back as the validator's own message, without a prefix.
TEST(KnownGoodStore, PathsFollowTheAnchorUnderTheDirectory) {
  core::FakeClock clock;
  knownGoodStore store("/var/db/varnel/pf", clock);
  EXPECT_EQ(*store.path("varnel/vm-1"), "/var/db/varnel/pf/varnel/vm-1.rules");
  EXPECT_EQ(knownGoodStore("/d/", clock).path("varnel/jail/j1").value(), "/d/varnel/jail/j1.rules");
  EXPECT_EQ(store.path("../x").error().message(),
            "pf: anchor \"../x\" has a \"..\" path element, which could escape the last-known-good directory");
}

// Gives each test its own directory and a clock at a known start time.
class RecordTest : public ::testing::Test {
 protected:
  // The "/pf" level does not exist yet, so the first record() has to create it. That is what lets
  // a test check the mode of the top directory as well.
  void SetUp() override { dir_ = core::testutil::TempDir("knowngood") + "/pf"; }
  std::string File(const std::string& anchor) { return dir_ + "/" + anchor + ".rules"; }
  // Written "struct stat" because the function stat hides the plain type name. A failed call is
  // reported with EXPECT, since ASSERT cannot be used in a function that returns a value; the
  // caller then gets a zeroed struct.
  struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
  std::string dir_;
  core::FakeClock clock_;  // 2026-01-01T00:00:00Z
};

// Compares the whole file with literal bytes, so a change to the header layout shows up here even
// if the parser was changed to match.
TEST_F(RecordTest, WritesTheRecordByteForByteWithPrivateModes) {
  knownGoodStore store(dir_, clock_);
  // Advancing by 1500 ms must be recorded as 00:00:01, so the time is cut down to whole seconds.
  // The loaded time is then the start plus exactly 1 s, not 1.5 s.
  clock_.Advance(1500ms);  // a fraction of a second is not written
  ASSERT_FALSE(store.record("varnel/vm-1", "pass in all\n"));
  EXPECT_EQ(*core::ReadFile(File("varnel/vm-1")),
            "varnel-pf-known-good v1\nanchor varnel/vm-1\nrecorded 2026-01-01T00:00:01Z\n"
            "sha256 697e1aefea87596c6c5b3727751d196a982b4521987c94c0e065f616bb2637fc\n\npass in all\n");
  // The mask 07777 keeps the permission and special bits and drops the file type, which st_mode
  // also carries.
  EXPECT_EQ(Stat(File("varnel/vm-1")).st_mode & 07777, 0600u);
  EXPECT_EQ(Stat(dir_ + "/varnel").st_mode & 07777, 0700u);
  EXPECT_EQ(Stat(dir_).st_mode & 07777, 0700u);
  // A single directory entry proves that the temporary file was renamed and not left beside the
  // record.
  EXPECT_EQ(core::testutil::ListDir(dir_ + "/varnel"), std::vector<std::string>{"vm-1.rules"});
  auto loaded = store.load("varnel/vm-1");
  EXPECT_FALSE(loaded.Err);
  EXPECT_EQ(loaded.State, kKnownGoodLoaded);
  EXPECT_EQ(loaded.Record.Body, "pass in all\n");
  EXPECT_EQ(loaded.Record.Detail, "");
  EXPECT_EQ(loaded.Record.Recorded, core::FakeClock().Now() + 1s);
}

// An empty ruleset is a valid record: the file stops after the blank line, and the state is
// "empty" instead of "absent" or "corrupt". Detail is filled in here, unlike for "loaded", because
// an empty ruleset lets everything through.
TEST_F(RecordTest, AnEmptyRulesetEndsAfterTheBlankLineAndLoadsAsEmpty) {
  knownGoodStore store(dir_, clock_);
  ASSERT_FALSE(store.record("varnel/jail/j1", ""));
  EXPECT_EQ(*core::ReadFile(File("varnel/jail/j1")),
            std::string("varnel-pf-known-good v1\nanchor varnel/jail/j1\nrecorded 2026-01-01T00:00:00Z\nsha256 ") +
                kEmptySha + "\n\n");
  EXPECT_EQ(Stat(dir_ + "/varnel/jail").st_mode & 07777, 0700u);
  auto loaded = store.load("varnel/jail/j1");
  EXPECT_EQ(loaded.State, kKnownGoodEmpty);
  EXPECT_EQ(loaded.Record.Detail, "the last successful load of this anchor was an empty ruleset (everything allowed)");
}

// Follows one anchor through three hours of fake time: written at 00:00, left alone at 01:00 for
// the same body, replaced at 01:00 for another body, and repaired at 02:00 after damage.
TEST_F(RecordTest, TheSameBodyIsNotRewrittenAndAnotherOrACorruptFileIs) {
  knownGoodStore store(dir_, clock_);
  ASSERT_FALSE(store.record("varnel/vm-1", "pass in all\n"));
  auto first = Stat(File("varnel/vm-1"));
  std::string bytes = *core::ReadFile(File("varnel/vm-1"));
  clock_.Advance(1h);
  ASSERT_FALSE(store.record("varnel/vm-1", "pass in all\n"));
  auto second = Stat(File("varnel/vm-1"));
  // Every write goes through a temporary file and a rename, so an unchanged inode shows that no
  // rewrite took place. The modification time and the bytes, which still hold the 00:00 time,
  // confirm it.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(*core::ReadFile(File("varnel/vm-1")), bytes);

  ASSERT_FALSE(store.record("varnel/vm-1", "block in all\n"));
  // The new file existed beside the old one before the rename, so the two cannot share an inode
  // number.
  EXPECT_NE(Stat(File("varnel/vm-1")).st_ino, first.st_ino);
  EXPECT_NE(core::ReadFile(File("varnel/vm-1"))->find("recorded 2026-01-01T01:00:00Z\n"), std::string::npos);

  // Truncated by one byte: corrupt, so the same body is written again with a new time.
  std::string now = *core::ReadFile(File("varnel/vm-1"));
  // Only the body's final newline is cut off. The header still parses, so the digest is the one
  // check that can notice the loss.
  ASSERT_FALSE(core::WriteFileAtomic(File("varnel/vm-1"), now.substr(0, now.size() - 1), 0600));
  auto loaded = store.load("varnel/vm-1");
  EXPECT_EQ(loaded.State, kKnownGoodCorrupt);
  EXPECT_EQ(loaded.Record.Detail,
            "last-known-good record is corrupt: checksum mismatch: the file's body does not hash to its own recorded "
            "digest, so it was truncated or edited");
  clock_.Advance(1h);
  // The body is the same as in the previous record() call, yet it must be written: the skip
  // applies only when the record in place is valid.
  ASSERT_FALSE(store.record("varnel/vm-1", "block in all\n"));
  EXPECT_EQ(store.load("varnel/vm-1").State, kKnownGoodLoaded);
  EXPECT_NE(core::ReadFile(File("varnel/vm-1"))->find("recorded 2026-01-01T02:00:00Z\n"), std::string::npos);
  EXPECT_EQ(core::testutil::ListDir(dir_ + "/varnel"), std::vector<std::string>{"vm-1.rules"});
}

// Forgetting twice must succeed, so a caller can repeat a flush. A missing record loads as
// "absent" with no error, while a refused name is still an error.
TEST_F(RecordTest, ForgetRemovesTheRecordAndAMissingOneIsFine) {
  knownGoodStore store(dir_, clock_);
  ASSERT_FALSE(store.record("varnel/vm-1", "pass in all\n"));
  ASSERT_FALSE(store.forget("varnel/vm-1"));
  ASSERT_FALSE(store.forget("varnel/vm-1"));
  auto loaded = store.load("varnel/vm-1");
  EXPECT_FALSE(loaded.Err);
  EXPECT_EQ(loaded.State, kKnownGoodAbsent);
  EXPECT_EQ(loaded.Record.Detail, "no last-known-good record for this anchor on this node");
  EXPECT_EQ(store.forget("/x").message(), "pf: anchor \"/x\" must be relative");
}

// Makes two different steps fail and checks that the message names the right one. Only the start
// of the system's own reason is left open, since its text is not fixed here.
TEST_F(RecordTest, AWriteFailureNamesItsStepAndLeavesNoTemporaryFile) {
  knownGoodStore store(dir_, clock_);
  // The store has created nothing yet, so the parent must be made by hand before a plain file can
  // take the place of the "varnel" directory.
  ASSERT_FALSE(core::MakeDirs(dir_, 0700));
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/varnel", "a file where a directory belongs", 0600));
  auto err = store.record("varnel/vm-1", "pass in all\n");
  EXPECT_EQ(err.message().rfind("creating " + dir_ + "/varnel: ", 0), 0u) << err.message();
  // A directory where the record belongs: the rename fails after the temporary file was written.
  ASSERT_EQ(::unlink((dir_ + "/varnel").c_str()), 0);
  // Creating "x" below the record's path turns vm-1.rules into a non-empty directory, which a file
  // cannot be renamed over. The earlier steps still succeed, so this reaches the clean-up of the
  // temporary file.
  ASSERT_FALSE(core::MakeDirs(File("varnel/vm-1") + "/x", 0700));
  err = store.record("varnel/vm-1", "pass in all\n");
  EXPECT_EQ(err.message().rfind("renaming " + dir_ + "/varnel/.known-good-", 0), 0u) << err.message();
  EXPECT_NE(err.message().find(".tmp to " + File("varnel/vm-1") + ": "), std::string::npos) << err.message();
  EXPECT_EQ(core::testutil::ListDir(dir_ + "/varnel"), std::vector<std::string>{"vm-1.rules"});
}

// The sha256 line with its digest in upper case.
std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // Upper-casing the whole line is harmless, as the first 7 characters, "sha256 ", are cut off and
  // put back in lower case.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "sha256 " + s.substr(7);
}

// A record file from its three header lines and what follows them.
std::string Record(const std::string& l2, const std::string& l3, const std::string& l4, const std::string& rest) {
  // Adds no blank line of its own: rest must begin with "\n" for a well-formed record, which lets
  // a case leave it out.
  return "varnel-pf-known-good v1\n" + l2 + "\n" + l3 + "\n" + l4 + "\n" + rest;
}

// Every case has one expected reason, and an empty reason marks the undamaged record.
TEST(ParseKnownGood, ReportsTheFirstFaultAsCorrupt) {
  core::FakeClock clock;
  std::string dir = core::testutil::TempDir("parse");
  knownGoodStore store(dir, clock);
  ASSERT_FALSE(store.record("varnel/vm-1", "pass in all\n"));
  std::string good = *core::ReadFile(dir + "/varnel/vm-1.rules");
  // Splits off the four header lines without their newlines. lines[0] is the version line, which
  // the cases spell out themselves.
  auto lines = [&] {
    std::vector<std::string> l;
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
      size_t nl = good.find('\n', at);
      l.push_back(good.substr(at, nl - at));
      at = nl + 1;
    }
    return l;
  }();
  const std::string anchor = lines[1], recorded = lines[2], sha = lines[3], body = "\npass in all\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good, ""},
      {"varnel-pf-known-good v1\r\n" + good.substr(24), "missing \"varnel-pf-known-good v1\" header"},
      {"varnel-pf-known-good v2\n" + good.substr(24), "missing \"varnel-pf-known-good v1\" header"},
      {"varnel-pf-known-good v1\n" + anchor + "\n" + recorded + "\n", "header is truncated"},
      {Record(recorded, anchor, sha, body), "recorded line is out of order"},
      {Record("anchor", recorded, sha, body), "header line 1 (\"anchor\") is not a key/value pair"},
      {Record("anchor varnel/vm-2", recorded, sha, body), "record is for anchor \"varnel/vm-2\", not \"varnel/vm-1\""},
      {Record(anchor, anchor, sha, body), "anchor line is out of order"},
      {Record(anchor, "recorded yesterday", sha, body),
       "recorded timestamp \"yesterday\" is not RFC3339: parsing time \"yesterday\" as RFC 3339: bad format"},
      {Record(anchor, recorded, recorded, body), "recorded line is out of order"},
      {Record(anchor, sha, recorded, body), "sha256 line is out of order"},
      {Record(anchor, recorded, "size 12", body), "unknown header key \"size\""},
      {Record(anchor, recorded, "sha256 ", body), "no sha256 line"},
      {Record(anchor, recorded, sha, "pass in all\n"), "header is not followed by a blank line"},
      {Record(anchor, recorded, sha, "\npass in all"),
       "checksum mismatch: the file's body does not hash to its own recorded digest, so it was truncated or edited"},
      {Record(anchor, recorded, Upper(sha), body),
       "checksum mismatch: the file's body does not hash to its own recorded digest, so it was truncated or edited"},
  };
  for (const auto& [content, reason] : cases) {
    auto [state, rec] = parseKnownGood("varnel/vm-1", content);
    // The record carries the anchor that was asked for, even when the file names another one such
    // as "varnel/vm-2".
    EXPECT_EQ(rec.Anchor, "varnel/vm-1");
    if (reason.empty()) {
      EXPECT_EQ(state, kKnownGoodLoaded);
      EXPECT_EQ(rec.Body, "pass in all\n");
    } else {
      EXPECT_EQ(state, kKnownGoodCorrupt) << reason;
      EXPECT_EQ(rec.State, kKnownGoodCorrupt);
      EXPECT_EQ(rec.Detail, "last-known-good record is corrupt: " + reason);
    }
  }
  // Copied under another anchor's name.
  auto [state, rec] = parseKnownGood("varnel/vm-9", good);
  // The digest covers only the body, so a copied file passes it; the anchor line is what gives the
  // copy away.
  EXPECT_EQ(rec.Detail, "last-known-good record is corrupt: record is for anchor \"varnel/vm-1\", not \"varnel/vm-9\"");
}

// Besides white space and comments, the defaults that pfctl prints are filled in: "pass in all"
// gains "flags S/SA keep state" and "block" becomes "block drop". Without this, an unchanged
// ruleset would look different when read back.
TEST(CanonicalRules, CollapsesBlanksAndDropsCommentsAndEmptyLines) {
  EXPECT_EQ(canonicalRules(""), "");
  EXPECT_EQ(canonicalRules("\n  # only a comment\n\n"), "");
  EXPECT_EQ(canonicalRules("pass  in\tall \n\n# c\n  block out all\n"),
            "pass in all flags S/SA keep state\nblock drop out all");
}

TEST(FirstDifference, NamesTheFirstLineThatDiffers) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a", "a", "the rulesets differ only in comment or whitespace"},
      {"a\nb", "a", "line 2 (\"b\") is loaded by Varnel but not running in pf"},
      {"a", "a\nc", "line 2 (\"c\") is running in pf but was not loaded by Varnel"},
      {"", "c", "line 1 (\"c\") is running in pf but was not loaded by Varnel"},
      {"a\nb", "a\nc", "line 2 differs: Varnel loaded \"b\", pf is enforcing \"c\""},
  };
  for (const auto& [want, got, sentence] : cases) EXPECT_EQ(firstDifference(want, got), sentence);
}

// One Drift is reused and only its State changes, so the differences in the text come from the
// state alone. Detail stays "why" throughout, and the in-sync sentence leaves it out.
TEST(DriftString, OneSentencePerState) {
  Drift d{"varnel/vm-1", kDriftDrift, "", "", kKnownGoodLoaded, "why"};
  EXPECT_EQ(d.String(),
            "varnel/vm-1: DRIFT - the running ruleset differs from the ruleset this node last loaded; pf is enforcing "
            "something Varnel did not write (why)");
  d.State = kDriftMatch;
  EXPECT_EQ(d.String(), "varnel/vm-1: in sync with the last ruleset this node loaded");
  EXPECT_TRUE(d.InSync());
  d.State = kDriftNotLoaded;
  EXPECT_EQ(d.String(), "varnel/vm-1: not loaded - why");
  d.State = kDriftUnknown;
  EXPECT_EQ(d.String(), "varnel/vm-1: UNKNOWN - why");
  EXPECT_FALSE(d.InSync());
}

}  // namespace
}  // namespace varnel::pf
