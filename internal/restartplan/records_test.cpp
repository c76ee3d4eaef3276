/*
 * Drives both record stores through real files in temporary directories, and the checking,
 * rendering, encoding and file-naming functions directly. A valid confirmed result is the base
 * that many tests copy and then spoil in one respect, so a changed outcome points at one rule.
 * Store tests either save and load a record, or plant raw bytes under the name the store looks for
 * and then load them. Messages are compared as literal text, in full or by prefix, so rewording an
 * error or verdict means changing the expectations here too.
 */
#include "internal/restartplan/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::restartplan {
namespace {

// A load in the form the cases below read: the record (untouched when none was read), whether one
// was found, and the error.
template <class Store, class Record, class... Keys>
core::Error LoadInto(const Store& store, Record* out, bool* found, const Keys&... keys) {
  // The keys are passed on in order, so one helper serves both the pending store, which looks up
  // by service, and the result store, which looks up by node and then service.
  auto loaded = store.Load(keys...);
  *found = false;
  // found is already false here, so a failed load reads as "nothing found" and leaves the caller's
  // record as it was.
  if (!loaded.ok()) return loaded.error();
  // The first star opens the Result and the second the optional; an empty optional means no file
  // and is not an error.
  if (*loaded) {
    *out = **loaded;
    *found = true;
  }
  return core::Error();
}

// Passes Validate as it stands. attempt stays 0 and step_aside stays unset, which the encoding
// test relies on.
Result Confirmed() {
  Result r;
  r.service = "varnel_tallyd";
  r.node_id = "comb1";
  r.lease_id = 42;
  r.outcome = "confirmed";
  r.detail = "the restarted process reported itself back healthy and the restart lease was released";
  r.evidence = {"lease 42 for varnel_tallyd on comb1 confirmed on attempt 1"};
  r.started_at_unix = 100;
  r.finished_at_unix = 105;
  return r;
}

// Each case makes one edit and names the exact refusal. "no service" clears the node id as well
// and still expects the service message, which fixes the order of the two checks.
TEST(Validate, RefusalsInOrder) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*edit)(Result&);
    std::string want;
  } cases[] = {
      {"ok", [](Result&) {}, ""},
      {"no service", [](Result& r) { r.service.clear(); r.node_id.clear(); }, "restartplan: result has no service"},
      {"no node", [](Result& r) { r.node_id.clear(); }, "restartplan: result has no node_id"},
      {"blank detail", [](Result& r) { r.detail = " \t"; },
       "restartplan: result for varnel_tallyd on comb1 has outcome \"confirmed\" but no detail - an unbacked verdict is not a record"},
      {"confirmed without evidence", [](Result& r) { r.evidence.clear(); },
       "restartplan: result claims \"confirmed\" for varnel_tallyd on comb1 with no evidence - a confirmation must cite what confirmed it"},
      {"failed without evidence", [](Result& r) { r.outcome = "failed"; r.evidence.clear(); },
       "restartplan: result claims \"failed\" for varnel_tallyd on comb1 with no evidence - a failure must cite what proved it"},
      {"unobserved without evidence", [](Result& r) { r.outcome = "unobserved"; r.evidence.clear(); }, ""},
      {"unknown outcome", [](Result& r) { r.outcome = "maybe"; },
       "restartplan: result for varnel_tallyd on comb1 has unrecognized outcome \"maybe\""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one edit never carries over into the next.
    Result r = Confirmed();
    c.edit(r);
    EXPECT_EQ(Validate(r).message(), c.want) << c.name;
  }
}

// One result is altered step by step, so later expectations build on earlier edits: once node_id
// is cleared, " on comb1" is gone from the remaining lines. The confirmed line leaves the detail
// out, while the others end with it.
TEST(Render, EachOutcome) {
  Result r = Confirmed();
  EXPECT_EQ(Render(r), "varnel_tallyd on comb1: confirmed healthy after restart (lease 42)");
  r.outcome = "failed";
  r.detail = "boom";
  EXPECT_EQ(Render(r), "varnel_tallyd on comb1: restart FAILED (lease 42) - boom");
  r.outcome = "blocked";
  r.node_id.clear();
  EXPECT_EQ(Render(r), "varnel_tallyd: restart not attempted - blocked by guardrail (lease 42) - boom");
  r.outcome = "unverified";
  EXPECT_EQ(Render(r),
            "varnel_tallyd: restart outcome UNKNOWN (unverified, lease 42) - not a confirmed failure and not a confirmed success: boom");
}

// Empty evidence and an unset step_aside drop their keys altogether, while attempt is written even
// at 0.
TEST(Encode, CompactWithKeysInOrderAndOptionalPartsLeftOut) {
  Result r = Confirmed();
  r.outcome = "blocked";
  r.evidence.clear();
  EXPECT_EQ(Encode(r),
            "{\"service\":\"varnel_tallyd\",\"node_id\":\"comb1\",\"lease_id\":42,\"attempt\":0,\"outcome\":\"blocked\","
            "\"detail\":\"the restarted process reported itself back healthy and the restart lease was released\","
            "\"started_at_unix\":100,\"finished_at_unix\":105}");
  // The fourth value is new_leader_id; being empty, it must not show up as a key in the nested
  // object.
  r.step_aside = StepAsideRecord{true, true, true, "", true, "moved"};
  EXPECT_NE(Encode(r).find("\"step_aside\":{\"attempted\":true,\"was_leader\":true,\"transferred\":true,"
                           "\"safe_to_restart\":true,\"detail\":\"moved\"}"),
            std::string::npos);
  EXPECT_EQ(Encode(PendingRestart{"varnel_tallyd", "comb1", 7}),
            "{\"service\":\"varnel_tallyd\",\"node_id\":\"comb1\",\"lease_id\":7}");
}

TEST(SafeComponent, StaysInsideTheDirectory) {
  EXPECT_EQ(SafeComponent("comb.1"), "comb.1");
  EXPECT_EQ(SafeComponent(""), "_");
  // Only the leading dot is replaced: "." gives "_", the second "." stays, "/" gives "_", hence
  // "_._x".
  EXPECT_EQ(SafeComponent("../x"), "_._x");
  // The last two bytes form one well-formed character and so give a single underscore.
  EXPECT_EQ(SafeComponent("caf\xc3\xa9"), "caf_");
  // Bytes that start no character count one each, also right after a character.
  EXPECT_EQ(SafeComponent("\xc3\xa9\xa9x"), "__x");
  // An overlong form of "/" is not well-formed UTF-8, so its two bytes count separately.
  EXPECT_EQ(SafeComponent("\xc0\xafx"), "__x");
  EXPECT_EQ(SafeComponent(".\xff"), "__");
  ResultStore store{"/d"};
  // An empty node id still fills its place in the name as "_".
  EXPECT_EQ(store.PathFor("", "varnel_tallyd"), "/d/restart-result-_-varnel_tallyd.json");
}

TEST(Stores, RoundTripMissingAndRefusedSaveKeepsOldFile) {
  // The guardrail subdirectory is not made here: the first Load and Clear must cope without it,
  // and Save has to create it.
  std::string dir = core::testutil::TempDir("restartplan") + "/guardrail";
  PendingStore pending{dir};
  PendingRestart p;
  // Starts true, so the false expected below must have come from the load.
  bool found = true;
  ASSERT_FALSE(LoadInto(pending, &p, &found, std::string("varnel_tallyd")));
  EXPECT_FALSE(found);
  EXPECT_FALSE(pending.Clear("varnel_tallyd"));
  ASSERT_FALSE(pending.Save("varnel_tallyd", "comb1", 9));
  ASSERT_FALSE(LoadInto(pending, &p, &found, std::string("varnel_tallyd")));
  EXPECT_TRUE(found);
  EXPECT_EQ(p.node_id, "comb1");
  EXPECT_EQ(p.lease_id, 9u);
  struct stat st {};
  ::stat(dir.c_str(), &st);
  // The mask drops the file-type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((dir + "/pending-restart-varnel_tallyd.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(pending.Clear("varnel_tallyd"));
  // An empty listing shows that the record is gone and that Save left no temporary file behind.
  EXPECT_TRUE(core::testutil::ListDir(dir).empty());

  ResultStore results{core::testutil::TempDir("restartplan") + "/restart-plan"};
  ASSERT_FALSE(results.Save(Confirmed()));
  // Same service and node as the saved result, so it would land in the same file. Lease 1 against
  // 42 then tells which of the two is on disk.
  Result bad = Confirmed();
  bad.evidence.clear();
  bad.lease_id = 1;
  EXPECT_TRUE(results.Save(bad));
  Result got;
  ASSERT_FALSE(LoadInto(results, &got, &found, std::string("comb1"), std::string("varnel_tallyd")));
  EXPECT_TRUE(found);
  EXPECT_EQ(got.lease_id, 42u);
  EXPECT_EQ(got.evidence, Confirmed().evidence);
  // Exactly one name: the refused save left nothing extra.
  EXPECT_EQ(core::testutil::ListDir(results.Dir), std::vector<std::string>{"restart-result-comb1-varnel_tallyd.json"});
}

TEST(Stores, UnknownKeysIgnoredAndGarbageReported) {
  std::string dir = core::testutil::TempDir("restartplan");
  // Written past the store, because Save would never produce an unknown key or broken JSON.
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/pending-restart-varnel_keeperd.json",
                                     "{\"service\":\"varnel_keeperd\",\"extra\":1,\"lease_id\":3}", 0600));
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/pending-restart-bad.json", "{not json", 0600));
  PendingStore store{dir};
  PendingRestart p;
  bool found = false;
  ASSERT_FALSE(LoadInto(store, &p, &found, std::string("varnel_keeperd")));
  EXPECT_EQ(p.lease_id, 3u);
  core::Error e = LoadInto(store, &p, &found, std::string("bad"));
  ASSERT_TRUE(e);
  // rfind with position 0 is a starts-with test; only the store's own prefix is compared, not the
  // parser's text after it.
  EXPECT_EQ(e.message().rfind("restartplan: parsing pending restart: ", 0), 0u) << e.message();
}

// The byte 0xff becomes U+FFFD, three bytes in UTF-8. This loses information: after a save and
// load the node id holds the replacement, not the original byte.
TEST(Encode, InvalidUTF8IsWrittenAsReplacementCharacters) {
  EXPECT_EQ(Encode(PendingRestart{"varnel_tallyd", "comb\xff", 1}),
            "{\"service\":\"varnel_tallyd\",\"node_id\":\"comb\xef\xbf\xbd\",\"lease_id\":1}");
  PendingStore store{core::testutil::TempDir("restartplan")};
  ASSERT_FALSE(store.Save("varnel_tallyd", "comb\xff", 1));
  PendingRestart p;
  bool found = false;
  ASSERT_FALSE(LoadInto(store, &p, &found, std::string("varnel_tallyd")));
  EXPECT_EQ(p.node_id, "comb\xef\xbf\xbd");
}

TEST(Stores, EmptyDirectoryIsRefusedNotTheRoot) {
  // The gap after "mkdir" is the empty path itself.
  EXPECT_EQ(PendingStore{}.Save("varnel_tallyd", "comb1", 1).message(),
            "restartplan: creating pending-restart directory: mkdir : no such file or directory");
  EXPECT_EQ(ResultStore{}.Save(Confirmed()).message(),
            "restartplan: creating result directory: mkdir : no such file or directory");
  // With no directory the bare name comes back, without a leading slash that would point at the
  // root.
  EXPECT_EQ(ResultStore{}.PathFor("comb1", "varnel_tallyd"), "restart-result-comb1-varnel_tallyd.json");
}

// Stored records are read as the ordinary JSON decoding fills a record: unknown keys ignored,
// absent keys and nulls left empty, values of the wrong kind refused rather than converted.
TEST(Stores, ReadingFollowsTheOrdinaryDecodingRules) {
  // found and lease are what the load must yield. A bare null counts as a found record with empty
  // fields, whereas an array is refused.
  struct Case {
    std::string content;
    bool found;
    uint64_t lease;
    std::string error;  // prefix; empty for none
  } cases[] = {
      {"{\"service\":\"varnel_tallyd\",\"lease_id\":3,\"extra\":{\"a\":[1]}}", true, 3, ""},
      {"{\"service\":null,\"node_id\":null,\"lease_id\":null}", true, 0, ""},
      {"null", true, 0, ""},
      {"{}", true, 0, ""},
      {"{\"lease_id\":-1}", false, 0,
       "restartplan: parsing pending restart: key \"lease_id\" holds the number -1, want an unsigned 64-bit integer"},
      {"{\"lease_id\":42.5}", false, 0, "restartplan: parsing pending restart: key \"lease_id\" holds the number 42.5"},
      {"{\"lease_id\":\"7\"}", false, 0,
       "restartplan: parsing pending restart: key \"lease_id\" holds a JSON string, want an unsigned 64-bit integer"},
      {"{\"node_id\":5}", false, 0, "restartplan: parsing pending restart: key \"node_id\" holds the number 5, want a text"},
      {"[1]", false, 0, "restartplan: parsing pending restart: the record is a JSON array, not an object"},
      {"{not json", false, 0, "restartplan: parsing pending restart: "},
  };
  std::string dir = core::testutil::TempDir("restartplan");
  PendingStore store{dir};
  for (const auto& c : cases) {
    ASSERT_FALSE(core::WriteFileAtomic(dir + "/pending-restart-s.json", c.content, 0600));
    // A new record each round, so the lease of 0 expected in failing cases shows that nothing was
    // filled in.
    PendingRestart p;
    // Seeded with the opposite of the expected value, so the check passes only if the load really
    // set it.
    bool found = !c.found;
    core::Error err = LoadInto(store, &p, &found, std::string("s"));
    EXPECT_EQ(found, c.found) << c.content;
    EXPECT_EQ(p.lease_id, c.lease) << c.content;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.content << ": " << err.message();
    } else {
      // substr stops at the end of a shorter message, so a missing or truncated error fails the
      // comparison instead of throwing.
      EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << c.content;
    }
  }

  // Shares the directory with the pending store; the two file-name prefixes keep their records
  // apart.
  ResultStore results{dir};
  ASSERT_FALSE(core::WriteFileAtomic(
      results.PathFor("comb1", "varnel_tallyd"),
      "{\"service\":\"varnel_tallyd\",\"node_id\":\"comb1\",\"lease_id\":4,\"attempt\":0,\"outcome\":\"confirmed\","
      "\"detail\":\"d\",\"evidence\":[\"e\",null],\"step_aside\":{\"attempted\":true,\"new_leader_id\":\"comb2\","
      "\"future\":1},\"started_at_unix\":-5,\"finished_at_unix\":6,\"future\":[]}",
      0600));
  Result got;
  bool found = false;
  ASSERT_FALSE(LoadInto(results, &got, &found, std::string("comb1"), std::string("varnel_tallyd")));
  EXPECT_TRUE(found);
  EXPECT_EQ(got.lease_id, 4u);
  // A null inside the list keeps its place as an empty text and is not dropped.
  EXPECT_EQ(got.evidence, (std::vector<std::string>{"e", ""}));
  ASSERT_TRUE(got.step_aside.has_value());
  EXPECT_TRUE(got.step_aside->attempted);
  EXPECT_EQ(got.step_aside->new_leader_id, "comb2");
  // Times are signed, so a negative number is accepted here although lease_id refuses one.
  EXPECT_EQ(got.started_at_unix, -5);

  // The strict kinds hold inside the nested object too: 1 is not taken for true, and the error
  // names the inner key.
  ASSERT_FALSE(core::WriteFileAtomic(results.PathFor("comb1", "varnel_tallyd"), "{\"step_aside\":{\"attempted\":1}}", 0600));
  core::Error err = LoadInto(results, &got, &found, std::string("comb1"), std::string("varnel_tallyd"));
  // found was true after the previous load, so this also shows that a failure resets it.
  EXPECT_FALSE(found);
  EXPECT_EQ(err.message(),
            "restartplan: parsing restart result: key \"attempted\" holds the number 1, want true or false");
}

}  // namespace
}  // namespace varnel::restartplan
