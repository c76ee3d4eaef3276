/*
 * Checks the offline read against data written by the real writers: libraft encodes the
 * configuration entries, RaftStore writes the log and SnapshotStore the snapshots. The fixture's
 * helpers fill a temporary data directory and close what they opened, then Read runs
 * ReadOfflineStatus over it as a separate open. The cases cover the path errors, the choice
 * between log and snapshot, both sides of the scan limit, half-written snapshots and a store held
 * open by someone else.
 */
#include "internal/raft/offline_status.h"

#include <gtest/gtest.h>
#include "internal/raft/libraft.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "internal/core/testutil.h"
#include "internal/raft/raft_store.h"
#include "internal/raft/server_id.h"
#include "internal/raft/snapshot_store.h"

namespace varnel::raft {
namespace {

struct Server {
  std::string id;
  std::string address;
  int role;
};

// A configuration entry as libraft itself encodes it.
std::string EncodedConfiguration(const std::vector<Server>& servers) {
  // The encoded buffer is allocated by libraft, so its bytes are copied into `out` before the
  // buffer and the configuration are released.
  raft_configuration conf;
  raft_configuration_init(&conf);
  for (const auto& s : servers) {
    EXPECT_EQ(raft_configuration_add(&conf, RaftIdFor(s.id), EncodeServerAddress(s.id, s.address).c_str(), s.role), 0);
  }
  raft_buffer buf;
  EXPECT_EQ(raft_configuration_encode(&conf, &buf), 0);
  std::string out(static_cast<const char*>(buf.base), buf.len);
  raft_free(buf.base);
  raft_configuration_close(&conf);
  return out;
}

// Gives each test its own root with an empty `data` directory inside. Tests that need a bad path
// put it in the root, beside `data`.
class OfflineStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core::testutil::TempDir("offline-status");
    dir_ = root_ + "/data";
    ::mkdir(dir_.c_str(), 0700);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Config Settings() const { return Config{"n2", dir_, "", "", "", "", "", false}; }

  // Writes entries first..last (commands unless listed in `changes`) and an optional term.
  void WriteLog(std::uint64_t first, std::uint64_t last, const std::map<std::uint64_t, std::string>& changes,
                std::optional<std::uint64_t> term = std::nullopt) {
    auto store = RaftStore::Open(dir_ + "/raft.db", {});
    ASSERT_TRUE(store.ok()) << store.error().message();
    Batch batch;
    std::string command = "cmd";
    // The test on `last` lets WriteLog(0, 0, {}) create a store without entries; without it the
    // loop would run once and write index 0.
    for (std::uint64_t i = first; i <= last && last != 0; i++) {
      auto it = changes.find(i);
      if (it != changes.end()) {
        batch.Put(EntryView{i, 1, RAFT_CHANGE, it->second});
      } else {
        batch.Put(EntryView{i, 1, RAFT_COMMAND, command});
      }
    }
    if (term) batch.SetUint64(kKeyCurrentTerm, *term);
    // An empty batch is not committed, so the store file is then left as the open created it.
    if (!batch.empty()) {
      ASSERT_FALSE((*store)->Commit(batch));
    }
    // The store must be closed here: a writer still holding the lock would make the following
    // offline read fail.
    ASSERT_FALSE((*store)->Close());
  }

  // The snapshot's own index and the index of its configuration are set separately, since the
  // membership choice compares the latter. The body is filler, as the offline read looks at the
  // metadata alone.
  void WriteSnapshot(std::uint64_t term, std::uint64_t index, std::uint64_t conf_index,
                     std::vector<SnapshotServer> servers) {
    auto store = SnapshotStore::Open(dir_, 2);
    ASSERT_TRUE(store.ok());
    SnapshotMeta meta;
    meta.term = term;
    meta.index = index;
    meta.configuration = std::move(servers);
    meta.configuration_index = conf_index;
    auto sink = (*store)->Create(meta);
    ASSERT_TRUE(sink.ok());
    ASSERT_FALSE((*sink)->Write("body"));
    ASSERT_FALSE((*sink)->Close());
  }

  // A failed read is recorded and an empty status returned, so the test goes on without touching a
  // result that holds an error.
  OfflineStatus Read() {
    auto s = ReadOfflineStatus(Settings());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : OfflineStatus{};
  }

  std::string root_;
  std::string dir_;
};

// The servers go in as b, a, c and must come out in that order, because sorting is left to
// readMembership and is not part of the decoder.
TEST(DecodeConfigurationEntryTest, ReadsWhatLibraftEncodes) {
  auto data = EncodedConfiguration({{"b", "10.0.0.2:17600", RAFT_VOTER},
                                    {"a", "10.0.0.1:17600", RAFT_STANDBY},
                                    {"c", "10.0.0.3:17600", RAFT_SPARE}});
  auto servers = DecodeConfigurationEntry(data);
  ASSERT_TRUE(servers.ok()) << servers.error().message();
  ASSERT_EQ(servers->size(), 3u);
  EXPECT_EQ((*servers)[0].ID, "b");
  EXPECT_EQ((*servers)[0].Address, "10.0.0.2:17600");
  EXPECT_EQ((*servers)[0].Suffrage, "Voter");
  EXPECT_EQ((*servers)[1].Suffrage, "Nonvoter");
  EXPECT_EQ((*servers)[2].Suffrage, "Staging");

  // Each length stops the decoder at another place: 0 and 5 are below the nine-byte header, 12
  // leaves three bytes of the first id, and 20 leaves three bytes of the first address, with no
  // terminator.
  for (size_t cut : {size_t{0}, size_t{5}, size_t{12}, size_t{20}}) {
    auto r = DecodeConfigurationEntry(std::string_view(data).substr(0, cut));
    EXPECT_FALSE(r.ok()) << cut;
  }
}

// Follows the checks in ReadOfflineStatus: a missing directory, a plain file in its place, and a
// directory without "raft.db". The last case, an empty DataDir, is refused by the settings before
// the disk is looked at.
TEST_F(OfflineStatusTest, MissingDirectoryFileAndStoreAreErrors) {
  auto missing = ReadOfflineStatus(Config{"n2", root_ + "/nope", "", "", "", "", "", false});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "raft: reading offline status: stat " + root_ + "/nope: no such file or directory");

  std::ofstream(root_ + "/plain") << "x";
  auto plain = ReadOfflineStatus(Config{"n2", root_ + "/plain", "", "", "", "", "", false});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "raft: reading offline status: " + root_ + "/plain is not a directory");

  auto no_db = ReadOfflineStatus(Settings());
  ASSERT_FALSE(no_db.ok());
  EXPECT_EQ(no_db.error().message(),
            "raft: reading offline status: stat " + dir_ + "/raft.db: no such file or directory");

  auto no_dir = ReadOfflineStatus(Config{"n2", "", "", "", "", "", "", false});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().message(), "raft: Config.DataDir must be set");
}

// The store exists but holds neither term nor entries. The zero bounds still count as observed,
// which is what leads to the "log is empty" note.
TEST_F(OfflineStatusTest, EmptyLogWithoutSnapshot) {
  WriteLog(0, 0, {});
  auto s = Read();
  EXPECT_EQ(s.NodeID, "n2");
  EXPECT_EQ(s.DataDir, dir_);
  EXPECT_FALSE(s.TermObserved);
  EXPECT_EQ(s.TermError, "no current term persisted yet (this node has never held raft state)");
  EXPECT_TRUE(s.IndexesObserved);
  EXPECT_EQ(s.FirstIndex, 0u);
  EXPECT_EQ(s.LastIndex, 0u);
  EXPECT_TRUE(s.Members.empty());
  EXPECT_EQ(s.MembershipFrom, "unknown");
  EXPECT_EQ(s.MembershipIndex, 0u);
  EXPECT_EQ(s.MembershipNote,
            "log is empty (this node has never appended an entry), so no membership has been persisted yet");
}

TEST_F(OfflineStatusTest, EmptyNodeIdReportsTheHostName) {
  char host[256] = {};
  // gethostname need not terminate a name it cuts off; passing one byte less than the zeroed
  // buffer keeps a terminator in place.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  WriteLog(1, 1, {{1, EncodedConfiguration({{host, "h1:1", RAFT_VOTER}})}}, 1);
  auto s = ReadOfflineStatus(Config{"", dir_, "", "", "", "", "", false});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->NodeID, host);
  ASSERT_EQ(s->Members.size(), 1u);
  EXPECT_EQ(s->Members[0].ID, s->NodeID);
}

// Both sources carry configuration index 40, and the member counts, three against one, show which
// was used. The servers are written as n3, n1, n2 to prove the sort, and the term 7 must come from
// the store, not from the snapshot's term 1.
TEST_F(OfflineStatusTest, LogWinsATieWithTheSnapshotAndMembersAreSorted) {
  WriteLog(1, 45, {{40, EncodedConfiguration({{"n3", "h3:1", RAFT_VOTER}, {"n1", "h1:1", RAFT_VOTER},
                                              {"n2", "h2:1", RAFT_STANDBY}})}},
           7);
  WriteSnapshot(1, 40, 40, {{"n1", "h1:1", "Voter", 0}});
  auto s = Read();
  EXPECT_TRUE(s.TermObserved);
  EXPECT_EQ(s.Term, 7u);
  EXPECT_EQ(s.FirstIndex, 1u);
  EXPECT_EQ(s.LastIndex, 45u);
  EXPECT_EQ(s.MembershipFrom, "log");
  EXPECT_EQ(s.MembershipIndex, 40u);
  ASSERT_EQ(s.Members.size(), 3u);
  EXPECT_EQ(s.Members[0].ID, "n1");
  EXPECT_EQ(s.Members[1].ID, "n2");
  EXPECT_EQ(s.Members[1].Suffrage, "Nonvoter");
  EXPECT_EQ(s.Members[2].ID, "n3");
  EXPECT_EQ(s.Members[2].Address, "h3:1");
}

// The log's entry at 40 is found but is older than the snapshot's configuration at 90, so the two
// snapshot members are reported.
TEST_F(OfflineStatusTest, NewerSnapshotConfigurationWinsOverAnOlderLogEntry) {
  WriteLog(1, 95, {{40, EncodedConfiguration({{"n1", "h1:1", RAFT_VOTER}})}});
  WriteSnapshot(2, 90, 90, {{"n1", "h1:1", "Voter", 0}, {"n2", "h2:1", "Voter", 0}});
  auto s = Read();
  EXPECT_EQ(s.MembershipFrom, "snapshot");
  EXPECT_EQ(s.MembershipIndex, 90u);
  EXPECT_EQ(s.Members.size(), 2u);
}

// Entries 20000 down to 10001 make up the 10000 allowed; the scan stops on reaching 10000, so
// 10001 is the lowest index in the note.
TEST_F(OfflineStatusTest, LongLogWithoutConfigurationHitsTheScanLimit) {
  WriteLog(1, 20000, {});
  auto s = Read();
  EXPECT_EQ(s.MembershipFrom, "unknown");
  EXPECT_EQ(s.MembershipNote,
            "scanned 10000 log entries back to index 10001 without finding a configuration entry and no snapshot "
            "carried one; membership is unknown, not empty");
}

// The boundary of the previous case: index 1 is the 10000th entry examined and the loop ends by
// itself, so the note speaks of the whole log.
TEST_F(OfflineStatusTest, ExactlyTheLimitIsAWholeLogScan) {
  WriteLog(1, 10000, {});
  auto s = Read();
  EXPECT_EQ(s.MembershipNote,
            "no configuration entry found between log indexes 1 and 10000 and no snapshot carried one; membership is "
            "unknown, not empty");
}

// The ".tmp" directory holds complete metadata with a higher term and index than the finished
// snapshot, so it would win if the suffix were not checked.
TEST_F(OfflineStatusTest, SnapshotStillBeingWrittenIsPassedOver) {
  WriteLog(0, 0, {});
  WriteSnapshot(2, 10, 10, {{"n1", "h1:1", "Voter", 0}});
  std::string tmp = dir_ + "/snapshots/3-20-1.tmp";
  ::mkdir(tmp.c_str(), 0755);
  SnapshotMeta newer;
  newer.term = 3;
  newer.index = 20;
  newer.configuration_index = 20;
  newer.configuration = {{"n9", "h9:1", "Voter", 0}};
  std::ofstream(tmp + "/meta.json") << FormatSnapshotMeta(newer);
  auto s = Read();
  EXPECT_EQ(s.MembershipFrom, "snapshot");
  EXPECT_EQ(s.MembershipIndex, 10u);
  ASSERT_EQ(s.Members.size(), 1u);
  EXPECT_EQ(s.Members[0].ID, "n1");
}

TEST_F(OfflineStatusTest, ReadChangesNothingOnDisk) {
  WriteLog(1, 3, {{1, EncodedConfiguration({{"n1", "h1:1", RAFT_VOTER}})}}, 2);
  auto before = core::testutil::ListDir(dir_);
  Read();
  EXPECT_EQ(core::testutil::ListDir(dir_), before);
}

// `live` stays open through the read and holds the lock, so the read waits out its lock wait
// before it fails.
TEST_F(OfflineStatusTest, LiveHolderOfTheStoreGivesTheLockText) {
  WriteLog(0, 0, {});
  auto live = RaftStore::Open(dir_ + "/raft.db", {});
  ASSERT_TRUE(live.ok());
  auto s = ReadOfflineStatus(Settings());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), kOfflineStatusLockedText);
}

}  // namespace
}  // namespace varnel::raft
