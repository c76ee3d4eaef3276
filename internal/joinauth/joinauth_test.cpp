/*
 * Exercises the store functions on real files in a temporary directory, from strict reading to
 * locking between two processes. Dir supplies the directory and deletes it when its scope ends,
 * while small helpers build entries and times. Table-driven tests hold the expected id, reason or
 * start of the message for each case. Find gets its time as an argument, so the expiry cases need
 * no clock and use small numbers such as 1000.
 */
#include "internal/joinauth/joinauth.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"

namespace varnel::joinauth {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Already in normalised form, so tests can compare other spellings with it.
const std::string kFP = "SHA256:AB:CD";

// path is built from dir and has to stay declared after it. Removing the whole directory also
// takes away the lock file that Update leaves beside the store.
struct Dir {
  std::string dir = core::testutil::TempDir("joinauth");
  std::string path = dir + "/join-authorizations.json";
  ~Dir() { std::system(("rm -rf " + dir).c_str()); }
  // A failed ASSERT in a helper returns from the helper only; the calling test records the failure
  // and carries on.
  void Write(const std::string& text, mode_t mode = 0600) const {
    ASSERT_FALSE(core::WriteFileAtomic(path, text, mode));
  }
  std::string Read() const { return core::ReadFile(path).ok() ? *core::ReadFile(path) : "<missing>"; }
};

// The two CA fields stay empty, so saved entries made here lack those keys unless a test sets
// them.
Entry E(std::string id, std::string node, std::string fp, int64_t exp) {
  return Entry{std::move(id), std::move(node), std::move(fp), exp, "", ""};
}

system_clock::time_point At(int64_t unix) { return system_clock::time_point(seconds(unix)); }

TEST(Load, AnEmptyListIsAStoreWithoutEntries) {
  Dir d;
  d.Write("{\n  \"authorizations\": []\n}\n");
  auto store = Load(d.path);
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_TRUE(store->Authorizations.empty());
  auto found = store->Find("comb3", kFP, At(100));
  ASSERT_FALSE(found.ok());
  // As reads the Refusal record carried by the error, so the reason is checked apart from the
  // wording.
  EXPECT_EQ(As<Refusal>(found.error())->Reason, "no-entry");
}

TEST(Load, RefusesWhatTheFormatDoesNotHold) {
  // The object is left without its closing brace so that a case can append one more key before
  // closing it.
  const std::string entry = R"({"id":"auth-1","node_id":"n","fingerprint":"f","expires_at_unix":5)";
  const struct {
    const char* name;
    std::string text;
    std::string cause;
  } cases[] = {
      {"unknown top-level key", R"({"authorizations":[],"extra":1})", "json: unknown field \"extra\""},
      {"unknown entry key", R"({"authorizations":[)" + entry + R"(,"note":"x"}]})", "json: unknown field \"note\""},
      {"duplicate key", R"({"authorizations":[)" + entry + R"(,"id":"auth-2"}]})", "duplicate key \"id\""},
      {"second value", R"({"authorizations":[]} {"authorizations":[]})", "invalid character '{' after top-level value"},
      {"text for a number", R"({"authorizations":[{"expires_at_unix":"5"}]})",
       "json: cannot unmarshal string into field \"expires_at_unix\" of type int64"},
      {"not an object", "[]", "json: cannot unmarshal array into the store"},
  };
  // Each case gets a directory of its own, removed at the end of the round.
  for (const auto& c : cases) {
    Dir d;
    d.Write(c.text);
    auto store = Load(d.path);
    ASSERT_FALSE(store.ok()) << c.name;
    const std::string& text = store.error().message();
    // Only the start of the message is compared, so text after the cause, such as a position, does
    // not matter.
    EXPECT_EQ(text.rfind("joinauth: parsing " + d.path + ": " + c.cause, 0), 0u) << c.name << ": " << text;
  }
}

TEST(Load, AMissingFileSaysHowItIsMade) {
  Dir d;
  auto store = Load(d.path);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "joinauth: " + d.path +
                                         " does not exist - no Comb has been authorized to join on this one, and "
                                         "`/usr/local/sbin/varnelctl install` creates this file empty");
  // The missing file has its own wording, yet callers can still recognise the condition from the
  // wrapped cause.
  EXPECT_TRUE(core::IsNotExist(store.error()));
}

TEST(Find, TheFirstExactMatchDecidesInStoredOrder) {
  const int64_t now = 1000;
  // Exactly one of want_id and want_reason is set in each case, and an empty want_id selects the
  // refusal checks.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string fingerprint;
    std::string want_id;      // found
    std::string want_reason;  // refused
  };
  // With now at 1000, 999 and 1000 are expired and 2000 is live. In the second case the live
  // auth-b is not reached, because the expired auth-a matches first.
  const Case cases[] = {
      {"other fingerprint first, exact second",
       {E("auth-a", "comb3", "SHA256:00:11", 2000), E("auth-b", "comb3", kFP, 2000)}, kFP, "auth-b", ""},
      {"expired exact first decides over a live one",
       {E("auth-a", "comb3", kFP, 999), E("auth-b", "comb3", kFP, 2000)}, kFP, "", "expired"},
      {"expiry at the current second", {E("auth-a", "comb3", kFP, now)}, kFP, "", "expired"},
      {"lower case with blanks and prefix", {E("auth-a", "comb3", kFP, 2000)}, "  sha256:ab:cd \n", "auth-a", ""},
      {"stored lower case", {E("auth-a", "comb3", "Sha256:ab:cd", 2000)}, kFP, "auth-a", ""},
      {"only another fingerprint", {E("auth-a", "comb3", "SHA256:00", 2000)}, kFP, "", "fingerprint-mismatch"},
      {"another node", {E("auth-a", "comb4", kFP, 2000)}, kFP, "", "no-entry"},
  };
  for (const auto& c : cases) {
    Store s{c.entries};
    auto found = s.Find("comb3", c.fingerprint, At(now));
    if (!c.want_id.empty()) {
      ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().message();
      EXPECT_EQ(found->ID, c.want_id) << c.name;
    } else {
      ASSERT_FALSE(found.ok()) << c.name;
      const Refusal* r = As<Refusal>(found.error());
      ASSERT_NE(r, nullptr) << c.name;
      EXPECT_EQ(r->Reason, c.want_reason) << c.name;
      EXPECT_EQ(found.error().message(), r->Detail) << c.name;
    }
  }
  Store s{{E("auth-a", "comb3", "SHA256:00", 2000)}};
  // Both fingerprints are quoted as they were stored and presented, although they are compared in
  // normalised form.
  EXPECT_EQ(s.Find("comb3", "sha256:ab", At(now)).error().message(),
            "the authorization file holds entry \"auth-a\" for node_id \"comb3\" naming certificate fingerprint "
            "\"SHA256:00\", but this join request presented \"sha256:ab\"; the entry has to name the exact "
            "certificate, so it is not a match");
  Store expired{{E("auth-a", "comb3", kFP, 999)}};
  // The expected time is formatted by the same function, since this test fixes no time zone.
  EXPECT_EQ(expired.Find("comb3", kFP, At(now)).error().message(),
            "the authorization entry \"auth-a\" for node_id \"comb3\" expired at " +
                core::FormatRFC3339Unix(999, true) + "; create another one");
}

TEST(Save, WritesSortedIndentedWithALineFeedAndMode0600) {
  Dir d;
  // Starting from a file with mode 0644 shows that Save sets 0600 itself and does not keep the old
  // mode.
  d.Write("{}", 0644);
  Entry ca = E("auth-b", "comb4", kFP, 7);
  ca.ColonyCAFingerprint = "abcd";
  ca.ColonyCAHolderNodeID = "comb1";
  // auth-b comes first in memory, so the sorted file must differ from the caller's order. It also
  // carries both CA fields while auth-a has none, which covers the written and the omitted form.
  Store s{{ca, E("auth-a", "comb3", kFP, 5)}};
  ASSERT_FALSE(s.Save(d.path));
  EXPECT_EQ(s.Authorizations[0].ID, "auth-b");  // the caller's order stays
  EXPECT_EQ(d.Read(), R"({
  "authorizations": [
    {
      "id": "auth-a",
      "node_id": "comb3",
      "fingerprint": "SHA256:AB:CD",
      "expires_at_unix": 5
    },
    {
      "id": "auth-b",
      "node_id": "comb4",
      "fingerprint": "SHA256:AB:CD",
      "expires_at_unix": 7,
      "colony_ca_fingerprint": "abcd",
      "colony_ca_holder_node_id": "comb1"
    }
  ]
}
)");
  struct stat st{};
  ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The store alone is left: the temporary file was renamed, and no lock file appears because Save
  // takes no lock.
  EXPECT_EQ(core::testutil::ListDir(d.dir), std::vector<std::string>{"join-authorizations.json"});
  ASSERT_FALSE(Store{}.Save(d.path));
  // An empty store is written with an empty list, not without the key, and reads back as empty.
  EXPECT_EQ(d.Read(), "{\n  \"authorizations\": []\n}\n");
  auto back = Load(d.path);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Authorizations.empty());
}

TEST(Without, KeepsStoreOrderOnBothSides) {
  Store s{{E("auth-c", "x", "", 1), E("auth-a", "y", "", 1), E("auth-b", "z", "", 1)}};
  auto [kept, removed] = s.Without({"auth-b", "auth-c", "auth-z"});
  // The result follows the store, c before b, although the set iterates b before c. The unknown
  // auth-z is ignored.
  EXPECT_EQ(removed, (std::vector<std::string>{"auth-c", "auth-b"}));
  ASSERT_EQ(kept.Authorizations.size(), 1u);
  EXPECT_EQ(kept.Authorizations[0].ID, "auth-a");
}

TEST(Update, ADamagedStoreIsNeverOverwrittenAndAMissingOneIsCreated) {
  Dir d;
  // The repeated key makes the load fail before the callback runs, so its entry must not show up
  // in the file afterwards.
  d.Write(R"({"authorizations":[],"authorizations":[]})");
  const std::string damaged = d.Read();
  core::Error err = Update(d.path, [](Store& s) {
    s.Authorizations.push_back(E("auth-a", "n", kFP, 1));
    return true;
  });
  EXPECT_EQ(err.message().rfind("joinauth: parsing " + d.path + ": duplicate key", 0), 0u) << err.message();
  EXPECT_EQ(d.Read(), damaged);
  ::unlink(d.path.c_str());
  // With the file gone, the callback gets an empty store and the save creates the file.
  ASSERT_FALSE(Update(d.path, [](Store& s) {
    s.Authorizations.push_back(E("auth-a", "n", kFP, 1));
    return true;
  }));
  ASSERT_TRUE(Load(d.path).ok());
  struct stat st{};
  // The lock file is still there after the update has returned.
  ASSERT_EQ(::stat(LockPath(d.path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Remove, ARacingAppenderInAnotherProcessLosesNothing) {
  Dir d;
  // The store exists before the fork, so the parent's first unlocked Load cannot meet a missing
  // file.
  ASSERT_FALSE(Store{}.Save(d.path));
  constexpr int kAdded = 150;
  // Two processes do not share the mutex, so from here on only the flock keeps their writes apart.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kAdded; ++i) {
      // The child cannot report through gtest, so a failed update becomes exit status 1. _exit
      // also keeps it from returning into the test, where Dir would delete the directory the
      // parent is still using.
      if (Update(d.path, [i](Store& s) {
            s.Authorizations.push_back(E("auth-child-" + std::to_string(i), "n", kFP, 1));
            return true;
          })) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  // The pruner's pattern: decide from a read taken without the lock, then remove under it.
  int removed = 0;
  for (int j = 0; j < 300; ++j) {
    const std::string spent = "auth-spent-" + std::to_string(j);
    ASSERT_FALSE(Update(d.path, [&](Store& s) {
      s.Authorizations.push_back(E(spent, "n", kFP, 1));
      return true;
    }));
    // The child may add entries between this read and the removal. They survive because Remove
    // loads the store again under the lock and does not write back what was seen here.
    auto seen = Load(d.path);
    ASSERT_TRUE(seen.ok()) << seen.error().message();
    auto gone = Remove(d.path, {spent});
    ASSERT_TRUE(gone.ok()) << gone.error().message();
    removed += static_cast<int>(gone->size());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Waiting for the child comes before the final count, and its exit status shows whether all its
  // updates succeeded.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Each round asks for one id of its own, so 300 means that no spent entry was lost before its
  // removal.
  EXPECT_EQ(removed, 300);
  auto final_store = Load(d.path);
  ASSERT_TRUE(final_store.ok());
  // A write based on an outdated read would lose entries of the child or bring spent ones back.
  // Exactly 150 entries, all with the child's prefix, rule out both.
  ASSERT_EQ(final_store->Authorizations.size(), static_cast<size_t>(kAdded));
  for (const Entry& e : final_store->Authorizations) EXPECT_EQ(e.ID.rfind("auth-child-", 0), 0u) << e.ID;
}

TEST(NewEntryID, IsAuthAndSixteenHexDigits) {
  auto a = NewEntryID();
  auto b = NewEntryID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, std::regex("auth-[0-9a-f]{16}"))) << *a;
  // With 64 random bits in each id, an accidental match is too unlikely to disturb the test.
  EXPECT_NE(*a, *b);
}

TEST(Normalize, Fingerprints) {
  // Tabs and line feeds are trimmed like spaces, and a prefix in mixed case ends up as "SHA256:".
  EXPECT_EQ(NormalizeFingerprint(" sha256:ab:cd\t"), "SHA256:AB:CD");
  EXPECT_EQ(NormalizeFingerprint("ShA256:ab"), "SHA256:AB");
  EXPECT_EQ(NormalizeCAFingerprint("  ABCDef \n"), "abcdef");
}

}  // namespace
}  // namespace varnel::joinauth
