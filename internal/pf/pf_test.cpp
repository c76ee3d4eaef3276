/*
 * Drives Manager against a scripted pfctl and a fake clock, while the record files are really
 * written below a temporary directory. A test queues answers with Expect, makes one or more
 * Manager calls, then checks the returned error, the command lines run, the remembered drift and
 * the files on disk. Runner, clock and Manager are shared by the steps of one test, so the call
 * list keeps growing and a count covers everything run so far. How many pfctl runs happen, and in
 * which order, is part of what is checked, because a needless load or a skipped read-back is a
 * change in behaviour.
 */
#include "internal/pf/pf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::pf {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// ExitResult is filled as exit status, standard output, standard error. Fail puts its text in the
// last of these, and the driver's error messages quote it from there.
core::ExitResult Out(std::string out) { return {0, std::move(out), ""}; }
core::ExitResult Fail(std::string err) { return {1, "", std::move(err)}; }

// gtest builds a new fixture for each test, so remembered drift and scripted answers do not carry
// over from one test to the next.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing here creates the inner "pf" directory, so the driver has to make it when it writes
    // its first record.
    dir_ = core::testutil::TempDir("pf") + "/pf";
    pf_.KnownGoodDir = dir_;
  }
  struct stat Stat(const std::string& path) {
    // The struct keyword is needed because stat is also the name of the function. A failed call is
    // reported without ending the test, and the zeroed struct is returned.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
  std::string dir_;
  core::ScriptedRunner runner_;
  core::FakeClock clock_;
  // Must stay declared after runner_ and clock_: members are built in declaration order, and the
  // Manager is handed references to both.
  Manager pf_{runner_, clock_};
  core::Context ctx_;
};

// The first call has to load, record and read back; the second, with the same arguments, may only
// read.
TEST_F(ManagerTest, ApplyNATLoadsTheRuleRecordsItOnceAndReadsItBack) {
  const std::string rule = "match out on em0 from 10.20.0.0/24 to any nat-to (em0)\n";
  // The trailing true lets one scripted answer serve repeated runs. The read-back below needs
  // that, as it is asked for once by each ApplyNAT.
  runner_.Expect({"pfctl", "-a", "varnel/net-n1", "-f", "-"}, {}, true);
  // pfctl prints a loaded rule in its own spelling.
  runner_.Expect({"pfctl", "-a", "varnel/net-n1", "-sr"},
                 Out("match out on em0 inet from 10.20.0.0/24 to any nat-to (em0) round-robin\n"), true);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(pf_.ApplyNAT(ctx_, "varnel/net-n1", "10.20.0.0/24", "em0"));
  auto calls = runner_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (Lines{"pfctl", "-a", "varnel/net-n1", "-f", "-"}));
  EXPECT_EQ(calls[0].stdin_data, rule);
  EXPECT_EQ(calls[1].argv, (Lines{"pfctl", "-a", "varnel/net-n1", "-sr"}));
  const std::string file = dir_ + "/varnel/net-n1.rules";
  std::string content = *core::ReadFile(file);
  // rfind with position 0 can match only at the start of the string, so this is a prefix test that
  // leaves the digest itself open.
  EXPECT_EQ(content.rfind("varnel-pf-known-good v1\nanchor varnel/net-n1\nrecorded 2026-01-01T00:00:00Z\nsha256 ", 0),
            0u);
  // The body follows the header after one blank line, byte for byte as it was sent to pfctl and
  // not in pfctl's own spelling.
  EXPECT_EQ(content.substr(content.size() - rule.size() - 2), "\n\n" + rule);
  // The mask drops the file type bits and keeps the permissions: the record is readable by its
  // owner only, and so is the directory made for the "varnel" part of the name.
  EXPECT_EQ(Stat(file).st_mode & 07777, 0600u);
  EXPECT_EQ(Stat(dir_ + "/varnel").st_mode & 07777, 0700u);
  auto [drift, found] = pf_.LastDrift("varnel/net-n1");
  ASSERT_TRUE(found);
  EXPECT_EQ(drift.State, kDriftMatch);
  EXPECT_EQ(drift.KnownGood, kKnownGoodLoaded);
  EXPECT_EQ(drift.Detail, "the running ruleset matches the ruleset this node last loaded");

  auto before = Stat(file);
  // The clock moves so that a rewritten record would carry 00:10:00 instead of 00:00:00 and fail
  // the content comparison below.
  clock_.Advance(10min);
  ASSERT_FALSE(pf_.ApplyNAT(ctx_, "varnel/net-n1", "10.20.0.0/24", "em0"));
  // pf already enforces the recorded rule: one read, no load.
  EXPECT_EQ(runner_.CallLines(), (Lines{"pfctl -a varnel/net-n1 -f -", "pfctl -a varnel/net-n1 -sr",
                                        "pfctl -a varnel/net-n1 -sr"}));
  auto after = Stat(file);
  // Seconds and nanoseconds are both compared, so a rewrite within the same second would show as
  // well.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(*core::ReadFile(file), content);
}

// Three calls cover the three ways to a load: no record yet, a record that pf no longer enforces,
// and a record that holds other text.
TEST_F(ManagerTest, ALoadIsSkippedOnlyWhenPfShowsTheRecordedRulesetInForce) {
  Rule pass{"in", "pass", "", "", "", "", "", true, ""};
  const std::string text = "pass in all flags S/SA keep state\n";  // as pfctl prints it
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-f", "-"}, {}, true);
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-sr"}, Out(text));
  ASSERT_FALSE(pf_.Apply(ctx_, "varnel/vm-1", {pass}));
  // Emptied (a reboot) though the record stays: read, load, read.
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-sr"}, Out(""));
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-sr"}, Out(text));
  ASSERT_FALSE(pf_.Apply(ctx_, "varnel/vm-1", {pass}));
  // Other rules than the record: loaded without a read first.
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-sr"}, Out(""));
  ASSERT_FALSE(pf_.Apply(ctx_, "varnel/vm-1", {}));
  // Seven runs in all: load and read for the first call, read, load and read for the second, load
  // and read for the third.
  EXPECT_EQ(runner_.CallLines(), (Lines{"pfctl -a varnel/vm-1 -f -", "pfctl -a varnel/vm-1 -sr",
                                        "pfctl -a varnel/vm-1 -sr", "pfctl -a varnel/vm-1 -f -",
                                        "pfctl -a varnel/vm-1 -sr", "pfctl -a varnel/vm-1 -f -",
                                        "pfctl -a varnel/vm-1 -sr"}));
  // An answer left over would mean that an expected pfctl run never took place.
  EXPECT_TRUE(runner_.Unused().empty());
}

TEST_F(ManagerTest, AnchorsThatCannotBeRecordedNeverReachPfctl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/varnel/vm-1", "pf: anchor \"/varnel/vm-1\" must be relative"},
      {"varnel/../../etc", "pf: anchor \"varnel/../../etc\" has a \"..\" path element, which could escape the "
                           "last-known-good directory"},
      {"varnel/vm-1\n", "pf: anchor \"varnel/vm-1\\n\" contains a control character"},
      {"", "pf: empty anchor name"},
  };
  Rule r{"in", "pass", "", "", "", "", "", true, ""};
  // Apply, ApplyNAT and Flush must refuse a name with the same text, so a check dropped from one
  // of them shows here.
  for (const auto& [anchor, want] : cases) {
    EXPECT_EQ(pf_.Apply(ctx_, anchor, {r}).message(), want);
    EXPECT_EQ(pf_.ApplyNAT(ctx_, anchor, "10.0.0.0/24", "em0").message(), want);
    EXPECT_EQ(pf_.Flush(ctx_, anchor).message(), want);
  }
  EXPECT_TRUE(runner_.Calls().empty());
}

// The rule is sent to pfctl as text, where a line break ends the statement: "em0\npass all" would
// put a second line into the ruleset. LF is tried in the uplink and CR in the subnet, so both
// characters and both arguments are covered.
TEST_F(ManagerTest, ApplyNATRefusesLineBreaksBeforeAnyCommand) {
  EXPECT_EQ(pf_.ApplyNAT(ctx_, "varnel/net-n1", "10.0.0.0/24", "em0\npass all").message(),
            "pf: uplink/subnet must not contain newlines");
  EXPECT_EQ(pf_.ApplyNAT(ctx_, "varnel/net-n1", "10.0.0.0/24\r", "em0").message(),
            "pf: uplink/subnet must not contain newlines");
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(ManagerTest, ApplyRendersAnEmptyListAsAnEmptyRulesetAndRecordsIt) {
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-f", "-"});
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-sr"}, Out(""));
  ASSERT_FALSE(pf_.Apply(ctx_, "varnel/vm-1", {}));
  EXPECT_EQ(runner_.Calls()[0].stdin_data, "");
  // A second store over the same directory reads what the Manager wrote. An empty ruleset that was
  // recorded has its own state, distinct from an anchor with no record.
  knownGoodStore store(dir_, clock_);
  EXPECT_EQ(store.load("varnel/vm-1").State, kKnownGoodEmpty);
  EXPECT_EQ(pf_.LastDrift("varnel/vm-1").first.State, kDriftMatch);
}

// The eighth field is false and no interface or address is given, so the rule would match
// everything without saying so. Rendering fails first, and pfctl is not started.
TEST_F(ManagerTest, ARenderRefusalRunsNothing) {
  EXPECT_EQ(pf_.Apply(ctx_, "varnel/vm-1", {Rule{"in", "pass", "", "", "", "", "", false, ""}}).message().rfind(
                "pf: rule has no scope", 0),
            0u);
  EXPECT_TRUE(runner_.Calls().empty());
}

// The message keeps the line break between pfctl's two lines but loses the trailing one. With the
// load refused, neither a record nor a remembered drift may appear.
TEST_F(ManagerTest, ARefusedLoadIsReturnedUnchangedWithNoRecordAndNoReadback) {
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-f", "-"},
                 Fail("stdin:1: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n"));
  EXPECT_EQ(pf_.Apply(ctx_, "varnel/vm-1", {Rule{"in", "pass", "", "", "", "", "", true, ""}}).message(),
            "pfctl -a varnel/vm-1 -f -: stdin:1: syntax error\npfctl: Syntax error in config file: pf rules not loaded");
  EXPECT_EQ(runner_.Calls().size(), 1u);
  EXPECT_FALSE(pf_.LastDrift("varnel/vm-1").second);
  EXPECT_TRUE(core::testutil::ListDir(dir_).empty());
}

TEST_F(ManagerTest, AFailedRecordSaysTheRulesAreLoadedAndSkipsTheReadback) {
  ASSERT_FALSE(core::MakeDirs(dir_, 0700));
  // A regular file now holds the name that the "varnel" directory needs, so no anchor below
  // "varnel/" can be recorded.
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/varnel", "not a directory", 0600));
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-f", "-"});
  auto err = pf_.Apply(ctx_, "varnel/vm-1", {Rule{"in", "pass", "", "", "", "", "", true, ""}});
  EXPECT_EQ(err.message().rfind("pf: ruleset for anchor varnel/vm-1 was loaded, but its last-known-good record could "
                                "not be written: creating " + dir_ + "/varnel: ", 0),
            0u)
      << err.message();
  runner_.Expect({"pfctl", "-a", "varnel/net-n1", "-f", "-"});
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/varnel2", "", 0600));
  err = pf_.ApplyNAT(ctx_, "varnel/net-n1", "10.0.0.0/24", "em0");
  EXPECT_EQ(err.message().rfind("pf: NAT rule for anchor varnel/net-n1 was loaded, but its last-known-good record", 0),
            0u)
      << err.message();
  // One load for each anchor and no "-sr": the call returns at the failed record, before the
  // read-back.
  EXPECT_EQ(runner_.Calls().size(), 2u);
}

// Neither a differing nor a failing read-back makes Apply fail, since the load itself went
// through. The result is found only through LastDrift, as drift in the first case and unknown in
// the second.
TEST_F(ManagerTest, AReadbackThatDiffersIsRememberedAsDrift) {
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-f", "-"});
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-sr"}, Out("pass in proto tcp all flags S/SA keep state\n"));
  ASSERT_FALSE(pf_.Apply(ctx_, "varnel/vm-1", {Rule{"in", "pass", "", "", "", "", "", true, ""}}));
  auto d = pf_.LastDrift("varnel/vm-1").first;
  EXPECT_EQ(d.State, kDriftDrift);
  // Both sides are held in pfctl's spelling, so the texts here are not the ones that RenderRules
  // wrote.
  EXPECT_EQ(d.Expected, "pass in all flags S/SA keep state");
  EXPECT_EQ(d.Detail, "line 1 differs: Varnel loaded \"pass in all flags S/SA keep state\", pf is enforcing \"pass in "
                      "proto tcp all flags S/SA keep state\"");

  runner_.Expect({"pfctl", "-a", "varnel/vm-2", "-f", "-"});
  runner_.Expect({"pfctl", "-a", "varnel/vm-2", "-sr"}, Fail("pfctl: /dev/pf: Permission denied"));
  ASSERT_FALSE(pf_.Apply(ctx_, "varnel/vm-2", {}));
  d = pf_.LastDrift("varnel/vm-2").first;
  EXPECT_EQ(d.State, kDriftUnknown);
  EXPECT_EQ(d.Detail, "reading the running ruleset back from pf: pfctl -a varnel/vm-2 -sr: pfctl: /dev/pf: Permission denied");
}

TEST_F(ManagerTest, WithoutReadbackTheRememberedDriftStays) {
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-f", "-"}, {}, true);
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-sr"}, Out("pass in from any to any"));
  Rule r{"in", "pass", "", "", "", "", "", true, ""};
  ASSERT_FALSE(pf_.Apply(ctx_, "varnel/vm-1", {r}));
  pf_.DisableReadback = true;
  // The empty list differs from the record, so there is no read before the load, and the flag
  // suppresses the one after it. The drift checked below therefore still describes the first
  // ruleset.
  ASSERT_FALSE(pf_.Apply(ctx_, "varnel/vm-1", {}));
  EXPECT_EQ(runner_.CallLines(), (Lines{"pfctl -a varnel/vm-1 -f -", "pfctl -a varnel/vm-1 -sr", "pfctl -a varnel/vm-1 -f -"}));
  EXPECT_EQ(pf_.LastDrift("varnel/vm-1").first.Expected, "pass in all flags S/SA keep state");
}

TEST_F(ManagerTest, FlushCountsAnUnknownAnchorAsDoneAndForgetsRecordAndDrift) {
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-f", "-"});
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-sr"}, Out(""));
  ASSERT_FALSE(pf_.Apply(ctx_, "varnel/vm-1", {}));
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-F", "rules"}, Fail("pfctl: Anchor 'varnel/vm-1': No such anchor\n"));
  ASSERT_FALSE(pf_.Flush(ctx_, "varnel/vm-1"));
  // A flush sends nothing on standard input; its arguments carry the whole request.
  EXPECT_EQ(runner_.Calls().back().stdin_data, "");
  EXPECT_FALSE(pf_.LastDrift("varnel/vm-1").second);
  EXPECT_TRUE(core::testutil::ListDir(dir_ + "/varnel").empty());
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-F", "rules"});
  ASSERT_FALSE(pf_.Flush(ctx_, "varnel/vm-1"));  // no record either: nothing else happens
}

TEST_F(ManagerTest, AFailedFlushKeepsRecordAndDrift) {
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-f", "-"});
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-sr"}, Out(""));
  ASSERT_FALSE(pf_.Apply(ctx_, "varnel/vm-1", {}));
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-F", "rules"}, Fail("pfctl: /dev/pf: Operation not permitted"));
  EXPECT_EQ(pf_.Flush(ctx_, "varnel/vm-1").message(),
            "pfctl -a varnel/vm-1 -F rules: pfctl: /dev/pf: Operation not permitted");
  EXPECT_TRUE(pf_.LastDrift("varnel/vm-1").second);
  // The record survives a failed flush because the rules may still be in force, and later drift
  // checks need something to compare them with.
  EXPECT_EQ(core::testutil::ListDir(dir_ + "/varnel"), Lines{"vm-1.rules"});
}

TEST_F(ManagerTest, CheckDriftComparesWithTheRecordOnDisk) {
  // No answer is scripted for this call: without a record the result is settled before pfctl is
  // asked.
  auto d = pf_.CheckDrift(ctx_, "varnel/vm-1");
  EXPECT_EQ(d.State, kDriftNotLoaded);
  EXPECT_EQ(d.KnownGood, kKnownGoodAbsent);
  EXPECT_EQ(d.String(), "varnel/vm-1: not loaded - no last-known-good record for this anchor on this node, so there "
                        "is nothing to compare the running ruleset against");

  knownGoodStore store(dir_, clock_);
  ASSERT_FALSE(store.record("varnel/vm-1", "block in all\n"));
  runner_.Expect({"pfctl", "-a", "varnel/vm-1", "-sr"}, Out("block in all\npass out all\n"));
  d = pf_.CheckDrift(ctx_, "varnel/vm-1");
  EXPECT_EQ(d.State, kDriftDrift);
  // The running line was "pass out all"; the message shows it with the default flags and state
  // added, as the comparison uses it.
  EXPECT_EQ(d.Detail, "line 2 (\"pass out all flags S/SA keep state\") is running in pf but was not loaded by Varnel");
  EXPECT_FALSE(pf_.LastDrift("varnel/vm-1").second);  // not remembered

  std::string file = dir_ + "/varnel/vm-1.rules";
  std::string content = *core::ReadFile(file);
  // Cutting off the final byte, the body's line break, is enough to make the recorded digest
  // wrong.
  ASSERT_FALSE(core::WriteFileAtomic(file, content.substr(0, content.size() - 1), 0600));
  d = pf_.CheckDrift(ctx_, "varnel/vm-1");
  EXPECT_EQ(d.State, kDriftUnknown);
  EXPECT_EQ(d.KnownGood, kKnownGoodCorrupt);
  EXPECT_EQ(d.Detail, "last-known-good record is corrupt: checksum mismatch: the file's body does not hash to its own "
                      "recorded digest, so it was truncated or edited");
  EXPECT_EQ(runner_.Calls().size(), 1u);  // a corrupt record is never compared
}

// The failed info report leaves the overall state unknown, yet the main ruleset is still read and
// its block rule reported.
TEST_F(ManagerTest, AssessHostRunsBothReportsEvenWhenTheFirstFails) {
  runner_.Expect({"pfctl", "-s", "info"}, Fail("pfctl: /dev/pf: No such file or directory"));
  runner_.Expect({"pfctl", "-sr"}, Out("block all\n"));
  Baseline b = pf_.AssessHost(ctx_);
  EXPECT_EQ(b.State.value, "unknown");
  EXPECT_EQ(b.BlockRule, kPresent);
  EXPECT_EQ(b.MainRuleset, "block all");
  EXPECT_EQ(runner_.CallLines(), (Lines{"pfctl -s info", "pfctl -sr"}));
}

}  // namespace
}  // namespace varnel::pf

namespace varnel::pf {
namespace {

TEST_F(ManagerTest, AnchorsListsTheAnchorsBelowAParentSorted) {
  // The indentation has to be trimmed and "other/x", which is not below the parent, left out. The
  // scripted order is unsorted so that the sorting is tested too.
  runner_.Expect({"pfctl", "-a", "varnel", "-sA"}, Out("  varnel/vm-b\n  varnel/net-n1\n  other/x\n  varnel/vm-a\n"));
  auto names = pf_.Anchors(ctx_, "varnel");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"varnel/net-n1", "varnel/vm-a", "varnel/vm-b"}));
}

}  // namespace
}  // namespace varnel::pf
