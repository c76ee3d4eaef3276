/*
 * Exercises the archive checks, the dry run and the restore against real files in a fresh
 * temporary directory. Archive() wraps the sample state of State() through the exporter's own
 * BuildConfigArchive, so a test starts from a valid archive and damages one aspect of it or
 * restores it whole. Error texts and log lines are compared literally, so rewording a message in
 * the restore code breaks these tests. The seeding test reopens the data directory through the
 * snapshot store instead of relying on the log.
 */
#include "cmd/tallyd/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cmd/tallyd/export.h"
#include "cmd/tallyd/oneshot_testing.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/raft/colonysidecar.h"
#include "internal/raft/snapshot_store.h"

namespace varnel::tallyd {
namespace {

namespace pb = internal::v1;
using testing::LogCapture;

// The record counts differ on purpose where they can: 2 VMs, 1 network, 1 jail and 3 API keys. The
// expected summaries repeat these numbers, so a change here must be carried into the log texts and
// the size checks below.
pb::FSMSnapshotState State() {
  pb::FSMSnapshotState s;
  s.set_last_index(500);
  s.set_auth_enabled(true);
  for (const char* id : {"vm1", "vm2"}) (*s.mutable_vms())[id].set_id(id);
  (*s.mutable_networks())["net1"].set_id("net1");
  (*s.mutable_jails())["jail1"].set_id("jail1");
  for (const char* id : {"k1", "k2", "k3"}) (*s.mutable_api_keys())[id].set_id(id);
  s.mutable_colony_identity()->set_colony_id("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  // Epoch 3 differs from the 1 that a restore must write, so a carried-over epoch would be
  // noticed.
  s.mutable_colony_epoch()->set_epoch(3);
  return s;
}

// The applied index repeats the state's last_index of 500, and the fixed export time makes the dry
// run's text predictable.
pb::ConfigArchive Archive() {
  pb::ExportStateResponse answer;
  answer.set_fsm_snapshot_state(State().SerializeAsString());
  answer.set_applied_index(500);
  answer.set_node_id("n1");
  return BuildConfigArchive(answer, 1700000000);
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = core::testutil::TempDir("restore"); }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = root_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a reader. Opening truncates, so a later archive of the same name
    // replaces the earlier one.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string WriteArchive(const pb::ConfigArchive& a) { return Write("state.archive", a.SerializeAsString()); }

  raft::Config Settings(const std::string& dir) const { return raft::Config{"n9", dir, "127.0.0.1:17600", "", "", "", "", false}; }

  std::string root_;
};

TEST_F(RestoreTest, DamagedOrForeignArchivesAreRefused) {
  struct Case {
    std::string name;
    std::function<std::string()> make;  // the archive's path
    std::string error;                  // "%s" stands for the path
  };
  // Turns a change into a maker that writes the altered archive when it is called. The change is
  // captured by copy because the parameter is gone once this outer lambda returns; a reference to
  // it would dangle.
  auto with = [&](auto change) {
    return [&, change] {
      pb::ConfigArchive a = Archive();
      change(a);
      return WriteArchive(a);
    };
  };
  // Apart from the last case, the damaged archives keep or alter their checksum so that an early
  // check fails. The last recomputes the checksum over undecodable bytes, because otherwise the
  // checksum error would win and the decoding of the state would not be reached.
  std::vector<Case> cases = {
      {"empty path", [] { return std::string(); }, "archive path must be set"},
      {"missing file", [&] { return root_ + "/nope"; }, "reading %s: open %s: no such file or directory"},
      {"not a record", [&] { return Write("junk", "\xff\xff\xff"); },
       "parsing %s as a config archive: the bytes are not a ConfigArchive record"},
      {"version 2", with([](pb::ConfigArchive& a) { a.set_format_version(2); }),
       "%s has format_version 2, this tallyd only supports 1"},
      {"version absent", with([](pb::ConfigArchive& a) { a.clear_format_version(); }),
       "%s has format_version 0, this tallyd only supports 1"},
      {"checksum of 31 bytes", with([](pb::ConfigArchive& a) { a.set_checksum(a.checksum().substr(0, 31)); }),
       "%s failed checksum verification - the file may be corrupt or truncated"},
      {"state bytes changed", with([](pb::ConfigArchive& a) { (*a.mutable_fsm_snapshot_state())[3] ^= 1; }),
       "%s failed checksum verification - the file may be corrupt or truncated"},
      {"hexadecimal checksum", with([](pb::ConfigArchive& a) {
         // Two characters per byte, high half first: 0xaf becomes "af". The right digest in text
         // form must still be refused, since the field holds raw bytes.
         std::string hex;
         for (unsigned char c : a.checksum()) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
         a.set_checksum(hex);
       }),
       "%s failed checksum verification - the file may be corrupt or truncated"},
      {"state that does not decode", with([](pb::ConfigArchive& a) {
         a.set_fsm_snapshot_state("\xff\xff\xff");
         a.set_checksum(ArchiveChecksum(a.fsm_snapshot_state()));
       }),
       "parsing %s's embedded FSM state: the bytes are not an FSMSnapshotState record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make();
    std::string want = c.error;
    // Replaces the placeholders one at a time; the missing-file text has two. The loop ends
    // because the temporary path itself contains no "%s".
    for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, path);
    auto r = loadConfigArchive(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want);
    // The dry run returns the same errors.
    EXPECT_EQ(dryRunRestore(path).message(), want);
  }
}

TEST_F(RestoreTest, DryRunSaysWhatTheArchiveHoldsAndWhatARestoreCarriesOver) {
  std::string path = WriteArchive(Archive());
  LogCapture log;
  // An error converts to true, so ASSERT_FALSE here means that the call succeeded.
  ASSERT_FALSE(dryRunRestore(path));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "tallyd: " + path +
                    " is a valid archive (format_version=1, exported-node-id=n1, exported-unix=1700000000, "
                    "applied-index=500)",
                "tallyd: would restore 2 VMs, 1 networks, 1 jails, 3 API keys - nothing was changed (dry run)",
                "tallyd: a restore carries over every record, auth_enabled=true and the applied index 500: the "
                "restored node's new log entries, and the lease ids and update fence tokens taken from them, continue "
                "above it; the Colony identity aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee is replaced by a new one, with "
                "the Colony epoch starting again at 1"}));
  // The archive is still the sole entry, so the dry run left no file or directory beside it.
  EXPECT_EQ(core::testutil::ListDir(root_), std::vector<std::string>{"state.archive"});
}

TEST_F(RestoreTest, WrongConfirmationIsRefusedBeforeTheArchiveIsRead) {
  // Empty, upper-case and trailing-space values show that the phrase is compared exactly, without
  // trimming or case folding.
  for (std::string value : {"", "FRK-SJMBVVJ-EZSB-YKVJR", "frk-sjmbvvj-ezsb-ykvjr "}) {
    // The archive path does not exist: were the file opened first, the error would be about
    // reading it.
    auto err = restoreDataDir(value, root_ + "/missing", Settings(root_ + "/data"));
    EXPECT_EQ(err.message(), "-restore value " + core::Quote(value) +
                                 " does not match the required confirmation phrase \"frk-sjmbvvj-ezsb-ykvjr\" - "
                                 "nothing was done");
  }
  EXPECT_TRUE(core::testutil::ListDir(root_).empty());
}

TEST_F(RestoreTest, RestoreSeedsAMissingDirectoryAndRefusesOneWithState) {
  std::string path = WriteArchive(Archive());
  std::string dir = root_ + "/data";
  LogCapture log;
  ASSERT_FALSE(restoreDataDir("frk-sjmbvvj-ezsb-ykvjr", path, Settings(dir)));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"tallyd: restored " + path +
                                     " (exported node-id=n1, applied-index=500, 2 VMs, 1 networks, 1 jails, 3 API "
                                     "keys) into " +
                                     dir + " - the next normal start will pick it up automatically"});

  auto store = raft::SnapshotStore::Open(dir, 2);
  ASSERT_TRUE(store.ok());
  auto list = (*store)->List();
  ASSERT_TRUE(list.ok());
  // A fatal check, because front() on an empty list would be undefined.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().index, 500u);
  auto body = (*store)->ReadBody(list->front());
  ASSERT_TRUE(body.ok());
  pb::FSMSnapshotState seeded;
  ASSERT_TRUE(seeded.ParseFromString(*body));
  // Identity and epoch are the parts a restore rewrites; the record counts after them must match
  // State().
  EXPECT_NE(seeded.colony_identity().colony_id(), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  EXPECT_EQ(seeded.colony_epoch().epoch(), 1u);
  EXPECT_EQ(seeded.colony_epoch().previous_epoch(), 0u);
  EXPECT_EQ(seeded.vms_size(), 2);
  EXPECT_EQ(seeded.networks_size(), 1);
  EXPECT_EQ(seeded.jails_size(), 1);
  EXPECT_EQ(seeded.api_keys_size(), 3);

  // The same call succeeded above, so the seeded snapshot is what makes the directory count as
  // occupied now.
  auto again = restoreDataDir("frk-sjmbvvj-ezsb-ykvjr", path, Settings(dir));
  EXPECT_EQ(again.message(), "seeding " + dir + " with " + path +
                                 ": raft: refusing to seed a snapshot into a data dir that already has raft state");
}

TEST_F(RestoreTest, DirectoryOfAColonyIsRefusedWithTheCompetingInstanceText) {
  std::string path = WriteArchive(Archive());
  std::string dir = root_ + "/data";
  // The directory holds just this sidecar and no snapshot, so the refusal comes from the recorded
  // Colony membership.
  ASSERT_FALSE(raft::WriteColonySidecar(dir, "c-1", "n3"));
  auto err = restoreDataDir("frk-sjmbvvj-ezsb-ykvjr", path, Settings(dir));
  // Searches for a part of the message because more text follows it.
  EXPECT_NE(err.message().find("seeding " + dir + " with " + path + ": raft: refusing to restore into " + dir +
                               ", which records that it belonged to Colony c-1 (node n3). Restoring here would form a "
                               "competing instance"),
            std::string::npos)
      << err.message();
}

}  // namespace
}  // namespace varnel::tallyd
