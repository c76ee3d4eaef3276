/*
 * Checks the two renderers on hand-made statuses and printOfflineStatus on a real store in a
 * temporary directory. The renderer tests mostly compare whole outputs, so a changed blank, key
 * order or line feed fails them. The fixture creates an empty store and closes it again; its tests
 * then read that store through Print, once free and once held open by a live store.
 */
#include "cmd/tallyd/offline_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "internal/core/testutil.h"
#include "internal/raft/raft_store.h"

namespace varnel::tallyd {
namespace {

// A fully observed status of node n2. The member "N2" differs from the node's id only in case, so
// a comparison that ignored case would mark two rows. The error and note texts stay empty, which
// lets the JSON test see their keys left out.
raft::OfflineStatus ThreeMembers() {
  raft::OfflineStatus s;
  s.NodeID = "n2";
  s.DataDir = "/var/db/varnel/tallyd";
  s.Term = 7;
  s.TermObserved = true;
  s.FirstIndex = 1;
  s.LastIndex = 45;
  s.IndexesObserved = true;
  s.Members = {{"N2", "10.0.0.9:17600", "Voter"}, {"n1", "10.0.0.1:17600", "Voter"}, {"n2", "10.0.0.2:17600", "Nonvoter"}};
  s.MembershipFrom = "log";
  s.MembershipIndex = 40;
  return s;
}

// The closing note, the same after every text form. Its leading line feed makes the blank line
// that separates it from the members.
const char* const kNote =
    "\nnote:            this is an offline read of persisted state, not a live query.\n"
    "                 raft never persists its leader, so who currently holds leadership\n"
    "                 cannot be answered from disk at all - only a running tallyd can say.\n"
    "                 * marks this node itself.\n";

// A row is two blanks, the mark, a blank, the id padded to 28 and the suffrage padded to 10, each
// followed by a blank. Suffrage thus starts in column 34 and the address in column 45, whether or
// not the row is marked.
TEST(OfflineStatusTextTest, MembersFromTheLog) {
  std::string want = std::string(
                         "node:            n2\n"
                         "data dir:        /var/db/varnel/tallyd\n"
                         "term:            7 (persisted, read-only)\n"
                         "log bounds:      indexes 1..45 (last index includes uncommitted entries - this is not a "
                         "commit index)\n"
                         "membership:      3 member(s), read from the log's newest configuration entry at index 40\n"
                         "    N2                           Voter      10.0.0.9:17600\n"
                         "    n1                           Voter      10.0.0.1:17600\n"
                         "  * n2                           Nonvoter   10.0.0.2:17600\n") +
                     kNote;
  EXPECT_EQ(renderOfflineStatusText(ThreeMembers()), want);
}

// One status is rendered twice. TermObserved and IndexesObserved stay false throughout, so the
// first pass takes the term line with a reason and the UNKNOWN membership with its note, and the
// second takes the lines left over.
TEST(OfflineStatusTextTest, TermAndMembershipLineVariants) {
  raft::OfflineStatus s;
  s.NodeID = "n1";
  s.DataDir = "/d";
  s.TermError = "no current term persisted yet (this node has never held raft state)";
  s.MembershipFrom = "unknown";
  s.MembershipNote = "log first index unreadable: boom";
  EXPECT_EQ(renderOfflineStatusText(s), std::string("node:            n1\n"
                                                    "data dir:        /d\n"
                                                    "term:            not observed - no current term persisted yet "
                                                    "(this node has never held raft state)\n"
                                                    "log bounds:      not observed\n"
                                                    "membership:      UNKNOWN - not empty; no configuration was found\n"
                                                    "                log first index unreadable: boom\n") +
                                            kNote);
  // With the reason gone the term line ends after "not observed", without a dash.
  s.TermError.clear();
  s.MembershipNote.clear();
  s.MembershipFrom = "snapshot";
  s.MembershipIndex = 90;
  // Members is still empty, yet the line says 0 members at index 90 and not UNKNOWN: the source
  // text picks the wording, not the size of the list.
  std::string text = renderOfflineStatusText(s);
  EXPECT_NE(text.find("term:            not observed\n"), std::string::npos);
  EXPECT_NE(text.find("membership:      0 member(s), read from the latest snapshot's configuration at index 90 (no "
                      "newer log entry)\n"),
            std::string::npos);
}

// Comparing the printed text and not a parsed object is what pins down the key order, the
// indentation and the final line feed.
TEST(OfflineStatusJSONTest, KeysInOrderWithZeroAndEmptyLeftOut) {
  EXPECT_EQ(renderOfflineStatusJSON(ThreeMembers()),
            "{\n"
            "  \"node_id\": \"n2\",\n"
            "  \"data_dir\": \"/var/db/varnel/tallyd\",\n"
            "  \"term\": 7,\n"
            "  \"term_observed\": true,\n"
            "  \"first_index\": 1,\n"
            "  \"last_index\": 45,\n"
            "  \"indexes_observed\": true,\n"
            "  \"members\": [\n"
            "    {\n"
            "      \"id\": \"N2\",\n"
            "      \"address\": \"10.0.0.9:17600\",\n"
            "      \"suffrage\": \"Voter\",\n"
            "      \"is_local\": false\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"n1\",\n"
            "      \"address\": \"10.0.0.1:17600\",\n"
            "      \"suffrage\": \"Voter\",\n"
            "      \"is_local\": false\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"n2\",\n"
            "      \"address\": \"10.0.0.2:17600\",\n"
            "      \"suffrage\": \"Nonvoter\",\n"
            "      \"is_local\": true\n"
            "    }\n"
            "  ],\n"
            "  \"membership_source\": \"log\",\n"
            "  \"membership_index\": 40\n"
            "}\n");
}

// Gives each test a data directory whose raft.db exists but has never held an entry or a term.
class PrintOfflineStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core::testutil::TempDir("print-status");
    dir_ = root_ + "/data";
    ::mkdir(dir_.c_str(), 0700);
    // Opening creates the file and closing lets go of its lock; left open, it would make the read
    // in each test fail as in the last one.
    auto store = raft::RaftStore::Open(dir_ + "/raft.db", {});
    ASSERT_TRUE(store.ok());
    (void)(*store)->Close();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // What printOfflineStatus wrote, and its error.
  std::pair<std::string, core::Error> Print(bool json) {
    // An unnamed file that vanishes on fclose, so the output can be read back without adding
    // anything to the test's directory.
    std::FILE* f = std::tmpfile();
    core::Error err = printOfflineStatus(json, raft::Config{"n1", dir_, "", "", "", "", "", false}, f);
    std::string out;
    // The stream stands at its end after the writing, and C asks for a repositioning before a
    // stream turns from writing to reading.
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    std::fclose(f);
    return {out, err};
  }

  std::string root_;
  std::string dir_;
};

// The bounds were observed but are both 0 in an empty log, so indexes_observed is true while
// first_index and last_index are missing. The term was not observed, so its reason takes the place
// of the number.
TEST_F(PrintOfflineStatusTest, EmptyLogAsJSON) {
  auto [out, err] = Print(true);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out, "{\n"
                 "  \"node_id\": \"n1\",\n"
                 "  \"data_dir\": \"" + dir_ + "\",\n"
                 "  \"term_observed\": false,\n"
                 "  \"term_error\": \"no current term persisted yet (this node has never held raft state)\",\n"
                 "  \"indexes_observed\": true,\n"
                 "  \"members\": [],\n"
                 "  \"membership_source\": \"unknown\",\n"
                 "  \"membership_note\": \"log is empty (this node has never appended an entry), so no membership "
                 "has been persisted yet\"\n"
                 "}\n");
}

TEST_F(PrintOfflineStatusTest, RunningNodeGivesTheLockTextAndPrintsNothing) {
  // Held until the test ends, so Print meets a locked store. One process is enough for this,
  // because an flock belongs to the open file and not to the process.
  auto live = raft::RaftStore::Open(dir_ + "/raft.db", {});
  ASSERT_TRUE(live.ok());
  auto [out, err] = Print(false);
  EXPECT_EQ(err.message(),
            "raft: raft.db is locked by another process - tallyd is most likely running; stop it first, or read this "
            "node's status over its live gRPC socket");
  // The read failed before anything was rendered, so not even a heading reached the stream.
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace varnel::tallyd
